#pragma once
// Where the desktop application keeps its files, and the configuration file's format.
//
// Base directory: KELVORA_HOME when set; on Windows the folder of the executable when writable,
// else %APPDATA%\Kelvora; elsewhere $XDG_CONFIG_HOME/Kelvora (default ~/.config/Kelvora). It holds
// "kelvora_config.json", "tmdb_cache.json" (unless a log folder is set) and "logs".

#include "kelvora/matching/episode_order.h"
#include "kelvora/support/json_text.h"

#include <filesystem>
#include <string>

namespace kelvora::gui::settings {

inline constexpr const char* CONFIG_FILE_NAME = "kelvora_config.json";
inline constexpr const char* CACHE_FILE_NAME = "tmdb_cache.json";
inline constexpr const char* LOGS_FOLDER_NAME = "logs";
// Credential-store entries, under the service name "Kelvora".
inline constexpr const char* CREDENTIAL_SERVICE = "Kelvora";
inline constexpr const char* TMDB_KEY_USER = "tmdb_api_key";
inline constexpr const char* OS_KEY_USER = "opensubtitles_api_key";
// Keys of older configuration files, read but never written back.
inline constexpr const char* LEGACY_TMDB_KEY = "tmdb_api_key";
inline constexpr const char* LEGACY_OS_KEY = "os_api_key";

// The base directory, asked for afresh each time (created with its parents when possible).
std::filesystem::path base_directory();

// The configuration object in the file at `path`: an empty object when there is no file or it
// holds JSON other than an object; an empty object and `error` set when it cannot be read or
// parsed.
json read_config(const std::filesystem::path& path, std::string& error);

// Writes `config` as the whole file at `path` (two-space indentation, non-ASCII as \u escapes),
// creating the folder with its parents. The new text replaces the old file in one step, so a
// failure part-way leaves the previous file whole. Throws std::filesystem::filesystem_error.
void write_config(const std::filesystem::path& path, const json& config);

// The order a run matches episodes in, from the "episode_order" setting ("Aired", "DVD",
// "Absolute", "Digital", "Production" or a TMDb episode group id; letter case does not matter).
// Any other value, an empty one included, is aired order.
EpisodeOrder episode_order_of(const std::string& setting);

}  // namespace kelvora::gui::settings
