#include "kelvora/support/json_text.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

TEST(JsonText, ThreeFileFormsDifferInSeparatorsIndentAndEscapes) {
    json value = json::parse(R"({"k": {"_data": [1, 2.5, "Amélie", null, true], "_expires": 1734567890.25}, "e": {}})");
    EXPECT_EQ(json_text::cache(value),
              R"({"k": {"_data": [1, 2.5, "Amélie", null, true], "_expires": 1734567890.25}, "e": {}})");
    EXPECT_EQ(json_text::manifest(json::parse(R"({"a": ["Amélie"], "b": []})")),
              "{\n  \"a\": [\n    \"Amélie\"\n  ],\n  \"b\": []\n}");
    EXPECT_EQ(json_text::settings(json::parse(R"({"a": "Amélie"})")), "{\n  \"a\": \"Am\\u00e9lie\"\n}");
}

// A whole-valued double keeps its ".0". 0.1 prints without the extra digits a fixed precision
// would add.
TEST(JsonText, FractionsUseShortestRoundTripForm) {
    struct Case {
        double value;
        const char* text;
    };
    for (auto c :
         {Case{0.1, "0.1"}, Case{5.0, "5.0"}, Case{1734567890.123456, "1734567890.123456"}, Case{7.812, "7.812"}}) {
        EXPECT_EQ(json_text::cache(json(c.value)), c.text);
    }
}

// A key whose value has the wrong JSON type gives the same empty result as an absent key: the
// string "12" is no integer, 1.5 is no integer and null is no string. An integer still serves as a
// number.
TEST(JsonGet, WrongTypesCountAsMissing) {
    json answer = json::parse(R"({"id": "12", "n": 3, "f": 1.5, "s": null, "a": {}, "o": []})");
    EXPECT_FALSE(jget::integer(answer, "id"));
    EXPECT_EQ(jget::integer(answer, "n"), 3);
    EXPECT_FALSE(jget::integer(answer, "f"));
    EXPECT_EQ(jget::number(answer, "n"), 3.0);
    EXPECT_FALSE(jget::string(answer, "s"));
    EXPECT_EQ(jget::array(answer, "a"), nullptr);
    EXPECT_EQ(jget::object(answer, "o"), nullptr);
    // Looking up a key in an array rather than an object gives nothing instead of failing.
    EXPECT_FALSE(jget::integer(json::array(), "id"));
}

}  // namespace
}  // namespace kelvora
