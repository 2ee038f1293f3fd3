#include "kelvora/identification/plain_scans.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvora::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_digit(c) || is_lower(c) || (c >= 'A' && c <= 'Z'); }

#if defined(__SSE2__)
__m128i splat(char c) { return _mm_set1_epi8(c); }
__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Bytes equal to `c` once ASCII letters are lower-cased ('A' | 0x20 is 'a'; no byte other than
// a letter's two cases gives a lower-case letter that way).
__m128i caseless_eq(__m128i v, char c) { return _mm_cmpeq_epi8(_mm_or_si128(v, splat(0x20)), splat(c)); }
__m128i digits(__m128i v) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, splat('0' - 1)), _mm_cmplt_epi8(v, splat('9' + 1)));
}
unsigned bits(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
#endif

// The first i in [from, last) for which `check(i)` holds, or npos. `check` makes the whole test;
// `mask(p)` only narrows the search: a bit for each of the 16 bytes at p, clear where `check`
// cannot hold there (it may read 17 bytes). Sixteen starts are ruled out at a time, the few left
// are checked one by one, in order.
template <class Mask, class Check>
std::size_t first_where([[maybe_unused]] std::string_view s, std::size_t from, std::size_t last,
                        [[maybe_unused]] Mask mask, Check check) {
    std::size_t i = from;
#if defined(__SSE2__)
    for (; i < last && i + 17 <= s.size(); i += 16) {
        for (unsigned m = mask(s.data() + i); m != 0; m &= m - 1) {
            const std::size_t k = i + static_cast<std::size_t>(std::countr_zero(m));
            if (k >= last) return std::string_view::npos;
            if (check(k)) return k;
        }
    }
#endif
    for (; i < last; ++i)
        if (check(i)) return i;
    return std::string_view::npos;
}

}  // namespace

// A year at j: "19" or "20" and two digits, with no letter or digit on either side. The match
// takes an opening bracket right before it and a closing one right after. Starts grow with j (the
// character before a later year is a digit of this one, never a bracket), so the first year found
// is the leftmost match.
std::optional<ScanMatch> find_year(std::string_view s, std::size_t from) {
    if (s.size() < 4) return std::nullopt;
    const std::size_t j = first_where(
        s, from, s.size() - 3,
        [](const char* p) {
#if defined(__SSE2__)
            const __m128i a = load16(p), b = load16(p + 1);
            return bits(_mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(a, splat('1')), _mm_cmpeq_epi8(b, splat('9'))),
                                     _mm_and_si128(_mm_cmpeq_epi8(a, splat('2')), _mm_cmpeq_epi8(b, splat('0')))));
#else
            return 0u;
#endif
        },
        [&](std::size_t at) {
            return ((s[at] == '1' && s[at + 1] == '9') || (s[at] == '2' && s[at + 1] == '0')) && is_digit(s[at + 2]) &&
                   is_digit(s[at + 3]) && !(at > 0 && is_alnum(s[at - 1])) &&
                   !(at + 4 < s.size() && is_alnum(s[at + 4]));
        });
    if (j == std::string_view::npos) return std::nullopt;
    const std::size_t after = j + 4;
    ScanMatch m;
    m.first = {j, after};
    const bool opens = j > from && (s[j - 1] == '(' || s[j - 1] == '[' || s[j - 1] == '{');
    const bool closes = after < s.size() && (s[after] == ')' || s[after] == ']' || s[after] == '}');
    m.whole = {opens ? j - 1 : j, closes ? after + 1 : after};
    return m;
}

// The digits before an x are a whole run of one or two, those after it a whole run of one to
// three: a longer run on either side cannot match at any start (the look-arounds forbid cutting
// a run). Starts grow with the x's position.
std::optional<ScanMatch> find_cross_code(std::string_view s) {
    if (s.size() < 3) return std::nullopt;
    ScanMatch found;
    const std::size_t at = first_where(
        s, 1, s.size() - 1,
        [](const char* p) {
#if defined(__SSE2__)
            return bits(caseless_eq(load16(p), 'x'));
#else
            return 0u;
#endif
        },
        [&](std::size_t i) {
            if (s[i] != 'x' && s[i] != 'X') return false;
            std::size_t a = i;
            while (a > 0 && is_digit(s[a - 1])) --a;
            std::size_t b = i + 1;
            while (b < s.size() && is_digit(s[b])) ++b;
            const std::size_t before = i - a, after = b - i - 1;
            if (before < 1 || before > 2 || after < 1 || after > 3) return false;
            found = ScanMatch{{a, b}, {a, i}, {i + 1, b}};
            return true;
        });
    if (at == std::string_view::npos) return std::nullopt;
    return found;
}

// Nothing after the group's hyphen can be another hyphen, so only the last one can start the
// match; after it come letters and digits, then at most a dot and two to four lower-case letters.
std::optional<ScanMatch> find_trailing_group(std::string_view s) {
    const std::size_t hyphen = s.rfind('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    std::size_t p = hyphen + 1;
    while (p < s.size() && is_alnum(s[p])) ++p;
    const Span group{hyphen + 1, p};
    if (p == group.begin) return std::nullopt;
    if (p < s.size()) {
        if (s[p] != '.') return std::nullopt;
        const std::size_t letters = s.size() - p - 1;
        if (letters < 2 || letters > 4) return std::nullopt;
        for (std::size_t k = p + 1; k < s.size(); ++k)
            if (!is_lower(s[k])) return std::nullopt;
    }
    return ScanMatch{{hyphen, s.size()}, group, {}};
}

bool may_hold_season_code(std::string_view s) {
    if (s.size() < 2) return false;
    return first_where(
               s, 0, s.size() - 1,
               [](const char* p) {
#if defined(__SSE2__)
                   return bits(_mm_and_si128(caseless_eq(load16(p), 's'), digits(load16(p + 1))));
#else
                   return 0u;
#endif
               },
               [&](std::size_t i) { return (s[i] == 's' || s[i] == 'S') && is_digit(s[i + 1]); }) !=
           std::string_view::npos;
}

}  // namespace kelvora::detail
