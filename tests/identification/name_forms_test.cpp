// Episode name forms past the classic codes, through the parser's public entry: spelled-out
// markers, daily air dates, absolute numbers, and the names that must keep their old reading.
#include "kelvora/identification/name_forms.h"
#include "kelvora/identification/filename_parser.h"

#include "name_case_table.h"

#include <gtest/gtest.h>

#include <random>

namespace kelvora {
namespace {

using testing::expect_all;
using testing::kWall2023;

// The base class's SetUp pins the wall clock to kWall2023 for every test here, so the bound on
// plausible years stays fixed from run to run. expect_all drops "original" and fills each field
// the expected JSON leaves out with its null or empty default, so each case lists only the fields
// the name sets.
class NameForms : public testing::ParsedOnAFixedDate {};

// A hyphen spans a range only when its ends lie at most twelve apart. E01-03 is 3 - 1 = 2 apart
// and gives [1,2,3], while E01-E14 is 13 apart and keeps only [1]. A plus joins just the two named
// episodes, so E03+E05 gives [3,5] without 4. A hyphenated token that ends the name also becomes
// the release group ("E05", "03", "E14"). In "s03-e01 1080p" more text follows, so no group is
// set.
TEST_F(NameForms, SpelledOutSeasonAndEpisodeMarkers) {
    // Markers match in any letter case and accept dots, spaces, underscores or an x between season
    // and episode. The show name is rebuilt from the words before the marker, with separators
    // turned into spaces and words capitalised, so "harbor_lights" and "LES.VOISINS" become
    // "Harbor Lights" and "Les Voisins". Language tags after the marker, such as German or ITA,
    // set no field.
    expect_all({
        {"Harbor.Lights.S02.E05.720p.WEB.x264-FLUX.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":2,"episodes":[5],"quality":"720p","source":"WEB",
             "codec":"x264","release_group":"FLUX"})j"},
        // The hyphen-group rule still reads the end of the name, as with classic ranges.
        {"Harbor Lights S02-E05.mkv",
         R"j({"type":"tv","show_name":"Harbor Lights","season":2,"episodes":[5],"release_group":"E05"})j"},
        {"harbor_lights_s02xE05.mkv", R"j({"type":"tv","show_name":"Harbor Lights","season":2,"episodes":[5]})j"},
        {"Kettle.Creek.S6.Ep5.HDTV.mkv",
         R"j({"type":"tv","show_name":"Kettle Creek","season":6,"episodes":[5],"source":"HDTV"})j"},
        {"kettle creek s03-e01 1080p.mkv",
         R"j({"type":"tv","show_name":"Kettle Creek","season":3,"episodes":[1],"quality":"1080p"})j"},
        // Ranges: a hyphen spans, a plus lists; more than twelve apart keeps the first only.
        {"Kettle.Creek.S01.E01-03.mkv",
         R"j({"type":"tv","show_name":"Kettle Creek","season":1,"episodes":[1,2,3],"release_group":"03"})j"},
        {"Kettle.Creek.S01.E03+E05.1080p.mkv",
         R"j({"type":"tv","show_name":"Kettle Creek","season":1,"episodes":[3,5],"quality":"1080p"})j"},
        {"Kettle.Creek.S01.E01-E14.mkv",
         R"j({"type":"tv","show_name":"Kettle Creek","season":1,"episodes":[1],"release_group":"E14"})j"},
        // Season and episode words, in the languages downloads commonly carry.
        {"Kettle.Creek.Season.2.Episode.5.mkv",
         R"j({"type":"tv","show_name":"Kettle Creek","season":2,"episodes":[5]})j"},
        {"Die.Brücke.Staffel.2.Folge.7.German.mkv",
         R"j({"type":"tv","show_name":"Die Brücke","season":2,"episodes":[7]})j"},
        {"Les Voisins Saison 3 Épisode 12.mkv",
         R"j({"type":"tv","show_name":"Les Voisins","season":3,"episodes":[12]})j"},
        {"LES.VOISINS.SAISON.3.EPISODE.12.mkv",
         R"j({"type":"tv","show_name":"Les Voisins","season":3,"episodes":[12]})j"},
        {"El.Faro.Temporada.1.Capítulo.9.mkv", R"j({"type":"tv","show_name":"El Faro","season":1,"episodes":[9]})j"},
        {"La.Nebbia.Stagione.4.Episodio.2.ITA.mkv",
         R"j({"type":"tv","show_name":"La Nebbia","season":4,"episodes":[2]})j"},
        {"De.Polder.Seizoen.1.Aflevering.6.mkv",
         R"j({"type":"tv","show_name":"De Polder","season":1,"episodes":[6]})j"},
        // Like the classic codes, markers may start the name (the folders can name the show).
        {"S03.E04.mkv", R"j({"type":"tv","show_name":"","season":3,"episodes":[4]})j"},
    });
}

// Air dates are accepted as year-month-day, day-month-year or month-day-year with one separator
// kind, and are always written as year-month-day. So 22.07.2015 and 07.22.2015 both give
// 2015-07-22, and a trailing word such as "guest" is ignored. A refused date falls back to the
// ordinary reading, where the leading year makes a movie: "Late.Talk.2015.02.30" becomes a 2015
// movie named "Late Talk".
TEST_F(NameForms, DailyShowsByAirDate) {
    expect_all({
        {"The.Evening.Desk.2015.07.22.720p.HDTV.x264-DLX.mkv",
         R"j({"type":"tv","show_name":"The Evening Desk","air_date":"2015-07-22","quality":"720p","source":"HDTV",
             "codec":"x264","release_group":"DLX"})j"},
        {"The Evening Desk 2015-07-22.mp4",
         R"j({"type":"tv","show_name":"The Evening Desk","air_date":"2015-07-22","release_group":"22"})j"},
        {"The.Evening.Desk.22.07.2015.mkv",
         R"j({"type":"tv","show_name":"The Evening Desk","air_date":"2015-07-22"})j"},
        {"The.Evening.Desk.07.22.2015.mkv",
         R"j({"type":"tv","show_name":"The Evening Desk","air_date":"2015-07-22"})j"},
        {"the_evening_desk_2016_02_29_guest.mkv",
         R"j({"type":"tv","show_name":"The Evening Desk","air_date":"2016-02-29"})j"},
        {"Late Talk (2009) 2015.07.22.mkv",
         R"j({"type":"tv","show_name":"Late Talk (2009)","year":2009,"air_date":"2015-07-22"})j"},
        // Not a date: no 30 February, no 2015 without a leap day, no future year, no show name.
        {"Late.Talk.2015.02.30.mkv", R"j({"type":"movie","show_name":"Late Talk","year":2015})j"},
        {"Late.Talk.2015.02.29.mkv", R"j({"type":"movie","show_name":"Late Talk","year":2015})j"},
        {"2015.07.22.mkv", R"j({"type":"unknown","show_name":"2015 07 22","year":2015})j"},
        // Mixed separators are not one date.
        {"Late.Talk.2015-07.22.mkv", R"j({"type":"movie","show_name":"Late Talk","year":2015})j"},
    });
}

