#pragma once
// Episode name forms that downloads carry beyond the classic episode codes: spelled-out or
// separated season and episode markers ("S01.E02", "S6.Ep5", "Staffel 2 Folge 5"), daily shows
// named by air date ("Show.2015.07.22"), and absolute numbering ("[Group] Show - 12 [1080p]").
// The parser asks for these only when the classic codes are absent from a name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

struct NameFormParse {
    std::string show_name;
    std::optional<int> season;            // spelled-out markers only
    std::vector<int> episodes;            // the file's episodes (absolute: their absolute numbers)
    std::optional<int> year;              // from the text before the form, as the episode codes do
    std::optional<std::string> air_date;  // daily: "YYYY-MM-DD"
    bool absolute = false;
};

// `name` is valid UTF-8 without its extension; `ascii` tells that it holds no other bytes.
// Forms are tried in this order: season and episode markers, a numeric air date, an air date
// with a month's name, an absolute number (or range), a fansub number before its tags. A season
// marker that ends the show part of an absolute or fansub number ("Show S2 - 07") makes it an
// episode of that season (not absolute). A date or a bare number needs a show name before it;
// markers and an episode marked "E", "Ep" or with the word may start the name (the folders then
// name the show). A bracketed group, CRC, resolution or tag never joins the show name.
std::optional<NameFormParse> parse_name_forms(std::string_view name, bool ascii);

namespace detail {
// "YYYY-MM-DD" when the three numbers make a real calendar date with a plausible year.
std::optional<std::string> calendar_date(int year, int month, int day);
}  // namespace detail

}  // namespace kelvora
