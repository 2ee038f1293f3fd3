#pragma once
// The record of a run, for the executor and undo (and their tests): the journal written while the
// run goes, the manifest that replaces it at the end, and reading both back. Each has one writer
// here (RunJournal, manifest_text), and the two share the one that writes a result's members.
// Undo rewrites what is left of a partly undone manifest, elements it could not read included,
// as a JSON value through json_text::manifest, in the same layout.
//
// Manifest: two-space indentation, ": " after names, non-ASCII as itself; members "version",
// "timestamp", "mode", "results", and per result "success", "source", "destination", "action",
// "error", then "written", "trashed" and "target" where they apply. Journal: one compact JSON
// object per line (see RunJournal).

#include "kelvora/renaming/plan_executor.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/unique_fd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

namespace detail {

inline constexpr std::string_view LOCK_FILE_NAME = ".kelvora-run.lock";

// Holds the log folder for one run or undo (an advisory lock on a file in it); throws
// LogFolderBusy when another process holds it, std::system_error when the lock file cannot be
// made. The folder must exist.
class LogFolderLock {
public:
    explicit LogFolderLock(const std::filesystem::path& log_dir);
    ~LogFolderLock();
    LogFolderLock(const LogFolderLock&) = delete;
    LogFolderLock& operator=(const LogFolderLock&) = delete;

private:
    UniqueFd fd_;
};

// A manifest element as a JSON value (members in their fixed order).
json result_json(const FileOpResult& r);

inline constexpr std::string_view MANIFEST_PREFIX = "rename_manifest_";
inline constexpr std::string_view MANIFEST_EXTENSION = ".json";
inline constexpr std::string_view JOURNAL_EXTENSION = ".journal";
inline constexpr std::string_view UNDONE_MARK = "_UNDONE";

// The manifest's text: two-space indentation, members in their fixed order.
std::string manifest_text(const std::vector<FileOpResult>& results, const std::string& mode, double wall_time);
// The same with the "timestamp" text given.
std::string manifest_text(const std::vector<FileOpResult>& results, const std::string& mode,
                          std::string_view timestamp);
// "2024-01-31T20:45:01.123456+00:00" (no fraction when the microseconds are zero).
std::string utc_timestamp(double wall_time);
// "rename_manifest_{date}_{time}" in local time, then "_{nnnn}" when that second is taken in
// `log_dir` (by a manifest, an undone manifest or a journal).
std::string new_manifest_stem(const std::filesystem::path& log_dir, double wall_time);

// The append-only record of a run in progress. Lines (one JSON object each):
//   {"journal": 1, "timestamp": ..., "mode": ...}           first line
//   {"begin": {"source": ..., "destination": ..., "action": ...}}  before a change on disk
//   {"copying": true}      a copy is about to be written to the destination
//   {"placed": true}       a complete copy is at the destination (move: before the source goes)
//   {"abandoned": true}    the begun operation did not happen
//   {"result": {...}}      the operation's FileOpResult, as in a manifest; a "trash" result
//                          outside an operation records a file that went to the trash
// "begin" and "copying" reach the operating system before the change they announce (a killed
// process loses nothing that write(2) accepted); "placed" is also flushed to disk, because
// deleting a source after a copy is the one step that cannot be taken back. In a link run the
// "begin" lines of links go out in blocks of about 64 KiB (and before any copy, on every flush
// and at the end): a link costs nothing if it is lost, and a line per link would cost more than
// the link itself, so a process killed mid-run may leave up to one block of links unrecorded.
class RunJournal {
public:
    RunJournal(const std::filesystem::path& log_dir, Operation mode);  // throws std::system_error
    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    void begin(const std::filesystem::path& source, const std::filesystem::path& dest, const std::string& action);
    void copying();
    void placed(bool flush_to_disk);
    void abandoned();
    void result(const FileOpResult& r);  // buffered until the next begin or flush
    void flush();                        // throws std::system_error

    // Replaces the journal with the final manifest of `results`; returns the manifest's path.
    std::filesystem::path finish(const std::vector<FileOpResult>& results);
    const std::filesystem::path& path() const { return path_; }

private:
    void write_out();

    std::filesystem::path log_dir_;
    std::string stem_;
    std::filesystem::path path_;
    std::string mode_;
    Operation mode_op_;
    static constexpr std::size_t LINK_BLOCK = 1 << 16;
    std::optional<LogFolderLock> lock_;
    UniqueFd fd_;
    std::string pending_;
};

// One operation read back from a journal.
struct JournalOp {
    FileOpResult result;    // source, destination and action from "begin"; the rest from "result"
    bool finished = false;  // its result was recorded
    bool copying = false;   // a copy to the destination was begun
    bool placed = false;    // a complete copy was put at the destination
};

struct JournalRecord {
    Operation mode = Operation::rename;
    std::vector<JournalOp> ops;
};

// Reads a journal; lines that do not parse (a line cut short) are passed over, and a journal
// without its first line (a run stopped as it began) holds no operation. Throws
// std::runtime_error when the file cannot be read or names an operation other than "rename" or
// "copy".
JournalRecord read_journal(const std::filesystem::path& path);

// Reads a manifest element back (strict about types; no path rules). Null when it is malformed,
// with the reason in `why`.
std::optional<FileOpResult> result_from_json(const json& element, std::string* why);

}  // namespace detail

}  // namespace kelvora
