#pragma once
// Container tags read in-process with libavformat. The library is loaded (dlopen) on the first
// read, so that a run that reads no tag never loads it; when it cannot be loaded, callers fall
// back to the ffprobe program.

#include <filesystem>
#include <optional>
#include <string>

namespace kelvora::media_tags {

// The library could be loaded (loads it on the first call).
bool available();

// The container's "title" tag as the demuxer reports it (not stripped; bytes that are not UTF-8
// become U+FFFD). Outer null: the library is not available. Inner null: no title, or the file
// could not be opened or read in time. Only local files are read: no other protocol, also not
// for files that a container refers to. Gives up after `timeout_seconds`.
std::optional<std::optional<std::string>> read_title(const std::filesystem::path& file, double timeout_seconds);

}  // namespace kelvora::media_tags
