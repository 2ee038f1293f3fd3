/*
 * Pins the media filename parser's behaviour with table-driven cases. Each name is parsed, turned
 * into JSON and compared field by field against a sparse expectation. A fixture sets a fake wall
 * clock before every test, because the upper bound on plausible years comes from the clock on each
 * call. Other tests call the underscore-prefixed helpers directly for movie and TV detection, year
 * extraction, name cleaning and title casing, using Unicode digits and spaces, invalid UTF-8 and
 * line breaks. A last test parses one list from four threads and requires identical results.
 */
#include "kelvora/identification/filename_parser.h"

#include "fakes/fake_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvora {
namespace {

// 2023-11-14 (UTC): the plausible years end at 2025.
constexpr double kWall2023 = 1'700'000'000.0;
// 2047-06-01 (UTC): 2049 becomes plausible.
constexpr double kWall2047 = 2'443'000'000.0;

// SetUp runs before every test, so a test that moves the clock through clock_ never shifts the
// year bound of the next one.
class Parser : public ::testing::Test {
protected:
    void SetUp() override { clock_->set_wall(kWall2023); }
    testing::ScopedFakeClock clock_;
};

// Each case lists the fields it expects in the record's JSON form; every field left out must be
// null (or, for episodes, empty).
struct NameCase {
    const char* name;
    const char* expected;
};

// Checks both directions: every expected key must exist in the output, and every output key except
// "original" must either equal the expectation or hold its default, so a field filled in
// unexpectedly fails the case. SCOPED_TRACE tags each failure with the filename.
void expect_parse(const NameCase& c) {
    SCOPED_TRACE(c.name);
    ParsedMedia parsed = parse_media_filename(c.name);
    EXPECT_EQ(parsed.original, c.name);
    json actual = to_json(parsed);
    json expected = json::parse(c.expected);
    // The second loop walks only the output's keys, so a key that to_json never produced would go
    // unnoticed without this first pass.
    for (auto& [key, value] : expected.items()) EXPECT_TRUE(actual.contains(key)) << "missing " << key;
    for (auto& [key, value] : actual.items()) {
        if (key == "original") continue;
        if (expected.contains(key))
            EXPECT_EQ(value, expected[key]) << key;
        else if (key == "episodes")
            EXPECT_EQ(value, json::array()) << key;
        else
            EXPECT_TRUE(value.is_null()) << key << " = " << value.dump();
    }
}

TEST_F(Parser, ReleaseNames) {
    // Notable cases: in the reversed range S01E05-E03 only 5 is kept and "E03" becomes the group.
    // "Blade.Runner.2049.2017" stays unknown because 2049 is the first year-like number and lies
    // past the 2023 bound. "12 (2008)" reports a year but remains unknown. A trailing "-Man" or
    // "-HD" is read as the release group. "Cam" leaves the name and becomes the source.
    const NameCase cases[] = {
        {"Breaking.Bad.S03E07.720p.HDTV.x264-CTU.mkv",
         R"j({"type":"tv","show_name":"Breaking Bad","season":3,"episodes":[7],"quality":"720p","source":"HDTV",
             "codec":"x264","release_group":"CTU"})j"},
        {"the.office.us.s02e01e02.mkv", R"j({"type":"tv","show_name":"The Office Us","season":2,"episodes":[1,2]})j"},
        {"Show.S01E01-E03.1080p.mkv", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[1,2,3],
                                          "quality":"1080p"})j"},
        {"Show.S01E05-E03.mkv",
         R"j({"type":"tv","show_name":"Show","season":1,"episodes":[5],"release_group":"E03"})j"},
        // Every marker of a list counts, not only the first and the last.
        {"Show.S01E01E02E03.mkv", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[1,2,3]})j"},
        {"S01E01.mkv", R"j({"type":"tv","show_name":"","season":1,"episodes":[1]})j"},
        {"Show Season 2 Episode 5.mp4", R"j({"type":"tv","show_name":"Show","season":2,"episodes":[5]})j"},
        // Not the classic words-with-spaces form, but the spelled-out markers read it.
        {"Show.Season.2.Episode.5.mp4", R"j({"type":"tv","show_name":"Show","season":2,"episodes":[5]})j"},
        // A screen resolution is no episode code, and 1920 touching the "x" is no year.
        {"Some.Movie.1920x1080.mkv", R"j({"type":"unknown","show_name":"Some Movie 1920x1080"})j"},
        {"Movie.Name.2010.1080p.BluRay.x264-GRP.mkv",
         R"j({"type":"movie","show_name":"Movie Name","year":2010,"quality":"1080p","source":"BluRay",
             "codec":"x264","release_group":"GRP"})j"},
        {"THE.LORD.OF.THE.RINGS.2001.mkv", R"j({"type":"movie","show_name":"The Lord of the Rings","year":2001})j"},
        {"Blade.Runner.2049.2017.mkv", R"j({"type":"unknown","show_name":"Blade Runner 2049 2017"})j"},
        // A number that starts the name is the title's when another year follows it.
        {"1917 (2019).mkv", R"j({"type":"movie","show_name":"1917","year":2019})j"},
        {"12 (2008).mkv", R"j({"type":"unknown","show_name":"12 (2008)","year":2008})j"},
        {"Spider-Man.mkv", R"j({"type":"unknown","show_name":"Spider","release_group":"Man"})j"},
        {"The.Cam.Show.S01E01.mkv",
         R"j({"type":"tv","show_name":"The Show","season":1,"episodes":[1],"source":"Cam"})j"},
        {"show_name_s01e02_720p.mkv", R"j({"type":"tv","show_name":"Show Name","season":1,"episodes":[2]})j"},
        {"Show.S01E01.DTS-HD.mkv",
         R"j({"type":"tv","show_name":"Show","season":1,"episodes":[1],"audio":"DTS","release_group":"HD"})j"},
        {"Show.s01e01.m2ts", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[1]})j"},
        {"Home.Video.M2TS", R"j({"type":"unknown","show_name":"Home Video"})j"},
        {"", R"j({"type":"unknown","show_name":""})j"},
    };
    for (const auto& c : cases) expect_parse(c);
}

