#include "kelvora/identification/subtitle_index.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/identification/media_scanner.h"

#include <algorithm>
#include <system_error>

namespace kelvora {

namespace fs = std::filesystem;

FolderSubtitles::FolderSubtitles(const fs::path& folder) : folder_(folder) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().native();
        if (!is_subtitle_name(name)) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;  // a link counts by its target
        std::string key = detail::subtitle_pairing_key(name);
        const std::size_t index = subtitles_.size();
        by_key_[key].push_back(index);
        if (const std::size_t dot = key.rfind('.'); dot != std::string::npos)
            by_base_[key.substr(0, dot)].push_back(index);
        subtitles_.push_back({std::move(name), std::move(key)});
    }
}

std::vector<fs::path> FolderSubtitles::for_video(const fs::path& video_path) const {
    std::vector<fs::path> found;
    std::error_code ec;
    if (!fs::exists(video_path, ec) || subtitles_.empty()) return found;
    const std::string v = detail::subtitle_pairing_key(video_path.filename().native());

    // Every subtitle that a pairing rule can accept is found under one of these keys: the video's
    // own stem, a stem that extends it by a dot-segment, a dotted prefix of it (the video adds
    // tags), or a dotted prefix of it plus one tag. The rules themselves then decide.
    std::vector<std::size_t> candidates;
    const auto take = [&](const std::vector<std::size_t>& list) {
        candidates.insert(candidates.end(), list.begin(), list.end());
    };
    if (auto it = by_key_.find(v); it != by_key_.end()) take(it->second);
    const auto range_end = by_key_.lower_bound(v + '/');  // '/' follows '.': every "v." key is before it
    for (auto it = by_key_.lower_bound(v + '.'); it != range_end; ++it) take(it->second);
    for (std::size_t dot = v.find('.'); dot != std::string::npos; dot = v.find('.', dot + 1)) {
        const std::string prefix = v.substr(0, dot);
        if (auto it = by_key_.find(prefix); it != by_key_.end()) take(it->second);
        if (auto it = by_base_.find(prefix); it != by_base_.end()) take(it->second);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    std::vector<std::size_t> paired;
    for (std::size_t i : candidates)
        if (detail::subtitle_stem_belongs(subtitles_[i].key, v)) paired.push_back(i);
    // One folder: path order is the order of the names' bytes.
    std::sort(paired.begin(), paired.end(),
              [&](std::size_t a, std::size_t b) { return subtitles_[a].name < subtitles_[b].name; });
    found.reserve(paired.size());
    for (std::size_t i : paired) found.push_back(folder_ / subtitles_[i].name);
    return found;
}

}  // namespace kelvora
