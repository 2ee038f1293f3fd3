#pragma once
// The run pipeline that both front ends drive, one step per function: the files of a run, the
// batch's media type, matching through the cache, saving the cache, the plan summary, executing
// the plan, and the NFO and artwork sidecars. Nothing here prints or touches a widget: lines go
// to the StatusCallback, the run's progress to the ProgressCallback, and a cancel request comes
// in through the CancelCheck, so the window can run every step on its worker thread and the
// command line on its only thread.
//
// A run, in order:
//   files = collect_run_files(input, recursive)
//   types = detect_media_types(files)           (unless the user chose TV or movies)
//   cache = load_cache(path); matches = match_files(files, types, cache, callbacks);
//   save_run_cache(path, cache)
//   plan  = build_rename_plan(matches, dest, subtitles)   (a plain value the front end shows)
//   run   = run_plan(plan, options, type, cache, sidecar options, callbacks)
//           (execute_run, then write_run_sidecars for what it filed)

#include "kelvora/identification/media_scanner.h"
#include "kelvora/identification/media_type.h"
#include "kelvora/matching/episode_order.h"
#include "kelvora/matching/match_result.h"
#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/rename_plan.h"
#include "kelvora/renaming/run_options.h"
#include "kelvora/support/progress.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvora {

class MetadataCache;

// Progress of a run (ProgressCallback, support/progress.h): how many of its video files are
// done, reported before each video file (0, 1, ... done) and once more when the run is over (all
// done; not after a cancel or an error); an empty plan reports only (0, 0). Matching through
// match_files reports none.

struct RunCallbacks {
    StatusCallback status;
    CancelCheck cancel;
    ProgressCallback progress;
};

// The files of a run: a folder is scanned for video files (with its subfolders unless
// `recursive` is false), a regular file (or a link to one) is taken whatever its extension. Null
// when the input does not exist or is a FIFO, socket or device.
std::optional<std::vector<std::filesystem::path>> collect_run_files(const std::filesystem::path& input, bool recursive);
// The same files as path texts, for listings that need only their names.
std::optional<PathList> collect_run_file_texts(const std::filesystem::path& input, bool recursive);

// The folder that the clean-up after a move stays within: the input folder itself, or the folder
// that holds an input file ("." for a bare file name).
std::filesystem::path cleanup_root_of(const std::filesystem::path& input);

// TV or movie for each file of a batch (auto mode), one entry per file in the same order. A name
// that parses as an episode is TV and one that parses as a movie (a title with a year) is a
// movie; a name that is neither follows the files of its folder, which vote with their own
// types: the majority wins, and without one a season folder ("Season 02", "Specials") makes TV
// and any other folder a movie.
std::vector<MediaType> detect_media_types(const std::vector<std::filesystem::path>& files);

// The batch's type in one word: tv or movie when every file is of that type (movie for an empty
// batch), unknown when it holds both.
MediaType batch_media_type(const std::vector<MediaType>& types);

// Matches the files as TV episodes (MediaType::tv) or as movies (anything else), through the
// cache; episodes in `order` (aired when not given). Throws RenameCancelled when the cancel check
// says so, between show groups or movies.
std::vector<MatchResult> match_files(const std::vector<std::filesystem::path>& files, MediaType type,
                                     MetadataCache& cache, const RunCallbacks& callbacks = {},
                                     const EpisodeOrder& order = {});

// Matches a batch whose files have types of their own (`types[i]` for `files[i]`): the TV files
// go through the TV matcher as one batch, then the others through the movie matcher. The results
// come in that order: the TV matcher's, then the movies' in input order.
std::vector<MatchResult> match_files(const std::vector<std::filesystem::path>& files,
                                     const std::vector<MediaType>& types, MetadataCache& cache,
                                     const RunCallbacks& callbacks = {}, const EpisodeOrder& order = {});

// Saves the cache to `path`, creating its folder first (the per-user home may not exist yet).
// Never fails the run: a cache that cannot be stored is only logged (save_cache's warning).
void save_run_cache(const std::filesystem::path& path, const MetadataCache& cache);

