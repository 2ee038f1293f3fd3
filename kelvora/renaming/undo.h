#pragma once
// Undo of the most recent recorded run: each moved file goes back to where it came from, each
// copy that a copy run made is deleted, and the record is marked undone so that the next undo
// reaches the run before it. Works from the record alone (a manifest, or the journal that an
// interrupted run left).
//
// Never replaces a file: a file found at a former place is reported as an error and both files
// are kept. A file that the run moved to another file system comes back by copy, then delete.
// A file put in the trash comes back only while the trash still holds that file (its name there,
// size and modification time, where the record has them).
//
// An undo always finishes its record: what an earlier, interrupted undo already did counts as
// done ("  Already undone: {name}"), and an entry whose file is gone is reported once
// ("  Missing: {path}", an error) and dropped. Only entries held up by an obstacle that can be
// cleared (a file at the former place, a refused operation, an entry that cannot be read) stay in
// the record, which then remains the newest for the next undo.

#include "kelvora/support/progress.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvora {

struct UndoStats {
    int restored = 0;  // files moved back or copies deleted
    int errors = 0;    // operations that failed to be undone (1 when the record was unreadable)
    std::optional<std::filesystem::path> manifest_path;  // the record undone (name before marking)
    std::optional<std::string> error;                    // only when the record was unreadable
    // The videos this undo moved back to their former places, in the order the run had handled
    // them (subtitles, copies, links and files back from the trash are not among them).
    std::vector<std::filesystem::path> restored_files;
};

// The records in `log_dir` (not its subfolders) that can still be undone, newest first:
// "rename_manifest_*.json" and the journals "rename_manifest_*.journal" of runs that were
// stopped before writing their manifest; names whose stem holds "_UNDONE" are left out. Empty
// when `log_dir` is not an existing folder.
std::vector<std::filesystem::path> get_undo_manifests(const std::filesystem::path& log_dir);

UndoStats undo_last_operation(const std::filesystem::path& log_dir, const StatusCallback& status_callback = {});

}  // namespace kelvora
