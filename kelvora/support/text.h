#pragma once
// Unicode text helpers (ICU). All texts are UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::text {

// Bytes that may not be UTF-8 → valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string from_bytes_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

std::string nfc(std::string_view s);
// Full case mappings (one character may map to several, 'ß' → "SS").
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// One word: first character in title case, the rest in lower case.
std::string capitalize(std::string_view word);

// At least one cased letter and no upper-case or title-case letter.
bool is_all_lower(std::string_view s);
// At least one cased letter and no lower-case or title-case letter.
bool is_all_upper(std::string_view s);

// Number of Unicode code points.
std::size_t length(std::string_view s);
// The first n code points.
std::string_view prefix(std::string_view s, std::size_t n);

// The value of a run of Unicode decimal digits (any script); nullopt when s holds anything else
// or the value would not fit.
std::optional<long long> parse_decimal(std::string_view s);

// Strips the given characters (each a whole code point) from both ends / the end / the start.
std::string_view strip(std::string_view s, std::u32string_view chars);
std::string_view rstrip(std::string_view s, std::u32string_view chars);
std::string_view lstrip(std::string_view s, std::u32string_view chars);
// Strips Unicode white space from both ends.
std::string_view strip_space(std::string_view s);

}  // namespace kelvora::text
