/*
 * Checks how paths holding bytes that are not valid UTF-8 are shown and stored. Display replaces
 * each stray byte with U+FFFD, which loses the byte. The JSON form instead maps each stray byte b
 * to the private-use code point U+10FF00 + b. The stored text is then valid UTF-8, and
 * from_json_text gives back the exact bytes. Bytes that already spell that range are escaped too,
 * so they are never read back as an escape.
 */
#include "kelvora/support/path_text.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/text.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

// The stored form of one stray byte b is the private-use code point U+10FF00 + b.
std::string escaped(unsigned char b) {
    // Builds the four-byte UTF-8 form by hand. For b = 0xFF, cp is U+10FFFF, giving F4 8F BF BF.
    char32_t cp = 0x10FF00 + b;
    return {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
}

TEST(PathText, DisplayReplacesStrayBytes) {
    std::filesystem::path p = std::string("dir\xfe/Am\xc3\xa9lie\xff.mkv");
    EXPECT_EQ(path_text::display(p), "dir\uFFFD/Am\u00E9lie\uFFFD.mkv");
    EXPECT_EQ(path_text::display_name(p), "Am\u00E9lie\uFFFD.mkv");
}

TEST(PathText, JsonFormEncodesOnlyWhatIsNotUtf8) {
    struct Case {
        std::string bytes;
        std::string stored;
    };
    const Case cases[] = {
        {"Show (2008)/Season 01/a.mkv", "Show (2008)/Season 01/a.mkv"},
        {"Am\u00E9lie \U0001F600 \u65E5", "Am\u00E9lie \U0001F600 \u65E5"},
        {"bad\xff.mkv", "bad" + escaped(0xFF) + ".mkv"},
        {"\xc3", escaped(0xC3)},  // truncated sequence
        {"\xc3(", escaped(0xC3) + "("},
        {"\xed\xa0\x80", escaped(0xED) + escaped(0xA0) + escaped(0x80)},                 // encoded surrogate
        {"\xc0\xaf", escaped(0xC0) + escaped(0xAF)},                                     // overlong slash
        {escaped(0x80), escaped(0xF4) + escaped(0x8F) + escaped(0xBE) + escaped(0x80)},  // the escape range itself
    };
    for (const auto& c : cases) {
        std::string stored = path_text::to_json_text(c.bytes);
        EXPECT_EQ(stored, c.stored) << c.bytes;
        EXPECT_TRUE(text::is_valid_utf8(stored)) << c.bytes;
        EXPECT_EQ(path_text::from_json_text(stored), c.bytes) << c.bytes;
    }
}

TEST(PathText, EveryByteStringSurvivesAJsonFile) {
    // All single bytes and all two-byte strings, written into a JSON text and read back.
    std::vector<std::string> names;
    // 256 single bytes plus 65,536 two-byte pairs make 65,792 names.
    for (int a = 0; a < 256; ++a) {
        names.emplace_back(1, static_cast<char>(a));
        for (int b = 0; b < 256; ++b) names.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    json doc = json::array();
    for (const auto& n : names) doc.push_back(path_text::to_json_text(n));
    // Going through the manifest text and parse shows that JSON escaping loses no byte value.
    json back = json::parse(json_text::manifest(doc));
    ASSERT_EQ(back.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(path_text::from_json_text(back[i].get<std::string>()), names[i]) << i;
    // path_to_json_text applies the same byte escape to a filesystem path.
    EXPECT_EQ(path_text::path_to_json_text(std::filesystem::path("x\xff")), "x" + escaped(0xFF));
}

}  // namespace
}  // namespace kelvora
