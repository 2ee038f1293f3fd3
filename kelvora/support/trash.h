#pragma once
// The desktop trash (freedesktop.org trash specification, through GIO): files the program takes
// away from the user (residual files of a clean-up, a file replaced under "overwrite") go there,
// and the run's record keeps where each one went so that undo can put it back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace kelvora::trash {

// What a file was when it went to the trash. With the name it got there, this tells it from a
// file that the user trashed later under the same name (after emptying the trash).
struct Identity {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
    bool operator==(const Identity&) const = default;
};

// Where a trashed file now lives: the entry in the trash's "files" folder (its file name is the
// trash name), and what the file was.
struct Trashed {
    std::filesystem::path location;
    Identity identity;
};

// Why a file was not trashed (the file is untouched): GIO's own message, e.g. "Trashing on system
// internal mounts is not supported", or the cause GIO reports misleadingly (a home folder that
// does not exist).
struct NotTrashed {
    std::string reason;
};

// Moves one file (not a folder) to the trash of its file system: the user's home trash when it is
// on the home folder's file system, else the trash at the top of its own file system.
std::variant<Trashed, NotTrashed> move_to_trash(const std::filesystem::path& file);

// The identity of the file under this name now (a link is not followed); null when nothing is
// there.
std::optional<Identity> identity_of(const std::filesystem::path& file);

// Puts a trashed file back at `original` (never over an existing file: errc::file_exists) and
// removes its ".trashinfo" record. With `expected`, only the file of that identity:
// errc::no_such_file_or_directory when another file has taken its trash name.
std::error_code restore(const std::filesystem::path& location, const std::filesystem::path& original,
                        const std::optional<Identity>& expected = std::nullopt);

}  // namespace kelvora::trash
