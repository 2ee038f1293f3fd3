#pragma once
// Turns a release-style file name into a ParsedMedia record. Pure text work: no file system, no
// network; the only outside input is the calendar year that bounds a plausible year.

#include "kelvora/identification/extensions.h"
#include "kelvora/identification/parsed_media.h"
#include "kelvora/support/regex.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

namespace detail {
// A four-digit year 19xx or 20xx with optional brackets; group 1 is the year. Digits that touch a
// letter or another digit belong to a longer token (a CRC "[44419534]", "BT2020") and are no year.
inline constexpr std::string_view RE_YEAR_PATTERN =
    R"([\(\[\{]?(?<![\p{L}\p{N}])((?:19|20)\d{2})(?![\p{L}\p{N}])[\)\]\}]?)";
inline const Regex RE_YEAR{RE_YEAR_PATTERN};
// A run of two or more white-space characters.
inline constexpr std::string_view MULTI_SPACE_PATTERN = R"(\s{2,})";
inline const Regex MULTI_SPACE_RE{MULTI_SPACE_PATTERN};
inline constexpr int MAX_MULTI_EP_SPAN = 12;

// The episode forms, release group and bracketed group as the parser searches for them (the
// tests read these texts, so that they check the parser's own patterns).
// Episode numbers run to five digits: long-running daily soaps reach "S41E10478".
inline constexpr std::string_view RE_SXXEXX_PATTERN = R"([Ss](\d{1,2})\s*[Ee](\d{1,5})(?:\s*[Ee](\d{1,5}))*)";
// Not inside a longer run of digits: "1920x1080" is a resolution, not season 20 episode 108.
inline constexpr std::string_view RE_NXNN_PATTERN = R"((?<!\d)(\d{1,2})[xX](\d{1,3})(?!\d))";
// Case-insensitive.
inline constexpr std::string_view RE_SEASON_EP_PATTERN = R"([Ss]eason\s*(\d{1,2}).*?[Ee]pisode\s*(\d{1,3}))";
// A hyphenated group that ends the text (a final line break is no end).
inline constexpr std::string_view RE_RELEASE_GROUP_PATTERN = R"(-([A-Za-z0-9]+)(?:\.[a-z]{2,4})?\z)";
inline constexpr std::string_view RE_BRACKET_GROUP_PATTERN = R"(\[([A-Za-z0-9_-]+)\])";

// The year of an episode name, from three pieces of valid UTF-8 text: the show part before the
// episode form, the name from the form on, and the text after the form (empty: none is read).
// The first year match of the show part decides (an implausible one gives none), except that a
// number starting the name is part of a title when a plausible year or date follows it; without
// a year before the form, the first year after it counts.
std::optional<int> episode_year(std::string_view show_part, std::string_view from_form, std::string_view rest);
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
