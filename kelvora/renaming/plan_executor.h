#pragma once
// Carries out a rename plan: moves or copies each video and then its subtitles, resolves clashes
// by the conflict strategy, reports progress, honours a cancel request between videos, cleans up
// the source folders after a move run, and records every file operation for undo.
//
// Recording: while a run with a log folder goes, an append-only journal
// ("rename_manifest_{date}_{time}.journal" in the log folder) gets one line before each change
// on disk and one after it, so a cancel, an error or the process being killed at any moment leaves
// a record that undo reads as a manifest. At the end (also after a cancel or an error) the journal
// is replaced by the manifest "rename_manifest_{date}_{time}.json". Two runs within one second
// get "_0002", "_0003", ... after the time, which keeps the names in the order of writing.
//
// Sources: the run's loop in plan_executor.cpp; one file operation in file_operation.cpp; the
// record (journal, manifest, reading them back) in run_record.cpp. Their internals are declared
// in file_operation.h and run_record.h, for this area and its tests only.

#include "kelvora/renaming/rename_plan.h"
#include "kelvora/renaming/run_options.h"
#include "kelvora/support/fs_ops.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/progress.h"
#include "kelvora/support/trash.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvora {

// What identifies a file that a run wrote: undo deletes a copy only while it is still that file.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file under this name (a link is not followed); null when nothing is there.
std::optional<FileStamp> file_stamp(const std::filesystem::path& p);

// The outcome of one file operation; also one element of a manifest's "results".
//
// Besides the copies and moves, a record holds the files a run put into the desktop trash, as
// elements with the action "trash": `source` is where the file was, `destination` where it is in
// the trash ("files" folder), `trashed` what the file was. Undo puts back only that file.
struct FileOpResult {
    bool success = false;               // done, or skipped by the "skip" strategy
    std::filesystem::path source;       // as passed in (absolute in a run's record)
    std::filesystem::path destination;  // the path actually used (numbered after "suffix")
    std::string action;                 // the mode as passed in, "skipped", or "trash"
    std::optional<std::string> error;   // why it failed; null on success
    // The copy this operation left at `destination` (copy mode; or a move whose source could not
    // be deleted and whose copy could not be removed again): manifest member "written".
    std::optional<FileStamp> written;
    // "overwrite": where the file that was at `destination` went in the trash. In a record it is an
    // element of its own ("trash"), just before this one.
    std::optional<trash::Trashed> replaced_to_trash;
    // A "trash" element: the size and modification time of the file that went to the trash
    // (manifest member "trashed"). Absent in records written before it was kept.
    std::optional<trash::Identity> trashed;
    // A symbolic link the run made: the target it wrote, the source's absolute path (manifest
    // member "target"). Undo removes the link only while it still points there.
    std::optional<std::filesystem::path> link_target = std::nullopt;
    // Skipped because the destination already is such a link to the source ("already in
    // place"); not recorded, as there is nothing to undo.
    bool in_place = false;
};

// The record element of a file that went from `original` to the trash.
FileOpResult trash_result(const std::filesystem::path& original, const trash::Trashed& trashed);

struct RunStats {
    int completed = 0;                          // video files moved or copied
    int skipped = 0;                            // video files skipped because their destination existed
    int errors = 0;                             // video files whose operation failed
    int total = 0;                              // plan entries
    std::optional<int> residual_files_deleted;  // only when clean-up ran
    std::optional<int> empty_folders_removed;   // only when clean-up ran
    // The plan entries (indices) whose video this run moved or copied: the ones that get sidecars.
    std::vector<std::size_t> completed_entries;
    // Beside completed_entries: the path each of those videos got (numbered after "suffix").
    std::vector<std::filesystem::path> completed_destinations;
    // The run's manifest; empty when the run was not recorded.
    std::filesystem::path manifest_path;
};

