/*
 * Checks how show, movie and episode names become folder and file names for a Plex-style library.
 * _safe_filename is tested for character removal, white-space collapsing, composition, dot
 * trimming, reserved device names, and cutting to a character limit and to 255 bytes.
 * _fit_name_bytes is tested for the byte cut on its own. format_tv_path and format_movie_path are
 * tested for building "Show (Year)/Season NN/..." and "Title (Year)/Title (Year).ext" paths from
 * sanitised parts, with every part within 255 bytes.
 */
#include "kelvora/naming/plex_paths.h"

#include <gtest/gtest.h>

#include <iterator>

namespace kelvora {
namespace {

namespace fs = std::filesystem;

// Concatenates unit n times. Since unit may be a multi-byte UTF-8 character, the result holds n
// times its byte length.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(unit);
    return out;
}

TEST(SafeFilename, SanitisesInOrder) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // The cases fix an order: removed characters go first, then white space is collapsed, then
    // dots and spaces are trimmed, and an empty result becomes "_". Reserved device names are
    // matched on the part before the first dot, ignoring case, so "Con.Air" and "lpt9.part1.mkv"
    // get a prefix while "Con Air", "COM0" and "LPT10" do not.
    const Case cases[] = {
        {"", "_"},
        {"What? Why: Now", "What Why Now"},
        {"To Be Continued...", "To Be Continued"},
        {"AC/DC\\Live|<1>*", "AC DC Live 1"},
        {"a\tb\nc\x01"
         "d\x1f"
         "e",
         "a b c d e"},
        {"  padded  ", "padded"},
        {"Zero\u200BWidth\u200D Join\u00AD\u034F\u061C\u180E\uFEFF\u2060\u2064", "ZeroWidth Join"},
        {"\u202Ertl\u202A\u202C\u200E\u200F", "rtl"},
        {"a \u200B b", "a b"},        // deletion happens before spaces are collapsed
        {"a\u00A0b", "a\u00A0b"},     // a single other space stays
        {"a\u00A0\u2003b", "a b"},    // a run of any white space becomes one space
        {"Cafe\u0301", "Caf\u00E9"},  // composed form
        {"x. . .", "x. ."},           // one removal of trailing dots, then one strip
        {"...", "_"},
        {"?:*|", "_"},
        {"\u200B\u200C", "_"},
        {"con", "_con"},
        {"Con.Air", "_Con.Air"},
        {"Con Air", "Con Air"},
        {"lpt9.part1.mkv", "_lpt9.part1.mkv"},
        {"COM1", "_COM1"},
        {"COM0", "COM0"},
        {"LPT10", "LPT10"},
        {"nul.", "_nul"},
        {"\xC3\xA9t\xE9", "\u00E9t\uFFFD"},  // stray bytes read as U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(_safe_filename(c.name), c.expected) << c.name;
    // _safe_folder drops the colon and keeps a single space, as _safe_filename does.
    EXPECT_EQ(_safe_folder("Movie: Name"), "Movie Name");
}

TEST(SafeFilename, CutsLongNamesAtTheLastSpace) {
    struct Case {
        std::string name;
        std::size_t max_len;
        std::string expected;
    };
    // a195 followed by a space and twelve b's is 208 characters. The cut at 200 falls inside the
    // b's and backs off to the last space, leaving only a195. A name with no space at all is cut
    // exactly at the limit.
    const std::string a195 = repeat("a", 195);
    const Case cases[] = {
        {repeat("a", 250), 200, repeat("a", 200)},
        {repeat("a", 200), 200, repeat("a", 200)},
        {a195 + " bbbbbbbbbbbb", 200, a195},
        {repeat("a", 190) + "... " + repeat("b", 20), 200, repeat("a", 190)},
        {"Show - S01E01 - " + repeat("t", 250), 200, "Show - S01E01 -"},
        {" " + repeat("b", 250), 200, repeat("b", 200)},  // the leading space is stripped first
        {"CONx y", 3, "CON"},                             // no second reserved-name test after the cut
        {"one two", 4, "one"},
        {". x", 1, "x"},  // the leading dot goes before the cut
        // Characters are code points after composition, not bytes.
        {repeat("e\u0301", 150), 150, repeat("\u00E9", 127)},
    };
    for (const auto& c : cases) EXPECT_EQ(_safe_filename(c.name, c.max_len), c.expected) << c.name;
}

// After the character cut, the name is cut again to at most 255 UTF-8 bytes without splitting a
// character. The kept count is therefore 255 divided by the character's byte size, rounded down:
// 127, 85 or 63.
TEST(SafeFilename, KeepsNamesWithin255BytesAtCharacterBoundaries) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {repeat("\u00E9", 250), repeat("\u00E9", 127)},                            // 200 chars = 400 bytes -> 254 bytes
        {repeat("\u65E5", 100), repeat("\u65E5", 85)},                             // 3-byte characters -> 255 bytes
        {repeat("\u00E9", 126) + "x. \u00E9\u00E9", repeat("\u00E9", 126) + "x"},  // cut, then trailing ". " go
        {repeat("\U0001F600", 70), repeat("\U0001F600", 63)},                      // 4-byte characters -> 252 bytes
    };
    for (const auto& c : cases) {
        std::string safe = _safe_filename(c.name);
        EXPECT_EQ(safe, c.expected);
        EXPECT_LE(safe.size(), 255u);
    }
    // _fit_name_bytes cuts to the byte count and then strips trailing dots and spaces. "ab. .c"
    // becomes "ab. " and then "ab"; "...x" becomes ".." and then empty, which turns into "_".
    EXPECT_EQ(_fit_name_bytes("ab. .c", 4), "ab");
    EXPECT_EQ(_fit_name_bytes("short", 255), "short");
    EXPECT_EQ(_fit_name_bytes("...x", 2), "_");
}

