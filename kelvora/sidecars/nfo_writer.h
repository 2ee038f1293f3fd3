#pragma once
// NFO sidecar files for media-library software: one show file per show folder, one episode file
// beside each episode, one movie file beside each movie. The XML layout is fixed: a declaration
// line, four spaces before each child element (eight inside an actor), every element on its own
// line, the platform's line ending after every line, UTF-8 without a byte-order mark.

#include "kelvora/identification/media_type.h"
#include "kelvora/matching/progress.h"
#include "kelvora/renaming/rename_plan.h"
#include "kelvora/support/json_text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

namespace detail {
#ifdef _WIN32
inline constexpr std::string_view NFO_EOL = "\r\n";
#else
inline constexpr std::string_view NFO_EOL = "\n";
#endif
}  // namespace detail

// "&" → "&amp;" first, then "<", ">", '"' and "'" → "&lt;", "&gt;", "&quot;", "&apos;".
std::string _xml_escape(std::string_view s);

// Writers: each builds the whole text, then replaces the file in one step. On failure they log
// one warning and return null.

// "{show folder name}.nfo" inside `dest_dir` (created with its parents when missing).
std::optional<std::filesystem::path> generate_tv_show_nfo(const json& show_data,
                                                          const std::filesystem::path& dest_dir);
// Beside the video's destination `dest_path`, with its extension replaced by ".nfo".
std::optional<std::filesystem::path> generate_episode_nfo(const json& episode_data, const json& show_data,
                                                          const std::filesystem::path& dest_path);
std::optional<std::filesystem::path> generate_movie_nfo(const json& movie_data,
                                                        const std::filesystem::path& dest_path);

// Writes the NFO files of an executed plan and returns how many were written. For TV each
// entry with episode data gets an episode file, and each existing show folder (two levels above a
// destination) gets one show file from `show_data`; for any other type each entry with movie data
// gets a movie file. Entries are not filtered by the outcome of their move: a file that cannot be
// written is only logged. Status "  NFO: {file name}" per file written.
int generate_nfo_files(const std::vector<PlanEntry>& plan, const json& show_data, MediaType type = MediaType::tv,
                       const StatusCallback& status_callback = {});

}  // namespace kelvora
