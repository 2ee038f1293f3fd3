#pragma once
// PCRE2 patterns with Unicode semantics (UTF + UCP: Unicode \d, \s, \w, \b), JIT-compiled once.
// Perl semantics: leftmost match, first alternative that completes wins.
// Offsets are byte offsets into the UTF-8 subject. Subjects must be valid UTF-8.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace kelvora {

class Regex;

// One match: group 0 is the whole match. A group that took no part is unset.
class RegexMatch {
public:
    bool has(std::size_t group) const;
    std::string_view str(std::size_t group = 0) const;
    std::size_t begin(std::size_t group = 0) const;  // byte offset; npos when unset
    std::size_t end(std::size_t group = 0) const;
    std::size_t groups() const { return groups_; }

    static constexpr std::size_t max_groups = 16;  // group 0 included

private:
    friend class Regex;
    std::string_view subject_;
    std::size_t groups_ = 0;
    std::array<std::size_t, 2 * max_groups> offsets_{};
};

class Regex {
public:
    // ascii: compiled without UTF and Unicode properties, for subjects known to be ASCII only.
    // On ASCII text \d, \s, \w, \b and caseless letters mean the same under both rule sets, so
    // such a twin of a Unicode pattern finds the same matches while skipping the per-search UTF-8
    // check and the property look-ups.
    enum Flags : unsigned { none = 0, icase = 1u << 0, anchored = 1u << 1, ascii = 1u << 2 };

    // Compiles the pattern; a bad pattern is a programming error and throws std::logic_error.
    explicit Regex(std::string_view pattern, unsigned flags = none);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&& other) noexcept;

    // Leftmost match at or after `start`.
    std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
    // Match that covers the whole subject.
    std::optional<RegexMatch> full_match(std::string_view subject) const;
    bool contains(std::string_view subject) const { return search(subject).has_value(); }
    // Every non-overlapping match, left to right.
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // A match points into its subject, so a temporary string cannot be one: it would be gone
    // before the match is read.
    std::optional<RegexMatch> search(std::string&&, std::size_t = 0) const = delete;
    std::optional<RegexMatch> full_match(std::string&&) const = delete;
    std::vector<RegexMatch> find_all(std::string&&) const = delete;
    std::optional<RegexMatch> search(const char* subject, std::size_t start = 0) const {
        return search(std::string_view(subject), start);
    }
    std::optional<RegexMatch> full_match(const char* subject) const { return full_match(std::string_view(subject)); }
    std::vector<RegexMatch> find_all(const char* subject) const { return find_all(std::string_view(subject)); }
    // Replaces every match by a literal text.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

private:
    std::optional<RegexMatch> match_at(std::string_view subject, std::size_t start, bool whole) const;
    pcre2_real_code_8* code_ = nullptr;
    std::string pattern_;
    bool direct_jit_ = false;  // an ascii pattern with JIT code: searched without the general checks
};

namespace detail {
// The same pattern for subjects known to be ASCII: the Unicode letter and digit classes
// "[\p{L}\p{N}]" and "\p{N}" become their ASCII ranges, which match the same characters there and
// cost no property look-up.
std::string ascii_classes(std::string_view pattern);
}  // namespace detail

// A pattern compiled twice: under Unicode rules, and as an ASCII-only twin (see
// detail::ascii_classes). Almost every name is plain ASCII, and there the twin finds the same
// matches without the UTF-8 check and the property look-ups of each search.
class Pattern {
public:
    explicit Pattern(std::string_view pattern, unsigned flags = Regex::none)
        : unicode_(pattern, flags), ascii_(detail::ascii_classes(pattern), flags | Regex::ascii) {}
    // The twin for a subject that is (true) or may not be (false) plain ASCII.
    const Regex& operator()(bool ascii) const { return ascii ? ascii_ : unicode_; }

private:
    Regex unicode_;
    Regex ascii_;
};

}  // namespace kelvora
