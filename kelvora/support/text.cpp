/*
 * UTF-8 string helpers built on ICU. for_each_cp decodes code points and reports a malformed
 * sequence as a negative value. Most functions take a byte-wise ASCII fast path and otherwise
 * convert to an ICU UnicodeString, using the root locale for case mapping. The strip functions
 * return views into their input, so the input must outlive the result.
 */
#include "kelvora/support/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <stdexcept>

namespace kelvora::text {

namespace {

// Calls f with each code point and its byte range [start, end), and stops as soon as f returns
// false. U8_NEXT moves past malformed bytes while giving c < 0.
template <typename F>
void for_each_cp(std::string_view s, F&& f) {
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t n = static_cast<int32_t>(s.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (!f(c, start, i)) return;
    }
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

// Each malformed sequence becomes U+FFFD, so "a\xFFb" yields "a", EF BF BD, "b".
std::string from_bytes_lossy(std::string_view bytes) {
    if (is_ascii(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for_each_cp(bytes, [&](UChar32 c, int32_t start, int32_t end) {
        if (c < 0)
            out.append("\xEF\xBF\xBD");
        else
            out.append(bytes.substr(start, end - start));
        return true;
    });
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    bool ok = true;
    // The assignment is also returned, so the walk stops at the first malformed sequence.
    for_each_cp(bytes, [&](UChar32 c, int32_t, int32_t) { return ok = c >= 0; });
    return ok;
}

std::string nfc(std::string_view s) {
    if (is_ascii(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU NFC normaliser unavailable");
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // Returns the input unchanged when it is already NFC. The status is reset below because
    // isNormalized may have set an error.
    if (norm->isNormalized(in, status) && U_SUCCESS(status)) return std::string(s);
    status = U_ZERO_ERROR;
    icu::UnicodeString out = norm->normalize(in, status);
    std::string result;
    out.toUTF8String(result);
    return result;
}

std::string to_lower(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // Full case mapping can change the byte length of the text.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string to_upper(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Upper-cases an ASCII first letter or title-cases another first character, and lower-cases the
// rest. Malformed first bytes are kept as they are.
std::string capitalize(std::string_view word) {
    if (word.empty()) return {};
    int32_t i = 0;
    UChar32 first;
    U8_NEXT(reinterpret_cast<const uint8_t*>(word.data()), i, static_cast<int32_t>(word.size()), first);
    std::string rest = to_lower(word.substr(static_cast<std::size_t>(i)));
    if (first >= 0 && first < 0x80) {
        char c = static_cast<char>(first);
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return std::string(1, c) + rest;
    }
    if (first < 0) return std::string(word.substr(0, static_cast<std::size_t>(i))) + rest;
    // Full title-case mapping of the first character (e.g. 'ǆ' → 'ǅ', 'ﬁ' → "Fi").
    UChar buf[U16_MAX_LENGTH];
    int32_t len = 0;
    // A code point takes at most U16_MAX_LENGTH units, so buf always fits.
    U16_APPEND_UNSAFE(buf, len, first);
    UErrorCode status = U_ZERO_ERROR;
    UChar dest[16];
    int32_t n = u_strToTitle(dest, 16, buf, len, nullptr, "", &status);
    std::string head;
    // If the title form needs more than 16 units, status reports an overflow and the original
    // first character is kept.
    if (U_SUCCESS(status) && n <= 16) {
        icu::UnicodeString(dest, n).toUTF8String(head);
    } else {
        head = std::string(word.substr(0, static_cast<std::size_t>(i)));
    }
    return head + rest;
}

// Needs at least one lowercase letter and no upper or title case. Uncased and malformed characters
// are ignored, so "abc1" is true, while "123" and "aB" are false.
bool is_all_lower(std::string_view s) {
    bool cased = false, other = false;
    for_each_cp(s, [&](UChar32 c, int32_t, int32_t) {
        if (c < 0) return true;
        if (u_isupper(c) || u_istitle(c)) {
            other = true;
            return false;
        }
        if (u_islower(c)) cased = true;
        return true;
    });
    return cased && !other;
}

bool is_all_upper(std::string_view s) {
    bool cased = false, other = false;
    for_each_cp(s, [&](UChar32 c, int32_t, int32_t) {
        if (c < 0) return true;
        if (u_islower(c) || u_istitle(c)) {
            other = true;
            return false;
        }
        if (u_isupper(c)) cased = true;
        return true;
    });
    return cased && !other;
}

// Counts bytes that are not continuation bytes. "é" (C3 A9) counts as 1, and a stray 0x80 byte
// counts as 0.
std::size_t length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Cuts at the lead byte of code point n + 1. "héllo" with n = 2 gives "hé" (3 bytes), and n = 0
// gives an empty view.
std::string_view prefix(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

// Accepts decimal digits of any script, with no sign or space. The check rejects any value that
// would pass INT64_MAX, before the multiply.
std::optional<long long> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    long long value = 0;
    bool ok = true;
    for_each_cp(s, [&](UChar32 c, int32_t, int32_t) {
        int32_t d = c >= 0 ? u_charDigitValue(c) : -1;
        if (d < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER || value > (INT64_MAX - d) / 10) {
            ok = false;
            return false;
        }
        value = value * 10 + d;
        return true;
    });
    if (!ok) return std::nullopt;
    return value;
}

namespace {

bool in_set(UChar32 c, std::u32string_view chars) { return chars.find(static_cast<char32_t>(c)) != chars.npos; }

// Byte offset of the first code point that is not stripped, or s.size() when everything is
// stripped.
std::size_t first_kept(std::string_view s, std::u32string_view chars, bool space) {
    std::size_t pos = s.size();
    for_each_cp(s, [&](UChar32 c, int32_t start, int32_t) {
        if (space ? u_isUWhiteSpace(c) : in_set(c, chars)) return true;
        pos = static_cast<std::size_t>(start);
        return false;
    });
    return pos;
}

// Walks backward with U8_PREV and returns the offset just past the last kept code point, or 0 when
// nothing is kept.
std::size_t end_kept(std::string_view s, std::u32string_view chars, bool space) {
    int32_t i = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i > 0) {
        int32_t before = i;
        UChar32 c;
        U8_PREV(p, 0, i, c);
        if (!(space ? (c >= 0 && u_isUWhiteSpace(c)) : in_set(c, chars))) return static_cast<std::size_t>(before);
    }
    return 0;
}

}  // namespace

// Trims the end first, then the start. Both ends use the same set of code points.
std::string_view strip(std::string_view s, std::u32string_view chars) { return lstrip(rstrip(s, chars), chars); }

std::string_view rstrip(std::string_view s, std::u32string_view chars) {
    return s.substr(0, end_kept(s, chars, false));
}

std::string_view lstrip(std::string_view s, std::u32string_view chars) { return s.substr(first_kept(s, chars, false)); }

// Strips characters with the Unicode White_Space property from both ends.
std::string_view strip_space(std::string_view s) {
    s = s.substr(0, end_kept(s, {}, true));
    return s.substr(first_kept(s, {}, true));
}

}  // namespace kelvora::text
