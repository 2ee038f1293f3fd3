#pragma once
// The JSON text forms of the files Kelvora writes, and the writers for whole values:
//  - cache:    one line, ", " between members and elements, ": " after keys, non-ASCII as itself
//  - manifest: two-space indentation, ": " after keys, non-ASCII as itself
//  - settings: two-space indentation, ": " after keys, non-ASCII as \uXXXX escapes
// Numbers: integers as held, fractions in their shortest round-trip form ("1.5", "1734567890.25").

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

using json = nlohmann::ordered_json;

namespace json_text {

std::string cache(const json& value);
std::string manifest(const json& value);
std::string settings(const json& value);

// A JSON string literal (with quotes) in the given escaping.
std::string quote(const std::string& s, bool ensure_ascii);
// One-line form of a value with ", " and ": " separators.
void write_one_line(std::string& out, const json& value, bool ensure_ascii);

}  // namespace json_text

// Reading a member of a decoded answer never throws: a missing, null or wrongly typed member
// counts as missing.
namespace jget {

const json* member(const json& object, const char* key);
std::optional<long long> integer(const json& object, const char* key);
std::optional<double> number(const json& object, const char* key);
std::optional<std::string> string(const json& object, const char* key);
const json* array(const json& object, const char* key);
const json* object(const json& object, const char* key);

}  // namespace jget

// Answers of the web services are parsed only when their arrays and objects nest at most this
// deep: a deeper value is copied, written and freed by recursion, which a few ten thousand levels
// (a few hundred kilobytes) turn into a stack overflow. Real answers nest fewer than ten levels.
inline constexpr int MAX_ANSWER_NESTING = 256;

// How deep the arrays and objects of a JSON text nest (brackets inside strings do not count),
// counted up to `limit` + 1 at most. The text need not be valid JSON.
int json_nesting_depth(std::string_view text, int limit = MAX_ANSWER_NESTING);

}  // namespace kelvora