// Absolute numbers carry no season. They come from a number after " - ", from an E prefix, or from
// the word Episode, and each sets "absolute". A v2 suffix is dropped, bracketed resolutions and
// hex tags are skipped, and a leading bracketed tag becomes the release group. After the dash,
// 1071 stays an episode, while 2010, a plausible year, becomes the movie's year.
TEST_F(NameForms, AbsoluteEpisodeNumbers) {
    expect_all({
        {"[Kumo] Starlight Rangers - 12 [1080p][A1B2C3D4].mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[12],"absolute":true,"quality":"1080p",
             "release_group":"Kumo"})j"},
        {"[Kumo] Starlight Rangers - 12v2 [720p].mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[12],"absolute":true,"quality":"720p",
             "release_group":"Kumo"})j"},
        {"Starlight Rangers - 1071.mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[1071],"absolute":true})j"},
        {"[Kumo]_Starlight_Rangers_-_05_[BD_1920x1080].mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[5],"absolute":true,"release_group":"Kumo"})j"},
        {"[Kumo][1080p] Starlight Rangers (2019) (BD 1920x1080) [5D41402A] - 08 - Title.mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers (2019)","year":2019,"episodes":[8],"absolute":true,
             "quality":"1080p","release_group":"Kumo"})j"},
        {"Starlight.Rangers.E576.720p.mkv",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[576],"absolute":true,"quality":"720p"})j"},
        {"Starlight Rangers Episode 366.mp4",
         R"j({"type":"tv","show_name":"Starlight Rangers","episodes":[366],"absolute":true})j"},
        {"Spider-Kid - 03.mkv", R"j({"type":"tv","show_name":"Spider-Kid","episodes":[3],"absolute":true})j"},
        // A year is no episode number; a year after the number is a title's part number.
        {"Some Film - 2010.mkv", R"j({"type":"movie","show_name":"Some Film","year":2010})j"},
        {"Space Saga - Episode 4 - A New Dawn (1977).mkv",
         R"j({"type":"movie","show_name":"Space Saga - Episode 4 - A New Dawn","year":1977})j"},
        {"- 05.mkv", R"j({"type":"unknown","show_name":"05"})j"},
    });
}

