#include "kelvora/cli/cli.h"

#include "kelvora/identification/filename_parser.h"
#include "kelvora/identification/media_scanner.h"
#include "kelvora/matching/movie_matcher.h"
#include "kelvora/matching/tv_matcher.h"
#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/rename_plan.h"
#include "kelvora/renaming/undo.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/sidecars/artwork.h"
#include "kelvora/sidecars/nfo_writer.h"
#include "kelvora/support/credential_store.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/text.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace kelvora::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCredentialService = "Kelvora";
constexpr const char* kCredentialUser = "tmdb_api_key";

// Everything the command line can say. One field per option.
struct Options {
    std::string input;
    std::string api_key;
    std::string mode = "auto";
    std::string dest;
    std::string operation = "rename";
    std::string conflict = "skip";
    bool no_subtitles = false;
    bool artwork = false;
    bool nfo = false;
    bool dry_run = false;
    bool recursive = true;
    bool no_recursive = false;
    std::string log_dir;
    bool verbose = false;
    bool parse_only = false;
    bool undo = false;
};

void add_options(CLI::App& app, Options& o) {
    app.set_version_flag("--version", std::string("Kelvora ") + KELVORA_VERSION);
    app.add_option("input", o.input, "Input file or directory");
    app.add_option("-k,--api-key", o.api_key, "TMDb API key");
    app.add_option("-m,--mode", o.mode, "Media type (default: auto)")
        ->check(CLI::IsMember({"tv", "movie", "auto"}))
        ->capture_default_str();
    app.add_option("-d,--dest", o.dest, "Destination directory (default: rename in place)");
    app.add_option("-o,--operation", o.operation, "Operation mode")
        ->check(CLI::IsMember({"rename", "copy"}))
        ->capture_default_str();
    app.add_option("--conflict", o.conflict, "Conflict resolution")
        ->check(CLI::IsMember({"skip", "overwrite", "suffix"}))
        ->capture_default_str();
    app.add_flag("--no-subtitles", o.no_subtitles, "Don't rename subtitle files");
    app.add_flag("--artwork", o.artwork, "Download artwork");
    app.add_flag("--nfo", o.nfo, "Generate NFO files");
    app.add_flag("--dry-run", o.dry_run, "Preview only, don't rename");
    app.add_flag("-r,--recursive", o.recursive, "Scan subdirectories");
    app.add_flag("--no-recursive", o.no_recursive, "Don't scan subdirectories");
    app.add_option("--log-dir", o.log_dir, "Directory for undo manifests");
    app.add_flag("-v,--verbose", o.verbose, "Verbose output");
    app.add_flag("--parse-only", o.parse_only,
                 "Print what each file name is understood as, one JSON line per file (no key, no network)");
    app.add_flag("--undo", o.undo, "Undo the newest run recorded in the --log-dir folder");
}

void say(const std::string& line) { std::cout << line << '\n'; }

// Status lines of the engine go to standard output as they happen, also into a pipe or a file
// (which are otherwise block-buffered), so that a run can be followed line by line.
StatusCallback printer() {
    return [](const std::string& line) {
        say(line);
        std::cout.flush();
    };
}

std::string name_of(const fs::path& p) { return path_text::display_name(p); }

// The files a run works on: a folder is scanned (recursively unless told otherwise), a file is
// taken whatever its extension. Nothing when the input does not exist.
std::optional<std::vector<fs::path>> input_files(const fs::path& input, bool recursive) {
    std::error_code ec;
    if (fs::is_directory(input, ec)) return scan_media_files(input, recursive);
    if (fs::exists(input, ec)) return std::vector<fs::path>{input};
    return std::nullopt;
}

// The first non-empty of: --api-key, TMDB_API_KEY, the credential store's entry.
std::string find_api_key(const Options& o) {
    if (!text::strip_space(o.api_key).empty()) return o.api_key;
    if (const char* env = std::getenv("TMDB_API_KEY"); env && !text::strip_space(env).empty()) return env;
    if (auto stored = credentials::read(kCredentialService, kCredentialUser); stored && !text::strip_space(*stored).empty())
        return *stored;
    return {};
}

int run_parse_only(const Options& o) {
    auto files = input_files(o.input, !o.no_recursive);
    if (!files) {
        say("ERROR: " + o.input + " not found");
        return 1;
    }
    // Lines are gathered and written in large blocks: a listing of a big tree is mostly output.
    std::string block;
    block.reserve(1 << 17);
    for (const fs::path& file : *files) {
        append_json_line(block, parse_media_filename(name_of(file)));
        block += '\n';
        if (block.size() >= (1 << 16)) {
            std::fwrite(block.data(), 1, block.size(), stdout);
            block.clear();
        }
    }
    std::fwrite(block.data(), 1, block.size(), stdout);
    return 0;
}

int run_undo(const Options& o) {
    if (o.log_dir.empty()) {
        std::cerr << "--undo needs --log-dir: the folder that holds the run records" << std::endl;
        return 2;
    }
    UndoStats stats = undo_last_operation(o.log_dir, printer());
    say(fmt::format("Undo complete: {} restored, {} errors", stats.restored, stats.errors));
    return stats.errors > 0 ? 1 : 0;
}