// What the preview says about a plan: its entries (matched files) and how many of them move.
struct PlanSummary {
    std::size_t entries = 0;
    std::size_t changed = 0;  // entries whose destination differs from their source
};
PlanSummary summarize_plan(const std::vector<PlanEntry>& plan);

struct ExecuteOptions {
    Operation operation = Operation::rename;
    ConflictStrategy conflict = ConflictStrategy::skip;
    LinkFallback link_fallback = LinkFallback::fail;   // hard links and reflinks that cannot be made
    std::filesystem::path log_dir;                     // where the run is recorded; empty: nowhere
    std::vector<std::filesystem::path> cleanup_roots;  // see execute_rename_plan
};

// Executes the plan (execute_rename_plan) and reports progress per video file. Throws what the
// executor throws (RenameCancelled, TooManyConflicts, std::system_error).
RunStats execute_run(const std::vector<PlanEntry>& plan, const ExecuteOptions& options,
                     const RunCallbacks& callbacks = {});

struct SidecarOptions {
    bool nfo = false;
    bool artwork = false;
    std::string artwork_size = "w500";  // posters and season posters; fan art is always "w1280"
    // TV: "Downloaded {n} artwork file(s)" after each show with that show's count (the window's
    // log) instead of once with the run's total (the command line's).
    bool artwork_count_per_show = false;
};

struct SidecarStats {
    int nfo_files = 0;
    int artwork_files = 0;
    // NFO files not written, pictures not fetched or stored, shows whose details failed, and a
    // record that could not be extended: they count among the run's errors.
    int errors = 0;
};

class SidecarLedger;

// NFO files and artwork for what an executed plan filed. TV: per show, with the show's details
// from the cache, NFO files for that show's entries and its poster, fan art and the posters of
// the seasons in the plan, into the show folder (above the season folder of its first entry).
// Movies: each entry from its own match, into the folder of its destination (once per folder: the
// first entry filed there chooses the pictures). A TMDb failure of
// one show, and a picture that cannot be stored, are reported as one status line ("  NFO error:
// ...", "  Artwork error: ...") and the others go on. Status lines: "Generating NFO files...",
// "Generated {n} NFO file(s)", "Downloading artwork..." and "Downloaded {n} artwork file(s)".
// Every file goes in through `ledger` (SidecarLedger::place: a file it replaces goes to the trash
// first, or stays where the trash cannot take it); without one, through one of the call's own.
SidecarStats write_sidecars(const std::vector<PlanEntry>& plan, MediaType type, MetadataCache& cache,
                            const SidecarOptions& options, const StatusCallback& status = {},
                            SidecarLedger* ledger = nullptr);

// The entries whose video an executed run filed (stats.completed_entries), each with the
// destination its video actually got (stats.completed_destinations: "X_1.mkv" after "suffix").
std::vector<PlanEntry> filed_entries(const std::vector<PlanEntry>& plan, const RunStats& stats);

// The sidecar step of an executed run, as both front ends take it: write_sidecars over
// filed_entries(plan, stats), so each episode or movie NFO is named after its video's final name;
// then every file written and every file sent to the trash is added to the run's manifest
// (stats.manifest_path), so that undo takes them back. A manifest that cannot be extended gives
// "  Sidecars not recorded for undo: {reason}" and counts as an error. MediaType::unknown is a
// mixed batch: the episodes' sidecars per show, then the movies'.
SidecarStats write_run_sidecars(const std::vector<PlanEntry>& plan, const RunStats& stats, MediaType type,
                                MetadataCache& cache, const SidecarOptions& options, const StatusCallback& status = {});

// What run_plan did: the executor's counts, the sidecars', and the errors of both.
struct PlanRun {
    RunStats stats;
    SidecarStats sidecars;
    int errors = 0;  // stats.errors + sidecars.errors
};

// A front end's whole run of a plan: execute_run, then, when `sidecars` asks for NFO files or
// artwork, write_run_sidecars for the entries the run filed, with the same status callback. Throws
// what those two throw; a cancel or a run-ending error writes no sidecars.
PlanRun run_plan(const std::vector<PlanEntry>& plan, const ExecuteOptions& options, MediaType type,
                 MetadataCache& cache, const SidecarOptions& sidecars, const RunCallbacks& callbacks = {});

}  // namespace kelvora
