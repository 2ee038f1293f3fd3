#pragma once
// What identification knows about one file name.

#include "kelvora/identification/media_type.h"
#include "kelvora/support/json_text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvora {

struct ParsedMedia {
    MediaType type = MediaType::unknown;
    std::optional<std::string> show_name;
    std::optional<int> season;
    std::vector<int> episodes;
    std::optional<int> year;
    std::optional<std::string> quality;
    std::optional<std::string> source;
    std::optional<std::string> codec;
    std::optional<std::string> audio;
    std::optional<std::string> release_group;
    std::string original;

    // Episode forms beyond season and episode codes (no season and no episode number is set
    // for a date; absolute numbers are the entries of `episodes`, one or a range; an absolute
    // number may come without a show name, "E13 - Title", for the folders to place).
    std::optional<std::string> air_date;  // "YYYY-MM-DD" of a daily show's episode
    bool absolute = false;                // `episodes` counts across all regular seasons

    // Filled by enhanced identification only.
    std::optional<std::filesystem::path> _path;
    std::optional<IdentificationSource> _source;  // absent means the file name
    std::optional<long long> _hash_tmdb_id;
    std::optional<std::string> _hash_imdb_id;

    bool operator==(const ParsedMedia&) const = default;
};

// Appends the record as one line of JSON text, as json_text::cache writes a value (the
// --parse-only listing writes one such line per file): an object with the type as its text and the
// keys type, show_name, season, episodes, year, quality, source, codec, audio, release_group,
// original in this order (null where absent); "air_date" and "absolute" follow "episodes" only
// when set. Written directly, without building the JSON value.
void append_json_line(std::string& out, const ParsedMedia& media);

// The same record as a JSON value: the line above, read back.
json to_json(const ParsedMedia& media);

}  // namespace kelvora
