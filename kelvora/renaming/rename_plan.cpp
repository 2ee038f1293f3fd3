#include "kelvora/renaming/rename_plan.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/identification/media_scanner.h"
#include "kelvora/naming/plex_paths.h"

#include <algorithm>
#include "kelvora/identification/subtitle_index.h"

#include <map>
#include <memory>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "Name (2012)": a library folder of a show or a movie.
bool is_library_title_folder(std::string_view name) {
    return name.size() > 7 && name.substr(name.size() - 7, 2) == " (" && is_digits(name.substr(name.size() - 5, 4)) &&
           name.back() == ')';
}

// "Season 01".
bool is_season_folder(std::string_view name) {
    return name.size() > 7 && name.substr(0, 7) == "Season " && is_digits(name.substr(7));
}

// Where an in-place rename builds the library tree: the folder that holds the file, or, for a
// file that already sits in the library layout ("Name (Year)/Season NN/" or "Title (Year)/"), the
// folder above that layout, so that renaming it again does not nest a second tree inside.
fs::path in_place_root(const fs::path& source) {
    const fs::path folder = source.parent_path();
    const std::string name = folder.filename().native();
    if (is_season_folder(name)) {
        const fs::path show = folder.parent_path();
        if (is_library_title_folder(show.filename().native())) return show.parent_path();
    } else if (is_library_title_folder(name)) {
        return folder.parent_path();
    }
    return folder;
}

}  // namespace

std::vector<PlanEntry> build_rename_plan(const std::vector<MatchResult>& matches, const fs::path& dest_dir,
                                         bool include_subtitles) {
    std::vector<PlanEntry> plan;
    // Each source folder is listed once for the whole plan, when its first video needs it.
    std::map<std::string, std::unique_ptr<FolderSubtitles>> folders;
    const auto subtitles_of = [&](const fs::path& video) {
        const fs::path folder = video.parent_path();
        auto& listed = folders[folder.native()];
        if (!listed) listed = std::make_unique<FolderSubtitles>(folder);
        return listed->for_video(video);
    };
    for (const MatchResult& match : matches) {
        if (match.new_path.empty()) continue;
        PlanEntry entry;
        entry.source = match.source;
        entry.destination = (dest_dir.empty() ? in_place_root(match.source) : dest_dir) / match.new_path;
        if (include_subtitles) {
            const std::string video_name = entry.source.filename().native();
            const std::string dest_name = entry.destination.filename().native();
            const std::string_view video_stem = file_stem(video_name);
            const std::string_view dest_stem = file_stem(dest_name);
            const fs::path dest_folder = entry.destination.parent_path();
            for (const fs::path& subtitle : subtitles_of(entry.source)) {
                const std::string sub_name = subtitle.filename().native();
                // Fitted into a file name's 255 bytes like the video's: the stem gives way, the
                // language tag and the extension stay.
                std::string tail = _get_subtitle_lang_suffix(subtitle, video_stem);
                tail += file_extension(sub_name);
                std::string new_name(dest_stem);
                if (new_name.size() + tail.size() > detail::MAX_NAME_BYTES && tail.size() < detail::MAX_NAME_BYTES)
                    new_name = _fit_name_bytes(new_name, detail::MAX_NAME_BYTES - tail.size());
                new_name += tail;
                entry.subtitles.push_back({subtitle, dest_folder / new_name});
            }
        }
        entry.match_data = match;
        plan.push_back(std::move(entry));
    }
    return plan;
}

std::vector<ShowEntries> plan_entries_by_show(const std::vector<PlanEntry>& plan) {
    std::vector<ShowEntries> shows;
    std::map<long long, std::size_t> position;  // show id → its place in `shows`
    for (const PlanEntry& entry : plan) {
        if (!entry.match_data.show_id) continue;
        const long long id = *entry.match_data.show_id;
        auto [it, added] = position.try_emplace(id, shows.size());
        if (added) shows.push_back({id, {}});
        shows[it->second].entries.push_back(entry);
    }
    return shows;
}

}  // namespace kelvora
