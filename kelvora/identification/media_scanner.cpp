#include "kelvora/identification/media_scanner.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/regex.h"
#include "kelvora/support/text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <system_error>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// A subtitle's extra last dot-segment that marks it as a tagged subtitle of the same video: a
// language code ("en", "eng"), optionally with a region ("pt-br", "es-419"), or a subtitle kind.
// Tested on the lower-cased segment.
const Regex SUBTITLE_TAG_RE{R"(^(?:[a-z]{2,3}(?:-(?:[a-z]{2}|[0-9]{3}))?|forced|sdh|cc|hi)$)"};

std::string name_of(const fs::path& p) { return p.filename().native(); }

// Lower case of a name that may hold bytes that are not UTF-8: the valid text is lower-cased,
// stray bytes are kept as they are, so two names that differ only in such bytes stay different.
std::string lower_bytes(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) return text::to_lower(bytes);
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto n = static_cast<int32_t>(bytes.size());
    int32_t i = 0, run = 0;
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c >= 0) continue;
        out += text::to_lower(bytes.substr(static_cast<std::size_t>(run), static_cast<std::size_t>(start - run)));
        out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        run = i;
    }
    out += text::to_lower(bytes.substr(static_cast<std::size_t>(run)));
    return out;
}

std::string lower_stem(const fs::path& p) {
    std::string name = name_of(p);
    return lower_bytes(file_stem(name));
}

bool starts_with_dotted(std::string_view s, std::string_view head) {
    return s.size() > head.size() && s.substr(0, head.size()) == head && s[head.size()] == '.';
}

bool subtitle_belongs(std::string_view s, std::string_view v) {
    if (s == v) return true;
    if (starts_with_dotted(s, v)) return true;  // the subtitle adds tags
    if (starts_with_dotted(v, s)) return true;  // the video adds tags
    // Both add tags: the subtitle's stem less its last segment starts the video's stem, and that
    // segment is a language or subtitle tag (so "show.s01e02" never pairs with "show.s01e01.720p").
    std::size_t dot = s.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view base = s.substr(0, dot);
    std::string_view tag = s.substr(dot + 1);
    return starts_with_dotted(v, base) && SUBTITLE_TAG_RE.contains(tag);
}

void sort_paths(std::vector<fs::path>& paths) { std::sort(paths.begin(), paths.end(), path_order_less); }

// A folder that cannot be listed contributes nothing, but the user is told which one.
void report_unreadable(const fs::path& folder, const std::error_code& ec) {
    log().warn("Cannot read folder {}: {}", path_text::display(folder), ec.message());
}

// Only regular files, or links to them, are media: a FIFO or a device named like a video would
// block whatever opens it.
bool is_regular_or_link_to_one(const fs::directory_entry& entry, const fs::file_status& own) {
    if (fs::is_regular_file(own)) return true;
    std::error_code ec;
    return fs::is_symlink(own) && entry.is_regular_file(ec);
}

// One folder of the recursive walk: its videos go to `found`, its subfolders (not links to
// folders) to `pending`.
void visit_folder(const fs::path& folder, std::vector<fs::path>& found, std::vector<fs::path>& pending) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return report_unreadable(folder, ec);
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return report_unreadable(folder, ec);
        const fs::directory_entry& entry = *it;
        fs::path path = folder / entry.path().filename();
        std::error_code type_ec;
        fs::file_status own = entry.symlink_status(type_ec);
        if (fs::is_directory(own)) {
            pending.push_back(std::move(path));
            continue;
        }
        if (is_regular_or_link_to_one(entry, own) && is_video_name(name_of(path))) found.push_back(std::move(path));
    }
}

}  // namespace

bool path_order_less(const fs::path& a, const fs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
#ifdef _WIN32
        std::u8string ua = ia->u8string(), ub = ib->u8string();
        std::string ca = text::to_lower(std::string_view(reinterpret_cast<const char*>(ua.data()), ua.size()));
        std::string cb = text::to_lower(std::string_view(reinterpret_cast<const char*>(ub.data()), ub.size()));
#else
        const std::string& ca = ia->native();
        const std::string& cb = ib->native();
#endif
        int c = ca.compare(cb);  // char_traits<char> compares as unsigned char
        if (c != 0) return c < 0;
    }
    return ia == a.end() && ib != b.end();
}

std::vector<fs::path> scan_media_files(const fs::path& directory, bool recursive) {
    std::vector<fs::path> found;
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) return found;

    if (recursive) {
        std::vector<fs::path> pending{directory};
        while (!pending.empty()) {
            fs::path folder = std::move(pending.back());
            pending.pop_back();
            visit_folder(folder, found, pending);
        }
    } else {
        fs::directory_iterator it(directory, ec);
        if (ec) {
            report_unreadable(directory, ec);
            return found;
        }
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) {
                report_unreadable(directory, ec);
                break;
            }
            std::error_code type_ec;
            if (!it->is_regular_file(type_ec)) continue;  // a link counts by its target
            fs::path path = directory / it->path().filename();
            if (is_video_name(name_of(path))) found.push_back(std::move(path));
        }
    }
    sort_paths(found);
    return found;
}

std::vector<fs::path> find_matching_subtitles(const fs::path& video_path) {
    std::vector<fs::path> found;
    std::error_code ec;
    if (!fs::exists(video_path, ec)) return found;

    const std::string v = lower_stem(video_path);
    const fs::path folder = video_path.parent_path();
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return found;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        fs::path name = it->path().filename();
        if (!is_subtitle_name(name.native())) continue;
        if (subtitle_belongs(lower_stem(name), v)) found.push_back(folder / name);
    }
    sort_paths(found);
    return found;
}

std::string _get_subtitle_lang_suffix(const fs::path& subtitle_path, std::string_view video_stem) {
    const std::string name = name_of(subtitle_path);
    const std::string_view raw = file_stem(name);
    const std::string s = lower_bytes(raw);
    const std::string v = lower_bytes(video_stem);
    if (s == v) return {};
    if (s.compare(0, v.size(), v) != 0) return {};

    // The rest after as many characters as the video's stem has, taken from the name as written.
    // A byte sequence that is not UTF-8 counts as one character (the U+FFFD it reads as).
    const std::size_t skip = text::length(text::from_bytes_lossy(video_stem));
    const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
    const auto n = static_cast<int32_t>(raw.size());
    int32_t i = 0;
    for (std::size_t count = 0; count < skip && i < n; ++count) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        (void)c;
    }
    return std::string(raw.substr(static_cast<std::size_t>(i)));
}

}  // namespace kelvora