TEST_F(Parser, EpisodeCodes) {
    // Span rule traced: E01-E13 spans 12 and expands to 13 episodes, while E01-E14 spans 13 and
    // falls back to [1]. The hyphen form still leaves its last token as the group. E01E20 drops 20
    // because the span is 19. "S01 E04 e03" keeps the written order [4,3] and does not sort it.
    const NameCase cases[] = {
        {"Show 1x02.avi", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[2]})j"},
        {"show.SEASON3 ePiSoDe 04.mkv", R"j({"type":"tv","show_name":"Show","season":3,"episodes":[4]})j"},
        {"Doctor.Who.2005.S01E01.mkv",
         R"j({"type":"tv","show_name":"Doctor Who 2005","season":1,"episodes":[1],"year":2005})j"},
        // Spans: at most 12 episodes between the first and last number, in every pass.
        {"Show.S01E01-E13.mkv", R"j({"type":"tv","show_name":"Show","season":1,
                                    "episodes":[1,2,3,4,5,6,7,8,9,10,11,12,13],"release_group":"E13"})j"},
        {"Show.S01E01-E14.mkv",
         R"j({"type":"tv","show_name":"Show","season":1,"episodes":[1],"release_group":"E14"})j"},
        {"Show.S01E01E13.mkv", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[1,13]})j"},
        {"Show.S01E01E20.mkv", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[1]})j"},
        {"Show.S01 E04 e03.mkv", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[4,3]})j"},
        // A range of another season leaves the first code's own markers in charge.
        {"Show.S01E01E02.S02E03-E05.mkv",
         R"j({"type":"tv","show_name":"Show","season":1,"episodes":[1,2],"release_group":"E05"})j"},
        // The two-digit season pass finds the later code when the first was written 'S1'.
        {"Show.S1E05.S01E07E08.mkv", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[7,8]})j"},
        {"Show.S1E05E20.mkv", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[5]})j"},
        // Unicode digits count by their value; the two-digit season pass looks for ASCII "01".
        {"Show.S\u0660\u0661E\u0660\u0662.mkv", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[2]})j"},
        {"Show.S01E001.mkv", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[1]})j"},
    };
    for (const auto& c : cases) expect_parse(c);
}