// A classic code wins over a date that follows it. 1x03.2015.07.22 gives season 1, episode 3, with
// neither an air date nor a year. 1280x720 is skipped as a code while the 2x05 beside it still
// counts. The bracketed tag holding only a resolution becomes the release group. Neither the eight
// hex digits nor BT2020 yields a year. The bracketed CRC stays in the name, while BT2020 is
// removed, so only the later 2021 gives the year.
TEST_F(NameForms, ClassicCodesKeepTheirReadingAndMendedFaults) {
    expect_all({
        // A bare number right after the code's hyphen ends a range.
        {"Kettle.Creek.S01E01-02.mkv",
         R"j({"type":"tv","show_name":"Kettle Creek","season":1,"episodes":[1,2],"release_group":"02"})j"},
        {"Kettle.Creek.1x03.2015.07.22.mkv", R"j({"type":"tv","show_name":"Kettle Creek","season":1,"episodes":[3]})j"},
        // A resolution is no episode code; an episode code beside one still is.
        {"[HD_1280x720] Home Clip.mkv",
         R"j({"type":"unknown","show_name":"Home Clip","release_group":"HD_1280x720"})j"},
        {"Kettle.Creek.2x05.1280x720.mkv", R"j({"type":"tv","show_name":"Kettle Creek","season":2,"episodes":[5]})j"},
        // A CRC or a colour-space token holds no year (and the colour space is no part of a title).
        {"Concert.Film.[44419534].mkv", R"j({"type":"unknown","show_name":"Concert Film [44419534]"})j"},
        {"Nature.Reel.BT2020.HDR.mkv", R"j({"type":"unknown","show_name":"Nature Reel"})j"},
        {"Nature.Reel.BT2020.HDR.2021.mkv", R"j({"type":"movie","show_name":"Nature Reel","year":2021})j"},
    });
}

// calendar_date returns year-month-day text only for a real date within the plausible years, and
// nullopt otherwise. 2000 is divisible by 400 and has a 29 February; 1900 is divisible by 100 but
// not by 400, so it does not. April stops at 30, and month 13 and day 0 are refused. The clock is
// pinned before any call because the upper year bound follows it.
TEST(CalendarDate, RealDatesOnly) {
    testing::ScopedFakeClock clock;
    clock->set_wall(kWall2023);
    EXPECT_EQ(detail::calendar_date(2000, 2, 29), "2000-02-29");
    EXPECT_EQ(detail::calendar_date(1900, 2, 29), std::nullopt);
    EXPECT_EQ(detail::calendar_date(2015, 4, 31), std::nullopt);
    EXPECT_EQ(detail::calendar_date(2015, 12, 31), "2015-12-31");
    EXPECT_EQ(detail::calendar_date(2015, 13, 1), std::nullopt);
    EXPECT_EQ(detail::calendar_date(2015, 1, 0), std::nullopt);
    EXPECT_EQ(detail::calendar_date(2026, 1, 1), std::nullopt);  // beyond the plausible years
}

