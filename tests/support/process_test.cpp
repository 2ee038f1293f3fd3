#include "kelvora/support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvora {
namespace {

struct RunCase {
    const char* what;
    std::vector<std::string> argv;
    std::string out;
    std::string err;
    int exit_code;
};

TEST(Process, RunsProgramsWithArgumentsVerbatimAndCapturesBothStreams) {
    const std::vector<RunCase> cases = {
        {"streams kept apart, exit status", {"sh", "-c", "printf out; printf err >&2; exit 3"}, "out", "err", 3},
        // No shell between us and the program: quoting, variables and globs arrive untouched.
        {"arguments verbatim",
         {"printf", "%s|", "a b", "$HOME", ";rm -rf x", "*", "", "'q'"},
         "a b|$HOME|;rm -rf x|*||'q'|",
         "",
         0},
        {"standard input is empty", {"cat"}, "", "", 0},
        {"binary output", {"printf", "\\000\\377\\n"}, std::string("\0\377\n", 3), "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const process::Result r = process::run(c.argv, 20);
        EXPECT_TRUE(r.started) << r.error;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Process, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
    // More than a pipe buffer on each stream: reading only one stream at a time would block.
    const process::Result r = process::run(
        {"sh", "-c", "head -c 1000000 /dev/zero >&2; head -c 3000000 /dev/zero; head -c 500000 /dev/zero >&2"}, 30);
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size(), 3000000u);
    EXPECT_EQ(r.err.size(), 1500000u);
}

TEST(Process, MissingProgramIsAResult) {
    for (const std::string program : {"kelvora-no-such-program-xyz", "/nonexistent/dir/prog"}) {
        SCOPED_TRACE(program);
        process::Result r;
        ASSERT_NO_THROW(r = process::run({program, "--version"}, 5));
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.exit_code.has_value());
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error.find(program), std::string::npos) << r.error;
    }
    EXPECT_FALSE(process::run({}, 5).started);
}

bool process_gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Process, TimeLimitKillsTheProgramAndWhatItStarted) {
    // The shell starts a long sleep in the background, says its pid, then waits for it; the
    // sleep holds the output pipes open, so only killing the whole group ends the run.
    const process::Result r = process::run({"sh", "-c", "sleep 60 & echo $!; wait; echo finished"}, 0.3);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exit_code.has_value());
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.out.find("finished"), std::string::npos);

    const int sleeper = std::stoi(r.out);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = process_gone(sleeper);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "background child " << sleeper << " survived the time-out";
}

TEST(Process, ProgramThatClosesItsOutputButKeepsRunningIsStillTimedOut) {
    const process::Result r = process::run({"sh", "-c", "exec >&- 2>&-; sleep 60"}, 0.3);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
}

}  // namespace
}  // namespace kelvora
