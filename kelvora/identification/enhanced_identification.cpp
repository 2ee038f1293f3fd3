#include "kelvora/identification/enhanced_identification.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/identification/filename_parser.h"
#include "kelvora/services/opensubtitles.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/log.h"
#include "kelvora/support/media_tags.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/process.h"
#include "kelvora/support/regex.h"
#include "kelvora/support/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <string_view>
#include <system_error>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// A season folder, matched against the whole folder name: "Season 03", "season3", "S02", "s1".
const Regex SEASON_FOLDER_RE{R"((?:Season\s*|S)(\d{1,2}))", Regex::icase};
// A file stem that is nothing but an episode number: "05", "Episode 5", "episode05".
const Regex BARE_EPISODE_RE{R"((?:Episode\s*)?(\d{1,3}))", Regex::icase};

// Folder names that hold downloads or a library and say nothing about the show (compared in
// lower case after cleaning).
constexpr std::array<std::string_view, 19> GENERIC_FOLDER_NAMES = {
    "tv",     "tv shows",  "tvshows",  "tv series", "series",    "shows",    "movies",   "films", "media",   "video",
    "videos", "downloads", "download", "complete",  "completed", "torrents", "incoming", "new",   "unsorted"};
// Folders below a show folder that are never its name: season folders in other spellings than
// the ones that give a season ("Season 1 (2008)", "S 02", "Staffel 3"), specials and extras.
const Regex SEASON_LIKE_FOLDER_RE{
    R"((?:season|series|saison|staffel|temporada|stagione|seizoen)\s*\d{1,4}\b.*|s\s*\d{1,3}|specials?|extras?|)"
    R"(featurettes?|bonus|behind the scenes)",
    Regex::icase};

std::optional<int> to_int(std::string_view digits) {
    auto v = text::parse_decimal(digits);
    if (!v || *v > INT_MAX) return std::nullopt;
    return static_cast<int>(*v);
}

bool is_complete_tv(const ParsedMedia& m) {
    return m.type == MediaType::tv && m.show_name && !m.show_name->empty() && m.season && !m.episodes.empty();
}

std::optional<int> first_year(std::string_view text) {
    auto m = detail::RE_YEAR.search(text);
    if (!m) return std::nullopt;
    return to_int(m->str(1));
}

// A folder's name as show name and year: the year is the first year in it; the name is what is
// left once every year (with its brackets) is removed, stripped of spaces and parentheses at both
// ends, and cleaned like a file name.
std::pair<std::string, std::optional<int>> show_and_year(std::string_view folder_name) {
    const std::optional<int> year = first_year(folder_name);
    const std::string without_years = detail::RE_YEAR.replace_all(folder_name, "");
    const std::string show = _clean_name(text::strip(without_years, U" ()"));
    return {show, year};
}

bool is_generic_folder(std::string_view cleaned_name) {
    const std::string lowered = text::to_lower(cleaned_name);
    return std::find(GENERIC_FOLDER_NAMES.begin(), GENERIC_FOLDER_NAMES.end(), lowered) != GENERIC_FOLDER_NAMES.end();
}

bool is_season_like_folder(std::string_view cleaned_name) {
    return SEASON_LIKE_FOLDER_RE.full_match(cleaned_name).has_value();
}

// The show name and year that the folder parts[index] gives. A folder that holds downloads or a
// library ("Downloads", "TV Shows") names no show: the name comes out empty (its year stays). A
// season-like folder ("Specials", "Season 1 (2008)") hands over to the folder above it, once.
std::pair<std::string, std::optional<int>> show_folder_at(const std::vector<fs::path>& parts, std::size_t index) {
    auto named = show_and_year(path_text::display(parts[index]));
    if (named.first.empty()) return named;
    if (is_season_like_folder(named.first)) {
        if (index <= 1) return {std::string(), std::nullopt};  // nothing above it but the root
        const std::string above = path_text::display(parts[index - 1]);
        named = show_and_year(above);
        if (is_season_like_folder(named.first) || SEASON_FOLDER_RE.full_match(above))
            return {std::string(), named.second};
    }
    if (is_generic_folder(named.first)) named.first.clear();
    return named;
}

// An optional integer and a list of them as the debug log shows them: "None", "4", "[4]",
// "[None]", "[]".
std::string plain(const std::optional<int>& v) { return v ? std::to_string(*v) : "None"; }

std::string plain(const std::vector<std::optional<int>>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += plain(values[i]);
    }
    return out + "]";
}

