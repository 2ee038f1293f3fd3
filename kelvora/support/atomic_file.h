#pragma once
// Replacing a file's content in one step: the bytes go to a temporary file in the same folder,
// which is then renamed over the target. A write that fails part-way (a full disk, a lost
// permission) leaves the old file as it was and no temporary file behind.

#include <filesystem>
#include <string_view>

namespace kelvora {

// Writes `bytes` to `target`, replacing an existing file of that name. A replaced file keeps its
// permission bits; a new file gets the usual ones (0666 less the umask). The folder must exist.
// Throws std::filesystem::filesystem_error carrying the system's error and the target path.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kelvora
