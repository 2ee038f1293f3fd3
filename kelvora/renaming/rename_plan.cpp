#include "kelvora/renaming/rename_plan.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/identification/media_scanner.h"

namespace kelvora {

namespace fs = std::filesystem;

std::vector<PlanEntry> build_rename_plan(const std::vector<MatchResult>& matches, const fs::path& dest_dir,
                                         bool include_subtitles) {
    std::vector<PlanEntry> plan;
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
            for (const fs::path& subtitle : find_matching_subtitles(entry.source)) {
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

}  // namespace kelvora