TEST_F(Parser, ReleaseGroupAndExtensions) {
    const NameCase cases[] = {
        // A file-type suffix is no group; the first bracketed token takes its place.
        {"Movie.Title.2010.[GRP]-sub.mkv", R"j({"type":"movie","show_name":"Movie Title","year":2010,
                                               "release_group":"GRP"})j"},
        {"Show.S01E02.[123].[ABC].mkv", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[2]})j"},
        {"[Grp_1] the.show.s01e02.mkv",
         R"j({"type":"tv","show_name":"The Show","season":1,"episodes":[2],"release_group":"Grp_1"})j"},
        // Only video and subtitle extensions are stripped, in any case.
        {"Show.S01E02-GRP.NFO", R"j({"type":"tv","show_name":"Show","season":1,"episodes":[2]})j"},
        {"Movie.2010-GRP.Srt", R"j({"type":"movie","show_name":"Movie","year":2010,"release_group":"GRP"})j"},
        {"Some.Film.mkv\u212A", R"j({"type":"unknown","show_name":"Some Film mkv\u212A"})j"},
        {"Some.Film.m\u212Av", R"j({"type":"unknown","show_name":"Some Film"})j"},
        {".mkv", R"j({"type":"unknown","show_name":""})j"},
        // The group must end the text; a final line break is not the end.
        {"Movie.2010-GRP\n", R"j({"type":"movie","show_name":"Movie","year":2010})j"},
        {"Show\n-GRP", R"j({"type":"unknown","show_name":"Show\n","release_group":"GRP"})j"},
        // Underscores are word characters, so tags touching them are not found.
        {"Movie_2012_1080p.mkv", R"j({"type":"movie","show_name":"Movie","year":2012})j"},
        {"Film.2012.1080P.web-dl.DD5.1.H.264-Grp.mp4",
         R"j({"type":"movie","show_name":"Film","year":2012,"quality":"1080P","source":"web-dl","codec":"H.264",
             "audio":"DD5.1","release_group":"Grp"})j"},
    };
    for (const auto& c : cases) expect_parse(c);
}

// With the clock in 2023 the bound is 2025, and in 2047 it is 2049. Both cases put it two years
// past the clock's year, with 1900 as the lower bound, inclusive.
TEST_F(Parser, YearsBeyondTheBoundAreNotYears) {
    EXPECT_FALSE(_parse_movie("Future.Film.2026"));
    EXPECT_EQ(parse_media_filename("Future.Film.2026.mkv").year, std::nullopt);
    ASSERT_TRUE(_parse_movie("Recent.Film.2025"));
    EXPECT_EQ(_parse_movie("Recent.Film.2025")->year, 2025);
    // Only the first year-like number is considered, even when a later one would be plausible.
    EXPECT_EQ(_extract_year_from_name("Show 2099 2010"), std::nullopt);
    EXPECT_EQ(_extract_year_from_name("Show [2010]"), 2010);
    // Digits that touch a letter or another digit are part of a longer token, not a year.
    EXPECT_EQ(_extract_year_from_name("Show 12019"), std::nullopt);
    EXPECT_EQ(_extract_year_from_name("Show [44419534]"), std::nullopt);
    EXPECT_EQ(_extract_year_from_name("Show BT2020 HDR"), std::nullopt);
    EXPECT_EQ(_extract_year_from_name("Show 2019x"), std::nullopt);
    EXPECT_EQ(_extract_year_from_name("Show_2019_x"), 2019);  // underscores separate
    EXPECT_EQ(_extract_year_from_name("Show [44419534] (2012)"), 2012);
    // Four digits in the year range that still fall past the bound are rejected like any other
    // implausible year.
    EXPECT_EQ(_extract_year_from_name("Show 2160"), std::nullopt);
    EXPECT_EQ(_extract_year_from_name("Show \u0661\u0669\u0669\u0669"), std::nullopt);  // needs ASCII "19"
    // Only the leading pair must be ASCII. The remaining two digits may be any Unicode digits and
    // count by value, so 19 followed by two Arabic-Indic nines reads as 1999.
    EXPECT_EQ(_extract_year_from_name("Show 19\u0669\u0669"), 1999);

    // Both ends of the range are checked exactly at their edges: 1900 and 2025 pass, and 1899 and
    // 2026 fail.
    EXPECT_TRUE(is_plausible_year(1900));
    EXPECT_FALSE(is_plausible_year(1899));
    EXPECT_TRUE(is_plausible_year(2025));
    EXPECT_FALSE(is_plausible_year(2026));
}