// The path as ffprobe must see it: a relative path that could be read as an option ("-x.mkv")
// or as a protocol ("http:x.mkv") is made explicit with "./".
std::string ffprobe_input(const fs::path& file_path) {
    const std::string& native = file_path.native();
    if (file_path.is_absolute() || native.empty()) return native;
    const std::string first = file_path.begin()->native();
    if (first.front() == '-' || first.find(':') != std::string::npos) return "./" + native;
    return native;
}

}  // namespace

namespace detail {

std::optional<std::string> read_media_title_ffprobe(const fs::path& file_path, double timeout_seconds) {
    try {
        const process::Result run = process::run({"ffprobe", "-v", "quiet", "-print_format", "json", "-show_entries",
                                                  "format_tags=title", ffprobe_input(file_path)},
                                                 timeout_seconds);
        if (!run.ok()) return std::nullopt;
        const json answer = json::parse(run.out);
        const json* format = jget::object(answer, "format");
        const json* tags = format ? jget::object(*format, "tags") : nullptr;
        const auto title = tags ? jget::string(*tags, "title") : std::nullopt;
        if (!title) return std::nullopt;
        const std::string_view stripped = text::strip_space(*title);
        if (stripped.empty()) return std::nullopt;
        return std::string(stripped);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace detail

std::optional<std::string> _read_media_title(const fs::path& file_path, double timeout_seconds) {
    // Only a regular file can hold a container worth reading; a pipe or a device could block the
    // reader until the time limit.
    std::error_code ec;
    if (!fs::is_regular_file(file_path, ec)) return std::nullopt;
    if (auto in_process = media_tags::read_title(file_path, timeout_seconds)) {
        if (!*in_process) return std::nullopt;
        const std::string_view stripped = text::strip_space(**in_process);
        if (stripped.empty()) return std::nullopt;
        return std::string(stripped);
    }
    return detail::read_media_title_ffprobe(file_path, timeout_seconds);
}

namespace {

// Two spellings of one show name: the same letters and digits, case aside.
bool same_show_name(std::string_view a, std::string_view b) {
    auto key = [](std::string_view s) {
        std::string out;
        for (char c : text::to_lower(std::string(s)))
            if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) out += c;
        return out;
    };
    const std::string ka = key(a);
    return !ka.empty() && ka == key(b);
}

}  // namespace

std::optional<FolderParse> _parse_from_folder(const fs::path& file_path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(file_path, ec);
    if (ec) {
        resolved = fs::absolute(file_path, ec);
        if (ec) resolved = file_path;
    }
    std::vector<fs::path> parts;
    for (const auto& part : resolved) {
        if (!part.empty()) parts.push_back(part);
    }
    if (parts.size() < 2) return std::nullopt;

    // The nearest season folder above the file, and the show folder above that.
    for (std::size_t i = parts.size() - 1; i-- > 0;) {
        const std::string folder = path_text::display(parts[i]);
        const auto m = SEASON_FOLDER_RE.full_match(folder);
        if (!m) continue;
        if (i == 0) break;  // the root itself: no show folder above it
        FolderParse result;
        result.season = to_int(m->str(1));
        std::tie(result.show_name, result.year) = show_folder_at(parts, i - 1);
        return result;
    }

    // No season folder: the folder that holds the file, unless its name is a generic one.
    auto [show, year] = show_folder_at(parts, parts.size() - 2);
    if (show.empty()) return std::nullopt;
    return FolderParse{show, std::nullopt, {}, year};
}

bool is_season_folder_name(std::string_view folder_name) {
    return SEASON_FOLDER_RE.full_match(folder_name) || is_season_like_folder(show_and_year(folder_name).first);
}

namespace {

// The year of year_from_folders, looked up without the memo.
std::optional<int> folder_year(const fs::path& file_path, std::string_view title) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(file_path, ec);
    if (ec) resolved = file_path;
    std::vector<fs::path> parts;
    for (const auto& part : resolved)
        if (!part.empty()) parts.push_back(part);
    // The folders above the file, nearest first, not the root: "Title (Year)" or a release name.
    constexpr std::size_t NEAREST_FOLDERS = 3;
    std::size_t looked_at = 0;
    for (std::size_t i = parts.size() - 1; i-- > 1 && looked_at < NEAREST_FOLDERS;) {
        const std::string folder = path_text::display(parts[i]);
        if (SEASON_FOLDER_RE.full_match(folder)) continue;
        ++looked_at;
        const auto [name, year] = show_and_year(folder);
        if (year && is_plausible_year(*year) && same_show_name(name, title)) return year;
        const ParsedMedia parsed = parse_media_filename(folder);
        if (parsed.year && is_plausible_year(*parsed.year) && parsed.show_name &&
            same_show_name(*parsed.show_name, title))
            return parsed.year;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> year_from_folders(const fs::path& file_path, std::string_view title) {
    if (text::strip_space(title).empty()) return std::nullopt;
    // The files of a batch come folder by folder, mostly under one title: the last answer is
    // asked for again and again (a flat folder of 100,000 episodes).
    thread_local std::string last_key;
    thread_local std::optional<int> last_year;
    std::string key = file_path.parent_path().native();
    key.push_back('\0');
    key.append(title);
    if (key == last_key) return last_year;
    last_year = folder_year(file_path, title);
    last_key = std::move(key);
    return last_year;
}

namespace detail {

bool hash_decides(const std::optional<HashIdentity>& h) { return h && h->show_name && !h->show_name->empty(); }

ParsedMedia enhanced_parse_with(const fs::path& file_path, const std::optional<HashIdentity>& h,
                                const std::function<std::optional<std::string>()>& read_title) {
    const std::string file_name = path_text::display_name(file_path);
    ParsedMedia r = parse_media_filename(file_name);

    // 1. The content hash: the service's show name always wins; its numbers only fill gaps.
    if (hash_decides(h)) {
        log().info("Identified from hash: {} \u2192 {} S{}E{}", file_name, *h->show_name, plain(h->season),
                   plain(h->episodes));
        r.show_name = *h->show_name;
        r.type = MediaType::tv;
        if (!r.year || *r.year == 0) {
            if (auto y = first_year(*h->show_name)) r.year = y;
        }
        if (!r.season) r.season = h->season;
        if (r.episodes.empty()) {
            for (const auto& e : h->episodes) {
                if (e) r.episodes.push_back(*e);
            }
        }
        if (h->parent_tmdb_id && *h->parent_tmdb_id != 0) r._hash_tmdb_id = h->parent_tmdb_id;
        if (h->parent_imdb_id && !h->parent_imdb_id->empty()) r._hash_imdb_id = h->parent_imdb_id;
        r._path = file_path;
        r._source = IdentificationSource::hash;
        return r;
    }

    // 2. The container's title tag, when it reads as a complete episode name.
    if (const auto title = read_title()) {
        ParsedMedia tr = parse_media_filename(*title);
        if (is_complete_tv(tr)) {
            log().info("Identified from metadata: {} \u2192 {}", file_name, *title);
            tr._path = file_path;
            tr._source = IdentificationSource::metadata;
            return tr;
        }
    }

    // 3. The file name alone. A file that already sits in "Show (2012)/Season 01/" takes the show
    // folder's year when its name has none and the folder names the same show.
    if (is_complete_tv(r)) {
        if (!r.year || *r.year == 0) {
            if (const auto y = year_from_folders(file_path, *r.show_name)) r.year = y;
        }
        r._path = file_path;
        return r;
    }

    // 4. The folders: show and season from "Show (2008)/Season 01/", the episode from a bare
    // numeric stem. The folder's show name also replaces one from a name that did not parse as
    // TV ("05.mkv" would otherwise be a show called "05").
    if (const auto f = _parse_from_folder(file_path); f && !f->show_name.empty()) {
        log().info("Identified from folder: {} \u2192 {}", file_name, f->show_name);
        if (!r.show_name || r.show_name->empty() || r.type != MediaType::tv) r.show_name = f->show_name;
        if (f->year && *f->year != 0) r.year = f->year;
        r.type = MediaType::tv;
        if (f->season && !r.season) r.season = f->season;
        if (r.episodes.empty()) {
            const std::string_view stem = text::strip_space(file_stem(file_name));
            if (const auto m = BARE_EPISODE_RE.full_match(stem)) {
                if (auto n = to_int(m->str(1))) r.episodes = {*n};
            }
        }
        r._path = file_path;
        r._source = IdentificationSource::folder;
        return r;
    }

    r._path = file_path;
    return r;
}

}  // namespace detail

ParsedMedia _enhanced_parse(const fs::path& file_path) {
    return detail::enhanced_parse_with(file_path, identify_by_hash(file_path),
                                       [&] { return _read_media_title(file_path); });
}

}  // namespace kelvora
