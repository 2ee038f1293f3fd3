#pragma once
// Turns a release-style file name into a ParsedMedia record. Pure text work: no file system, no
// network; the only outside input is the calendar year that bounds a plausible year.

#include "kelvora/identification/parsed_media.h"
#include "kelvora/support/regex.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// Lower-case extensions with their dot.
inline constexpr std::array<std::string_view, 19> VIDEO_EXTENSIONS = {
    ".3gp", ".asf", ".avi", ".divx", ".flv", ".m2ts", ".m4v", ".mkv", ".mov", ".mp4",
    ".mpeg", ".mpg", ".ogm", ".rm", ".rmvb", ".ts", ".vob", ".webm", ".wmv"};
inline constexpr std::array<std::string_view, 7> SUBTITLE_EXTENSIONS = {
    ".ass", ".idx", ".srt", ".ssa", ".sub", ".sup", ".vtt"};

// The last suffix of a file name, lower-cased, with its dot: from the last dot to the end, when
// that dot is neither the first nor the last character (".mkv" and "name." have none → "").
// The name may be raw bytes; it is read as lossy UTF-8.
std::string lower_extension(std::string_view file_name);
bool is_video_extension(std::string_view lower_ext);
bool is_subtitle_extension(std::string_view lower_ext);
// The name without its last extension (the whole name when it has none).
std::string_view file_stem(std::string_view file_name);

namespace detail {
// A four-digit year 19xx or 20xx with optional brackets; group 1 is the year.
inline const Regex RE_YEAR{R"([\(\[\{]?((?:19|20)\d{2})[\)\]\}]?)"};
// A run of two or more white-space characters.
inline const Regex MULTI_SPACE_RE{R"(\s{2,})"};
inline constexpr int MAX_MULTI_EP_SPAN = 12;
}  // namespace detail

struct TvNameParse {
    std::string show_name;
    int season = 0;
    std::vector<int> episodes;
    std::optional<int> year;
};

struct MovieNameParse {
    std::string title;
    int year = 0;
};

ParsedMedia parse_media_filename(std::string_view filename);
std::optional<TvNameParse> _parse_tv(std::string_view name);
std::optional<MovieNameParse> _parse_movie(std::string_view name);
std::string _clean_name(std::string_view raw);
std::string _title_case(std::string_view text);
std::optional<int> _extract_year_from_name(std::string_view raw);

// 1900 up to the current local calendar year plus 2, read at each call.
bool is_plausible_year(long long year);

}  // namespace kelvora
