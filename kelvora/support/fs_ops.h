#pragma once
// File-system primitives for moving, copying and deleting user files without ever losing one.
//
// Every operation reports failure as a std::error_code (never throws) and works on paths as given
// (byte names, relative paths taken against the current folder; an empty path means ".").
//  - Nothing here replaces an existing file unless the caller asks for it by name (`replace`).
//  - A copy is written into a new file beside its destination, flushed to disk, and only then
//    given the destination's name, so a failed or interrupted copy never leaves a half-written
//    file under that name and never destroys a file it would replace.

#include "kelvora/support/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvora::fs_ops {

// The identity of a file: two names with the same identity are the same file.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

struct FileIdHash {
    std::size_t operator()(const FileId& id) const noexcept {
        return std::hash<std::uint64_t>()(id.inode * 1000003u ^ id.device);
    }
};

// The identity of what the name itself refers to (a symbolic link is not followed); null when
// nothing is there.
std::optional<FileId> file_id(const std::filesystem::path& p);
// Something (a file, a folder, a link, even a dangling one) exists under this name.
bool exists_no_follow(const std::filesystem::path& p);
// The two existing paths are on the same file system (device).
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b);

// rename(2): replaces a file at `to`.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames only when nothing exists at `to` (errc::file_exists otherwise), atomically where the
// file system allows it (renameat2 RENAME_NOREPLACE, else a hard link then unlink).
std::error_code rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the content and metadata (permission bits, access and modification times) of `source`
// to `dest`: into a temporary file in dest's folder, flushed with fsync, then put in place (over
// an existing file only when `replace`; otherwise errc::file_exists when one is there), and the
// folder flushed. On any failure the temporary file is removed and `dest` is as it was.
std::error_code safe_copy(const std::filesystem::path& source, const std::filesystem::path& dest, bool replace);

// Link operations. None of them replaces anything: errc::file_exists when `dest` is taken,
// no_such_file_or_directory when its folder is missing.
// A second name for the file `source` names (a symbolic link is followed); EXDEV across file
// systems.
std::error_code hard_link(const std::filesystem::path& source, const std::filesystem::path& dest);
// A copy-on-write clone of `source` (FICLONE) with its permission bits and times: cloned into a
// new file beside `dest`, flushed, then given the name, so `dest` never shows a partial file.
// EXDEV across file systems; EOPNOTSUPP (or EINVAL) where the file system cannot clone.
std::error_code reflink(const std::filesystem::path& source, const std::filesystem::path& dest);
// A symbolic link at `dest` whose target is the text `target`.
std::error_code make_symlink(const std::filesystem::path& target, const std::filesystem::path& dest);
// The error of a hard link or clone means it cannot be made between these places (another file
// system, a file system without hard links or clones), as opposed to a failure of this one file.
bool is_cannot_link_error(const std::error_code& ec);
// The device of `p`, or of its nearest existing ancestor: where a file created at `p` (with any
// missing folders) would live. Null when nothing on the way can be read.
std::optional<std::uint64_t> device_for_new(const std::filesystem::path& p);
// Whether the file system of the existing folder `dir` can clone `source` into it: tries it on an
// unnamed file that vanishes again. Null when it cannot tell (no unnamed files there, say).
std::optional<bool> can_clone_into(const std::filesystem::path& source, const std::filesystem::path& dir);

// Opens a file for reading only when it is a regular file (a symbolic link counts by its target).
// The open never blocks, so a FIFO or a device named like a video or a cache cannot hold the
// caller, and the type is checked on the opened file itself, not on a name that could change in
// between. On failure the result holds no descriptor and `ec` says why: EISDIR for a folder,
// not_regular_file() for a FIFO, socket or device.
UniqueFd open_regular_file(const std::filesystem::path& p, std::error_code& ec);
// The error of open_regular_file for something that is neither a regular file nor a folder.
std::error_code not_regular_file();

// Deletes one file (never a folder). When refused for lack of permission, makes the file writable
// by its owner (which clears a read-only attribute) and tries once more; when that is refused too,
// the file gets its permissions back.
std::error_code remove_file(const std::filesystem::path& p);
// Removes a folder only when it is empty.
std::error_code remove_empty_dir(const std::filesystem::path& p);
// The folder (not a link to one) exists and holds nothing.
bool is_empty_dir(const std::filesystem::path& p);
// Creates the folder with its missing parents; success when it exists already.
std::error_code create_directories(const std::filesystem::path& p);
// Flushes a folder's entries (new, renamed, deleted names) to disk.
std::error_code fsync_dir(const std::filesystem::path& dir);

// Visits everything below `top` at any depth (not `top` itself), each folder's entries before
// those of its subfolders: `visit(folder, name, is_folder)`, where `folder` is `top` or a path
// built from it. Links to folders are not entered (they count as files); unreadable folders are
// passed over. `visit` returns false to end the walk.
void walk_below(
    const std::filesystem::path& top,
    const std::function<bool(const std::filesystem::path& folder, std::string_view name, bool is_folder)>& visit);

// The error is a refusal for lack of permission (EACCES, EPERM).
bool is_permission_error(const std::error_code& ec);

// Platform layer.
// Makes the file readable and writable by its owner (on Windows: clears the read-only attribute).
std::error_code make_owner_writable(const std::filesystem::path& p);
// The user's home folder ($HOME, else the account's home); empty when unknown.
std::filesystem::path user_home_folder();
// The folder is the root of a file system: "/" (a drive root on Windows) or a mount point.
bool is_file_system_root(const std::filesystem::path& folder);

}  // namespace kelvora::fs_ops
