/*
 * Builds relative show and movie paths from raw titles, years, season and episode numbers. Each
 * name goes through safe_name, which normalizes the text, scrubs characters, trims spaces and
 * dots, guards device names and cuts to a character count. _fit_name_bytes then cuts the UTF-8
 * bytes so that the name, once a year or extension is appended, stays within MAX_NAME_BYTES.
 * Suffixes are measured first, so only the title is shortened and never the suffix.
 */
#include "kelvora/naming/plex_paths.h"

#include "kelvora/identification/filename_parser.h"
#include "kelvora/support/text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

bool is_invisible(UChar32 c) {
    // These format and zero-width characters are dropped outright rather than replaced, so they
    // never split a word with a space.
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           c == 0xFEFF || c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x180E;
}

bool is_invalid(UChar32 c) {
    switch (c) {
        case '<':
        case '>':
        case ':':
        case '"':
        case '/':
        case '\\':
        case '|':
        case '?':
        case '*':
            return true;
        default:
            // Control characters 0x00 to 0x1F are treated like the forbidden punctuation and
            // become spaces.
            return c >= 0 && c <= 0x1F;
    }
}

// Deletes invisible characters and turns invalid ones into spaces. The text is valid UTF-8.
std::string scrub(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past one whole code point, so the range from start to i is that
        // character's original bytes, copied unchanged.
        U8_NEXT(p, i, n, c);
        if (is_invisible(c)) continue;
        if (is_invalid(c))
            out.push_back(' ');
        else
            out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

bool is_reserved_device_name(std::string_view name) {
    // Only the part before the first dot is compared, in upper case, so "con.txt" and "Con" both
    // match "CON". With no dot, find gives npos and min keeps the whole name.
    std::string head = text::to_upper(name.substr(0, std::min(name.find('.'), name.size())));
    return std::find(detail::WIN_RESERVED_NAMES.begin(), detail::WIN_RESERVED_NAMES.end(), head) !=
           detail::WIN_RESERVED_NAMES.end();
}

std::string year_part(std::optional<int> year) {
    // A year of 0 counts as absent; 1999 gives " (1999)".
    if (!year || *year == 0) return {};
    return " (" + std::to_string(*year) + ")";
}

std::string two_digits(int n) {
    char buf[16];
    // Pads to at least two digits: 3 gives "03", while 112 stays "112".
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

std::size_t budget(std::string_view taken) {
    // Bytes left for the name once the suffix is counted; 0 when the suffix alone takes all 255.
    return taken.size() < detail::MAX_NAME_BYTES ? detail::MAX_NAME_BYTES - taken.size() : 0;
}

// A path made of UTF-8 names (the native encoding on Linux and macOS, converted on Windows).
fs::path utf8_path(std::string_view s) {
    return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

}  // namespace

std::string _fit_name_bytes(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // character boundary
    std::string_view kept = text::rstrip(name.substr(0, cut), U" .");
    return kept.empty() ? std::string("_") : std::string(kept);
}

namespace {

// `leading_dots`: keep dots at the start, for a text that goes inside a name (an episode title
// such as "...And the Bag's in the River"), not at its start.
std::string safe_name(std::string_view name, std::size_t max_len, bool leading_dots) {
    if (name.empty()) return "_";
    // Lossy decoding comes first, so scrub always receives the valid UTF-8 it requires.
    std::string s = text::nfc(text::from_bytes_lossy(name));
    s = scrub(s);
    s = detail::MULTI_SPACE_RE.replace_all(s, " ");
    s = std::string(text::strip_space(s));
    s = detail::TRAILING_DOT_RE.replace_all(s, "");
    s = std::string(text::strip_space(s));
    // A name that starts with a dot is hidden from media servers and file managers.
    while (!leading_dots && !s.empty() && s.front() == '.')
        s = std::string(text::strip_space(std::string_view(s).substr(1)));
    // This runs after dot stripping, so ".CON" also becomes "_CON".
    if (is_reserved_device_name(s)) s.insert(0, "_");
    if (text::length(s) > max_len) {
        // length and prefix count characters, not bytes. Cutting back to the last space avoids
        // splitting a word; with no space, the cut is hard.
        std::string_view kept = text::prefix(s, max_len);
        std::size_t space = kept.rfind(' ');
        if (space != std::string_view::npos) kept = kept.substr(0, space);
        s = std::string(text::rstrip(kept, U" ."));
    }
    if (s.empty()) return "_";
    // 200 characters of multi-byte text can still exceed 255 bytes, hence the byte fit.
    return _fit_name_bytes(s, detail::MAX_NAME_BYTES);
}

}  // namespace

std::string _safe_filename(std::string_view name, std::size_t max_len) { return safe_name(name, max_len, false); }

std::string _safe_folder(std::string_view name, std::size_t max_len) { return _safe_filename(name, max_len); }

fs::path format_tv_path(std::string_view show_name, std::optional<int> year, int season,
                        const std::vector<int>& episodes, std::string_view episode_title, std::string_view ext,
                        std::optional<int> part) {
    const std::string safe_show = _safe_folder(show_name);
    const std::string safe_title = episode_title.empty() ? std::string("Episode") : safe_name(episode_title, 200, true);
    const std::string years = year_part(year);

    // The show name is cut to 255 minus the year's bytes before the year is appended, so the
    // folder fits.
    const std::string show_folder = _fit_name_bytes(safe_show, budget(years)) + years;
    const std::string season_folder = "Season " + two_digits(season);

    std::string code;
    if (episodes.size() >= 2)
        code = "S" + two_digits(season) + "E" + two_digits(episodes.front()) + "-E" + two_digits(episodes.back());
    else if (episodes.size() == 1)
        code = "S" + two_digits(season) + "E" + two_digits(episodes.front());
    else
        code = "S00E00";

    const std::string part_marker = part && *part != 0 ? " - pt" + std::to_string(*part) : std::string();
    // The joined name is sanitized again, which may shorten it at a space. The next line then
    // leaves room for the extension.
    std::string file_name = _safe_filename(safe_show + " - " + code + " - " + safe_title + part_marker);
    file_name = _fit_name_bytes(file_name, budget(ext));
    file_name.append(ext);

    return utf8_path(show_folder) / utf8_path(season_folder) / utf8_path(file_name);
}

fs::path format_movie_path(std::string_view title, std::optional<int> year, std::string_view ext) {
    const std::string years = year_part(year);
    // Folder and file carry the same title, cut so that the file name with its extension fits.
    const std::string folder = _fit_name_bytes(_safe_folder(title), budget(years + std::string(ext))) + years;
    return utf8_path(folder) / utf8_path(folder + std::string(ext));
}

}  // namespace kelvora
