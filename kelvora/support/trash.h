#pragma once
// The desktop trash (freedesktop.org trash specification, through GIO): files the program takes
// away from the user (residual files of a clean-up, a file replaced under "overwrite") go there,
// and the run's record keeps where each one went so that undo can put it back.

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace kelvora::trash {

// Where a trashed file now lives: the entry in the trash's "files" folder.
struct Trashed {
    std::filesystem::path location;
};

// Why a file was not trashed (the file is untouched): GIO's own message, e.g. "Trashing on system
// internal mounts is not supported".
struct NotTrashed {
    std::string reason;
};

// Moves one file (not a folder) to the trash of its file system: the user's home trash when it is
// on the home folder's file system, else the trash at the top of its own file system.
std::variant<Trashed, NotTrashed> move_to_trash(const std::filesystem::path& file);

// Puts a trashed file back at `original` (never over an existing file: errc::file_exists) and
// removes its ".trashinfo" record.
std::error_code restore(const std::filesystem::path& location, const std::filesystem::path& original);

}  // namespace kelvora::trash
