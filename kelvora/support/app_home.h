#pragma once
// The one per-user folder that both front ends keep their own files in: the settings file, the
// TMDb answer cache and the "logs" folder of run records.

#include <filesystem>
#include <string_view>

namespace kelvora {

namespace detail {
inline constexpr std::string_view APP_FOLDER_NAME = "Kelvora";
inline constexpr std::string_view CACHE_FILE_NAME = "tmdb_cache.json";
inline constexpr std::string_view LOG_FOLDER_NAME = "logs";
inline constexpr std::string_view SETTINGS_FILE_NAME = "kelvora_config.json";
}  // namespace detail

// KELVORA_HOME when set and not empty; else "Kelvora" in $XDG_CONFIG_HOME (only an absolute one
// counts, as the XDG rules say); else "~/.config/Kelvora" (on Windows "%APPDATA%\Kelvora").
// Read afresh at every call and not created here. Never the current folder: throws
// std::runtime_error when no home folder can be found at all.
std::filesystem::path app_home_dir();

// The folder the desktop program keeps its files in, the one rule for it. KELVORA_HOME when set
// and not empty, taken as it is. On Windows, next, `program_folder` when a file can be written
// there (a copy of the program in a folder of its own keeps its files beside it), then
// "%APPDATA%\Kelvora", then `program_folder` all the same when APPDATA is not set. Elsewhere the
// per-user folder of app_home_dir(), and `program_folder` plays no part. The per-user folder is
// created with its parents (a failure shows later, when a file cannot be saved there).
std::filesystem::path desktop_home_dir(const std::filesystem::path& program_folder = {});

// "tmdb_cache.json" in `log_dir` when one is given, else in app_home_dir().
std::filesystem::path cache_path_for(const std::filesystem::path& log_dir = {});
// `log_dir` when one is given, else "logs" in app_home_dir().
std::filesystem::path log_dir_or_default(const std::filesystem::path& log_dir = {});

}  // namespace kelvora
