/*
 * Produces the cache, manifest and settings text forms of ordered JSON values, offers typed member
 * lookups that never throw, and measures the bracket nesting of raw text. cache goes through
 * write_one_line, which recurses over objects and arrays itself to get its separators, hands
 * fractions to append_float and lets the library dump other scalars; manifest and settings are
 * plain library dumps. Every writer replaces invalid UTF-8 instead of throwing. All jget readers
 * go through member, so a non-object, an absent key and a null value look alike.
 */
#include "kelvora/support/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kelvora {
namespace json_text {

namespace {

// A double in its shortest round-trip form: the fewest digits that read back as the same double,
// positional from 1e-4 up to 1e16 (with ".0" when integral), otherwise "d.ddde+XX".
void append_float(std::string& out, double value) {
    // NaN and the infinities have no JSON spelling.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char buffer[64];
    // Scientific to_chars without a precision gives the shortest round-trip digits, e.g.
    // 1734567890.25 becomes "1.73456789025e+09"; the rest only moves the decimal point.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const auto e_pos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    // Skips the 'e' and a '+' (from_chars rejects a leading plus) but keeps a '-'; "e+09" reads as
    // 9.
    std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (exponent >= -4 && exponent < 16) {
        // e.g. 0.00012 is "1.2e-04": point -3, giving "0." + "000" + "12".
        if (point <= 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-point), '0');
            out.append(digits);
        } else if (point >= count) {
            out.append(digits);
            out.append(static_cast<std::size_t>(point - count), '0');
            out.append(".0");
        } else {
            // The point falls inside the digits: "173456789025" with point 10 gives
            // "1734567890.25".
            out.append(digits, 0, static_cast<std::size_t>(point));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(point));
        }
        return;
    }
    // e.g. 1e20 gives "1e+20" and 1.5e-7 gives "1.5e-07": a point only with more than one digit,
    // the sign always, and at least two exponent digits.
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    out.append(std::to_string(magnitude));
}

}  // namespace

std::string quote(const std::string& s, bool ensure_ascii) {
    // Serialising a bare string through the library gives exactly the standard escapes.
    return json(s).dump(-1, ' ', ensure_ascii, json::error_handler_t::replace);
}

void write_one_line(std::string& out, const json& value, bool ensure_ascii) {
    switch (value.type()) {
        case json::value_t::object: {
            out.push_back('{');
            bool first = true;
            // ordered_json yields members in insertion order, which the output keeps.
            for (const auto& [key, member] : value.items()) {
                if (!first) out.append(", ");
                first = false;
                out.append(quote(key, ensure_ascii));
                out.append(": ");
                write_one_line(out, member, ensure_ascii);
            }
            out.push_back('}');
            break;
        }
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.append(", ");
                first = false;
                write_one_line(out, element, ensure_ascii);
            }
            out.push_back(']');
            break;
        }
        // Only floats are rewritten; integers, strings, booleans and null use the library's
        // compact dump.
        case json::value_t::number_float:
            append_float(out, value.get<double>());
            break;
        default:
            out.append(value.dump(-1, ' ', ensure_ascii, json::error_handler_t::replace));
    }
}

std::string cache(const json& value) {
    std::string out;
    write_one_line(out, value, false);
    return out;
}

std::string manifest(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::string settings(const json& value) { return value.dump(2, ' ', true, json::error_handler_t::replace); }

}  // namespace json_text

namespace jget {

// The returned pointer points into `object` and stays valid only while it is unchanged.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<long long> integer(const json& object, const char* key) {
    const json* m = member(object, key);
    if (!m || !m->is_number_integer()) return std::nullopt;
    return m->get<long long>();
}

std::optional<double> number(const json& object, const char* key) {
    const json* m = member(object, key);
    // Integers count as numbers here and are converted to double.
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

std::optional<std::string> string(const json& object, const char* key) {
    const json* m = member(object, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

const json* array(const json& object, const char* key) {
    const json* m = member(object, key);
    return m && m->is_array() ? m : nullptr;
}

const json* object(const json& object, const char* key) {
    const json* m = member(object, key);
    return m && m->is_object() ? m : nullptr;
}

}  // namespace jget

// Scans without parsing: inside a string a backslash skips the next character, so an escaped quote
// does not end it. Closers never take depth below zero, and the scan stops once deepest passes
// limit, so the result is at most limit + 1. Example: [{"a":"[["}] gives 2.
int json_nesting_depth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) break;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return deepest;
}

}  // namespace kelvora
