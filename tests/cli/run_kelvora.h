#pragma once
// The built command-line program run as a child process: the one KELVORA_CLI names (ctest sets
// it), else the build's own.

#include "kelvora/support/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kelvora::testing {

inline std::string kelvora_binary() {
    const char* env = std::getenv("KELVORA_CLI");
    return env && *env ? env : KELVORA_BINARY_DIR "/kelvora";
}

// Runs the program with `args`; `prefix` runs before it (a command that changes who runs it).
inline process::Result kelvora(std::vector<std::string> args, double time_limit = 120,
                               const std::vector<std::string>& prefix = {}) {
    args.insert(args.begin(), kelvora_binary());
    args.insert(args.begin(), prefix.begin(), prefix.end());
    process::Result r = process::run(args, time_limit);
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out) << "the run hung";
    return r;
}

}  // namespace kelvora::testing