// NFO files and artwork for what the run filed, as the window's rename step makes them: one
// show's details per show id in TV mode; in movie mode each movie from its own match.
void write_sidecars(const Options& o, const std::string& mode, const std::vector<PlanEntry>& plan,
                    MetadataCache& cache) {
    const std::vector<ShowEntries> shows = mode == "tv" ? plan_entries_by_show(plan) : std::vector<ShowEntries>{};

    if (o.nfo) {
        say("Generating NFO files...");
        int count = 0;
        if (mode == "tv") {
            for (const ShowEntries& show : shows) {
                try {
                    json details = cached_get_tv_show(show.show_id, cache);
                    count += generate_nfo_files(show.entries, details, "tv", printer());
                } catch (const TMDbError& e) {
                    say(std::string("  NFO error: ") + e.what());
                }
            }
        } else {
            count += generate_nfo_files(plan, json::object(), mode, printer());
        }
        say(fmt::format("Generated {} NFO file(s)", count));
    }

    if (o.artwork && !plan.empty()) {
        say("Downloading artwork...");
        int count = 0;
        if (mode == "tv") {
            for (const ShowEntries& show : shows) {
                try {
                    const long long id = show.show_id;
                    json details = cached_get_tv_show(id, cache);
                    const std::vector<PlanEntry>& entries = show.entries;
                    std::set<int> seasons;
                    for (const auto& entry : entries)
                        if (entry.match_data.season) seasons.insert(*entry.match_data.season);
                    fs::path show_folder = entries.front().destination.parent_path().parent_path();
                    count += download_tv_artwork(id, details, show_folder, {seasons.begin(), seasons.end()},
                                                 std::nullopt, printer());
                } catch (const TMDbError& e) {
                    say(std::string("  Artwork error: ") + e.what());
                } catch (const fs::filesystem_error& e) {
                    say(std::string("  Artwork error: ") + e.what());
                }
            }
        } else {
            for (const auto& entry : plan) {
                try {
                    count += download_movie_artwork(entry.match_data.movie_data, entry.destination.parent_path(),
                                                    std::nullopt, printer());
                } catch (const fs::filesystem_error& e) {
                    say(std::string("  Artwork error: ") + e.what());
                }
            }
        }
        say(fmt::format("Downloaded {} artwork file(s)", count));
    }
}

int run_rename(const Options& o) {
    std::string key = find_api_key(o);
    if (key.empty()) {
        say("ERROR: TMDb API key required. Use --api-key or set TMDB_API_KEY environment variable.");
        say("Get a free key at: " + std::string(detail::TMDB_API_KEY_PAGE));
        return 1;
    }
    set_tmdb_api_key(key);

    auto files = input_files(o.input, !o.no_recursive);
    if (!files) {
        say("ERROR: " + o.input + " not found");
        return 1;
    }
    if (files->empty()) {
        say("No media files found.");
        return 0;
    }
    say(fmt::format("Found {} media file(s)", files->size()));

    // The log folder holds the cache and the run records; make it when it is missing so that the
    // cache of this run is kept.
    if (!o.log_dir.empty()) {
        std::error_code made;
        fs::create_directories(o.log_dir, made);
    }
    const fs::path cache_path = o.log_dir.empty() ? fs::path("tmdb_cache.json") : fs::path(o.log_dir) / "tmdb_cache.json";
    MetadataCache cache = load_cache(cache_path);

    std::string mode = o.mode;
    if (mode == "auto") {
        ParsedMedia first = parse_media_filename(name_of(files->front()));
        mode = first.type == "tv" ? "tv" : "movie";
        say("Auto-detected mode: " + mode);
    }
    std::vector<MatchResult> matches =
        mode == "tv" ? auto_match_tv(*files, cache, printer()) : auto_match_movies(*files, cache, printer());
    save_cache(cache_path, cache);

    std::vector<PlanEntry> plan = build_rename_plan(matches, o.dest, !o.no_subtitles);
    std::size_t changed = 0;
    for (const auto& entry : plan)
        if (entry.destination != entry.source) ++changed;
    const std::string rule(60, '=');
    say("");
    say(rule);
    say(fmt::format("Rename plan: {}/{} files matched", changed, plan.size()));
    say(rule);
    for (const auto& entry : plan) {
        say("  " + name_of(entry.source));
        say("    -> " + name_of(entry.destination));
    }
    if (o.dry_run) {
        say("");
        say("Dry run — no files were renamed.");
        return 0;
    }

    say("");
    say(fmt::format("Executing {}...", o.operation));
    // The clean-up after a move stays within the folder the user named.
    std::error_code ec;
    fs::path root = fs::is_directory(o.input, ec) ? fs::path(o.input) : fs::path(o.input).parent_path();
    if (root.empty()) root = ".";
    RunStats stats = execute_rename_plan(plan, o.operation, o.conflict, {}, printer(), o.log_dir, {root});
    if (o.nfo || o.artwork) {
        write_sidecars(o, mode, plan, cache);
        save_cache(cache_path, cache);
    }
    say("");
    say(fmt::format("Done: {} renamed, {} skipped, {} errors", stats.completed, stats.skipped, stats.errors));
    return stats.errors > 0 ? 1 : 0;
}

}  // namespace

int run(int argc, char** argv) {
    // Line by line on a terminal; into a pipe or a file in blocks, where a write per line would
    // cost more than the work behind it. Progress lines flush themselves (printer()).
    if (isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOLBF, 0);
    else std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::ios::sync_with_stdio(true);

    CLI::App app{"Rename media files to Plex naming conventions using TMDb", "kelvora"};
    Options o;
    add_options(app, o);
    try {
        app.parse(argc, argv);
        if (o.input.empty() && !o.undo) throw CLI::RequiredError("input");
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    init_cli_logging(o.verbose);
    try {
        if (o.undo) return run_undo(o);
        if (o.parse_only) return run_parse_only(o);
        return run_rename(o);
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "ERROR: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace kelvora::cli
