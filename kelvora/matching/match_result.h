#pragma once
// The outcome of matching one video file, TV or movie kind. An empty new_path means unmatched.

#include "kelvora/support/json_text.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

enum class MatchKind { tv, movie };

// A TMDb object held by a match and shared by every copy of it (the plan's entries, the window's
// rows): an episode with its crew and guest stars takes tens of kilobytes, which a run of 100,000
// files must not hold twice over, or once per file when the season already holds it.
class SharedJson {
public:
    SharedJson() = default;  // an empty object
    explicit SharedJson(std::shared_ptr<const json> value) : value_(std::move(value)) {}
    SharedJson& operator=(json value) {
        value_ = std::make_shared<const json>(std::move(value));
        return *this;
    }

    const json& get() const { return value_ ? *value_ : empty(); }
    operator const json&() const { return get(); }
    const json* operator->() const { return &get(); }
    template <class Key>
    const json& operator[](const Key& key) const {
        return get()[key];
    }

private:
    static const json& empty() {
        static const json object = json::object();
        return object;
    }
    std::shared_ptr<const json> value_;
};

struct MatchResult {
    MatchKind kind = MatchKind::tv;
    std::filesystem::path source;    // the video file
    std::filesystem::path new_path;  // relative Plex path; empty when unmatched
    bool matched = false;
    std::optional<int> year;

    // TV kind.
    std::string show_name;
    std::optional<long long> show_id;
    std::optional<int> season;
    std::vector<int> episodes;
    std::string episode_title;
    SharedJson episode_data;
    std::optional<int> part;  // set only by manual episode assignment
    // The episode was handed out in file-name order (the name holds no episode number), not read
    // from the name: the plan says so beside the file.
    bool episode_in_order = false;
    // The TMDb episode group whose order the season and episodes are in; empty for aired order.
    std::string episode_group;

    // Movie kind.
    std::string title;
    std::optional<long long> movie_id;
    SharedJson movie_data;

    bool is_tv() const { return kind == MatchKind::tv; }
};

// The year of a TMDb date text ("2008-01-20" → 2008); null when empty, shorter than four
// characters, or when the first four characters are not a decimal number.
std::optional<int> _extract_year_from_date(std::string_view date_str);

// The four-digit year of a date member of a TMDb object (missing or not text → null).
std::optional<int> year_of_date_member(const json& object, const char* key);

}  // namespace kelvora
