#include "kelvora/identification/media_scanner.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/regex.h"
#include "kelvora/support/text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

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

using PathText = fs::path::string_type;

// Path order for paths that share the same leading text (the scanned folder as given) and are
// built below it from single names: comparing the texts byte by byte, with the separator ranked
// below every other byte, orders them exactly component by component, without taking either
// path apart.
bool text_order_less(PathList::View x, PathList::View y) {
#ifdef _WIN32
    return path_order_less(fs::path(x), fs::path(y));
#else
    const std::size_t n = std::min(x.size(), y.size());
    // Scanned paths share a long leading part: find the first difference eight bytes at a time.
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t wa, wb;
            std::memcpy(&wa, x.data() + i, 8);
            std::memcpy(&wb, y.data() + i, 8);
            if (wa != wb) {
                i += static_cast<std::size_t>(std::countr_zero(wa ^ wb)) / 8;
                break;
            }
        }
    }
    while (i < n && x[i] == y[i]) ++i;
    if (i == n) return x.size() < y.size();
    const auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1u; };
    return rank(x[i]) < rank(y[i]);
#endif
}

bool native_order_less(const fs::path& a, const fs::path& b) { return text_order_less(a.native(), b.native()); }

void sort_paths(std::vector<fs::path>& paths) { std::sort(paths.begin(), paths.end(), native_order_less); }

// A name below a folder, as the path operator joins them, without taking either apart.
PathText join(const PathText& folder, std::string_view name) {
    PathText out;
    out.reserve(folder.size() + 1 + name.size());
    out = folder;
    if (!out.empty() && out.back() != fs::path::preferred_separator) out += fs::path::preferred_separator;
#ifdef _WIN32
    out += fs::path(name).native();
#else
    out += name;
#endif
    return out;
}

PathList::View native_name(std::string_view name) {
#ifdef _WIN32
    thread_local PathText converted;
    converted = fs::path(name).native();
    return converted;
#else
    return name;
#endif
}

// What a listing says about one entry. The listing's own type is used where it gives one; a file
// system that answers "unknown" costs one lstat for that entry.
enum class EntryKind { folder, link, regular, other };

#ifndef _WIN32
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

EntryKind kind_of(DIR* dir, const dirent& e) {
    switch (e.d_type) {
        case DT_DIR:
            return EntryKind::folder;
        case DT_LNK:
            return EntryKind::link;
        case DT_REG:
            return EntryKind::regular;
        case DT_UNKNOWN:
            break;
        default:
            return EntryKind::other;
    }
    struct stat st {};
    if (fstatat(dirfd(dir), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    if (S_ISLNK(st.st_mode)) return EntryKind::link;
    if (S_ISREG(st.st_mode)) return EntryKind::regular;
    return EntryKind::other;
}

// The type of what a symbolic link in `dir` points to; `other` when it points nowhere.
EntryKind target_kind(DIR* dir, const char* name) {
    struct stat st {};
    if (fstatat(dirfd(dir), name, &st, 0) != 0) return EntryKind::other;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    if (S_ISREG(st.st_mode)) return EntryKind::regular;
    return EntryKind::other;
}

// Calls visit(name, kind, dir) for every entry of the folder but "." and ".."; false when the
// folder cannot be read.
template <typename Visit>
bool list_folder(const PathText& folder, Visit&& visit) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return false;
    while (const dirent* e = readdir(dir.get())) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        visit(name, kind_of(dir.get(), *e), dir.get());
    }
    return true;
}
#else
template <typename Visit>
bool list_folder(const PathText& folder, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return false;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        const fs::file_status own = it->symlink_status(type_ec);
        const EntryKind kind = fs::is_directory(own) ? EntryKind::folder
                               : fs::is_symlink(own) ? EntryKind::link
                               : fs::is_regular_file(own) ? EntryKind::regular
                                                          : EntryKind::other;
        visit(it->path().filename().native(), kind, &*it);
    }
    return true;
}

EntryKind target_kind(const fs::directory_entry* entry, const char*) {
    std::error_code ec;
    if (entry->is_directory(ec)) return EntryKind::folder;
    if (entry->is_regular_file(ec)) return EntryKind::regular;
    return EntryKind::other;
}
#endif

// A folder that cannot be listed contributes nothing, but the user is told which one.
void report_unreadable(const fs::path& folder, const std::error_code& ec) {
    log().warn("Cannot read folder {}: {}", path_text::display(folder), ec.message());
}

// One folder of the recursive walk: its videos go to `found`, its subfolders (not links to
// folders) to `pending`.
void visit_folder(const PathText& folder, PathList& found, std::vector<PathText>& pending) {
    const bool listed = list_folder(folder, [&](std::string_view name, EntryKind kind, auto* dir) {
        if (kind == EntryKind::folder) {
            pending.push_back(join(folder, name));
            return;
        }
        if (!is_video_name(name)) return;
        // Only regular files, or links to them, are media: a FIFO or a device named like a video
        // would block whatever opens it. A link to a folder is not entered.
        if (kind == EntryKind::other) return;
        if (kind == EntryKind::link && target_kind(dir, std::string(name).c_str()) != EntryKind::regular) return;
        found.add(folder, native_name(name));
    });
    if (!listed) report_unreadable(folder, std::error_code(errno, std::generic_category()));
}

}  // namespace

namespace detail {

std::string subtitle_pairing_key(std::string_view file_name) { return lower_bytes(file_stem(file_name)); }

bool subtitle_stem_belongs(std::string_view subtitle_key, std::string_view video_key) {
    return subtitle_belongs(subtitle_key, video_key);
}

}  // namespace detail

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

void PathList::add(View folder, View name) {
    const std::size_t offset = text_.size();
    text_.append(folder);
    if (!folder.empty() && folder.back() != fs::path::preferred_separator) text_ += fs::path::preferred_separator;
    text_.append(name);
    spans_.push_back({offset, text_.size() - offset});
}

void PathList::sort() {
    std::sort(spans_.begin(), spans_.end(), [this](const Span& a, const Span& b) {
        return text_order_less(View(text_.data() + a.offset, a.size), View(text_.data() + b.offset, b.size));
    });
}

PathList scan_media_file_texts(const fs::path& directory, bool recursive) {
    PathList found;
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) return found;

    if (recursive) {
        std::vector<PathText> pending{directory.native()};
        while (!pending.empty()) {
            PathText folder = std::move(pending.back());
            pending.pop_back();
            visit_folder(folder, found, pending);
        }
    } else {
        const bool listed = list_folder(directory.native(), [&](std::string_view name, EntryKind kind, auto* dir) {
            if (kind != EntryKind::regular && kind != EntryKind::link) return;
            if (!is_video_name(name)) return;
            // A link counts by its target.
            if (kind == EntryKind::link && target_kind(dir, std::string(name).c_str()) != EntryKind::regular) return;
            found.add(directory.native(), native_name(name));
        });
        if (!listed) report_unreadable(directory, std::error_code(errno, std::generic_category()));
    }
    found.sort();
    return found;
}

std::vector<fs::path> scan_media_files(const fs::path& directory, bool recursive) {
    const PathList texts = scan_media_file_texts(directory, recursive);
    std::vector<fs::path> paths;
    paths.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) paths.emplace_back(texts[i]);
    return paths;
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
