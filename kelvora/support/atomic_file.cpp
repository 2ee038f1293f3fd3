#include "kelvora/support/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {
namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> temp_counter{0};

[[noreturn]] void fail(const char* what, const fs::path& target, int err) {
    throw fs::filesystem_error(what, target, std::error_code(err, std::generic_category()));
}

// Closes the descriptor and removes the temporary file unless released.
struct TempFile {
    int fd = -1;
    fs::path path;
    bool keep = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

void write_file_atomically(const fs::path& target, std::string_view bytes) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string base = target.filename().native();

    struct stat existing {};
    const bool replaces = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

    TempFile temp;
    // A hidden name that no other writer in this or another process picks at the same time;
    // O_EXCL makes a clash with a stray file of the same name a retry, not an overwrite.
    for (int attempt = 0; temp.fd < 0; ++attempt) {
        temp.path = folder / ("." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
                              std::to_string(temp_counter.fetch_add(1)));
        temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (temp.fd < 0) {
            const int err = errno;
            if (err != EEXIST || attempt >= 100) {
                temp.path.clear();
                fail("cannot write file", target, err);
            }
        }
    }

    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(temp.fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write file", target, errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (replaces) ::fchmod(temp.fd, existing.st_mode & 07777);
    // The data must be on disk before the name points at it, or a crash could leave an empty file
    // where the old one was.
    if (::fsync(temp.fd) != 0) fail("cannot write file", target, errno);
    const int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0) fail("cannot write file", target, errno);
    if (::rename(temp.path.c_str(), target.c_str()) != 0) fail("cannot replace file", target, errno);
    temp.keep = true;
}

}  // namespace kelvora
