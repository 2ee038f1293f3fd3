#include "kelvora/renaming/rename_plan.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/identification/media_scanner.h"
#include "kelvora/identification/subtitle_index.h"

#include <map>
#include <memory>

namespace kelvora {

namespace fs = std::filesystem;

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
        entry.destination = (dest_dir.empty() ? match.source.parent_path() : dest_dir) / match.new_path;
        if (include_subtitles) {
            const std::string video_name = entry.source.filename().native();
            const std::string dest_name = entry.destination.filename().native();
            const std::string_view video_stem = file_stem(video_name);
            const std::string_view dest_stem = file_stem(dest_name);
            const fs::path dest_folder = entry.destination.parent_path();
            for (const fs::path& subtitle : subtitles_of(entry.source)) {
                const std::string sub_name = subtitle.filename().native();
                std::string new_name(dest_stem);
                new_name += _get_subtitle_lang_suffix(subtitle, video_stem);
                new_name += file_extension(sub_name);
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
