#pragma once
// The subtitle files of one folder, listed once and indexed by name, so that pairing every video
// of a large folder costs one listing and a few look-ups per video instead of one listing each.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvora {

class FolderSubtitles {
public:
    // Lists `folder` ("." when empty) now; an unreadable folder holds no subtitles.
    explicit FolderSubtitles(const std::filesystem::path& folder);

    // What find_matching_subtitles(video_path) gives for a video in this folder, from the listing
    // taken at construction: the paired subtitles in path order; nothing when the video does not
    // exist.
    std::vector<std::filesystem::path> for_video(const std::filesystem::path& video_path) const;

private:
    struct Subtitle {
        std::string name;  // as listed
        std::string key;   // lower-cased stem
    };
    std::filesystem::path folder_;
    std::vector<Subtitle> subtitles_;
    // Key → subtitles, ordered so that every key beginning with "v." is one range.
    std::map<std::string, std::vector<std::size_t>> by_key_;
    // Key less its last dot-segment → subtitles (tagged subtitles of a video with extra tags).
    std::unordered_map<std::string, std::vector<std::size_t>> by_base_;
};

}  // namespace kelvora
