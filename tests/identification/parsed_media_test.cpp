#include "kelvora/identification/parsed_media.h"
#include "kelvora/identification/filename_parser.h"
#include "kelvora/support/json_text.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

// The line must be byte for byte what json_text::cache writes for the same value: names with
// every kind of character that JSON escapes or that the writer keeps as itself.
TEST(ParsedMediaJsonLine, EqualsTheCacheWriterOnEveryKindOfName) {
    const std::vector<std::string> names = {
        "Breaking.Bad.S03E07.720p.HDTV.x264-CTU.mkv",
        "Movie.Name.2010.1080p.BluRay.x264-GRP.mkv",
        "Show.S01E01E02E03.mkv",
        "",
        "Quote\"d.S01E02.mkv",
        "Back\\slash.2010.mkv",
        "Tab\tand\nnewline\x01\x1f.mkv",
        "Del\x7f.mkv",
        "Amélie.2001.mkv",
        "進撃の巨人.S01E01.mkv",
        "bad\xff\xfe.S01E01.mkv",
        "[Group] Anime - 05 [1080p].mkv",
        "Daily.Show.2015.07.22.mkv",
    };
    for (const auto& name : names) {
        ParsedMedia m = parse_media_filename(name);
        std::string line;
        append_json_line(line, m);
        EXPECT_EQ(line, json_text::cache(to_json(m))) << name;
    }

    // Every field set, including negative and multi-digit numbers and several episodes.
    ParsedMedia full;
    full.type = MediaType::tv;
    full.show_name = "A \"B\" \\ C";
    full.season = -1;
    full.episodes = {1, 20, 300};
    full.air_date = "2015-07-22";
    full.absolute = true;
    full.year = 2010;
    full.quality = "720p";
    full.source = "WEB-DL";
    full.codec = "x264";
    full.audio = "DTS";
    full.release_group = "GRP";
    full.original = "\u00e9\u2192";
    std::string line = "x";  // appended to what is there
    append_json_line(line, full);
    EXPECT_EQ(line, "x" + json_text::cache(to_json(full)));

    // The optional keys stand after "episodes", and the value holds what the record holds.
    const json value = to_json(full);
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "show_name", "season", "episodes", "air_date", "absolute", "year",
                                              "quality", "source", "codec", "audio", "release_group", "original"}));
    EXPECT_EQ(value["show_name"], "A \"B\" \\ C");
    EXPECT_EQ(value["season"], -1);
    EXPECT_EQ(value["episodes"], json::array({1, 20, 300}));
    EXPECT_EQ(value["absolute"], true);
    EXPECT_EQ(value["original"], "\u00e9\u2192");
}

}  // namespace
}  // namespace kelvora
