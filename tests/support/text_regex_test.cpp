// The Unicode behaviour of the regex and text helpers that name parsing depends on.
#include "kelvora/support/regex.h"
#include "kelvora/support/text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelvora {
namespace {

TEST(RegexUnicode, DigitsSpacesAndWordBoundariesAreUnicode) {
    Regex digits{R"((\d{1,2})x(\d+))"};
    auto m = digits.search("a \u0661\u0662x\u096A\u096B");  // Arabic-Indic 12, Devanagari 45
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(1), "\u0661\u0662");
    EXPECT_EQ(m->str(2), "\u096A\u096B");
    EXPECT_EQ(m->begin(1), 2u);  // byte offsets

    Regex spaces{R"(a\s{2,}b)"};
    EXPECT_TRUE(spaces.contains("a\u3000\u00A0b"));
    EXPECT_TRUE(spaces.contains("a\t\nb"));
    EXPECT_FALSE(spaces.contains("a\u200Bb"));  // zero-width space is no white space

    Regex tag{R"(\b(TS|CAM)\b)", Regex::icase};
    EXPECT_EQ(tag.search("Show.ts.mkv")->str(1), "ts");
    EXPECT_FALSE(tag.contains("\u00E9ts"));  // a letter before: no boundary
    EXPECT_FALSE(tag.contains("ts\u0661"));  // a digit of any script after: no boundary
    EXPECT_FALSE(tag.contains("show_cam"));  // underscore is a word character
    EXPECT_TRUE(tag.contains("[cam]"));
    EXPECT_TRUE(tag.contains("\u00C9CAM CAM"));
}

TEST(RegexUnicode, CaselessMatchingAndAlternationOrder) {
    Regex caseless{"\u00E9cole", Regex::icase};
    EXPECT_TRUE(caseless.contains("L'\u00C9COLE"));
    // The first alternative that completes wins, even when a later one is longer.
    Regex audio{R"(\b(DTS|DTS-HD)\b)", Regex::icase};
    EXPECT_EQ(audio.search("x.DTS-HD.y")->str(1), "DTS");
    // A group in a repetition keeps its last repetition; a group that took no part is unset.
    Regex repeat{R"(E(\d)(?:E(\d))*(X)?)"};
    auto m = repeat.search("E1E2E3");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(2), "3");
    EXPECT_FALSE(m->has(3));
    EXPECT_EQ(m->end(3), std::string_view::npos);
}

TEST(RegexUnicode, SearchFromAnOffsetSeesTheTextBefore) {
    Regex word{R"(\bab)"};
    EXPECT_FALSE(word.search("xab", 1));
    EXPECT_EQ(word.search("x ab ab", 3)->begin(), 5u);
    EXPECT_EQ(Regex{"[._]+"}.replace_all("a._b..c", " "), "a b c");
}

TEST(RegexUnicode, AsciiTwinMatchesTheSameOnAsciiText) {
    struct Case {
        const char* pattern;
        unsigned flags;
        const char* subject;
        std::size_t start;
    };
    const Case cases[] = {
        {R"(\b(TS|WEB-DL|WEB)\b)", Regex::icase, "show_ts.Web-DL.ts", 0},
        {R"(\b(TS|WEB-DL|WEB)\b)", Regex::icase, "show_ts.Web-DL.ts", 9},
        {R"([Ss](\d{1,2})\s*[Ee](\d{1,3})(?:\s*[Ee](\d{1,3}))*)", Regex::none, "x s1 e02\te3E04 y", 0},
        {R"(a\s{2,}b)", Regex::none, "a \t\v\f\r\nb", 0},
        {R"(-([A-Za-z0-9]+)\z)", Regex::none, "a-b-GRP\n", 0},
        {R"(^\[[^\]]*\]\s*)", Regex::anchored, "[x\ny]  z", 0},
        {R"(\w+)", Regex::none, "..._a1..", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " in " + c.subject);
        auto unicode = Regex{c.pattern, c.flags}.search(c.subject, c.start);
        auto ascii = Regex{c.pattern, c.flags | Regex::ascii}.search(c.subject, c.start);
        ASSERT_EQ(unicode.has_value(), ascii.has_value());
        if (!unicode) continue;
        ASSERT_EQ(unicode->groups(), ascii->groups());
        for (std::size_t g = 0; g < unicode->groups(); ++g) {
            EXPECT_EQ(unicode->begin(g), ascii->begin(g)) << g;
            EXPECT_EQ(unicode->end(g), ascii->end(g)) << g;
        }
    }
    Regex two_digits{R"(\d{1,2})", Regex::ascii};
    EXPECT_TRUE(two_digits.full_match("12"));
    EXPECT_FALSE(two_digits.full_match("12\n"));
    EXPECT_EQ(Regex("[._]+", Regex::ascii).replace_all("a._b..c", " "), "a b c");
}