TEST(FormatTvPath, BuildsPlexEpisodePaths) {
    struct Case {
        std::string show;
        std::optional<int> year;
        int season;
        std::vector<int> episodes;
        std::string title;
        std::string ext;
        std::optional<int> part;
        std::string expected;
    };
    // With t250 the cut falls inside the spaceless title, so the name backs off to the space after
    // "S01E01 -". With 180 t's and part 3 the name is 202 characters; the cut at 200 ends inside "
    // - pt3", and backing off to the last space leaves " -".
    const std::string t250 = repeat("t", 250);
    // Year 0 counts as no year. The range uses the first and last numbers as given, not the
    // smallest and largest. An empty list gives S00E00 while the folder keeps the real season.
    // Numbers above 99 are written in full, an empty title becomes "Episode" and part 0 adds
    // nothing.
    const Case cases[] = {
        {"Breaking Bad",
         2008,
         3,
         {7},
         "One Minute",
         ".mkv",
         {},
         "Breaking Bad (2008)/Season 03/Breaking Bad - S03E07 - One Minute.mkv"},
        {"Breaking Bad",
         {},
         3,
         {7},
         "One Minute",
         ".mkv",
         {},
         "Breaking Bad/Season 03/Breaking Bad - S03E07 - One Minute.mkv"},
        {"Breaking Bad",
         0,
         3,
         {7},
         "One Minute",
         ".mkv",
         {},
         "Breaking Bad/Season 03/Breaking Bad - S03E07 - One Minute.mkv"},
        {"Show", {}, 1, {1, 2, 3}, "T", ".mkv", {}, "Show/Season 01/Show - S01E01-E03 - T.mkv"},
        {"Show", {}, 1, {3, 1}, "T", ".mkv", {}, "Show/Season 01/Show - S01E03-E01 - T.mkv"},
        {"Show", {}, 1, {2, 9, 4}, "T", ".mkv", {}, "Show/Season 01/Show - S01E02-E04 - T.mkv"},
        {"Show", {}, 1, {100}, "T", ".mkv", {}, "Show/Season 01/Show - S01E100 - T.mkv"},
        {"Show", {}, 12, {5}, "T", ".mkv", {}, "Show/Season 12/Show - S12E05 - T.mkv"},
        {"Show", {}, 2023, {1}, "T", ".mkv", {}, "Show/Season 2023/Show - S2023E01 - T.mkv"},
        {"Show", {}, 2, {}, "T", ".mkv", {}, "Show/Season 02/Show - S00E00 - T.mkv"},
        {"Show", {}, 1, {1}, "", ".mkv", {}, "Show/Season 01/Show - S01E01 - Episode.mkv"},
        {"Show", {}, 1, {1}, "Title", ".mkv", 2, "Show/Season 01/Show - S01E01 - Title - pt2.mkv"},
        {"Show", {}, 1, {1}, "Title", ".mkv", 0, "Show/Season 01/Show - S01E01 - Title.mkv"},
        {"Show", {}, 1, {1}, "What? Why: Now", ".mkv", {}, "Show/Season 01/Show - S01E01 - What Why Now.mkv"},
        {"Show", {}, 1, {1}, "To Be Continued...", ".mkv", {}, "Show/Season 01/Show - S01E01 - To Be Continued.mkv"},
        {"NUL", {}, 1, {1}, "Pilot", ".mkv", {}, "_NUL/Season 01/_NUL - S01E01 - Pilot.mkv"},
        {"???", 2001, 1, {1}, "Pilot", ".mkv", {}, "_ (2001)/Season 01/_ - S01E01 - Pilot.mkv"},
        {"\u200B\u2060", {}, 1, {1}, "Pilot", ".mkv", {}, "_/Season 01/_ - S01E01 - Pilot.mkv"},
        {"...", {}, 1, {1}, "Pilot", ".mkv", {}, "_/Season 01/_ - S01E01 - Pilot.mkv"},
        {"Show", {}, 1, {1}, "Inside.mkv", ".mkv", {}, "Show/Season 01/Show - S01E01 - Inside.mkv.mkv"},
        {"Show", {}, 1, {1}, "Pilot", ".MKV", {}, "Show/Season 01/Show - S01E01 - Pilot.MKV"},
        {"Show", {}, 1, {1}, "?", ".mkv", {}, "Show/Season 01/Show - S01E01 - _.mkv"},
        {"Show", {}, 1, {1}, t250, ".mkv", {}, "Show/Season 01/Show - S01E01 -.mkv"},
        {"Show",
         {},
         1,
         {1},
         repeat("t", 180),
         ".mkv",
         3,
         "Show/Season 01/Show - S01E01 - " + repeat("t", 180) + " -.mkv"},
    };
    for (const auto& c : cases) {
        fs::path p = format_tv_path(c.show, c.year, c.season, c.episodes, c.title, c.ext, c.part);
        EXPECT_EQ(p.generic_string(), c.expected) << c.show << " / " << c.title;
    }
}

