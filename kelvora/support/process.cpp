/*
 * Runs a program with no shell and collects what it writes. posix_spawnp starts it in its own
 * process group, with signals reset, standard input from /dev/null, and standard output and error
 * going to two close-on-exec pipes. The parent polls both read ends until both close or the
 * deadline passes. It then checks with waitpid(WNOHANG) every millisecond until the child is
 * reaped or the same deadline passes. On expiry the whole group gets SIGKILL and is reaped with a
 * blocking wait. The parent must drop its own write ends right after spawning, or the reads never
 * see end of file.
 */
#include "kelvora/support/process.h"

#include "kelvora/support/unique_fd.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so the child gets this process's current environment.
extern char** environ;

namespace kelvora::process {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

struct Pipe {
    Fd read_end;
    Fd write_end;
};

bool make_pipe(Pipe& p) {
    int fds[2];
    // Close-on-exec, so a program started by another thread at the same time never inherits them.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read_end.reset(fds[0]);
    p.write_end.reset(fds[1]);
    return true;
}

// Milliseconds left until the deadline, rounded up, never negative.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // Capped so the value fits the int that poll takes. For example, a deadline 3.2 ms away gives
    // ceil 4, and one already past gives 0.
    if (left > 1'000'000'000) return 1'000'000'000;
    return static_cast<int>(left);
}

// A status that is neither an exit nor a signal death sets neither field, so both optionals stay
// empty.
void record_status(Result& result, int status) {
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

// The group id equals pid because the spawn set pgroup 0, so -pid reaches every process still in
// that group.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);  // the program and whatever it started
    ::kill(pid, SIGKILL);
}

// Retries only on EINTR. It returns pid once reaped, or -1 on any other error.
pid_t wait_blocking(pid_t pid, int& status) {
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

Result run(const std::vector<std::string>& argv, double timeout_seconds) {
    Result result;
    // These early returns leave started false and only set error.
    if (argv.empty() || argv.front().empty()) {
        result.error = "no program given";
        return result;
    }

    Pipe out_pipe, err_pipe;
    if (!make_pipe(out_pipe) || !make_pipe(err_pipe)) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The spawn API takes char* const*. The strings live in argv, which outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // dup2 in the child gives descriptors 1 and 2 without close-on-exec, so only these copies of
    // the write ends survive exec.
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end.get(), STDERR_FILENO);

    // Own process group, so a time-out kills the program's children too; default signal
    // handling and an empty mask whatever this process has set up.
    sigset_t empty_mask, default_signals;
    sigemptyset(&empty_mask);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigaddset(&default_signals, SIGINT);
    sigaddset(&default_signals, SIGTERM);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which kill_group
    // relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &empty_mask);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        result.error = argv.front() + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;
    // While the parent still holds a write end, read on that pipe never returns 0, so the
    // collection loop would run until the deadline.
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();

    // A zero or negative limit makes the deadline now. The first loop pass then sees remaining_ms
    // 0, marks the run expired and kills the program.
    const auto limit = std::chrono::duration<double>(timeout_seconds > 0 ? timeout_seconds : 0.0);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);

    // Collect both streams until they close or the time runs out.
    Fd* fds[2] = {&out_pipe.read_end, &err_pipe.read_end};
    std::string* sinks[2] = {&result.out, &result.err};
    char buffer[65536];
    bool expired = false;
    while (fds[0]->get() >= 0 || fds[1]->get() >= 0) {
        pollfd pfds[2];
        int n = 0;
        // Maps each pollfd back to its stream once a closed one is skipped. If stdout is closed,
        // pfds[0] is stderr and which[0] is 1.
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i]->get() < 0) continue;
            pfds[n] = pollfd{fds[i]->get(), POLLIN, 0};
            which[n++] = i;
        }
        const int wait_ms = remaining_ms(deadline);
        if (wait_ms == 0) {
            expired = true;
            break;
        }
        const int ready = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            expired = true;  // cannot watch the streams any more: treat as out of time
            break;
        }
        for (int k = 0; k < n; ++k) {
            // A hang-up can arrive without POLLIN. The read below then returns 0 and the stream is
            // closed.
            if (pfds[k].revents == 0) continue;
            const int i = which[k];
            // A read interrupted by a signal keeps the stream open. End of file or any other error
            // closes it, which ends the loop once both are closed.
            const ssize_t got = ::read(fds[i]->get(), buffer, sizeof buffer);
            if (got > 0)
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                fds[i]->reset();
        }
    }

    // Both streams closed: the program normally has ended or is about to.
    int status = 0;
    // Skipped on expiry. If the program closed both streams but keeps running, this checks until
    // the deadline and then falls through to the kill.
    while (!expired) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            record_status(result, status);
            return result;
        }
        // r == 0 means the child is still running, and EINTR is simply retried.
        if (r < 0 && errno != EINTR) {
            result.error = std::string("waitpid: ") + std::strerror(errno);
            return result;
        }
        if (remaining_ms(deadline) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the program is ending: look again soon
    }

    // Reached from either loop when time ran out or poll failed. The blocking reap keeps the
    // killed child from staying a zombie.
    result.timed_out = true;
    kill_group(pid);
    if (wait_blocking(pid, status) == pid) record_status(result, status);
    return result;
}

}  // namespace kelvora::process