// A pattern's ASCII twin reads the Unicode letter and digit classes as ASCII ranges: the same
// matches on ASCII text, while the Unicode twin still counts the letters of other scripts.
TEST(RegexUnicode, PatternTwinsAgreeOnAsciiText) {
    EXPECT_EQ(detail::ascii_classes(R"((?<![\p{L}\p{N}])x\p{N}(?!\p{N}))"), R"((?<![A-Za-z0-9])x[0-9](?![0-9]))");
    const Pattern year{R"((?<![\p{L}\p{N}])((?:19|20)\d{2})(?!\p{N}))"};
    for (const char* subject : {"a2019 (2020)", "x1999", "20199 2001", "no year"}) {
        auto unicode = year(false).search(subject);
        auto ascii = year(true).search(subject);
        ASSERT_EQ(unicode.has_value(), ascii.has_value()) << subject;
        if (unicode) {
            EXPECT_EQ(unicode->begin(1), ascii->begin(1)) << subject;
        }
    }
    EXPECT_EQ(year(true).search("a2019 (2020)")->str(1), "2020");
    EXPECT_FALSE(year(false).search("\u00e92019"));
}

TEST(RegexUnicode, InvalidUtf8SubjectIsRefused) {
    EXPECT_THROW(Regex{"a"}.search("\xFF"
                                   "a"),
                 std::invalid_argument);
    EXPECT_EQ(text::from_bytes_lossy("a\xFF\xC3"), "a\uFFFD\uFFFD");
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
}

TEST(TextUnicode, DecimalDigitsOfAnyScript) {
    EXPECT_EQ(text::parse_decimal("2019"), 2019);
    EXPECT_EQ(text::parse_decimal("\u0662\u0660\u0661\u0669"), 2019);
    EXPECT_EQ(text::parse_decimal("007"), 7);
    EXPECT_EQ(text::parse_decimal("19\u096F\u096F"), 1999);
    EXPECT_FALSE(text::parse_decimal(""));
    EXPECT_FALSE(text::parse_decimal("12a"));
    EXPECT_FALSE(text::parse_decimal("\u00B2"));  // superscript two is a digit but not decimal
    EXPECT_FALSE(text::parse_decimal("99999999999999999999"));
}

TEST(TextUnicode, FullCaseMappings) {
    EXPECT_EQ(text::to_upper("stra\u00DFe"), "STRASSE");
    EXPECT_EQ(text::to_lower("\u0130"), "i\u0307");
    EXPECT_EQ(text::to_lower("\u212A"), "k");
    EXPECT_EQ(text::to_lower("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
    EXPECT_EQ(text::capitalize("\u01C6emal"), "\u01C5emal");
    EXPECT_EQ(text::capitalize("\uFB01NE"), "Fine");
    EXPECT_EQ(text::capitalize("mCdONALD"), "Mcdonald");
    EXPECT_EQ(text::capitalize("\u00E9T\u00C9"), "\u00C9t\u00E9");
    EXPECT_EQ(text::capitalize("1st"), "1st");
}

TEST(TextUnicode, AllLowerAndAllUpperNeedACasedLetter) {
    struct Case {
        const char* s;
        bool lower;
        bool upper;
    };
    const Case cases[] = {
        {"abc 12", true, false},        {"ABC 12", false, true},  {"Abc", false, false},
        {"12 (2008)", false, false},    {"", false, false},       {"\u00E9t\u00E9", true, false},
        {"\u00C9T\u00C9", false, true}, {"\u01C5", false, false},  // title-case letter: neither
        {"\u65E5\u672C", false, false},                            // letters without case
        {"stra\u00DFe", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_all_lower(c.s), c.lower) << c.s;
        EXPECT_EQ(text::is_all_upper(c.s), c.upper) << c.s;
    }
}

TEST(TextUnicode, StripTakesOnlyTheGivenCharacters) {
    const std::u32string_view dashes = U" -\u2013\u2014";
    EXPECT_EQ(text::strip("\u2014 - Show \u2013 ", dashes), "Show");
    EXPECT_EQ(text::strip("\tShow\u2012", dashes), "\tShow\u2012");  // tab and figure dash stay
    EXPECT_EQ(text::strip(" - ", dashes), "");
}

}  // namespace
}  // namespace kelvora
