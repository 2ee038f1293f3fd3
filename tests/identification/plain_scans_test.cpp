#include "kelvora/identification/plain_scans.h"
#include "kelvora/identification/filename_parser.h"
#include "kelvora/support/regex.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace kelvora::detail {
namespace {

using Scan = std::function<std::optional<ScanMatch>(std::string_view)>;

// The parser's own patterns; the scans read ASCII text in place of their ASCII twins.
const Pattern YEAR{RE_YEAR_PATTERN};
const Pattern CROSS{RE_NXNN_PATTERN};
const Pattern SEASON_CODE{RE_SXXEXX_PATTERN};
const Regex TRAILING_GROUP{RE_RELEASE_GROUP_PATTERN};

std::optional<ScanMatch> year_from_start(std::string_view s) { return find_year(s); }

void expect_same(const Scan& scan, const Regex& re, std::size_t groups, const std::string& s) {
    const auto got = scan(s);
    const auto want = re.search(s);
    ASSERT_EQ(got.has_value(), want.has_value()) << '"' << s << '"';
    if (!got) return;
    EXPECT_EQ(got->whole.of(s), want->str(0)) << s;
    EXPECT_EQ(got->whole.begin, want->begin()) << s;
    if (groups >= 1) {
        EXPECT_EQ(got->first.of(s), want->str(1)) << s;
    }
    if (groups >= 2) {
        EXPECT_EQ(got->second.of(s), want->str(2)) << s;
    }
}

// Strings put together from pieces that make, break and straddle each pattern's parts.
std::vector<std::string> generated(const std::vector<std::string>& pieces, unsigned seed, int count = 4000) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 8);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string s;
        for (int n = length(rng); n > 0; --n) s += pieces[pick(rng)];
        out.push_back(std::move(s));
    }
    return out;
}

const std::vector<std::string> ASCII_PIECES = {
    "19", "20", "2019", "1999",  "0",      "7",      "12",      "123", "(",   ")",   "[",    "]",
    "{",  "}",  "x",    "X",     "-",      ".",      "_",       " ",   "mkv", "ab",  "Q",    "s",
    "S",  "e",  "E",    "eason", "pisode", "Season", "EPISODE", "\n",  "\t",  "mp4", "720p",
};

TEST(PlainScans, FixedNamesAgreeWithThePatterns) {
    const std::vector<std::string> names = {
        "",
        "Movie (2019)",
        "Movie.2019.1080p",
        "Movie[2019]x",
        "(2019",
        "2019)",
        "a2019",
        "2019a",
        "[2019]",
        "12019",
        "20199",
        "Show 1x02",
        "Show 1920x1080 3x07",
        "Show 123x4",
        "Show 1x1234",
        "x12",
        "12x",
        "Show-GRP",
        "Show-GRP.mkv",
        "Show-GRP.MKV",
        "Show-GRP.mkv.bak",
        "Show-GRP.m",
        "Show-GRP.abcde",
        "Show-",
        "a-b-c",
        "Show-G_R",
        "[Group] Show [720p]",
        "[] [a",
        "[a-b_c]",
        "[a b]",
        "S01E02",
        "Season 2 Episode 5",
        "season2 EPISODE 5",
        "Episode 5 Season 2",
    };
    for (const std::string& s : names) {
        expect_same(year_from_start, YEAR(true), 1, s);
        expect_same(find_cross_code, CROSS(true), 2, s);
        expect_same(find_trailing_group, TRAILING_GROUP, 1, s);
    }
}

TEST(PlainScans, GeneratedAsciiNamesAgreeWithThePatterns) {
    for (const std::string& s : generated(ASCII_PIECES, 21)) {
        expect_same(year_from_start, YEAR(true), 1, s);
        expect_same(find_cross_code, CROSS(true), 2, s);
        expect_same(find_trailing_group, TRAILING_GROUP, 1, s);
        // The quick test may let a name through, but never turn one away that the pattern matches.
        if (SEASON_CODE(true).contains(s)) {
            EXPECT_TRUE(may_hold_season_code(s)) << s;
        }
    }
}

// A year search from an offset sees the characters before it (a digit there forbids a year) but
// never takes an opening bracket before it, as the pattern searched from that offset does.
TEST(PlainScans, YearSearchFromAnOffsetAgreesWithThePattern) {
    for (const std::string& s : generated(ASCII_PIECES, 24, 1500)) {
        for (std::size_t from = 0; from <= s.size(); ++from) {
            const auto got = find_year(s, from);
            const auto want = YEAR(true).search(s, from);
            ASSERT_EQ(got.has_value(), want.has_value()) << '"' << s << "\" from " << from;
            if (!got) continue;
            EXPECT_EQ(got->whole.begin, want->begin()) << s << " from " << from;
            EXPECT_EQ(got->whole.end, want->end()) << s << " from " << from;
        }
    }
}

// The group scan also stands in for the Unicode pattern: its classes are ASCII ranges, so letters
// and digits of other scripts never count.
TEST(PlainScans, GroupAgreesOnTextWithOtherScripts) {
    std::vector<std::string> pieces = ASCII_PIECES;
    for (const char* p : {"é", "ß", "\u0663", "\u4e2d", "\u2013", "\u00a0"}) pieces.push_back(p);
    for (const std::string& s : generated(pieces, 22)) {
        expect_same(find_trailing_group, TRAILING_GROUP, 1, s);
    }
}

TEST(PlainScans, QuickTestRulesOutNamesWithoutItsParts) {
    EXPECT_FALSE(may_hold_season_code("Movie 2019 1080p"));
    EXPECT_TRUE(may_hold_season_code("show.s1"));
}

}  // namespace
}  // namespace kelvora::detail