// Same name as in ReleaseNames. At 2023 the first year-like number, 2049, is rejected and the name
// stays unknown. Once the clock reaches 2047, 2049 is plausible, becomes the year, and the title
// ends before it.
TEST_F(Parser, YearBoundFollowsTheClockAtEachCall) {
    EXPECT_EQ(parse_media_filename("Blade.Runner.2049.2017.mkv").type, MediaType::unknown);
    // Moving the clock after a parse must change the next result, so the bound cannot be computed
    // once and cached.
    clock_->set_wall(kWall2047);
    ParsedMedia later = parse_media_filename("Blade.Runner.2049.2017.mkv");
    EXPECT_EQ(later.type, MediaType::movie);
    EXPECT_EQ(later.show_name, "Blade Runner");
    EXPECT_EQ(later.year, 2049);
}

// A year at the start leaves no title, and 1899 is below the bound. The pair "7.2010" is rejected
// while "300.2006" keeps 300 as its title. A bracketed year ends the title before the brackets.
TEST_F(Parser, MovieNeedsATitleBeforeTheYear) {
    EXPECT_FALSE(_parse_movie("(2010) Film"));
    EXPECT_FALSE(_parse_movie("7.2010"));
    EXPECT_FALSE(_parse_movie("1899 Film"));
    auto three = _parse_movie("300.2006");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->title, "300");
    auto bracketed = _parse_movie("Heat [1995] 1080p");
    ASSERT_TRUE(bracketed);
    EXPECT_EQ(bracketed->title, "Heat");
    EXPECT_EQ(bracketed->year, 1995);
    // A line break after the digits is not the end of the text.
    auto newline = _parse_movie("12\n2008");
    ASSERT_TRUE(newline);
    // The title keeps the newline as it stands, because _parse_movie does not clean the name.
    EXPECT_EQ(newline->title, "12\n");
}

// _parse_tv keeps the show name raw, so "(2019)" stays in it while the same year is still
// extracted into year. The spelled-out form without a show name returns nothing here, even though
// parse_media_filename reads "Show.Season.2.Episode.5" as TV.
TEST_F(Parser, ParseTvReturnsNothingWithoutAnEpisodeCode) {
    EXPECT_FALSE(_parse_tv("Movie.Name.2010.1080p"));
    EXPECT_FALSE(_parse_tv("Season.1.Episode.2"));
    auto tv = _parse_tv("Some Show (2019) - S02E10");
    ASSERT_TRUE(tv);
    EXPECT_EQ(tv->show_name, "Some Show (2019)");
    EXPECT_EQ(tv->season, 2);
    EXPECT_EQ(tv->episodes, std::vector<int>{10});
    EXPECT_EQ(tv->year, 2019);
}

TEST_F(Parser, CleanName) {
    struct Case {
        const char* raw;
        const char* clean;
    };
    // A trailing "-Man" is dropped as a group only when it ends the text, not before a space or
    // ".2002". Tag words such as Web, NF and x265 are removed, and the first remaining "of" then
    // stays lowercase. Runs of dashes, dots, underscores and Unicode spaces collapse to one space.
    // A lone tab inside a name is kept.
    const Case cases[] = {
        {"Spider-Man", "Spider"},
        {"Spider-Man ", "Spider-Man"},
        {"Spider-Man.2002", "Spider-Man 2002"},
        {"[Group] the.show.", "The Show"},
        {"Show [Group] ", "Show [Group]"},
        {"Web.of.Lies.NF.x265", "of Lies"},
        {"web.of.lies", "Of Lies"},
        {"\u2014 Show \u2013", "Show"},
        {"--Show--", "Show"},
        {"Show\u3000\u3000Name", "Show Name"},
        {"Show \t Name", "Show Name"},
        {"...___", ""},
        {"24", "24"},
        {"ALIAS", "Alias"},
        {"McDonald's", "McDonald's"},
        {"\u00C9COLE DES FEMMES", "\u00C9cole Des Femmes"},
        {"stra\u00DFe", "Stra\u00DFe"},
        // Runs that cross a sixteen-byte boundary, and lone white space inside a long name.
        {"Abcdefghijklmno._Pqrstuvwxyz.Abcdefghi..Jkl", "Abcdefghijklmno Pqrstuvwxyz Abcdefghi Jkl"},
        {"Abcdefghijklmno  \t Pqrstuvwxyz Abcd  Efg", "Abcdefghijklmno Pqrstuvwxyz Abcd Efg"},
        {"Abcdefghij\tKlmnopqrstuv Wxyz", "Abcdefghij\tKlmnopqrstuv Wxyz"},
    };
    // The raw input is streamed on failure, because the expected text alone often does not show
    // which case broke.
    for (const auto& c : cases) EXPECT_EQ(_clean_name(c.raw), c.clean) << c.raw;
}

