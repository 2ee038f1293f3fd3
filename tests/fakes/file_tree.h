#pragma once
// Real file trees for the tests: temporary folders on a chosen file system, file contents,
// listings, plan entries, environment overrides, a small tmpfs mount and immutable files.

#include "kelvora/renaming/rename_plan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fakes/scoped_env.h"
#include "fakes/small_tmpfs.h"
#include "fakes/temp_dir.h"

namespace kelvora::testing {

namespace fs = std::filesystem;

// Every non-folder below `root`, as sorted relative paths ("a/b.mkv").
inline std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_directory()) out.push_back(fs::relative(it->path(), root).native());
    std::sort(out.begin(), out.end());
    return out;
}

inline PlanEntry plan_entry(fs::path source, fs::path destination, std::vector<SubtitleMove> subtitles = {}) {
    PlanEntry entry;
    entry.source = std::move(source);
    entry.destination = std::move(destination);
    entry.subtitles = std::move(subtitles);
    entry.match_data.source = entry.source;
    return entry;
}

// Marks a file immutable (`chattr +i`: even root cannot delete or rename it) while the object
// lives; ok() is false when the file system does not support it.
class Immutable {
public:
    explicit Immutable(const fs::path& file) : file_(file) {
        ok_ = std::system(("chattr +i '" + file.native() + "' 2>/dev/null").c_str()) == 0;
    }
    ~Immutable() {
        if (ok_) std::system(("chattr -i '" + file_.native() + "' 2>/dev/null").c_str());
    }
    bool ok() const { return ok_; }

private:
    fs::path file_;
    bool ok_ = false;
};

// The desktop trash of these tests: GLib reads XDG_DATA_HOME once per process, so one temporary
// data folder is set up before any test runs and removed when the program ends. Its trash is
// "{data_home()}/Trash" for files on the temporary folder's file system.
class TrashHome {
public:
    TrashHome() {
        std::string pattern = (fs::temp_directory_path() / "kelvora-trash-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            path_ = pattern;
            ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
        }
    }
    ~TrashHome() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline TrashHome& trash_home() {
    static TrashHome home;
    return home;
}
inline const bool trash_home_set_up = (trash_home(), true);

inline fs::path home_trash() { return trash_home().path() / "Trash"; }

// The names in the home trash's "files" folder, sorted.
inline std::vector<std::string> trashed_names() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(home_trash() / "files", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        out.push_back(it->path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
}

// Whether a file in the home trash holds exactly `content` (trashed names get numbers when taken).
inline bool trash_holds(const std::string& content) {
    for (const std::string& name : trashed_names())
        if (read_file(home_trash() / "files" / name) == content) return true;
    return false;
}

inline bool on_different_file_systems(const fs::path& a, const fs::path& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

}  // namespace kelvora::testing
