#include "kelvora/support/trash.h"

#include "kelvora/support/fs_ops.h"
#include "kelvora/support/shared_library.h"

#include <gio/gio.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kelvora::trash {

namespace fs = std::filesystem;

namespace {

// GIO, loaded when the first file goes to the trash: most commands move nothing there and need
// not map it and GLib.
struct Gio {
    decltype(&g_file_new_for_path) file_new_for_path = nullptr;
    decltype(&g_file_trash) file_trash = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_error_free) error_free = nullptr;
    decltype(&g_get_user_data_dir) user_data_dir = nullptr;
    decltype(&g_get_home_dir) home_dir = nullptr;
};

// Null, with the reason in `why`, when the library cannot be loaded.
const Gio* gio(std::string& why) {
    // GObject and GLib come in with GIO; the handle's look-up covers them.
    static const LoadedApi<Gio>& library =
        load_api<Gio>("libgio-2.0.so.0", {
                                             {&Gio::file_new_for_path, "g_file_new_for_path"},
                                             {&Gio::file_trash, "g_file_trash"},
                                             {&Gio::object_unref, "g_object_unref"},
                                             {&Gio::error_free, "g_error_free"},
                                             {&Gio::user_data_dir, "g_get_user_data_dir"},
                                             {&Gio::home_dir, "g_get_home_dir"},
                                         });
    if (!library.api()) why = "the desktop trash is unavailable (" + library.error() + ")";
    return library.api();
}

// The top folder of the file system that holds `folder`: the last ancestor on the same device.
fs::path mount_top(const fs::path& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return {};
    fs::path top = folder;
    for (;;) {
        fs::path up = top.parent_path();
        struct stat up_st;
        if (up == top || ::stat(up.c_str(), &up_st) != 0 || up_st.st_dev != st.st_dev) return top;
        top = std::move(up);
    }
}

// The entry of `files_dir` that is the file with this identity.
fs::path find_by_identity(const fs::path& files_dir, const struct stat& id) {
    DIR* dir = ::opendir(files_dir.c_str());
    if (!dir) return {};
    fs::path found;
    while (const struct dirent* entry = ::readdir(dir)) {
        if (entry->d_ino != id.st_ino) continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == id.st_dev &&
            st.st_ino == id.st_ino) {
            found = files_dir / entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

Identity identity_from(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// GIO turns a home folder that it cannot reach into an error about the file being trashed ("Error
// trashing file {file}: No such file or directory"): name the home folder instead.
std::string refusal_reason(const Gio& g, const GError* error) {
    const char* home = g.home_dir();
    struct stat st;
    if (home && ::stat(home, &st) != 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR)
            return std::string("the home folder ") + home + " does not exist (the desktop trash needs it; check $HOME)";
        return std::string("the home folder ") + home + " cannot be reached: " + std::generic_category().message(e);
    }
    return error && error->message ? error->message : "the trash refused the file";
}

}  // namespace

std::optional<Identity> identity_of(const fs::path& file) {
    struct stat st;
    if (::lstat(file.empty() ? "." : file.c_str(), &st) != 0) return std::nullopt;
    return identity_from(st);
}

std::variant<Trashed, NotTrashed> move_to_trash(const fs::path& file) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    if (ec) return NotTrashed{ec.message()};
    struct stat id;
    if (::lstat(absolute.c_str(), &id) != 0)
        return NotTrashed{std::error_code(errno, std::system_category()).message()};
    if (S_ISDIR(id.st_mode)) return NotTrashed{"is a folder"};

    std::string unavailable;
    const Gio* g = gio(unavailable);
    if (!g) return NotTrashed{unavailable};
    GFile* gfile = g->file_new_for_path(absolute.c_str());
    GError* error = nullptr;
    const gboolean ok = g->file_trash(gfile, nullptr, &error);
    g->object_unref(gfile);
    if (!ok) {
        NotTrashed why{refusal_reason(*g, error)};
        if (error) g->error_free(error);
        return why;
    }

    // GIO does not say where the file went; the trash keeps its identity (a rename within one
    // file system), so it is found by that in the trash folders it can have chosen.
    const std::string uid = std::to_string(::getuid());
    const fs::path top = mount_top(absolute.parent_path());
    const fs::path candidates[] = {fs::path(g->user_data_dir()) / "Trash" / "files", top / ".Trash" / uid / "files",
                                   top / (".Trash-" + uid) / "files"};
    for (const fs::path& files_dir : candidates)
        if (fs::path found = find_by_identity(files_dir, id); !found.empty()) return Trashed{found, identity_from(id)};
    return Trashed{fs::path(), identity_from(id)};
}

std::error_code restore(const fs::path& location, const fs::path& original, const std::optional<Identity>& expected) {
    if (location.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    if (expected && identity_of(location) != expected)
        return std::make_error_code(std::errc::no_such_file_or_directory);
    if (auto ec = fs_ops::create_directories(original.parent_path())) return ec;
    if (auto ec = fs_ops::rename_noreplace(location, original)) return ec;
    const fs::path info = location.parent_path().parent_path() / "info" / (location.filename().native() + ".trashinfo");
    ::unlink(info.c_str());
    return {};
}

}  // namespace kelvora::trash
