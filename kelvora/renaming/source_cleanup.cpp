#include "kelvora/renaming/source_cleanup.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/identification/filename_parser.h"
#include "kelvora/support/fs_ops.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/regex.h"
#include "kelvora/support/text.h"
#include "kelvora/support/trash.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

fs::path usable(const fs::path& p) { return p.empty() ? fs::path(".") : p; }

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(usable(p), ec);
}

// The form in which two spellings of one folder compare equal: absolute, links resolved as far as
// the path exists.
fs::path comparable(const fs::path& p) {
    std::error_code ec;
    fs::path absolute = fs::absolute(usable(p), ec);
    if (ec) return p.lexically_normal();
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : canonical;
}

// `inner` is `outer` or lies below it (both in comparable form).
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

using PathSet = std::unordered_set<std::string>;  // native forms: no per-comparison path parsing

template <class Paths>
void add_unique(std::vector<fs::path>& out, PathSet& seen, const Paths& paths) {
    for (const fs::path& p : paths)
        if (seen.insert(p.native()).second) out.push_back(p);
}

bool is_residual(std::string_view name);

// Spellings of folders in their comparable form, each worked out once: a run moves many videos
// out of few folders.
class Comparable {
public:
    const fs::path& of(const fs::path& folder) {
        auto [it, added] = cache_.try_emplace(folder.native());
        if (added) it->second = comparable(folder);
        return it->second;
    }

private:
    std::unordered_map<std::string, fs::path> cache_;
};

// The name of a season pack as the file-name parser leaves it (an unknown kind whose name ends
// in a season: "Show S01", "Show Season 1 Complete"): the show and the season.
const Regex SEASON_PACK_RE{R"(^(.+?)\s+(?:S|Season\s*)(\d{1,3})(?:\s.*)?$)", Regex::icase};

// Whether a folder's own name identifies the release of a video that left it: the name is the
// video's stem, or it reads (by the file-name parser) as the same show with the same season (a
// season pack) or the same episode code, or as the same movie with the same year.
class ReleaseNames {
public:
    bool same_release(std::string_view folder_name, std::string_view video_name) {
        if (folder_name == file_stem(video_name)) return true;
        const Reading& folder = read(folder_name);
        if (!folder.usable) return false;  // no video can match it: the video is not even read
        const Reading& video = read(video_name);
        if (!video.usable || video.media.type != folder.media.type || video.title != folder.title) return false;
        if (folder.media.type == MediaType::movie) return video.media.year == folder.media.year;
        return video.media.season == folder.media.season &&
               (folder.media.episodes.empty() || folder.media.episodes == video.media.episodes);
    }

private:
    struct Reading {
        ParsedMedia media;
        std::string title;    // lower-cased
        bool usable = false;  // a show with a season, or a movie with a year
    };

    const Reading& read(std::string_view name) {
        auto [it, added] = readings_.try_emplace(std::string(name));
        if (added) {
            Reading& r = it->second;
            r.media = parse_media_filename(name);
            if (r.media.type != MediaType::tv && r.media.show_name) {
                if (auto pack = SEASON_PACK_RE.full_match(*r.media.show_name)) {
                    r.media.type = MediaType::tv;
                    r.media.season = std::stoi(std::string(pack->str(2)));
                    r.media.episodes.clear();
                    r.media.show_name = std::string(pack->str(1));
                }
            }
            r.title = text::to_lower(r.media.show_name.value_or(""));
            r.usable = !r.title.empty() && ((r.media.type == MediaType::tv && r.media.season) ||
                                            (r.media.type == MediaType::movie && r.media.year));
        }
        return it->second;
    }

    std::unordered_map<std::string, Reading> readings_;
};

// The release folders that the clean-up tidies: for each moved video, the highest folder above it
// whose name identifies its release (a season pack holding episode folders is one release), within
// the folders the user handed in. Never one that holds or is the current folder or the home folder,
// a file-system root or mount point, nor one that received a file of the run; a handed-in folder
// only when it is itself a release folder. Absolute, none inside another.
std::vector<fs::path> release_folders(const std::vector<PlanEntry>& plan, const std::vector<fs::path>& roots) {
    Comparable forms;
    std::vector<fs::path> given;
    {
        PathSet seen;
        if (roots.empty()) {
            // Nothing handed in: each source folder counts as handed in.
            for (const PlanEntry& entry : plan)
                add_unique(given, seen, std::array{forms.of(entry.source.parent_path())});
        } else {
            for (const fs::path& root : roots)
                if (is_folder(root)) add_unique(given, seen, std::array{forms.of(root)});
        }
    }
    std::vector<fs::path> kept;  // the home folder and the current folder
    if (const fs::path home = fs_ops::user_home_folder(); !home.empty()) kept.push_back(comparable(home));
    std::error_code ec;
    if (const fs::path cwd = fs::current_path(ec); !ec) kept.push_back(comparable(cwd));
    std::vector<fs::path> received;
    {
        PathSet seen;
        for (const PlanEntry& entry : plan)
            add_unique(received, seen, std::array{forms.of(entry.destination.parent_path())});
    }

    // Whether the clean-up may act on a folder, worked out once per folder.
    std::unordered_map<std::string, bool> reachable;
    auto may_tidy = [&](const fs::path& folder) {
        auto [it, added] = reachable.try_emplace(folder.native());
        if (added) {
            const bool inside =
                std::any_of(given.begin(), given.end(), [&](const fs::path& root) { return is_within(folder, root); });
            it->second =
                inside &&
                std::none_of(kept.begin(), kept.end(), [&](const fs::path& k) { return is_within(k, folder); }) &&
                !fs_ops::is_file_system_root(folder);
        }
        return it->second;
    };

    ReleaseNames names;
    std::vector<fs::path> tops;
    PathSet seen;
    for (const PlanEntry& entry : plan) {
        const std::string video = entry.source.filename().native();
        std::optional<fs::path> top;
        for (fs::path folder = forms.of(entry.source.parent_path()); folder.has_relative_path() && may_tidy(folder);
             folder = folder.parent_path()) {
            if (names.same_release(folder.filename().native(), video)) top = folder;
        }
        if (top && seen.insert(top->native()).second) tops.push_back(std::move(*top));
    }
    // A release that received a file of the run (renamed in place inside it) keeps its files.
    std::erase_if(tops, [&](const fs::path& top) {
        return std::any_of(received.begin(), received.end(), [&](const fs::path& r) { return is_within(r, top); });
    });
    std::erase_if(tops, [&](const fs::path& top) {
        return std::any_of(tops.begin(), tops.end(),
                           [&](const fs::path& other) { return other != top && is_within(top, other); });
    });
    return tops;
}