TEST_F(Parser, TitleCase) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Small words are lowercased except at the start, including a "the" at the very end.
    // Ideographic and no-break spaces become one ASCII space. The digraph ǆ takes its titlecase
    // form ǅ, not the uppercase Ǆ. The ﬁ ligature expands to "Fi".
    const Case cases[] = {
        {"the lord of the rings", "The Lord of the Rings"},
        {"A TALE OF TWO CITIES", "A Tale of Two Cities"},
        {"what we talk about", "What We Talk About"},
        {"war of the worlds the", "War of the Worlds the"},
        {"  the   end ", "The End"},
        {"x\u3000and\u00A0y", "X and Y"},
        {"\u01C6ungla", "\u01C5ungla"},
        {"\uFB01ne day", "Fine Day"},
        {"\u00E9t\u00E9 AU bord", "\u00C9t\u00E9 Au Bord"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(_title_case(c.in), c.out) << c.in;
}

// Each invalid byte becomes one U+FFFD in original and in every derived field, and parsing goes on
// around it. Here the S01E02 code is still found after \xE9 is replaced.
TEST_F(Parser, InvalidUtf8IsReadLossily) {
    ParsedMedia parsed = parse_media_filename("Caf\xE9.S01E02.\xFF\xFE.mkv");
    EXPECT_EQ(parsed.original, "Caf\uFFFD.S01E02.\uFFFD\uFFFD.mkv");
    EXPECT_EQ(parsed.type, MediaType::tv);
    EXPECT_EQ(parsed.show_name, "Caf\uFFFD");
    EXPECT_EQ(parsed.episodes, std::vector<int>{2});
    EXPECT_EQ(_clean_name("caf\xE9.bar"), "Caf\uFFFD Bar");
    EXPECT_EQ(_title_case("\xC3"), "\uFFFD");
    EXPECT_FALSE(_parse_movie("\x80\x81"));
    // The literal is split in two so that "2001" is not absorbed into the \xFF hex escape.
    EXPECT_EQ(_extract_year_from_name("\xFF"
                                      "2001"),
              2001);
    // The explicit length of 19 keeps the bytes after the embedded NUL. The overlong \xC0\xAF and
    // the surrogate \xED\xA0\x80 only have to parse without throwing.
    EXPECT_NO_THROW(parse_media_filename(std::string_view("a\0b\xC0\xAF.S01E01\xED\xA0\x80.srt", 19)));
}

// The names cover seasons 0 to 99, with episodes season%7+1 and season%7+3; season 10 gives
// S10E04E06. The span is always 2, so every name must yield both episodes.
TEST_F(Parser, SameResultsFromManyThreads) {
    std::vector<std::string> names;
    for (int season = 0; season < 100; ++season) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Show.S%02dE%02dE%02d.720p.mkv", season, season % 7 + 1, season % 7 + 3);
        names.emplace_back(buf);
    }
    std::vector<std::vector<ParsedMedia>> results(4);
    std::vector<std::thread> threads;
    for (auto& out : results) {
        threads.emplace_back([&names, &out] {
            // Each thread appends only to its own vector and only reads the shared names, so no
            // locking is needed; the joins come before any result is read.
            for (const auto& n : names) out.push_back(parse_media_filename(n));
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int season = static_cast<int>(i);
        EXPECT_EQ(results[0][i].season, season);
        EXPECT_EQ(results[0][i].episodes, (std::vector<int>{season % 7 + 1, season % 7 + 3}));
        // Every thread's result must equal thread 0's, compared as whole ParsedMedia values, not
        // only the fields checked above.
        for (const auto& r : results) EXPECT_EQ(r[i], results[0][i]);
    }
}

}  // namespace
}  // namespace kelvora
