#pragma once
// What the library lookup and the duplicate finder do, without widgets: the list of library
// folders, the folder identity of a show or movie folder, the two walks over the libraries and the
// texts of their reports. The window's dialogs run these on a worker thread and show the texts;
// the command line prints the same texts.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora {

// One library folder: the text the folder chooser returned (UTF-8) and the same as a path.
struct LibraryFolder {
    std::string text;
    std::filesystem::path path;
};

// Appends the folder unless it is listed already: the same text, or another spelling of a folder
// already listed (a trailing slash, "." and ".." steps, a link, letter case on a file system that
// ignores it), told by its canonical path and its identity on disk. Returns whether it was added.
bool add_library_folder(std::vector<LibraryFolder>& folders, const std::string& text);

// "No folders selected", or "{count} folder(s): {a}; {b}" where a path of at most 30 characters
// shows whole and a longer one only its last component.
std::string folder_summary(const std::vector<LibraryFolder>& folders);

// (normalised title, year) of a folder name: "Northern Lights (US) (2012)" gives
// ("northern lights us", "2012"). The name must be UTF-8 (show undecodable names lossily first).
std::pair<std::string, std::string> _parse_folder_identity(std::string_view name);

// Rounds num / den to the nearest integer, an exact half to the even neighbour.
std::uint64_t divide_half_even(std::uint64_t num, std::uint64_t den);
// An integer with "," between groups of three digits: 1234567 → "1,234,567".
std::string group_thousands(std::uint64_t value);
// A count of tenths as a decimal with one place: 15 → "1.5"; with `grouped`, 12345 → "1,234.5".
std::string tenths_text(std::uint64_t tenths, bool grouped);

// The whole report of a walk: the result text and the status line.
struct LibraryReport {
    std::string text;
    std::string status;
};

// ---- Library lookup ----

struct LookupQuery {
    std::string typed;               // the query as typed, trimmed (shown in the report)
    bool imdb = false;               // "tt" followed by decimal digits, in any letter case
    std::vector<std::string> terms;  // lower-cased; for an identifier the one identifier
};

// nullopt when the text is empty once trimmed (the search then does nothing at all).
std::optional<LookupQuery> parse_lookup_query(std::string_view typed);

struct LookupResult {
    std::string name;            // the folder's name (undecodable bytes shown as U+FFFD)
    std::filesystem::path path;  // library path / name
    std::string library;         // the library folder's text as added
    int videos = 0;
    int subtitles = 0;
    int nfos = 0;
    std::vector<std::string> seasons;  // names of the folders directly inside that start with "season"
    std::string source;                // "name", or "nfo:{file name}"
};

struct LookupOutcome {
    std::vector<LookupResult> results;  // in the order found
    std::vector<std::string> refused;   // library folders and candidates whose listing was refused
    bool stopped = false;               // ended early by the stop flag
};

// Looks at the folders directly inside each library folder. `stop` (may be null) ends the walk
// early when it becomes true.
LookupOutcome library_lookup(const std::vector<LibraryFolder>& libraries, const LookupQuery& query,
                             const std::atomic<bool>* stop = nullptr);

LibraryReport lookup_report(const LookupQuery& query, std::size_t library_count, const LookupOutcome& outcome);

// ---- Duplicate finder ----

struct DuplicateEntry {
    std::string name;            // the folder's name (undecodable bytes shown as U+FFFD)
    std::filesystem::path path;  // library path / name
    std::string library;
    int videos = 0;
    std::uint64_t tenths_mb = 0;  // total video bytes in megabytes, rounded to tenths, half to even
};

struct DuplicateGroup {
    std::string title;
    std::string year;
    std::vector<DuplicateEntry> entries;  // in the order found; the first is the one to keep
};

struct DuplicateScan {
    std::uint64_t scanned = 0;
    std::vector<DuplicateGroup> groups;  // two or more copies each, sorted by title (stable)
    std::vector<std::string> refused;
    bool stopped = false;
};

DuplicateScan scan_duplicates(const std::vector<LibraryFolder>& libraries, const std::atomic<bool>* stop = nullptr);

LibraryReport duplicate_report(const DuplicateScan& scan, std::size_t library_count);

}  // namespace kelvora