TEST(FormatPaths, NoFolderOrFileNameStartsWithADot) {
    // A leading dot would hide the show from media servers and file managers; an episode title
    // inside the file name keeps its dots.
    const std::pair<fs::path, std::string> cases[] = {
        {format_tv_path(".hack//Sign", 2002, 1, {1}, "Role Play", ".mkv"),
         "hack Sign (2002)/Season 01/hack Sign - S01E01 - Role Play.mkv"},
        {format_tv_path(". . .Show", {}, 1, {3}, "...And the Bag's in the River", ".mkv"),
         "Show/Season 01/Show - S01E03 - ...And the Bag's in the River.mkv"},
        {format_movie_path(".45", 2006, ".mkv"), "45 (2006)/45 (2006).mkv"},
        {format_movie_path(".con", {}, ".mkv"), "_con/_con.mkv"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(path.generic_string(), expected);
    // Leading spaces and dots are stripped together, in whatever order they alternate.
    EXPECT_EQ(_safe_filename(" . .hidden"), "hidden");
}

TEST(FormatTvPath, InvalidCharactersNeverAddFolders) {
    fs::path p = format_tv_path("AC/DC: Live", 1991, 1, {1}, "Back/In\\Black", ".mkv");
    // Slashes and backslashes in the show or title become spaces. The path therefore always has
    // exactly three parts: the show folder, the season folder and the file.
    ASSERT_EQ(std::distance(p.begin(), p.end()), 3);
    EXPECT_TRUE(p.is_relative());
    EXPECT_EQ(p.generic_string(), "AC DC Live (1991)/Season 01/AC DC Live - S01E01 - Back In Black.mkv");
}

TEST(FormatTvPath, NamesFitIn255BytesWithYearAndExtension) {
    const std::string show = repeat("\u65E5", 100);  // 300 bytes, 100 characters
    const std::string title = repeat("\u6708", 100);
    fs::path p = format_tv_path(show, 2010, 1, {1}, title, ".mkv");
    std::vector<std::string> names(p.begin(), p.end());
    ASSERT_EQ(names.size(), 3u);
    // Folder: 82 characters (246 bytes) + " (2010)"; file: the name cut to 251 bytes + ".mkv".
    EXPECT_EQ(names[0], repeat("\u65E5", 82) + " (2010)");
    // 83 three-byte characters are 249 bytes, the most that fit in the 251 bytes left beside
    // ".mkv". The folder stops at 82 characters because only 248 bytes remain beside " (2010)".
    EXPECT_EQ(names[2], repeat("\u65E5", 83) + ".mkv");
    for (const auto& name : names) EXPECT_LE(name.size(), 255u) << name;
}

TEST(FormatMoviePath, BuildsPlexMoviePaths) {
    struct Case {
        std::string title;
        std::optional<int> year;
        std::string ext;
        std::string expected;
    };
    // Year 0 means no year, and the extension's case is kept. An empty title becomes "_", "Aux"
    // gets the reserved-name prefix, and trailing dots are removed before the year is added.
    const Case cases[] = {
        {"Movie: Name", 2010, ".mp4", "Movie Name (2010)/Movie Name (2010).mp4"},
        {"Inception", {}, ".mkv", "Inception/Inception.mkv"},
        {"Inception", 0, ".MKV", "Inception/Inception.MKV"},
        {"", 2010, ".mkv", "_ (2010)/_ (2010).mkv"},
        {"Aux", 1999, ".avi", "_Aux (1999)/_Aux (1999).avi"},
        {"Se7en...", 1995, ".mkv", "Se7en (1995)/Se7en (1995).mkv"},
        {"Am\u00E9lie", 2001, ".mkv", "Am\u00E9lie (2001)/Am\u00E9lie (2001).mkv"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_movie_path(c.title, c.year, c.ext).generic_string(), c.expected) << c.title;
}

TEST(FormatMoviePath, FolderAndFileKeepTheSameTitleWithin255Bytes) {
    fs::path p = format_movie_path(repeat("\u65E5", 100), 2010, ".mkv");
    std::vector<std::string> names(p.begin(), p.end());
    ASSERT_EQ(names.size(), 2u);
    // 255 - len(" (2010).mkv") = 244 bytes -> 81 three-byte characters.
    EXPECT_EQ(names[0], repeat("\u65E5", 81) + " (2010)");
    // The file name is the folder name plus the extension, so both use the smaller byte budget.
    EXPECT_EQ(names[1], names[0] + ".mkv");
    EXPECT_LE(names[1].size(), 255u);
}

}  // namespace
}  // namespace kelvora
