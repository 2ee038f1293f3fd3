#pragma once
// Running another program: an argument vector (no shell, so no argument is ever re-read as a
// command), standard output and standard error captured, a time limit after which the program
// and everything it started are killed. A program that cannot be found or started is a result,
// not an exception.

#include <optional>
#include <string>
#include <vector>

namespace kelvora::process {

struct Result {
    // False when the program could not be started (not found on PATH, not executable...);
    // `error` then says why.
    bool started = false;
    // True when the time limit passed and the program was killed.
    bool timed_out = false;
    // Exit status when the program ended on its own by exiting.
    std::optional<int> exit_code;
    // The signal that ended it, when one did (SIGKILL after a time-out).
    std::optional<int> signal;
    std::string out;  // standard output, as bytes
    std::string err;  // standard error, as bytes
    std::string error;

    bool ok() const { return exit_code == 0; }
};

// Runs argv[0] with the arguments argv[1...]. A program name without a slash is looked up on
// PATH (as execvp does). Standard input is /dev/null. Waits for the program to end and for both
// output streams to close, at most `timeout_seconds` (real time); then kills the program's whole
// process group and reaps it. Safe to call from several threads at once.
Result run(const std::vector<std::string>& argv, double timeout_seconds);

}  // namespace kelvora::process
