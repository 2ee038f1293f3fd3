#pragma once
// One identity per video file from every source at hand, most reliable first: the OpenSubtitles
// content hash, the container's title tag (libavformat, else ffprobe), the file name, the folders above
// the file. Used by the TV auto-matcher.

#include "kelvora/identification/parsed_media.h"

#include "kelvora/services/opensubtitles.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

namespace detail {
inline constexpr double FFPROBE_TIMEOUT = 10.0;  // seconds before a title read gives up (ffprobe is killed)

// The title tag as the ffprobe program reports it, stripped; null on every failure. The fall-back
// of _read_media_title when libavformat cannot be loaded.
std::optional<std::string> read_media_title_ffprobe(const std::filesystem::path& file_path, double timeout_seconds);

// True when the content hash gave a usable identity (a non-empty show name); the title tag is
// then never read.
bool hash_decides(const std::optional<HashIdentity>& hash);
// The identification with its two slow inputs supplied: the hash lookup's answer, and a reader of
// the title tag that is called only when the hash did not decide. Logs as _enhanced_parse does.
ParsedMedia enhanced_parse_with(const std::filesystem::path& file_path, const std::optional<HashIdentity>& hash,
                                const std::function<std::optional<std::string>()>& read_title);
}  // namespace detail

// What the folders above a file say: the show folder (with its year) and the season folder.
struct FolderParse {
    std::string show_name;
    std::optional<int> season;
    std::vector<int> episodes;  // always empty: folders name no episode
    std::optional<int> year;

    bool operator==(const FolderParse&) const = default;
};

// The file's identity with `_path` set, and `_source` (hash, metadata, folder) when a
// source other than the file name decided. Never fails.
ParsedMedia _enhanced_parse(const std::filesystem::path& file_path);

// Show, season and year from the folders above the file: a season folder ("Season 03", "S2")
// and the folder above it, else the file's own folder unless its name is generic ("TV Shows").
std::optional<FolderParse> _parse_from_folder(const std::filesystem::path& file_path);

// True for a folder name that stands for a season of a show rather than for the show: a season
// folder ("Season 03", "S2") or another spelling of one ("Season 1 (2008)", "Staffel 3",
// "Specials", "Extras").
bool is_season_folder_name(std::string_view folder_name);

// The year of the nearest folder above the file (season folders passed over, at most three
// looked at) that names the same title with a year: "Toy Story (1995)/", or a release folder
// "Breaking.Bad.2008.S01.1080p.BluRay-GRP/". Null when none does.
std::optional<int> year_from_folders(const std::filesystem::path& file_path, std::string_view title);

// The container's title tag, stripped: read in-process with libavformat (loaded on first use), or
// with `ffprobe` found on PATH when the library cannot be loaded. Null when the path is not a
// regular file, the read fails or takes longer than `timeout_seconds`, or the title is blank.
std::optional<std::string> _read_media_title(const std::filesystem::path& file_path,
                                             double timeout_seconds = detail::FFPROBE_TIMEOUT);

}  // namespace kelvora
