#pragma once
// The command-line driver.

namespace kelvora::cli {

// Runs one command line; returns the exit status.
int run(int argc, char** argv);

}  // namespace kelvora::cli
