/*
 * Decides which folder Kelvora keeps its per-user files in, from environment variables checked
 * afresh on every call. An empty variable counts as unset. app_home_dir() falls back to the user's
 * home folder and throws when there is none. desktop_home_dir() puts KELVORA_HOME first, on
 * Windows prefers a writable program folder, and creates the per-user folder. The cache path and
 * the log folder use a given folder, or the home folder when the given one is empty.
 */
#include "kelvora/support/app_home.h"

#include "kelvora/support/fs_ops.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

#ifdef _WIN32
// A file can be written into the folder and removed again.
bool folder_writable(const fs::path& folder) {
    if (folder.empty()) return false;
    // The probe file proves that a file can actually be written, which permission bits alone do
    // not show.
    const fs::path probe = folder / ".write_test";
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        // The file is opened, written and flushed inside its own scope, so it is closed again
        // before it is removed.
        if (!out || !(out << "t") || !(out.flush())) return false;
    }
    std::error_code ec;
    return fs::remove(probe, ec) && !ec;
}
#endif

}  // namespace

fs::path app_home_dir() {
    if (const char* home = env_value("KELVORA_HOME")) return fs::path(home);
#ifdef _WIN32
    if (const char* appdata = env_value("APPDATA")) return fs::path(appdata) / detail::APP_FOLDER_NAME;
#else
    // A relative XDG_CONFIG_HOME is skipped and the search goes on to the home folder.
    if (const char* config = env_value("XDG_CONFIG_HOME"); config && fs::path(config).is_absolute())
        return fs::path(config) / detail::APP_FOLDER_NAME;
#endif
    const fs::path user = fs_ops::user_home_folder();
    if (user.empty())
        throw std::runtime_error("No home folder found: set KELVORA_HOME to the folder for Kelvora's files");
#ifdef _WIN32
    return user / "AppData" / "Roaming" / detail::APP_FOLDER_NAME;
#else
    return user / ".config" / detail::APP_FOLDER_NAME;
#endif
}

fs::path desktop_home_dir([[maybe_unused]] const fs::path& program_folder) {
    if (const char* home = env_value("KELVORA_HOME")) return fs::path(home);
#ifdef _WIN32
    if (folder_writable(program_folder)) return program_folder;
    // Without APPDATA the program folder is used even when it is not writable.
    if (!env_value("APPDATA")) return program_folder;
#endif
    fs::path dir = app_home_dir();
    fs_ops::create_directories(dir);
    return dir;
}

fs::path cache_path_for(const fs::path& log_dir) {
    return (log_dir.empty() ? app_home_dir() : log_dir) / detail::CACHE_FILE_NAME;
}

fs::path log_dir_or_default(const fs::path& log_dir) {
    return log_dir.empty() ? app_home_dir() / detail::LOG_FOLDER_NAME : log_dir;
}

}  // namespace kelvora
