#include "kelvora/support/atomic_file.h"

#include "kelvora/support/fs_ops.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {
namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> temp_counter{0};

constexpr std::size_t kBuffer = 1 << 20;
constexpr std::size_t kDirect = 1 << 16;

fs::path folder_of(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : fs::path("."); }

}  // namespace

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

AtomicFileWriter::AtomicFileWriter(fs::path target, Replace replace) : target_(std::move(target)), replace_(replace) {
    const fs::path folder = folder_of(target_);
    // A short hidden name that no other writer in this or another process picks at the same
    // time: it does not grow with the target's name, so a target of up to the longest name the
    // file system takes can still be written. O_EXCL makes a clash with a stray file of the same
    // name a retry, not an overwrite.
    for (int attempt = 0; fd_.get() < 0; ++attempt) {
        temp_ = folder /
                (".kelvora-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1)) + ".tmp");
        fd_.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd_.get() < 0) {
            const int err = errno;
            if (err != EEXIST || attempt >= 100) {
                temp_.clear();
                fail("cannot write file", err);
            }
        }
    }
    struct stat existing {};
    if (::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(fd_.get(), existing.st_mode & 07777);
    buffer_.reserve(kBuffer);
}

AtomicFileWriter::~AtomicFileWriter() {
    fd_.reset();
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFileWriter::fail(const char* what, int err) const {
    throw fs::filesystem_error(what, target_, std::error_code(err, std::generic_category()));
}

void AtomicFileWriter::flush() {
    if (auto ec = write_all(fd_.get(), buffer_)) fail("cannot write file", ec.value());
    buffer_.clear();
}

void AtomicFileWriter::append(std::string_view bytes) {
    if (bytes.size() >= kDirect) {
        flush();
        if (auto ec = write_all(fd_.get(), bytes)) fail("cannot write file", ec.value());
        return;
    }
    if (buffer_.size() + bytes.size() > kBuffer) flush();
    buffer_.append(bytes);
}

void AtomicFileWriter::finish_writing() {
    if (written_) return;
    flush();
    // The data must be on disk before the name points at it, or a crash could leave an empty file
    // where the old one was.
    if (::fsync(fd_.get()) != 0) fail("cannot write file", errno);
    if (auto ec = fd_.close_checked()) fail("cannot write file", ec.value());
    written_ = true;
}

void AtomicFileWriter::commit() {
    finish_writing();
    if (replace_ == Replace::never) {
        if (auto ec = fs_ops::rename_noreplace(temp_, target_)) fail("cannot replace file", ec.value());
    } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        fail("cannot replace file", errno);
    }
    committed_ = true;
    fs_ops::fsync_dir(folder_of(target_));
}

void write_file_atomically(const fs::path& target, std::string_view bytes) {
    AtomicFileWriter out(target);
    out.append(bytes);
    out.commit();
}

}  // namespace kelvora
