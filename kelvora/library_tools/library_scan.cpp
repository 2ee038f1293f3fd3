/*
 * Looks up and checks media library folders: the folders directly inside each library folder are
 * the candidates. list_library opens a library and lists them, and walk_tree then visits each
 * candidate's tree through file and folder callbacks. library_lookup matches candidates by name
 * terms or by an identifier inside their NFO files, and counts their videos, subtitles, NFOs and
 * top-level season folders. scan_duplicates groups candidates by the title and year read from the
 * folder name, adding up video sizes. The two report functions turn these results into text and a
 * status line. An optional stop flag is polled between libraries, candidates and subfolders, and a
 * stopped run returns what it had gathered.
 */
#include "kelvora/library_tools/library_scan.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/regex.h"
#include "kelvora/support/text.h"
#include "kelvora/support/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvora {

namespace {

// A null flag means the run is never stopped. A relaxed load is enough because only the flag's own
// value is read.
bool stop_requested(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

std::string shown(std::string_view bytes) { return text::from_bytes_lossy(bytes); }

// A folder opened for listing; closes itself.
class OpenDir {
public:
    // Takes ownership of `fd`. If fdopendir fails, the descriptor is closed here so it does not
    // leak. A negative fd gives an empty object. On success, closedir in the destructor also
    // closes `fd`.
    explicit OpenDir(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
        if (fd >= 0 && !dir_) ::close(fd);
    }
    ~OpenDir() {
        if (dir_) ::closedir(dir_);
    }
    OpenDir(const OpenDir&) = delete;
    OpenDir& operator=(const OpenDir&) = delete;
    explicit operator bool() const { return dir_ != nullptr; }
    // Valid only while the object tests true, since dirfd needs an open stream.
    int fd() const { return ::dirfd(dir_); }
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

enum class EntryKind { file, folder, folder_link };

// What one listed entry is. A link is looked through only to tell a link to a folder from a link
// to anything else (which counts as a file, as does a dangling link).
EntryKind entry_kind(int dirfd, const struct dirent* entry) {
    unsigned char type = entry->d_type;
    // Some file systems report no type in the listing. The entry is then classed by an lstat-like
    // fstatat that does not follow links. If that fails, the entry counts as a file.
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::file;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) return EntryKind::folder;
    // Only here is a link followed. A target that is a folder makes a folder_link; a dangling link
    // or any other target falls through to file.
    if (type == DT_LNK) {
        struct stat st;
        if (::fstatat(dirfd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) return EntryKind::folder_link;
    }
    return EntryKind::file;
}

// Skips only "." and "..". Hidden names such as ".x" are kept.
bool is_dot_entry(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Walks the tree below an open folder depth first: each folder's own entries in listing order,
// then each of its subfolders in listing order. on_file(dirfd, name) for every entry that is not
// a folder (returning false ends the whole walk); on_folder(name, depth) for every folder and
// link to a folder, depth 0 being the entries of the top folder. Links to folders are never
// entered; folders that cannot be opened are passed over. Returns false when the walk was ended.
template <typename OnFile, typename OnFolder>
bool walk_tree(int fd, int depth, OnFile& on_file, OnFolder& on_folder, const std::atomic<bool>* stop) {
    // `fd` is owned from here on and stays open while the subfolders below are walked, so one
    // descriptor is open per level of depth.
    OpenDir dir(fd);
    if (!dir) return true;
    // Subfolders are entered only after the whole listing is read, which gives the order "own
    // entries first, then subfolders".
    std::vector<std::string> subfolders;
    while (const struct dirent* entry = ::readdir(dir.get())) {
        if (is_dot_entry(entry->d_name)) continue;
        switch (entry_kind(dir.fd(), entry)) {
            case EntryKind::folder:
                on_folder(std::string_view(entry->d_name), depth);
                subfolders.emplace_back(entry->d_name);
                break;
            case EntryKind::folder_link:
                on_folder(std::string_view(entry->d_name), depth);
                break;
            case EntryKind::file:
                // A false from on_file returns at once, so no subfolder of this or any enclosing
                // folder is entered afterwards.
                if (!on_file(dir.fd(), std::string_view(entry->d_name))) return false;
                break;
        }
    }
    for (const std::string& name : subfolders) {
        // The stop flag is checked only before each subfolder, not per entry.
        if (stop_requested(stop)) return false;
        // O_NOFOLLOW makes a folder that became a link after listing fail to open, and it is
        // passed over like any folder that cannot be opened.
        const int sub = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        if (!walk_tree(sub, depth + 1, on_file, on_folder, stop)) return false;
    }
    return true;
}

struct Candidate {
    std::string name;  // as on disk (bytes)
    bool is_link = false;
};

// A library folder, opened and listed: the folders (and links to folders) directly inside it.
struct LibraryListing {
    UniqueFd fd;
    // Stays true until the listing has actually started. `refused` tells apart the failures that
    // are reported from the quiet ones.
    bool skipped = true;  // missing, not a folder, or refused
    bool refused = false;
    std::vector<Candidate> candidates;
};

void list_library(const LibraryFolder& library, LibraryListing& out) {
    // No O_NOFOLLOW here, so a library path that is a link to a folder is listed through the link.
    out.fd.reset(::open(library.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out.fd.get() < 0) {
        // Missing, or not a folder: skipped without a word. Anything else is a refusal.
        out.refused = errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != ENAMETOOLONG;
        return;
    }
    // The listing reads through its own descriptor; `fd` stays for opening the candidates.
    OpenDir dir(::fcntl(out.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir) {
        out.refused = true;
        return;
    }
    // A readdir error ends the loop just as the end of the listing does.
    out.skipped = false;
    while (const struct dirent* entry = ::readdir(dir.get())) {
        if (is_dot_entry(entry->d_name)) continue;
        const EntryKind kind = entry_kind(dir.fd(), entry);
        // Plain files and links to non-folders are never candidates.
        if (kind == EntryKind::file) continue;
        out.candidates.push_back(Candidate{entry->d_name, kind == EntryKind::folder_link});
    }
}

// Opens a candidate folder for its walk; -1 with errno when that fails.
int open_candidate(int library_fd, const Candidate& candidate) {
    // Callers use this only for candidates that are not links. O_NOFOLLOW turns a candidate
    // replaced by a link into an ELOOP failure.
    return ::openat(library_fd, candidate.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A candidate that vanished or stopped being a folder since the listing is skipped quietly. Every
// other errno, ELOOP included, is reported as unreadable.
bool refusal(int error) { return error != ENOENT && error != ENOTDIR; }

// The lower-cased extension of a raw file name by the usual rule; plain ASCII names without the
// cost of Unicode case mapping.
std::string lower_ext_fast(std::string_view name) {
    // Lowers only A-Z while the extension stays ASCII. At the first byte of 0x80 or above, it
    // hands the whole name to lower_extension instead.
    const std::string_view ext = file_extension(name);
    std::string out(ext);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return lower_extension(name);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ends_with_nfo(std::string_view name) {
    if (name.size() < 4) return false;
    const std::string_view tail = name.substr(name.size() - 4);
    // A byte ORed with 0x20 equals 'n' only for 'n' and 'N' (likewise for 'f' and 'o'), so this is
    // an exact case-insensitive test for a ".nfo" ending. The name ".nfo" itself passes.
    return tail[0] == '.' && (tail[1] | 0x20) == 'n' && (tail[2] | 0x20) == 'f' && (tail[3] | 0x20) == 'o';
}

// The text with every byte that is not part of a well-formed UTF-8 sequence dropped.
std::string drop_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        // Narrowing the second byte's range rules out overlong forms (after E0 and F0), surrogates
        // (after ED) and code points above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0, C1, F5 to FF and stray continuation bytes keep len 0 and are dropped one byte at a
        // time.
        if (b < 0x80)
            len = 1;
        else if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // A sequence cut off by the end of the text fails here. Its lead byte is dropped, and its
        // continuation bytes are then dropped one by one as strays, so "A\xE2\x82" gives "A".
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // Only the lead byte is skipped, so a well-formed character that starts inside a bad
            // sequence survives: "\xE2A" gives "A".
            ++i;
        }
    }
    return out;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The NFO file, read as UTF-8 with bad bytes dropped and lower-cased, contains `needle` (itself
// lower-cased). An ASCII identifier of "tt" and digits is found the same way in the raw bytes
// with only A-Z folded, because no other character lower-cases to "t" or a digit; the full
// decoding is needed only when the raw search fails on a file that is not valid UTF-8 (dropped
// bytes may join two halves of the identifier) or when the identifier itself is not ASCII.
bool nfo_contains(int dirfd, std::string_view name, std::string_view needle) {
    const std::string file_name(name);
    // O_NONBLOCK keeps the open from hanging on a FIFO named like an NFO. The S_ISREG check below
    // then rejects it.
    const UniqueFd file(::openat(dirfd, file_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) return false;
    struct stat st;
    std::string content;
    bool readable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (readable) {
        // The size from fstat is only a first guess. The loop reads to end of file, growing the
        // buffer by 4096 bytes whenever it fills, so a file that grew is read whole and one that
        // shrank is cut to the bytes actually read.
        content.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (true) {
            if (got == content.size()) content.resize(content.size() + 4096);
            const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
            if (n < 0) {
                // Interrupted reads are retried. Any other read error makes the file count as not
                // containing the needle.
                if (errno == EINTR) continue;
                readable = false;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        content.resize(got);
    }
    if (!readable) return false;

    if (is_ascii(needle)) {
        std::string folded = content;
        for (char& c : folded)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (folded.find(needle) != std::string::npos) return true;
        // A raw miss on valid UTF-8 is final, because the full path below would drop nothing and
        // fold the same ASCII bytes.
        if (text::is_valid_utf8(content)) return false;
    }
    return text::to_lower(drop_invalid_utf8(content)).find(needle) != std::string::npos;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string with_refused(std::string status, const std::vector<std::string>& refused) {
    // Appends every unreadable path after an em dash, separated by "; ". Example: "No results —
    // could not read: /a; /b".
    if (!refused.empty()) status += " \u2014 could not read: " + join(refused, "; ");
    return status;
}

const Regex& year_pattern() {
    // Four digits in parentheses, with group 1 being the digits.
    static const Regex re(R"(\((\d{4})\))");
    return re;
}

}  // namespace

// ---- Library folders ----

namespace {

// Two independent ways to tell one folder from another. Either may be absent when the path cannot
// be resolved or is not a folder.
struct FolderKey {
    std::optional<fs::path> canonical;
    std::optional<std::pair<dev_t, ino_t>> identity;
};

FolderKey folder_key(const fs::path& p) {
    FolderKey key;
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (!ec) key.canonical = std::move(c);
    struct stat st;
    // stat follows links, so a link to a folder gets the identity of the folder it points to.
    // Paths that are not folders get none.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) key.identity = std::pair{st.st_dev, st.st_ino};
    return key;
}

}  // namespace

// Rejects empty text and text already present, even for paths that do not exist. It then rejects a
// folder already present under another spelling, by canonical path or by device and inode. A path
// with neither key is added whenever its text is new. Every existing folder is resolved again on
// each call.
bool add_library_folder(std::vector<LibraryFolder>& folders, const std::string& text) {
    if (text.empty()) return false;
    for (const LibraryFolder& f : folders)
        if (f.text == text) return false;
    const fs::path path(text);
    const FolderKey key = folder_key(path);
    if (key.canonical || key.identity) {
        for (const LibraryFolder& f : folders) {
            const FolderKey other = folder_key(f.path);
            if (key.canonical && other.canonical && *key.canonical == *other.canonical) return false;
            if (key.identity && other.identity && *key.identity == *other.identity) return false;
        }
    }
    folders.push_back(LibraryFolder{text, path});
    return true;
}

std::string folder_summary(const std::vector<LibraryFolder>& folders) {
    if (folders.empty()) return "No folders selected";
    std::vector<std::string> shown_forms;
    for (const LibraryFolder& f : folders) {
        // Text of up to 30 characters is shown whole. Longer text shows only the part after the
        // last slash or backslash. Without any slash, rfind gives npos, and npos + 1 wraps to 0,
        // which keeps the whole text.
        if (text::length(f.text) <= 30) {
            shown_forms.push_back(f.text);
            continue;
        }
        std::string slashed = f.text;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        shown_forms.push_back(slashed.substr(slashed.rfind('/') + 1));
    }
    return std::to_string(folders.size()) + " folder(s): " + join(shown_forms, "; ");
}

std::pair<std::string, std::string> _parse_folder_identity(std::string_view name) {
    const Regex& year_re = year_pattern();
    std::string year;
    // Only the first parenthesized year is kept, but replace_all removes every one: "Title (1999)
    // (2000)" gives the year "1999" and the title "title".
    if (auto m = year_re.search(name)) year = std::string(m->str(1));

    const std::string without_year = year_re.replace_all(name, "");
    const std::string lowered = text::to_lower(text::strip_space(without_year));
    // Keep ASCII letters, digits and spaces; every other character goes, so runs of white space
    // are by now runs of spaces.
    std::string title;
    title.reserve(lowered.size());
    // Non-ASCII bytes never pass, so letters outside ASCII vanish: "Amélie (2001)" gives "amlie".
    // "Alien: Covenant (2017)" gives "alien covenant".
    for (char c : lowered) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
        if (!keep) continue;
        // Drops leading spaces and collapses runs. The line after drops the single trailing space
        // this can leave.
        if (c == ' ' && (title.empty() || title.back() == ' ')) continue;
        title += c;
    }
    if (!title.empty() && title.back() == ' ') title.pop_back();
    return {title, year};
}

// ---- Numbers ----

std::uint64_t divide_half_even(std::uint64_t num, std::uint64_t den) {
    // Rounds num / den to the nearest integer, with ties going to the even one. The divisor must
    // not be zero. Examples: 25/10 gives 2, 35/10 gives 4, 26/10 gives 3.
    const std::uint64_t q = num / den;
    const std::uint64_t r = num % den;
    const std::uint64_t twice = 2 * r;
    if (twice > den || (twice == den && (q & 1))) return q + 1;
    return q;
}

std::string group_thousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A comma goes before each digit that starts a group of three counted from the right,
        // never before the first digit: 1234567 gives "1,234,567" and 123456 gives "123,456".
        if (i && (n - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string tenths_text(std::uint64_t tenths, bool grouped) {
    // 12345 tenths give "1,234.5" when grouped and "1234.5" when not.
    const std::uint64_t whole = tenths / 10;
    return (grouped ? group_thousands(whole) : std::to_string(whole)) + "." + std::to_string(tenths % 10);
}

// ---- Library lookup ----

std::optional<LookupQuery> parse_lookup_query(std::string_view typed) {
    const std::string trimmed(text::strip_space(typed));
    // Text that is empty or all white space is no query.
    if (trimmed.empty()) return std::nullopt;
    LookupQuery query;
    query.typed = trimmed;
    const std::string lowered = text::to_lower(trimmed);
    static const Regex identifier(R"(tt\d+)");
    // The whole lowered text must be "tt" and digits: " TT123 " becomes an identifier query with
    // the single term "tt123".
    if (identifier.full_match(lowered)) {
        query.imdb = true;
        query.terms = {lowered};
        return query;
    }
    static const Regex space(R"(\s+)");
    std::size_t start = 0;
    auto take = [&](std::size_t end) {
        std::string word = lowered.substr(start, end - start);
        // Words shorter than two characters are dropped. When every word is that short, the terms
        // end up empty, and a name search then matches every candidate.
        if (text::length(word) >= 2) query.terms.push_back(std::move(word));
    };
    for (const RegexMatch& m : space.find_all(lowered)) {
        take(m.begin());
        start = m.end();
    }
    take(lowered.size());
    return query;
}

LookupOutcome library_lookup(const std::vector<LibraryFolder>& libraries, const LookupQuery& query,
                             const std::atomic<bool>* stop) {
    LookupOutcome outcome;
    for (const LibraryFolder& library : libraries) {
        if (stop_requested(stop)) break;
        LibraryListing listing;
        list_library(library, listing);
        // A refused library is also marked skipped, so it is recorded and then passed over.
        if (listing.refused) outcome.refused.push_back(library.text);
        if (listing.skipped) continue;

        for (const Candidate& candidate : listing.candidates) {
            if (stop_requested(stop)) break;
            const fs::path full = library.path / candidate.name;
            LookupResult result;
            result.name = shown(candidate.name);
            result.path = full;
            result.library = library.text;
            result.source = "name";

            if (query.imdb) {
                // Links to folders are candidates but never entered, so their NFO files are not read.
                if (candidate.is_link) continue;
                // The descriptor passes to walk_tree, which closes it when the walk returns.
                const int fd = open_candidate(listing.fd.get(), candidate);
                if (fd < 0) {
                    if (refusal(errno)) outcome.refused.push_back(path_text::display(full));
                    continue;
                }
                std::string found;
                auto on_file = [&](int dirfd, std::string_view name) {
                    // Ends the walk at the first NFO file, in walk order, that holds the
                    // identifier. Only that file's own name is kept, not its path.
                    if (!ends_with_nfo(name) || !nfo_contains(dirfd, name, query.terms.front())) return true;
                    found = shown(name);
                    return false;
                };
                auto no_folder = [](std::string_view, int) {};
                // The walk's result is not checked. If a stop ends the walk before any match,
                // `found` stays empty and the candidate is skipped, and the next check of the flag
                // ends the loop.
                walk_tree(fd, 0, on_file, no_folder, stop);
                if (found.empty()) continue;
                result.source = "nfo:" + found;
            } else {
                const std::string lowered = text::to_lower(result.name);
                const bool all = std::all_of(query.terms.begin(), query.terms.end(), [&](const std::string& term) {
                    return lowered.find(term) != std::string::npos;
                });
                if (!all) continue;
            }

            if (!candidate.is_link) {
                // The candidate is opened again for counting, because an identifier walk has
                // already used up and closed its first descriptor.
                const int fd = open_candidate(listing.fd.get(), candidate);
                if (fd < 0) {
                    if (refusal(errno)) outcome.refused.push_back(path_text::display(full));
                    continue;
                }
                auto on_file = [&](int, std::string_view name) {
                    // Classes each non-folder entry by extension alone. Links to files count too.
                    const std::string ext = lower_ext_fast(name);
                    if (is_video_extension(ext))
                        ++result.videos;
                    else if (is_subtitle_extension(ext))
                        ++result.subtitles;
                    else if (ext == ".nfo")
                        ++result.nfos;
                    return true;
                };
                auto on_folder = [&](std::string_view name, int depth) {
                    // Only subfolders of the candidate itself count as seasons, links to folders
                    // included, when their lowered name starts with "season".
                    if (depth != 0) return;
                    std::string folder = shown(name);
                    if (text::to_lower(folder).starts_with("season")) result.seasons.push_back(std::move(folder));
                };
                // on_file always returns true, so false here means a stop. The half-counted result
                // is dropped and the library's remaining candidates are skipped.
                if (!walk_tree(fd, 0, on_file, on_folder, stop)) break;
                std::sort(result.seasons.begin(), result.seasons.end());
            }
            outcome.results.push_back(std::move(result));
        }
    }
    // Reports the flag as it stands at the end, even when it was set after the last candidate was
    // done.
    outcome.stopped = stop_requested(stop);
    return outcome;
}

LibraryReport lookup_report(const LookupQuery& query, std::size_t library_count, const LookupOutcome& outcome) {
    LibraryReport report;
    if (outcome.results.empty()) {
        report.text =
            "No results found for: " + query.typed + "\n\nSearched " + std::to_string(library_count) + " folder(s).";
        report.status = with_refused("No results", outcome.refused);
        return report;
    }

    std::vector<const LookupResult*> order;
    for (const LookupResult& r : outcome.results) order.push_back(&r);
    // Each name is lowered once rather than in every comparison. The stable sort keeps listing
    // order among names that are equal once lowered.
    std::unordered_map<const LookupResult*, std::string> lowered;
    for (const LookupResult* r : order) lowered[r] = text::to_lower(r->name);
    std::stable_sort(order.begin(), order.end(),
                     [&](const LookupResult* a, const LookupResult* b) { return lowered[a] < lowered[b]; });

    std::string& out = report.text;
    out = "Found " + std::to_string(outcome.results.size()) + " match(es) for \"" + query.typed + "\"\n";
    out += std::string(60, '=') + "\n\n";
    for (const LookupResult* r : order) {
        out += r->name + "\n";
        out += "  Location:  " + path_text::display(r->path) + "\n";
        out += "  Library:   " + r->library + "\n";
        std::vector<std::string> contents;
        if (r->videos) contents.push_back(std::to_string(r->videos) + " video(s)");
        if (r->subtitles) contents.push_back(std::to_string(r->subtitles) + " subtitle(s)");
        if (r->nfos) contents.push_back(std::to_string(r->nfos) + " NFO(s)");
        if (!contents.empty()) out += "  Contents:  " + join(contents, ", ") + "\n";
        if (!r->seasons.empty()) out += "  Seasons:   " + join(r->seasons, ", ") + "\n";
        // Name matches carry "name". Identifier matches show "nfo:" and the NFO file's name.
        if (r->source != "name") out += "  Matched:   " + r->source + "\n";
        out += "\n";
    }

    std::vector<std::string> libraries;
    // Counts the distinct libraries that gave results, using a linear search over those seen so
    // far.
    for (const LookupResult& r : outcome.results)
        if (std::find(libraries.begin(), libraries.end(), r.library) == libraries.end()) libraries.push_back(r.library);
    report.status = with_refused(std::to_string(outcome.results.size()) + " result(s) across " +
                                     std::to_string(libraries.size()) + " library folder(s)",
                                 outcome.refused);
    return report;
}

// ---- Duplicate finder ----

DuplicateScan scan_duplicates(const std::vector<LibraryFolder>& libraries, const std::atomic<bool>* stop) {
    DuplicateScan scan;
    struct Group {
        DuplicateGroup group;
        std::vector<std::pair<dev_t, ino_t>> folders;  // the folder on disk behind each entry
    };
    // `position` maps each title and year key to its group's place in `index`.
    std::vector<Group> index;  // identities in the order first seen
    std::unordered_map<std::string, std::size_t> position;

    for (const LibraryFolder& library : libraries) {
        if (stop_requested(stop)) break;
        LibraryListing listing;
        list_library(library, listing);
        if (listing.refused) scan.refused.push_back(library.text);
        if (listing.skipped) continue;

        for (const Candidate& candidate : listing.candidates) {
            if (stop_requested(stop)) break;
            // Counts every candidate reached, including those skipped below for an empty title or
            // a failed stat.
            ++scan.scanned;
            DuplicateEntry entry;
            entry.name = shown(candidate.name);
            auto [title, year] = _parse_folder_identity(entry.name);
            // A name with nothing left after cleaning, such as "(2001)", joins no group.
            if (title.empty()) continue;
            entry.path = library.path / candidate.name;
            entry.library = library.text;

            struct stat st;
            // Follows links, so a link and the folder it points to share one identity. A candidate
            // that vanished since the listing is skipped.
            if (::fstatat(listing.fd.get(), candidate.name.c_str(), &st, 0) != 0) continue;
            const std::pair<dev_t, ino_t> on_disk{st.st_dev, st.st_ino};

            // Links are never walked. Their entries keep 0 videos and 0 tenths and are reported as
            // "empty".
            if (!candidate.is_link) {
                const int fd = open_candidate(listing.fd.get(), candidate);
                if (fd < 0) {
                    if (refusal(errno)) scan.refused.push_back(path_text::display(entry.path));
                    continue;
                }
                std::uint64_t bytes = 0;
                auto on_file = [&](int dirfd, std::string_view name) {
                    if (!is_video_extension(lower_ext_fast(name))) return true;
                    ++entry.videos;
                    struct stat file_st;
                    const std::string file_name(name);
                    // Sizes are taken through links to video files, and sizes of zero or below add
                    // nothing.
                    if (::fstatat(dirfd, file_name.c_str(), &file_st, 0) == 0 && file_st.st_size > 0)
                        bytes += static_cast<std::uint64_t>(file_st.st_size);
                    return true;
                };
                auto no_folder = [](std::string_view, int) {};
                // A stop during the walk drops this entry and leaves the library.
                if (!walk_tree(fd, 0, on_file, no_folder, stop)) break;
                // Bytes turn into tenths of a MiB, rounded half to even: 1,000,000 bytes give
                // 10,000,000 / 1,048,576 = 9.54, so 10 tenths, shown as "1.0 MB".
                entry.tenths_mb = divide_half_even(bytes * 10, 1048576);
            }

            // The title holds only letters, digits and spaces, so the newline keeps keys distinct.
            // "Alien" with no year and "Alien (1979)" form separate groups.
            const std::string key = title + '\n' + year;
            // An existing key keeps its first position, so groups stay in first-seen order.
            auto [it, inserted] = position.try_emplace(key, index.size());
            if (inserted) index.push_back(Group{DuplicateGroup{title, year, {}}, {}});
            Group& group = index[it->second];
            // One folder on disk reached twice (through a link, say) is one copy, not two.
            if (std::find(group.folders.begin(), group.folders.end(), on_disk) != group.folders.end()) continue;
            group.folders.push_back(on_disk);
            group.group.entries.push_back(std::move(entry));
        }
    }

    // Only identities found in at least two distinct folders on disk are duplicates.
    for (Group& g : index)
        if (g.group.entries.size() >= 2) scan.groups.push_back(std::move(g.group));
    // The stable sort orders by title only, so groups sharing a title keep their first-seen order.
    std::stable_sort(scan.groups.begin(), scan.groups.end(),
                     [](const DuplicateGroup& a, const DuplicateGroup& b) { return a.title < b.title; });
    scan.stopped = stop_requested(stop);
    return scan;
}

LibraryReport duplicate_report(const DuplicateScan& scan, std::size_t library_count) {
    LibraryReport report;
    const std::string scanned = std::to_string(scan.scanned);
    if (scan.groups.empty()) {
        report.text = "No duplicates found.\n\nScanned " + scanned + " folders across " +
                      std::to_string(library_count) + " library path(s).";
        report.status = with_refused("No duplicates \u2014 " + scanned + " folders scanned", scan.refused);
        return report;
    }

    std::size_t copies = 0;
    std::uint64_t recoverable_tenths = 0;
    for (const DuplicateGroup& g : scan.groups) {
        copies += g.entries.size();
        // The first entry of each group is taken as kept. Only the others' tenths add to what can
        // be recovered, which is then rounded half to even to whole MB: 25 tenths give 2, 35 give
        // 4.
        for (std::size_t i = 1; i < g.entries.size(); ++i) recoverable_tenths += g.entries[i].tenths_mb;
    }
    const std::string groups = std::to_string(scan.groups.size());
    const std::string recoverable = group_thousands(divide_half_even(recoverable_tenths, 10));

    std::string& out = report.text;
    out = "Found " + groups + " duplicate group(s) (" + std::to_string(copies) + " total copies, ~" + recoverable +
          " MB recoverable)\n";
    out += std::string(65, '=') + "\n\n";
    for (const DuplicateGroup& g : scan.groups) {
        out += "DUPLICATE: " + g.entries.front().name + "\n";
        for (std::size_t i = 0; i < g.entries.size(); ++i) {
            const DuplicateEntry& e = g.entries[i];
            // "[KEEP?]" marks the entry found first in library and listing order, not the largest
            // copy.
            out += (i == 0 ? "  [KEEP?] " : "  [DUPE]  ") + path_text::display(e.path) + "\n";
            // Entries whose videos round to zero tenths show as "empty", as do links, which are
            // never walked.
            out += std::string(11, ' ') + std::to_string(e.videos) + " video(s), " +
                   (e.tenths_mb == 0 ? std::string("empty") : tenths_text(e.tenths_mb, true) + " MB") + "\n";
        }
        out += "\n";
    }
    report.status = with_refused(groups + " duplicate group(s), " + std::to_string(copies) + " copies, ~" +
                                     recoverable + " MB recoverable \u2014 " + scanned + " folders scanned",
                                 scan.refused);
    return report;
}

}  // namespace kelvora