// Another run or undo holds the log folder. what() says so.
class LogFolderBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// All 9999 numbered names are taken; ends the run. what() is "Too many conflicts for {dest}".
class TooManyConflicts : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Moves (Operation::rename), copies (Operation::copy) or links (hardlink, reflink, symlink) one
// file; an existing destination is skipped, overwritten or avoided with a numbered name, by the
// conflict strategy. A destination that already is the link the operation would make (the same
// file for a hard link; a symbolic link that leads to the source) is skipped as "already in
// place" (`in_place`), whatever the strategy. A hard link or reflink that cannot be made there
// (another file system, a file system that cannot clone) is copied under LinkFallback::copy
// (action "copy") and otherwise fails, leaving nothing behind, not even the folders it made.
// Nothing is replaced except under "overwrite", and then the replaced file goes to the desktop
// trash first (where the destination's file system has no usable trash, the operation fails and
// both files stay). A source that is the destination file itself (the same path, or a link that
// resolves to it) is skipped with "Source and destination are the same file". Copies go through a
// temporary file, so a failed copy leaves the source, any existing destination and no partial
// file; when the operation fails after a file was replaced, that file is put back from the trash
// (the error says so). A move whose source cannot be deleted after its copy removes the copy again
// and fails with "Could not move {name}: the source cannot be removed ({reason})". A symbolic link
// that is moved still points at the same file (its target is made absolute).
FileOpResult rename_file(const std::filesystem::path& source, const std::filesystem::path& dest,
                         Operation mode = Operation::rename, ConflictStrategy conflict = ConflictStrategy::skip,
                         LinkFallback link_fallback = LinkFallback::fail);

// A plan entry whose video the link operation cannot make at its destination, with why.
struct LinkObstacle {
    std::size_t entry = 0;  // index into the plan
    std::string reason;     // "the destination is on another file system", ...
};

// The entries of `plan` whose video cannot be hard-linked or cloned where it is planned, found
// before anything runs (empty for the other operations): a hard link needs the source and the
// destination's folder (or its nearest existing ancestor) on one file system; a reflink is tried
// once per pair of file systems on an unnamed file that vanishes again.
std::vector<LinkObstacle> find_link_obstacles(const std::vector<PlanEntry>& plan, Operation mode);

// The first free "{stem}_{n}{extension}" (n = 1 ... 9999) beside `dest`; throws TooManyConflicts.
std::filesystem::path _resolve_suffix(const std::filesystem::path& dest);

// Runs the plan. An empty `log_dir` records nothing; otherwise the log folder is created and the
// run is recorded from its start (std::system_error before any file is touched when the journal
// cannot be created there; LogFolderBusy while another run or undo holds the folder). Paths are
// recorded absolute. `cleanup_roots` are the folders the user handed in: the clean-up tidies only
// release folders inside them (without any, each source folder counts as handed in); see
// source_cleanup.h. Each video's progress line names the file it went to, and its subtitles follow
// that name (a video numbered "_1" by "suffix" takes its subtitles along as "{stem}_1.en.srt").
// Subtitle failures count in `errors`. Link operations never clean up: the sources stay. Their
// progress lines end with the operation in words (" (hard link)", " (copy)" for a fallback copy),
// and an entry already in place sends "  Already in place: {name}"; its subtitles still follow.
// Throws RenameCancelled when cancelled (after writing the manifest of what was done),
// TooManyConflicts, or std::system_error when the manifest cannot be written (the journal then
// stays as the record).
RunStats execute_rename_plan(const std::vector<PlanEntry>& plan, Operation mode = Operation::rename,
                             ConflictStrategy conflict = ConflictStrategy::skip, const CancelCheck& cancel_check = {},
                             const StatusCallback& status_callback = {}, const std::filesystem::path& log_dir = {},
                             const std::vector<std::filesystem::path>& cleanup_roots = {},
                             LinkFallback link_fallback = LinkFallback::fail);

// Writes a manifest of `results` into `log_dir` (created when absent) under a new name; returns
// its path. Throws std::system_error when it cannot.
std::filesystem::path _write_manifest(const std::filesystem::path& log_dir, const std::vector<FileOpResult>& results,
                                      Operation mode);

// Adds `results` at the end of a run's manifest, in the same format (what happened after the
// run, such as its NFO files and artwork). Holds the log folder meanwhile. Throws
// std::system_error when the manifest cannot be read back whole or written, LogFolderBusy when
// another run or undo holds the folder.
void append_to_manifest(const std::filesystem::path& manifest, const std::vector<FileOpResult>& results);

}  // namespace kelvora
