// Wraps the 8-bit PCRE2 API, which the macro above selects and which must be defined before
// pcre2.h. The constructor compiles and JIT-compiles a pattern once. match_at runs one match with
// match data reused per thread and copies the group offsets into a fixed-size RegexMatch that also
// keeps a view of the subject. search, full_match, find_all and replace_all are all built on
// match_at. ascii_classes rewrites Unicode classes into ASCII ranges for the twin pattern.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "kelvora/support/regex.h"

#include <pcre2.h>

#include <stdexcept>
#include <utility>

namespace kelvora {

namespace {

// Match data is reused per thread so that a search allocates nothing but its result.
pcre2_match_data* thread_match_data() {
    // The match data has room for 32 offset pairs and is freed when the thread ends.
    struct Holder {
        pcre2_match_data* data = pcre2_match_data_create(32, nullptr);
        ~Holder() { pcre2_match_data_free(data); }
    };
    thread_local Holder holder;
    return holder.data;
}

}  // namespace

bool RegexMatch::has(std::size_t group) const {
    // Unset groups keep npos as their start offset, filled in by match_at.
    return group < groups() && offsets_[2 * group] != std::string_view::npos;
}

std::string_view RegexMatch::str(std::size_t group) const {
    if (!has(group)) return {};
    return subject_.substr(offsets_[2 * group], offsets_[2 * group + 1] - offsets_[2 * group]);
}

std::size_t RegexMatch::begin(std::size_t group) const {
    return has(group) ? offsets_[2 * group] : std::string_view::npos;
}

std::size_t RegexMatch::end(std::size_t group) const {
    return has(group) ? offsets_[2 * group + 1] : std::string_view::npos;
}

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern) {
    // ascii leaves out both UTF and UCP. The UTF check on each subject is therefore dropped too,
    // not only the Unicode classes.
    uint32_t options = (flags & ascii) ? 0 : PCRE2_UTF | PCRE2_UCP;
    if (flags & icase) options |= PCRE2_CASELESS;
    if (flags & anchored) options |= PCRE2_ANCHORED;
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &error_offset,
                          nullptr);
    if (!code_) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::logic_error("bad pattern '" + pattern_ + "': " + reinterpret_cast<const char*>(message));
    }
    // Falls back to the interpreter when JIT is unavailable.
    const bool jit = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
    // Without UTF there is no subject check to keep, so plain searches go straight to the JIT code.
    direct_jit_ = jit && (flags & ascii);
}

Regex::~Regex() { pcre2_code_free(code_); }

Regex::Regex(Regex&& other) noexcept
    : code_(other.code_), pattern_(std::move(other.pattern_)), direct_jit_(other.direct_jit_) {
    // The moved-from object keeps a null code pointer, so its destructor frees nothing.
    other.code_ = nullptr;
}

std::optional<RegexMatch> Regex::match_at(std::string_view subject, std::size_t start, bool whole) const {
    pcre2_match_data* data = thread_match_data();
    uint32_t options = whole ? (PCRE2_ANCHORED | PCRE2_ENDANCHORED) : 0;
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    // The direct JIT call is used only for unanchored searches. Whole-subject matches need options
    // and go through pcre2_match.
    int rc = direct_jit_ && options == 0 ? pcre2_jit_match(code_, text, subject.size(), start, 0, data, nullptr)
                                         : pcre2_match(code_, text, subject.size(), start, options, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
        // The UTF-8 error codes form one contiguous negative range. Any other failure, such as a
        // hit resource limit, is reported as no match.
        if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)
            throw std::invalid_argument("regex subject is not valid UTF-8");
        return std::nullopt;
    }
    uint32_t count = pcre2_get_ovector_count(data);
    uint32_t captures = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &captures);
    // The capture count is clipped to the 31 groups the match data can hold. Above 15 captures,
    // the check below throws anyway.
    if (captures + 1 > count) captures = count - 1;
    if (captures + 1 > RegexMatch::max_groups) throw std::logic_error("pattern has too many groups: " + pattern_);
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    RegexMatch match;
    match.subject_ = subject;
    match.groups_ = captures + 1;
    match.offsets_.fill(std::string_view::npos);
    // rc is one more than the highest group that was set. A return of 0 copies nothing, and groups
    // above rc - 1 stay npos.
    for (uint32_t i = 0; i < static_cast<uint32_t>(rc) && i <= captures; ++i) {
        if (ovector[2 * i] == PCRE2_UNSET) continue;
        match.offsets_[2 * i] = ovector[2 * i];
        match.offsets_[2 * i + 1] = ovector[2 * i + 1];
    }
    return match;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
    // A start past the end gives no match instead of a PCRE2 error.
    if (start > subject.size()) return std::nullopt;
    return match_at(subject, start, false);
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const { return match_at(subject, 0, true); }

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    std::size_t pos = 0;
    while (pos <= subject.size()) {
        auto m = match_at(subject, pos, false);
        if (!m) break;
        std::size_t b = m->begin(), e = m->end();
        out.push_back(std::move(*m));
        // For example, in the 2-byte subject "é" an empty match at 0 sets pos to 1. That byte is a
        // continuation byte, so pos moves to 2. An empty match at 2 then ends the loop.
        if (e == b) {
            // Empty match: step over one whole UTF-8 character.
            if (e >= subject.size()) break;
            pos = e + 1;
            while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
        } else {
            pos = e;
        }
    }
    return out;
}

// The replacement is copied literally, so group references in it are not expanded.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    std::size_t last = 0;
    for (const auto& m : find_all(subject)) {
        out.append(subject.substr(last, m.begin() - last));
        out.append(replacement);
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

// Each search resumes after the text just inserted, so a replacement is never scanned again. The
// bracket class is listed first, because rewriting \p{N} first would leave "[\p{L}[0-9]]", which
// no longer matches the bracket entry.
std::string detail::ascii_classes(std::string_view pattern) {
    std::string out(pattern);
    for (auto [from, to] :
         {std::pair<std::string_view, std::string_view>{"[\\p{L}\\p{N}]", "[A-Za-z0-9]"}, {"\\p{N}", "[0-9]"}}) {
        for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
    }
    return out;
}

}  // namespace kelvora
