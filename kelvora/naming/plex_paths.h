#pragma once
// Relative paths in the Plex naming layout, with every folder and file name made safe on all
// common file systems:
//   episode: "{show} ({year})/Season {season:02}/{show} - S{season:02}E{episode:02} - {title}{ext}"
//   movie:   "{title} ({year})/{title} ({year}){ext}"
// Pure text work; nothing here touches the file system.

#include "kelvora/support/regex.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

namespace detail {
// Device names that Windows reserves, whatever the extension.
inline constexpr std::array<std::string_view, 22> WIN_RESERVED_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
// A run of dots at the end.
inline const Regex TRAILING_DOT_RE{R"(\.+$)"};
// Longest file or folder name, in bytes of its UTF-8 form, on the usual Linux and macOS file
// systems.
inline constexpr std::size_t MAX_NAME_BYTES = 255;
}  // namespace detail

// A name safe for a file or a folder, never empty: NFC, invisible characters deleted, characters
// that Windows forbids turned into spaces, white space collapsed and stripped, leading and trailing
// dots removed (a leading dot would hide the name), reserved device names prefixed with "_", and cut to `max_len`
// characters (at the last space when there is one) and to MAX_NAME_BYTES bytes.
std::string _safe_filename(std::string_view name, std::size_t max_len = 200);
std::string _safe_folder(std::string_view name, std::size_t max_len = 200);

// Cuts a safe name at a character boundary so that it takes at most `max_bytes` bytes, then
// strips spaces and dots from its end; "_" when nothing is left. A name that fits is returned as is.
std::string _fit_name_bytes(std::string_view name, std::size_t max_bytes);

// `year` and `part` count only when present and not 0. With no episode numbers the code is
// "S00E00"; with several it names the first and the last as given ("S01E03-E01").
std::filesystem::path format_tv_path(std::string_view show_name, std::optional<int> year, int season,
                                     const std::vector<int>& episodes, std::string_view episode_title,
                                     std::string_view ext, std::optional<int> part = std::nullopt);

std::filesystem::path format_movie_path(std::string_view title, std::optional<int> year, std::string_view ext);

}  // namespace kelvora
