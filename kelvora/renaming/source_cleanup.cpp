#include "kelvora/renaming/source_cleanup.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/support/fs_ops.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/trash.h"

#include <algorithm>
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

std::vector<fs::path> video_source_folders(const std::vector<PlanEntry>& plan) {
    std::vector<fs::path> out;
    PathSet seen;
    for (const PlanEntry& entry : plan) add_unique(out, seen, std::array{entry.source.parent_path()});
    return out;
}

bool is_residual(std::string_view name);

// Where the clean-up may act: strictly inside the roots (a root itself only when it is a release
// folder), never on a file-system root, the user's home folder, the current folder or a folder
// that holds one of those.
class Reach {
public:
    Reach(const std::vector<PlanEntry>& plan, const std::vector<fs::path>& roots) {
        PathSet source_folders;
        std::vector<fs::path> given = roots;
        {
            PathSet seen;
            std::vector<fs::path> folders;
            for (const PlanEntry& entry : plan) {
                add_unique(folders, seen, std::array{entry.source.parent_path()});
                for (const SubtitleMove& sub : entry.subtitles) add_unique(folders, seen, std::array{sub.source.parent_path()});
            }
            for (const fs::path& folder : folders) source_folders.insert(comparable(folder).native());
            if (given.empty()) given = folders;
        }
        for (const fs::path& root : given) {
            fs::path key = comparable(root);
            if (!is_folder(root)) continue;
            const bool release = is_release_folder(root, source_folders);
            roots_.push_back({std::move(key), release});
        }
        const fs::path home = fs_ops::user_home_folder();
        if (!home.empty()) protected_.push_back(comparable(home));
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (!ec) protected_.push_back(comparable(cwd));
    }

    bool allows(const fs::path& folder) const {
        const fs::path key = comparable(folder);
        if (key == key.root_path()) return false;
        for (const fs::path& p : protected_)
            if (is_within(p, key)) return false;
        const bool inside = std::any_of(roots_.begin(), roots_.end(), [&](const Root& root) {
            return is_within(key, root.path) && (key != root.path || root.release);
        });
        return inside && !fs_ops::is_file_system_root(folder);
    }

private:
    struct Root {
        fs::path path;
        bool release;
    };

    // Once its videos have left, only residual files remain below it, each in a folder that the
    // run took a video or subtitle from: a download folder that also keeps other things of the
    // user is not one.
    static bool is_release_folder(const fs::path& root, const PathSet& source_folders) {
        bool release = true;
        fs_ops::walk_below(root, [&](const fs::path& folder, std::string_view name, bool is_dir) {
            if (is_dir) return true;
            if (is_video_name(name) || !is_residual(name) || !source_folders.count(comparable(folder).native()))
                release = false;
            return release;
        });
        return release;
    }

    std::vector<Root> roots_;
    std::vector<fs::path> protected_;
};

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
                            const std::vector<fs::path>& roots, const std::function<void(const FileOpResult&)>& trashed) {
    // Folders that received files are never candidates, nor their parents.
    PathSet excluded;
    {
        std::vector<fs::path> dest_folders;
        PathSet seen;
        for (const PlanEntry& entry : plan) add_unique(dest_folders, seen, std::array{entry.destination.parent_path()});
        const std::size_t received = dest_folders.size();
        for (std::size_t i = 0; i < received; ++i) add_unique(dest_folders, seen, std::array{dest_folders[i].parent_path()});
        for (const fs::path& folder : dest_folders) excluded.insert(comparable(folder).native());
    }
    std::vector<fs::path> candidates;
    {
        std::vector<fs::path> lexical;
        PathSet seen;
        for (const fs::path& folder : video_source_folders(plan))
            add_unique(lexical, seen, std::array{folder, folder.parent_path()});
        PathSet keys;
        for (const fs::path& folder : lexical) {
            const std::string key = comparable(folder).native();
            if (!excluded.count(key) && keys.insert(key).second) candidates.push_back(folder);
        }
    }

    const Reach reach(plan, roots);
    int deleted = 0;
    for (const fs::path& candidate : candidates) {
        if (!is_folder(candidate) || !reach.allows(candidate) || holds_video_below(candidate)) continue;
        std::vector<fs::path> files, folders;
        fs_ops::walk_below(candidate, [&](const fs::path& folder, std::string_view name, bool is_dir) {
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
                report(status_callback, "  Kept " + path_text::display_name(file) + ": no usable trash (" + no->reason + ")");
                continue;
            }
            ++deleted;
            log().info("Moved residual file to trash: {}", path_text::display(file));
            report(status_callback, "  Moved to trash: " + path_text::display_name(file));
            if (trashed) {
                std::error_code ec;
                fs::path where = fs::absolute(file, ec);
                trashed({true, ec ? file : where, std::get<trash::Trashed>(outcome).location, "trash", std::nullopt,
                         std::nullopt, std::nullopt});
            }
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
    std::vector<fs::path> source_folders;
    {
        PathSet seen;
        for (const PlanEntry& entry : plan) {
            add_unique(source_folders, seen, std::array{entry.source.parent_path()});
            for (const SubtitleMove& sub : entry.subtitles) add_unique(source_folders, seen, std::array{sub.source.parent_path()});
        }
    }
    if (source_folders.empty()) return 0;

    const fs::path shallowest = *std::min_element(source_folders.begin(), source_folders.end(),
                                                  [](const fs::path& a, const fs::path& b) { return _path_depth(a) < _path_depth(b); });
    const std::size_t stop_depth = _path_depth(shallowest.parent_path().parent_path());

    const Reach reach(plan, roots);
    std::vector<fs::path> climbed;
    PathSet seen;
    for (const fs::path& source_folder : source_folders) {
        for (fs::path folder = source_folder; _path_depth(folder) > stop_depth;) {
            if (!seen.count(folder.native()) && is_folder(folder) && reach.allows(folder)) {
                seen.insert(folder.native());
                climbed.push_back(folder);
            }
            fs::path up = folder.parent_path();
            if (up == folder) break;
            folder = std::move(up);
        }
    }
    std::vector<fs::path> collected = climbed;
    for (const fs::path& folder : climbed) add_unique(collected, seen, folders_below(folder));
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
