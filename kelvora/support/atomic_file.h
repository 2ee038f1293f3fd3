#pragma once
// Replacing a file's content in one step: the bytes go to a temporary file in the same folder,
// flushed to disk, which is then renamed over the target. A write that fails part-way (a full
// disk, a lost permission) leaves the old file as it was and no temporary file behind.
// Every file Kelvora writes whole (cache, manifests, settings, NFO files, artwork) goes through
// here.

#include "kelvora/support/unique_fd.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvora {

// Writes every byte, retrying short writes and interrupted calls.
std::error_code write_all(int fd, std::string_view bytes);

// Writes a file piece by piece, then puts it in place with commit(). Until then the target is
// untouched; a writer dropped without commit() removes its temporary file.
// Errors throw std::filesystem::filesystem_error carrying the system's error and the target path.
class AtomicFileWriter {
public:
    enum class Replace { existing, never };

    // Creates the hidden temporary file beside `target` (whose folder must exist); its name is
    // short whatever the target's length. The permission bits of a file found at `target` carry
    // over; a new file gets the usual ones (0666 less the umask).
    explicit AtomicFileWriter(std::filesystem::path target, Replace replace = Replace::existing);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Buffered; large pieces go straight from their own memory.
    void append(std::string_view bytes);
    // Flushes and syncs the content to disk; after it, nothing more can be appended and only the
    // rename of commit() is left (which can then fail only for the name). Called by commit().
    void finish_writing();
    // Flushes, syncs to disk and renames over the target (Replace::never: fails with EEXIST when
    // the name is taken), then syncs the folder so the new name survives a crash.
    void commit();

    const std::filesystem::path& target() const { return target_; }

private:
    void flush();
    [[noreturn]] void fail(const char* what, int err) const;

    std::filesystem::path target_;
    std::filesystem::path temp_;
    Replace replace_;
    UniqueFd fd_;
    std::string buffer_;
    bool written_ = false;
    bool committed_ = false;
};

// Writes `bytes` to `target`, replacing an existing file of that name (AtomicFileWriter).
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kelvora
