#pragma once
// Paths and text. Linux file names are bytes and need not be UTF-8.
//  - display(): for parsing, showing and logging: invalid bytes become U+FFFD.
//  - to_json_text() / from_json_text(): one reversible encoding for storing a path in a JSON file.
//    A valid UTF-8 name is stored as itself. Each byte 0x80..0xFF that is not part of a valid UTF-8
//    sequence is stored as the private-use code point U+10FF00 + byte; a name that itself holds a
//    code point of that range has each byte of that code point stored the same way, so decoding
//    (every U+10FF80..U+10FFFF back to one byte) restores any byte string exactly.

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvora::path_text {

std::string display(const std::filesystem::path& p);
std::string display_name(const std::filesystem::path& p);  // the file name only

std::string to_json_text(std::string_view bytes);
std::string from_json_text(std::string_view text);
inline std::string path_to_json_text(const std::filesystem::path& p) {
    return to_json_text(std::string_view(p.native()));
}

}  // namespace kelvora::path_text
