#pragma once
// NFO sidecar files for media-library software: one show file per show folder, one episode file
// beside each episode, one movie file beside each movie. The XML layout is fixed: a declaration
// line, four spaces before each child element (eight inside an actor), every element on its own
// line, the platform's line ending after every line, UTF-8 without a byte-order mark.

#include "kelvora/identification/media_type.h"
#include "kelvora/renaming/rename_plan.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/progress.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

class SidecarLedger;

namespace detail {
#ifdef _WIN32
inline constexpr std::string_view NFO_EOL = "\r\n";
#else
inline constexpr std::string_view NFO_EOL = "\n";
#endif
}  // namespace detail

// "&" → "&amp;" first, then "<", ">", '"' and "'" → "&lt;", "&gt;", "&quot;", "&apos;". Characters
// that XML 1.0 does not allow (control characters other than tab, line feed and carriage return;
// U+FFFE, U+FFFF) are left out, and bytes that are not UTF-8 become U+FFFD.
std::string _xml_escape(std::string_view s);

// Writers: each builds the whole text (every text value escaped), then puts the file in place
// through the ledger (SidecarLedger::place: an existing file with other content goes to the trash
// first, or, without a usable trash, stays and nothing is written). On failure they log one
// warning, count the failure in the ledger, and return null; a kept file also gives null. Without
// a ledger, one of the call's own is used (the trash still takes a replaced file).
// A name that would be longer than 255 bytes keeps its ".nfo" and loses the end of its stem.

// "{show folder name}.nfo" inside `dest_dir` (created with its parents when missing). A show
// filed in the order of a TMDb episode group gets the group's address on a line of its own after
// the closing tag ("https://www.themoviedb.org/tv/{show id}/episode_group/{group id}"): the Kodi
// TMDb scraper reads the group from there (an NFO of XML followed by an address), so the library
// lists the episodes in the order they are named in.
std::optional<std::filesystem::path> generate_tv_show_nfo(const json& show_data, const std::filesystem::path& dest_dir,
                                                          SidecarLedger* ledger = nullptr,
                                                          std::string_view episode_group = {});
// Beside the video's destination `dest_path`, with its extension replaced by ".nfo".
std::optional<std::filesystem::path> generate_episode_nfo(const json& episode_data, const json& show_data,
                                                          const std::filesystem::path& dest_path,
                                                          SidecarLedger* ledger = nullptr);
std::optional<std::filesystem::path> generate_movie_nfo(const json& movie_data, const std::filesystem::path& dest_path,
                                                        SidecarLedger* ledger = nullptr);

// Writes the NFO files of an executed plan and returns how many were written. For TV each
// entry with episode data gets an episode file, and each existing show folder (two levels above a
// destination) gets one show file from `show_data`; for any other type each entry with movie data
// gets a movie file. Entries are not filtered by the outcome of their move: a file that cannot be
// written is only logged. Status "  NFO: {file name}" per file written. An episode file gives the
// season and episode the video is named with (in a group's order, its place in the group); the
// show file records the group of the first entry matched in one.
int generate_nfo_files(const std::vector<PlanEntry>& plan, const json& show_data, MediaType type = MediaType::tv,
                       const StatusCallback& status_callback = {}, SidecarLedger* ledger = nullptr);

}  // namespace kelvora
