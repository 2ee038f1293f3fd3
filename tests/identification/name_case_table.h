#pragma once
// Tables of file names and the records the parser must give for them, read on a fixed date so
// that "a plausible year" does not move with the calendar.

#include "kelvora/identification/filename_parser.h"

#include "fakes/fake_clock.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace kelvora::testing {

// 2023-11-14 (UTC): the plausible years end at 2025.
inline constexpr double kWall2023 = 1'700'000'000.0;

class ParsedOnAFixedDate : public ::testing::Test {
protected:
    void SetUp() override { clock_->set_wall(kWall2023); }
    ScopedFakeClock clock_;
};

struct NameCase {
    const char* name;
    const char* expected;  // the record's JSON form without "original"; omitted fields are null/empty
};

inline void expect_all(std::initializer_list<NameCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json actual = to_json(parse_media_filename(c.name));
        actual.erase("original");
        json expected = {{"type", "unknown"},         {"show_name", nullptr}, {"season", nullptr},
                         {"episodes", json::array()}, {"year", nullptr},      {"quality", nullptr},
                         {"source", nullptr},         {"codec", nullptr},     {"audio", nullptr},
                         {"release_group", nullptr}};
        const json given = json::parse(c.expected);
        for (auto& [key, value] : given.items()) expected[key] = value;
        // Compared as unordered objects: the key order of the output is pinned elsewhere.
        EXPECT_EQ(nlohmann::json(actual), nlohmann::json(expected));
    }
}

}  // namespace kelvora::testing