// On a plain ASCII name the quick look at its digit runs and the ASCII twins of the patterns must
// read exactly what the Unicode patterns read with no look beforehand.
TEST_F(NameForms, AsciiPathReadsGeneratedNamesAsTheUnicodePatternsDo) {
    // The pieces mix separators, brackets, numbers of one to four digits, and season and episode
    // words in several languages and letter cases. They also include whole forms such as
    // "S01.E02", "22-07-2015" and " - 12", plus traps such as resolutions, v2 suffixes, 5.1,
    // CRC-like hex and month names. Random joins of them therefore make, break and straddle each
    // form.
    const std::vector<std::string> pieces = {"Show",
                                             "s",
                                             "S",
                                             "e",
                                             "Ep",
                                             "x",
                                             "Season",
                                             "saison",
                                             "STAFFEL",
                                             "Folge",
                                             "episode",
                                             "temporada",
                                             "1",
                                             "02",
                                             "12",
                                             "123",
                                             "2015",
                                             "1999",
                                             "07",
                                             "22",
                                             ".",
                                             "-",
                                             " - ",
                                             "_",
                                             " ",
                                             "+",
                                             "~",
                                             "&",
                                             "[",
                                             "]",
                                             "(",
                                             ")",
                                             "[720p]",
                                             "1920x1080",
                                             "v2",
                                             "ABCD1234",
                                             "Part",
                                             "S01.E02",
                                             "S6.Ep5",
                                             "S01xE02",
                                             "-03",
                                             "+E03",
                                             "Season.2.Episode.5",
                                             "Staffel 2 Folge 5",
                                             "2015.07.22",
                                             "22-07-2015",
                                             "07.22.2015",
                                             " - 12",
                                             "E576",
                                             "Episode 366",
                                             "(1977)",
                                             "140722",
                                             "5th",
                                             "Mar",
                                             "March",
                                             "2025",
                                             " ~ ",
                                             "07v2",
                                             "S2",
                                             "(Ep 6)",
                                             "Stagione",
                                             "Episodio",
                                             "720p",
                                             "5.1",
                                             "E13",
                                             "-06",
                                             "Ep01-12",
                                             "()",
                                             ", "};
    // The fixed seed gives the same 6000 names on every run, so a failure repeats, and
    // SCOPED_TRACE prints the name that broke.
    std::mt19937 rng(23);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 8);
    // Names cycle through the starts by i modulo 5, so each start opens 1200 names. The empty
    // start puts forms at the very beginning of a name, and the bracketed starts add a leading
    // group tag.
    const std::string starts[] = {"Show.", "The Show ", "[Grp] Show ", "", "[Grp]_Show_"};
    int read = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string name = starts[static_cast<std::size_t>(i) % std::size(starts)];
        // Each name gets one to eight pieces after its start.
        for (int n = length(rng); n > 0; --n) name += pieces[pick(rng)];
        SCOPED_TRACE(name);
        // The same name is read twice, with only the flag differing, and the two results are
        // compared below.
        const auto ascii = parse_name_forms(name, true);
        const auto unicode = parse_name_forms(name, false);
        // ASSERT_EQ ends the whole test at the first disagreement on whether a form was found. The
        // dereferences below are reached only when both results hold a value.
        ASSERT_EQ(ascii.has_value(), unicode.has_value());
        if (!ascii) continue;
        ++read;
        // Six fields are compared. Episodes must match in both content and order, so a range
        // expanded differently on one path fails here.
        EXPECT_EQ(ascii->show_name, unicode->show_name);
        EXPECT_EQ(ascii->season, unicode->season);
        EXPECT_EQ(ascii->episodes, unicode->episodes);
        EXPECT_EQ(ascii->year, unicode->year);
        EXPECT_EQ(ascii->air_date, unicode->air_date);
        EXPECT_EQ(ascii->absolute, unicode->absolute);
    }
    // Without this floor, a change that left most names unread would leave the field checks with
    // little to compare, yet the test would still pass.
    EXPECT_GT(read, 1000);  // the pieces make every form often enough to compare
}

}  // namespace
}  // namespace kelvora
