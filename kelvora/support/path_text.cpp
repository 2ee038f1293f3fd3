/*
 * Converts path bytes to and from text that is always valid UTF-8. to_json_text keeps valid
 * sequences and replaces each byte of an ill-formed one with the code point kEscapeBase + byte;
 * from_json_text maps those code points back to single bytes, so raw bytes survive the round trip.
 * display and display_name instead replace bad bytes lossily and cannot be reversed.
 */
#include "kelvora/support/path_text.h"

#include "kelvora/support/text.h"

#include <unicode/utf8.h>

namespace kelvora::path_text {

namespace {

constexpr char32_t kEscapeBase = 0x10FF00;

void append_escaped_byte(std::string& out, unsigned char byte) {
    // Bytes 0x80..0xFF map to U+10FF80..U+10FFFF near the top of plane 16; e.g. 0xE9 gives
    // U+10FFE9, encoded F4 8F BF A9.
    char32_t cp = kEscapeBase + byte;  // 4-byte UTF-8: F4 8F BE/BF xx
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

}  // namespace

std::string display(const std::filesystem::path& p) { return text::from_bytes_lossy(p.native()); }

std::string display_name(const std::filesystem::path& p) { return text::from_bytes_lossy(p.filename().native()); }

std::string to_json_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t n = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // c < 0 means U8_NEXT met an ill-formed sequence and i has moved past it. A code point
        // already in the escape range is escaped byte by byte too, so from_json_text restores it
        // instead of taking it for an escaped byte.
        if (c >= 0 &&
            !(static_cast<char32_t>(c) >= kEscapeBase + 0x80 && static_cast<char32_t>(c) <= kEscapeBase + 0xFF)) {
            out.append(bytes.substr(start, i - start));
        } else {
            for (int32_t k = start; k < i; ++k) append_escaped_byte(out, p[k]);
        }
    }
    return out;
}

std::string from_json_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    int32_t n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // Each escape code point yields its one byte; everything else, ill-formed input included,
        // is copied unchanged.
        if (c >= 0 && static_cast<char32_t>(c) >= kEscapeBase + 0x80 && static_cast<char32_t>(c) <= kEscapeBase + 0xFF)
            out.push_back(static_cast<char>(c - kEscapeBase));
        else
            out.append(text.substr(start, i - start));
    }
    return out;
}

}  // namespace kelvora::path_text
