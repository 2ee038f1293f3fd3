/*
 * Carries out the run pipeline as free functions that a front end calls in turn: gathering the
 * input's files, giving each file a media type by folder vote, sending files to the TV or movie
 * matcher, saving the cache, summing up the plan, executing it, and writing NFO and artwork
 * sidecars for what was filed. execute_run wraps the caller's cancel check so that each question
 * it gets also reports progress. run_plan chains execute_run and write_run_sidecars. All sidecar
 * steps of one run share one SidecarLedger, whose error count feeds the stats and whose records
 * extend the run's manifest for undo.
 */
#include "kelvora/session/rename_session.h"

#include "kelvora/identification/enhanced_identification.h"
#include "kelvora/identification/filename_parser.h"
#include "kelvora/identification/media_scanner.h"
#include "kelvora/matching/movie_matcher.h"
#include "kelvora/matching/tv_matcher.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/sidecars/artwork.h"
#include "kelvora/sidecars/nfo_writer.h"
#include "kelvora/sidecars/sidecar_ledger.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>
#include <unordered_map>

namespace kelvora {

namespace fs = std::filesystem;

// A folder goes to the media scanner and a regular file becomes a one-item list. Anything else,
// including a path that does not exist, gives nullopt, because the error_code overloads report
// false there instead of throwing.
std::optional<PathList> collect_run_file_texts(const fs::path& input, bool recursive) {
    std::error_code ec;
    if (fs::is_directory(input, ec)) return scan_media_file_texts(input, recursive);
    // A regular file (or a link to one) is taken whatever its extension; a FIFO, socket or device
    // is never opened by any step.
    if (!fs::is_regular_file(input, ec)) return std::nullopt;
    PathList one;
    one.add(input.native());
    return one;
}

// Converts each path text to a path in the scanner's order; a null from collect_run_file_texts
// passes straight through.
std::optional<std::vector<fs::path>> collect_run_files(const fs::path& input, bool recursive) {
    auto texts = collect_run_file_texts(input, recursive);
    if (!texts) return std::nullopt;
    std::vector<fs::path> paths;
    paths.reserve(texts->size());
    for (std::size_t i = 0; i < texts->size(); ++i) paths.emplace_back((*texts)[i]);
    return paths;
}

// For a bare name such as "film.mkv" the parent path is empty, so "." is returned. A folder that
// cannot be examined (ec set) is treated as a file, and its parent is used.
fs::path cleanup_root_of(const fs::path& input) {
    std::error_code ec;
    fs::path root = fs::is_directory(input, ec) ? input : input.parent_path();
    return root.empty() ? fs::path(".") : root;
}

// Two passes. The first stores each file's own parsed type and tallies tv and movie votes per
// parent folder; unknown files cast no vote. The second settles only the unknown files. Example: a
// folder with 2 episodes, 1 movie and 1 unparsed name gives tv 2 against movie 1, so the unparsed
// file becomes tv. With 1 against 1, the folder's name decides.
std::vector<MediaType> detect_media_types(const std::vector<fs::path>& files) {
    struct Votes {
        std::size_t tv = 0;
        std::size_t movie = 0;
    };
    std::vector<MediaType> types;
    types.reserve(files.size());
    std::unordered_map<std::string, Votes> folders;
    for (const fs::path& file : files) {
        const MediaType own = parse_media_filename(path_text::display_name(file)).type;
        types.push_back(own);
        Votes& votes = folders[file.parent_path().native()];
        if (own == MediaType::tv) ++votes.tv;
        if (own == MediaType::movie) ++votes.movie;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (types[i] != MediaType::unknown) continue;
        const fs::path folder = files[i].parent_path();
        // operator[] only finds entries here, since the first pass inserted every file's folder.
        const Votes& votes = folders[folder.native()];
        if (votes.tv != votes.movie)
            types[i] = votes.tv > votes.movie ? MediaType::tv : MediaType::movie;
        else
            types[i] = is_season_folder_name(path_text::display_name(folder)) ? MediaType::tv : MediaType::movie;
    }
    return types;
}

// An empty list has neither tv nor other, so it gives movie. Any non-tv entry, unknown included,
// counts as other.
MediaType batch_media_type(const std::vector<MediaType>& types) {
    const bool tv = std::find(types.begin(), types.end(), MediaType::tv) != types.end();
    const bool other = std::any_of(types.begin(), types.end(), [](MediaType t) { return t != MediaType::tv; });
    if (tv && other) return MediaType::unknown;
    return tv ? MediaType::tv : MediaType::movie;
}

// Every type but tv, unknown included, goes to the movie matcher, which takes no episode order.
std::vector<MatchResult> match_files(const std::vector<fs::path>& files, MediaType type, MetadataCache& cache,
                                     const RunCallbacks& callbacks, const EpisodeOrder& order) {
    if (type == MediaType::tv) return auto_match_tv(files, cache, callbacks.status, callbacks.cancel, order);
    return auto_match_movies(files, cache, callbacks.status, callbacks.cancel);
}

// A file with no entry in `types` falls to the movie side. When one side is empty, only one
// matcher is called.
std::vector<MatchResult> match_files(const std::vector<fs::path>& files, const std::vector<MediaType>& types,
                                     MetadataCache& cache, const RunCallbacks& callbacks, const EpisodeOrder& order) {
    std::vector<fs::path> tv_files;
    std::vector<fs::path> movie_files;
    for (std::size_t i = 0; i < files.size(); ++i)
        (i < types.size() && types[i] == MediaType::tv ? tv_files : movie_files).push_back(files[i]);
    if (movie_files.empty()) return match_files(tv_files, MediaType::tv, cache, callbacks, order);
    if (tv_files.empty()) return match_files(movie_files, MediaType::movie, cache, callbacks);
    // TV results come first and the movies are moved in after them, which is the order the header
    // promises.
    std::vector<MatchResult> results = match_files(tv_files, MediaType::tv, cache, callbacks, order);
    std::vector<MatchResult> movies = match_files(movie_files, MediaType::movie, cache, callbacks);
    results.insert(results.end(), std::make_move_iterator(movies.begin()), std::make_move_iterator(movies.end()));
    return results;
}

void save_run_cache(const fs::path& path, const MetadataCache& cache) {
    // A folder that cannot be made shows as the cache writer's own warning; the run goes on.
    std::error_code ec;
    // create_directories reports its error only through ec; save_cache then meets the missing
    // folder and warns by itself.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    save_cache(path, cache);
}

PlanSummary summarize_plan(const std::vector<PlanEntry>& plan) {
    PlanSummary summary;
    summary.entries = plan.size();
    for (const PlanEntry& entry : plan)
        if (entry.destination != entry.source) ++summary.changed;
    return summary;
}

RunStats execute_run(const std::vector<PlanEntry>& plan, const ExecuteOptions& options, const RunCallbacks& callbacks) {
    const std::size_t total = plan.size();
    // The executor asks the cancel check exactly once before each video file, so the number of
    // questions asked so far is the number of files done.
    CancelCheck check;
    if (callbacks.progress) {
        // Each call reports (done, total) and then advances done, capped at total. Example with 3
        // files: the calls report 0, 1 and 2, and the last line reports (3, 3). Cancel is asked
        // only when the caller supplied one.
        check = [&callbacks, total, done = std::size_t{0}]() mutable {
            callbacks.progress(done, total);
            if (done < total) ++done;
            return callbacks.cancel && callbacks.cancel();
        };
    } else {
        // Without a progress callback, the caller's cancel check goes to the executor unchanged.
        check = callbacks.cancel;
    }
    RunStats stats = execute_rename_plan(plan, options.operation, options.conflict, check, callbacks.status,
                                         options.log_dir, options.cleanup_roots, options.link_fallback);
    // Reached only when the executor returns, so a cancel or a throw skips the final report. An
    // empty plan asks no question, so this is its only report, (0, 0).
    if (callbacks.progress) callbacks.progress(total, total);
    return stats;
}

namespace {

// TV takes each show's details through the cache. A TMDbError for one show becomes a ledger
// failure, and the loop goes on with the next show.
int write_nfo_step(const std::vector<PlanEntry>& plan, MediaType type, const std::vector<ShowEntries>& shows,
                   MetadataCache& cache, const StatusCallback& status, SidecarLedger& ledger) {
    report(status, "Generating NFO files...");
    int count = 0;
    if (type == MediaType::tv) {
        for (const ShowEntries& show : shows) {
            try {
                const json details = cached_get_tv_show(show.show_id, cache);
                count += generate_nfo_files(show.entries, details, MediaType::tv, status, &ledger);
            } catch (const TMDbError& e) {
                ledger.failed(std::string("  NFO error: ") + e.what());
            }
        }
    } else {
        // Each movie file is written from its own match; no shared details are needed.
        count += generate_nfo_files(plan, json::object(), MediaType::movie, status, &ledger);
    }
    report(status, fmt::format("Generated {} NFO file(s)", count));
    return count;
}

int write_artwork_step(const std::vector<PlanEntry>& plan, MediaType type, const std::vector<ShowEntries>& shows,
                       MetadataCache& cache, const std::string& size, bool count_per_show, const StatusCallback& status,
                       SidecarLedger& ledger) {
    report(status, "Downloading artwork...");
    int count = 0;
    if (type == MediaType::tv) {
        // Only the poster and the season posters follow the chosen size; fan art is fixed at
        // w1280.
        const ArtworkSizes sizes = {{"poster", size}, {"fanart", "w1280"}, {"season_poster", size}};
        for (const ShowEntries& show : shows) {
            try {
                const long long id = show.show_id;
                const json details = cached_get_tv_show(id, cache);
                const std::vector<PlanEntry>& entries = show.entries;
                std::set<int> seasons;
                // In an episode group's order a season gets the poster of the TMDb season that
                // its first episode in the plan aired in.
                std::map<int, int> pictured_by;
                for (const PlanEntry& entry : entries) {
                    const MatchResult& match = entry.match_data;
                    // Entries without a season are left out of both the season set and the
                    // mapping.
                    if (!match.season) continue;
                    seasons.insert(*match.season);
                    if (match.episode_group.empty()) continue;
                    if (auto aired = jget::integer(match.episode_data, "aired_season_number"))
                        pictured_by.try_emplace(*match.season, static_cast<int>(*aired));
                }
                // Two levels above the first entry's file: past its season folder to the show
                // folder.
                const fs::path show_folder = entries.front().destination.parent_path().parent_path();
                const int written = download_tv_artwork(id, details, show_folder, {seasons.begin(), seasons.end()},
                                                        sizes, status, &ledger, pictured_by);
                count += written;
                // With count_per_show, each TV show reports its own count, and the total at the
                // end is skipped.
                if (count_per_show) report(status, fmt::format("Downloaded {} artwork file(s)", written));
            } catch (const TMDbError& e) {
                ledger.failed(std::string("  Artwork error: ") + e.what());
            } catch (const fs::filesystem_error& e) {
                ledger.failed(std::string("  Artwork error: ") + e.what());
            }
        }
    } else {
        const ArtworkSizes sizes = {{"poster", size}, {"fanart", "w1280"}};
        std::set<fs::path> folders_done;
        for (const PlanEntry& entry : plan) {
            // Two movies filed into one folder would overwrite each other's pictures.
            if (!folders_done.insert(entry.destination.parent_path()).second) continue;
            try {
                count += download_movie_artwork(entry.match_data.movie_data, entry.destination.parent_path(), sizes,
                                                status, &ledger);
            } catch (const fs::filesystem_error& e) {
                ledger.failed(std::string("  Artwork error: ") + e.what());
            }
        }
    }
    // Movies always report one total. TV reports the total only when per-show counts are off.
    if (type != MediaType::tv || !count_per_show) report(status, fmt::format("Downloaded {} artwork file(s)", count));
    return count;
}

}  // namespace

SidecarStats write_sidecars(const std::vector<PlanEntry>& plan, MediaType type, MetadataCache& cache,
                            const SidecarOptions& options, const StatusCallback& status, SidecarLedger* ledger) {
    // A caller's ledger may already hold errors, so this call's errors are the difference before
    // and after. Without a ledger, a local one is used.
    SidecarLedger own(status);
    if (!ledger) ledger = &own;
    const int errors_before = ledger->errors();
    SidecarStats stats;
    // Each show's entries, picked in one pass over the plan.
    const std::vector<ShowEntries> shows =
        type == MediaType::tv ? plan_entries_by_show(plan) : std::vector<ShowEntries>{};
    if (options.nfo) stats.nfo_files = write_nfo_step(plan, type, shows, cache, status, *ledger);
    // An empty plan skips artwork, though the NFO step still runs and reports 0.
    if (options.artwork && !plan.empty())
        stats.artwork_files = write_artwork_step(plan, type, shows, cache, options.artwork_size,
                                                 options.artwork_count_per_show, status, *ledger);
    stats.errors = ledger->errors() - errors_before;
    return stats;
}

// completed_entries are indices into the plan, and at() throws std::out_of_range on a bad one.
// Destinations pair with entries by position; an entry with no destination of its own keeps its
// planned one.
std::vector<PlanEntry> filed_entries(const std::vector<PlanEntry>& plan, const RunStats& stats) {
    std::vector<PlanEntry> filed;
    filed.reserve(stats.completed_entries.size());
    for (std::size_t k = 0; k < stats.completed_entries.size(); ++k) {
        filed.push_back(plan.at(stats.completed_entries[k]));
        if (k < stats.completed_destinations.size()) filed.back().destination = stats.completed_destinations[k];
    }
    return filed;
}

SidecarStats write_run_sidecars(const std::vector<PlanEntry>& plan, const RunStats& stats, MediaType type,
                                MetadataCache& cache, const SidecarOptions& options, const StatusCallback& status) {
    SidecarLedger ledger(status);
    // Adds what was written and trashed to the run's record; the reason when it cannot.
    const auto record = [&]() -> std::optional<std::string> {
        // With no manifest path there is nothing to record, and that is not an error.
        if (stats.manifest_path.empty()) return std::nullopt;
        try {
            append_to_manifest(stats.manifest_path, ledger.records());
        } catch (const std::exception& e) {
            return e.what();
        }
        return std::nullopt;
    };
    SidecarStats sidecars;
    try {
        std::vector<PlanEntry> filed = filed_entries(plan, stats);
        if (type != MediaType::unknown) {
            sidecars = write_sidecars(filed, type, cache, options, status, &ledger);
        } else {
            // A mixed batch: the episodes' sidecars per show, then the movies'.
            std::vector<PlanEntry> episodes, movies;
            // Entries are moved out of `filed` and split by their match's is_tv, not by any
            // per-file type list.
            for (PlanEntry& entry : filed) (entry.match_data.is_tv() ? episodes : movies).push_back(std::move(entry));
            SidecarStats tv = write_sidecars(episodes, MediaType::tv, cache, options, status, &ledger);
            SidecarStats film = write_sidecars(movies, MediaType::movie, cache, options, status, &ledger);
            sidecars.nfo_files = tv.nfo_files + film.nfo_files;
            sidecars.artwork_files = tv.artwork_files + film.artwork_files;
            sidecars.errors = tv.errors + film.errors;
        }
    } catch (...) {
        // What was written before the failure is still recorded.
        if (auto why = record()) log().warn("Sidecars not recorded for undo: {}", *why);
        throw;
    }
    // After a normal end, a manifest that cannot be extended adds one error and a status line.
    if (auto why = record()) {
        ++sidecars.errors;
        report(status, "  Sidecars not recorded for undo: " + *why);
    }
    return sidecars;
}

PlanRun run_plan(const std::vector<PlanEntry>& plan, const ExecuteOptions& options, MediaType type,
                 MetadataCache& cache, const SidecarOptions& sidecars, const RunCallbacks& callbacks) {
    PlanRun run;
    // If the executor throws, nothing below runs, so no sidecars are written.
    run.stats = execute_run(plan, options, callbacks);
    // Sidecars only beside what this run filed (a skipped or failed entry keeps the library's own
    // NFO and pictures), named after each video's final name, and recorded for undo.
    if (sidecars.nfo || sidecars.artwork)
        run.sidecars = write_run_sidecars(plan, run.stats, type, cache, sidecars, callbacks.status);
    // The error count adds the executor's and the sidecars'; sidecars stay zero when neither NFO
    // nor artwork is asked.
    run.errors = run.stats.errors + run.sidecars.errors;
    return run;
}

}  // namespace kelvora
