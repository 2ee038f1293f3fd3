#pragma once
// Clean-up of the source folders after a move run: the residual pass moves leftover metadata
// and image files from source folders that no longer hold any video to the desktop trash (each
// one reported to the caller for the run's record, so undo puts it back), and the empty-folder
// pass removes the folders left empty.
//
// `plan` holds the entries whose video the run moved. Reach: both passes touch only folders
// strictly inside `roots` (the folders the user handed in; without any, each source folder counts
// as handed in). A handed-in folder itself is cleaned only when it is a release folder: no video
// is left below it, and every file below it is a residual file in a folder that held a moved
// video or subtitle. Never touched: a file-system root (nor a mount point), the user's home
// folder, the current folder, or a folder that contains one of them. A file the trash cannot take
// stays where it is, with a status line that says why. Neither pass fails: an error affects only
// its one file or folder.

#include "kelvora/matching/progress.h"
#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/rename_plan.h"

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