// The folders below `top` at any depth, in the order found.
std::vector<fs::path> folders_below(const fs::path& top) {
    std::vector<fs::path> folders;
    fs_ops::walk_below(top, [&](const fs::path& folder, std::string_view name, bool is_folder) {
        if (is_folder) folders.push_back(folder / std::string(name));
        return true;
    });
    return folders;
}

bool holds_video_below(const fs::path& top) {
    bool found = false;
    fs_ops::walk_below(top, [&](const fs::path&, std::string_view name, bool is_folder) {
        found = !is_folder && is_video_name(name);
        return !found;
    });
    return found;
}

bool is_residual(std::string_view name) {
    const std::string ext = lower_extension(name);
    return std::find(detail::RESIDUAL_EXTENSIONS.begin(), detail::RESIDUAL_EXTENSIONS.end(), ext) !=
           detail::RESIDUAL_EXTENSIONS.end();
}

void sort_deepest_first(std::vector<fs::path>& folders) {
    std::stable_sort(folders.begin(), folders.end(),
                     [](const fs::path& a, const fs::path& b) { return _path_depth(a) > _path_depth(b); });
}

}  // namespace

std::size_t _path_depth(const fs::path& p) {
    std::size_t depth = 0;
    for (const fs::path& part : p)
        if (!part.empty() && part != ".") ++depth;
    return depth;
}

int _cleanup_residual_files(const std::vector<PlanEntry>& plan, const StatusCallback& status_callback,
                            const std::vector<fs::path>& roots,
                            const std::function<void(const FileOpResult&)>& trashed) {
    int deleted = 0;
    for (const fs::path& release : release_folders(plan, roots)) {
        if (!is_folder(release) || holds_video_below(release)) continue;
        std::vector<fs::path> files, folders;
        fs_ops::walk_below(release, [&](const fs::path& folder, std::string_view name, bool is_dir) {
            if (is_dir)
                folders.push_back(folder / std::string(name));
            else if (is_residual(name))
                files.push_back(folder / std::string(name));
            return true;
        });
        for (const fs::path& file : files) {
            auto outcome = trash::move_to_trash(file);
            if (auto* no = std::get_if<trash::NotTrashed>(&outcome)) {
                log().warn("Residual file kept, no usable trash: {}: {}", path_text::display(file), no->reason);
                report(status_callback,
                       "  Kept " + path_text::display_name(file) + ": no usable trash (" + no->reason + ")");
                continue;
            }
            ++deleted;
            log().info("Moved residual file to trash: {}", path_text::display(file));
            report(status_callback, "  Moved to trash: " + path_text::display_name(file));
            if (trashed) trashed(trash_result(file, std::get<trash::Trashed>(outcome)));
        }
        sort_deepest_first(folders);
        for (const fs::path& folder : folders) {
            if (!fs_ops::is_empty_dir(folder) || fs_ops::remove_empty_dir(folder)) continue;
            log().info("Removed empty subfolder: {}", path_text::display(folder));
        }
    }
    return deleted;
}

int _cleanup_empty_folders(const std::vector<PlanEntry>& plan, const StatusCallback& status_callback,
                           const std::vector<fs::path>& roots) {
    std::vector<fs::path> collected;
    PathSet seen;
    for (const fs::path& release : release_folders(plan, roots)) {
        if (!is_folder(release)) continue;
        add_unique(collected, seen, std::array{release});
        add_unique(collected, seen, folders_below(release));
    }
    sort_deepest_first(collected);

    int removed = 0;
    for (const fs::path& folder : collected) {
        if (!fs_ops::is_empty_dir(folder) || fs_ops::remove_empty_dir(folder)) continue;
        ++removed;
        log().info("Removed empty folder: {}", path_text::display(folder));
        report(status_callback, "  Removed empty folder: " + path_text::display_name(folder));
    }
    return removed;
}

}  // namespace kelvora
