#pragma once
// Clean-up of the source folders after a move run: the residual pass deletes leftover metadata
// and image files from source folders that no longer hold any video, and the empty-folder pass
// removes the folders left empty.
//
// Reach: both passes touch only folders inside `roots` (the folders the user handed in; without
// any, the source folders of the plan themselves), and never a file-system root (nor a mount
// point), the user's home folder or a folder that contains it. Neither pass fails: an error
// affects only its one file or folder.

#include "kelvora/matching/progress.h"
#include "kelvora/renaming/rename_plan.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kelvora {

namespace detail {
// Lower-case extensions of the only files the residual pass deletes.
inline constexpr std::array<std::string_view, 7> RESIDUAL_EXTENSIONS = {".jpeg", ".jpg", ".nfo", ".png",
                                                                        ".tbn",  ".txt", ".xml"};
}  // namespace detail

// Returns the number of files deleted.
int _cleanup_residual_files(const std::vector<PlanEntry>& plan, const StatusCallback& status_callback = {},
                            const std::vector<std::filesystem::path>& roots = {});
// Returns the number of folders removed.
int _cleanup_empty_folders(const std::vector<PlanEntry>& plan, const StatusCallback& status_callback = {},
                           const std::vector<std::filesystem::path>& roots = {});

// A path's number of components, a root counting as one ("" and "." have none).
std::size_t _path_depth(const std::filesystem::path& p);

}  // namespace kelvora
