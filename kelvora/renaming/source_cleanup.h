#pragma once
// Clean-up of the source folders after a move run: the residual pass moves leftover metadata
// and image files from release folders that no longer hold any video to the desktop trash (each
// one reported to the caller for the run's record, so undo puts it back), and the empty-folder
// pass removes the folders left empty.
//
// `plan` holds the entries whose video the run moved. Reach: only release folders are tidied, a
// folder whose own name identifies the release of a video that left it (the video's stem, or the
// same show and season or episode code, or the same movie and year, as the file-name parser reads
// them); for each video the highest such folder counts, with everything below it (a season pack
// with its episode folders is one release). Release folders lie inside `roots` (the folders the
// user handed in; without any, each source folder counts as handed in); a handed-in folder is
// tidied only when it is a release folder itself. Every other folder keeps all its files and is
// never removed, and so is a file-system root (or mount point), a folder that holds or is the
// user's home folder or the current folder, and a release that received a file of the run. A file
// the trash cannot take stays where it is, with a status line that says why. Neither pass fails:
// an error affects only its one file or folder.

#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/rename_plan.h"
#include "kelvora/support/progress.h"

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace kelvora {

namespace detail {
// Lower-case extensions of the only files the residual pass deletes.
inline constexpr std::array<std::string_view, 7> RESIDUAL_EXTENSIONS = {".jpeg", ".jpg", ".nfo", ".png",
                                                                        ".tbn",  ".txt", ".xml"};
}  // namespace detail

// Returns the number of files moved to the trash; `trashed` receives each one as a "trash" result.
int _cleanup_residual_files(const std::vector<PlanEntry>& plan, const StatusCallback& status_callback = {},
                            const std::vector<std::filesystem::path>& roots = {},
                            const std::function<void(const FileOpResult&)>& trashed = {});
// Returns the number of folders removed.
int _cleanup_empty_folders(const std::vector<PlanEntry>& plan, const StatusCallback& status_callback = {},
                           const std::vector<std::filesystem::path>& roots = {});

// A path's number of components, a root counting as one ("" and "." have none).
std::size_t _path_depth(const std::filesystem::path& p);

}  // namespace kelvora
