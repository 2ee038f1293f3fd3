#include "kelvora/cli/cli.h"

#include "kelvora/identification/filename_parser.h"
#include "kelvora/library_tools/library_scan.h"
#include "kelvora/renaming/undo.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/services/opensubtitles.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/session/rename_session.h"
#include "kelvora/support/app_home.h"
#include "kelvora/support/credential_store.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace kelvora::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCredentialService = "Kelvora";
constexpr const char* kTmdbKeyUser = "tmdb_api_key";
constexpr const char* kOpenSubtitlesKeyUser = "opensubtitles_api_key";

// Everything the command line can say. One field per option, as typed.
struct Options {
    std::string input;
    std::string api_key;
    std::string opensubtitles_key;
    std::string mode = "auto";
    std::string dest;
    std::string operation = "move";
    std::string link_fallback = "fail";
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
    std::string order = "aired";
    std::string lookup;
    bool duplicates = false;
    std::vector<std::string> libraries;
};

// The choices of the options above, in the engine's types. "auto" is no media type: the first
// file decides.
struct Choices {
    std::optional<MediaType> media_type;
    Operation operation = Operation::rename;
    ConflictStrategy conflict = ConflictStrategy::skip;
    EpisodeOrder order;
    LinkFallback link_fallback = LinkFallback::fail;
};

// The command line's name of each operation: a move is "move" here ("rename" still accepted),
// the engine's own texts for the others.
std::optional<Operation> operation_of(const std::string& text) {
    if (text == "move") return Operation::rename;
    return parse_operation(text);
}

void add_options(CLI::App& app, Options& o) {
    app.set_version_flag("--version", std::string("Kelvora ") + KELVORA_VERSION);
    app.add_option("input", o.input, "Input file or directory");
    app.add_option("-k,--api-key", o.api_key, "TMDb API key");
    app.add_option("--opensubtitles-key", o.opensubtitles_key,
                   "OpenSubtitles API key (identifies files by their content hash)");
    app.add_option("-m,--mode", o.mode, "Media type (default: auto)")
        ->check(CLI::IsMember({"tv", "movie", "auto"}))
        ->capture_default_str();
    app.add_option("-d,--dest", o.dest, "Destination directory (default: rename in place)");
    app.add_option("-o,--operation", o.operation,
                   "Operation mode: move, copy, hardlink (same file system only), reflink (copy-on-write clone) "
                   "or symlink (absolute link to the download); the links leave the download in place")
        ->check(CLI::IsMember({"move", "copy", "hardlink", "reflink", "symlink", "rename"}))
        ->capture_default_str();
    app.add_option("--link-fallback", o.link_fallback,
                   "Where a hard link or reflink cannot be made (another file system, no clones): copy the file, "
                   "or fail it")
        ->check(CLI::IsMember({"copy", "fail"}))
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
    app.add_flag("--undo", o.undo, "Undo the newest run recorded in the log folder");
    app.add_option("--order", o.order,
                   "Episode order: aired, dvd, absolute, digital, production, or a TMDb episode group id")
        ->capture_default_str();
    // The two library tools of the window, without it: they only read the library folders.
    app.add_option("--lookup", o.lookup,
                   "Look a show or movie up in the --library folders: words of its title, or an IMDb id "
                   "(tt1234567) that their NFO files mention")
        ->excludes("--undo")
        ->excludes("--parse-only");
    app.add_flag("--duplicates", o.duplicates,
                 "Find the shows and movies stored more than once in the --library folders")
        ->excludes("--lookup")
        ->excludes("--undo")
        ->excludes("--parse-only");
    // One folder per --library, so that the input path is never taken for one.
    app.add_option("--library", o.libraries, "A library folder for --lookup and --duplicates (repeat for more)")
        ->allow_extra_args(false)
        ->check(CLI::ExistingDirectory);
}

// The usage rules of the library tools that the parser cannot say by itself.
void check_library_options(const CLI::App& app, const Options& o) {
    const bool lookup = app.count("--lookup") > 0;
    if (!lookup && !o.duplicates) {
        if (!o.libraries.empty()) throw CLI::ValidationError("--library", "goes with --lookup or --duplicates");
        return;
    }
    if (o.libraries.empty()) throw CLI::RequiredError("--library");
    if (!o.input.empty()) throw CLI::ValidationError("input", "--lookup and --duplicates take no input path");
    if (lookup && !parse_lookup_query(o.lookup))
        throw CLI::ValidationError("--lookup", "needs a title, some words of one, or an IMDb id");
}

// The option texts in the engine's types; an unknown text is a usage error.
Choices choices_of(const Options& o) {
    Choices c;
    if (o.mode != "auto") {
        c.media_type = parse_media_type(o.mode);
        if (!c.media_type || *c.media_type == MediaType::unknown)
            throw CLI::ValidationError("--mode", o.mode + " not in {tv,movie,auto}");
    }
    const auto operation = operation_of(o.operation);
    if (!operation)
        throw CLI::ValidationError("--operation", o.operation + " not in {move,copy,hardlink,reflink,symlink}");
    c.operation = *operation;
    const auto fallback = parse_link_fallback(o.link_fallback);
    if (!fallback) throw CLI::ValidationError("--link-fallback", o.link_fallback + " not in {copy,fail}");
    c.link_fallback = *fallback;
    const auto conflict = parse_conflict_strategy(o.conflict);
    if (!conflict) throw CLI::ValidationError("--conflict", o.conflict + " not in {skip,overwrite,suffix}");
    c.conflict = *conflict;
    const auto order = parse_episode_order(o.order);
    if (!order)
        throw CLI::ValidationError("--order",
                                   o.order + " not in {aired,dvd,absolute,digital,production} nor an episode group id");
    c.order = *order;
    return c;
}

// The first failed write to standard output (its errno), 0 while every write went through.
int stdout_error = 0;

// Flushes standard output; false once any write to it has failed (a full disk, a closed pipe).
// A write error that surfaced without an errno counts as EIO.
bool stdout_ok() {
    errno = 0;
    if (std::fflush(stdout) != 0 && stdout_error == 0) stdout_error = errno ? errno : EIO;
    if ((std::ferror(stdout) || !std::cout) && stdout_error == 0) stdout_error = EIO;
    return stdout_error == 0;
}

// The command's exit status, or 1 with the reason on standard error when its output was lost.
int finish(int status) {
    if (stdout_ok()) return status;
    std::cerr << "ERROR: Cannot write to standard output: " << std::strerror(stdout_error) << std::endl;
    return 1;
}

// Every line goes out through output_text: names and messages may carry text from the services.
void say(const std::string& line) { std::cout << output_text(line) << '\n'; }

// Status lines of the engine go to standard output as they happen, also into a pipe or a file
// (which are otherwise block-buffered), so that a run can be followed line by line.
StatusCallback printer() {
    return [](const std::string& line) {
        say(line);
        stdout_ok();
    };
}

std::string name_of(const fs::path& p) { return path_text::display_name(p); }

// Why the input gave no files.
std::string input_error(const std::string& input) {
    std::error_code ec;
    if (fs::exists(input, ec)) return "ERROR: " + input + " is not a regular file or folder";
    return "ERROR: " + input + " not found";
}

// A run whose TMDb requests failed anywhere has not done what was asked, even where the matchers
// went on without the answers: it ends with status 1, and says why on standard error.
int exit_status(bool run_failed, const TmdbFailureTally& tmdb_failures) {
    if (tmdb_failures.count() > 0) {
        std::cout.flush();
        std::cerr << output_text(fmt::format("ERROR: {} TMDb request(s) failed (first: {})", tmdb_failures.count(),
                                             tmdb_failures.first_message()))
                  << std::endl;
    }
    return run_failed || tmdb_failures.count() > 0 ? 1 : 0;
}

// The first non-empty of: the option's value, the environment variable, the credential store's
// entry (any failure of the store counts as no key).
std::string find_key(const std::string& option_value, const char* env_name, const char* store_user) {
    if (!text::strip_space(option_value).empty()) return option_value;
    if (const char* env = std::getenv(env_name); env && !text::strip_space(env).empty()) return env;
    if (auto stored = credentials::read(kCredentialService, store_user); stored && !text::strip_space(*stored).empty())
        return *stored;
    return {};
}

// Writes `block` to standard output; false (with the errno kept) when that fails.
bool write_block(const std::string& block) {
    errno = 0;
    if (std::fwrite(block.data(), 1, block.size(), stdout) == block.size()) return true;
    if (stdout_error == 0) stdout_error = errno ? errno : EIO;
    return false;
}

int run_parse_only(const Options& o) {
    // Only the names are needed: the listing stays as texts, with no path object per file.
    auto files = collect_run_file_texts(o.input, !o.no_recursive);
    if (!files) {
        say(input_error(o.input));
        return 1;
    }
    // Lines are gathered and written in large blocks: a listing of a big tree is mostly output.
    std::string block;
    block.reserve(1 << 17);
    for (std::size_t i = 0; i < files->size(); ++i) {
        const std::string_view file = (*files)[i];
        const std::size_t slash = file.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
        append_json_line(block, parse_media_filename(name));  // bytes that are not UTF-8 are read lossily there
        block += '\n';
        if (block.size() >= (1 << 16)) {
            if (!write_block(block)) return 1;
            block.clear();
        }
    }
    return write_block(block) ? 0 : 1;
}

// The library folders as the dialogs list them: one folder named twice (in another spelling too) counts once.
std::vector<LibraryFolder> library_folders(const Options& o) {
    std::vector<LibraryFolder> folders;
    for (const std::string& text : o.libraries) add_library_folder(folders, text);
    return folders;
}

// Prints a library tool's report as the dialog shows it: its text, then an empty line and the
// status line. A library or folder whose listing was refused leaves the report incomplete, which
// the status line names: status 1.
int print_library_report(const LibraryReport& report, bool complete) {
    std::string text = output_text(report.text, true);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (!write_block(text + "\n\n")) return 1;
    say(report.status);
    return complete ? 0 : 1;
}

int run_lookup(const Options& o) {
    const std::vector<LibraryFolder> folders = library_folders(o);
    const LookupQuery query = *parse_lookup_query(o.lookup);
    const LookupOutcome outcome = library_lookup(folders, query);
    return print_library_report(lookup_report(query, folders.size(), outcome), outcome.refused.empty());
}

int run_duplicates(const Options& o) {
    const std::vector<LibraryFolder> folders = library_folders(o);
    const DuplicateScan scan = scan_duplicates(folders);
    return print_library_report(duplicate_report(scan, folders.size()), scan.refused.empty());
}

int run_undo(const Options& o) {
    const fs::path log_dir = log_dir_or_default(o.log_dir);
    UndoStats stats = undo_last_operation(log_dir, printer());
    if (!stats.manifest_path && stats.errors == 0) {
        // No record at all (an empty or mistyped log folder) is not a finished undo.
        say("Nothing to undo in " + path_text::display(log_dir));
        return 1;
    }
    say(fmt::format("Undo complete: {} restored, {} errors", stats.restored, stats.errors));
    return stats.errors > 0 ? 1 : 0;
}

// Prints the plan. A link operation is named in it, and each file it cannot link there says so
// with what will happen instead, before anything runs.
void print_plan(const std::vector<PlanEntry>& plan, const Choices& choices) {
    const PlanSummary summary = summarize_plan(plan);
    const std::string rule(60, '=');
    const bool link = is_link_operation(choices.operation);
    std::vector<std::optional<std::string>> obstacle(plan.size());
    std::size_t obstacles = 0;
    if (link) {
        for (const LinkObstacle& o : find_link_obstacles(plan, choices.operation)) {
            obstacle[o.entry] = o.reason;
            ++obstacles;
        }
    }
    const bool copy_instead = choices.link_fallback == LinkFallback::copy;
    say("");
    say(rule);
    say(fmt::format("Rename plan: {}/{} files matched", summary.changed, summary.entries));
    if (link) say(fmt::format("Operation: {}", operation_words(choices.operation)));
    say(rule);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const PlanEntry& entry = plan[i];
        say("  " + name_of(entry.source));
        std::string line = "    -> " + name_of(entry.destination);
        // An episode handed out in name order was not read from the name: the user should know.
        if (entry.match_data.episode_in_order) line += "  (episode assigned in order, not read from the name)";
        if (obstacle[i])
            line += fmt::format("  (no {}: {}; {})", operation_words(choices.operation), *obstacle[i],
                                copy_instead ? "copied instead" : "fails");
        say(line);
    }
    if (obstacles > 0) {
        say("");
        say(fmt::format(
            "{} of {} file(s) cannot get a {}: {}", obstacles, plan.size(), operation_words(choices.operation),
            copy_instead ? "they will be copied (--link-fallback copy)."
                         : "they will fail (--link-fallback fail); use --link-fallback copy to copy them."));
    }
}

int run_rename(const Options& o, const Choices& choices) {
    const std::string key = find_key(o.api_key, "TMDB_API_KEY", kTmdbKeyUser);
    if (key.empty()) {
        say("ERROR: TMDb API key required. Use --api-key or set TMDB_API_KEY environment variable.");
        say("Get a free key at: " + std::string(detail::TMDB_API_KEY_PAGE));
        return 1;
    }
    set_tmdb_api_key(key);
    TmdbFailureTally tmdb_failures;
    // Optional: with it, files are also identified by their content hash.
    set_opensubtitles_api_key(find_key(o.opensubtitles_key, "OPENSUBTITLES_API_KEY", kOpenSubtitlesKeyUser));

    auto files = collect_run_files(o.input, !o.no_recursive);
    if (!files) {
        say(input_error(o.input));
        return 1;
    }
    if (files->empty()) {
        say("No media files found.");
        return 0;
    }
    say(fmt::format("Found {} media file(s)", files->size()));

    // The cache and the run records live in --log-dir, else in the per-user folder that the
    // window uses too.
    const fs::path log_dir = log_dir_or_default(o.log_dir);
    const fs::path cache_path = cache_path_for(o.log_dir);
    MetadataCache cache = load_cache(cache_path);

    MediaType type = choices.media_type.value_or(MediaType::unknown);
    std::vector<MediaType> types(files->size(), type);
    if (!choices.media_type) {
        // Each file is TV or a movie by its own name and its folder; a batch of both is matched
        // in one run, its episodes by the TV matcher and its movies by the movie matcher.
        types = detect_media_types(*files);
        type = batch_media_type(types);
        if (type == MediaType::unknown) {
            const auto tv = std::count(types.begin(), types.end(), MediaType::tv);
            say(fmt::format("Auto-detected mode: mixed ({} tv, {} movie)", tv, std::ssize(types) - tv));
        } else {
            say("Auto-detected mode: " + std::string(to_text(type)));
        }
    }
    // Any order but the aired one is said before matching; each show then says which group it got.
    if (!choices.order.aired()) say("Episode order: " + to_text(choices.order));
    const RunCallbacks callbacks{printer(), {}, {}};
    std::vector<MatchResult> matches = match_files(*files, types, cache, callbacks, choices.order);
    save_run_cache(cache_path, cache);

    std::vector<PlanEntry> plan = build_rename_plan(matches, o.dest, !o.no_subtitles);
    print_plan(plan, choices);
    // A plan the user could not see is not carried out.
    if (!stdout_ok()) return 1;
    if (o.dry_run) {
        say("");
        say("Dry run — no files were renamed.");
        return exit_status(false, tmdb_failures);
    }

    say("");
    say(fmt::format("Executing {}...", to_text(choices.operation)));
    ExecuteOptions run;
    run.operation = choices.operation;
    run.conflict = choices.conflict;
    run.link_fallback = choices.link_fallback;
    run.log_dir = log_dir;
    // The clean-up after a move stays within the folder the user named.
    run.cleanup_roots = {cleanup_root_of(o.input)};
    SidecarOptions sidecars;
    sidecars.nfo = o.nfo;
    sidecars.artwork = o.artwork;
    const PlanRun done = run_plan(plan, run, type, cache, sidecars, callbacks);
    // The sidecars' TMDb answers are kept for the next run.
    if (o.nfo || o.artwork) save_run_cache(cache_path, cache);
    say("");
    say(fmt::format("Done: {} renamed, {} skipped, {} errors", done.stats.completed, done.stats.skipped, done.errors));
    return exit_status(done.errors > 0, tmdb_failures);
}

}  // namespace

int run(int argc, char** argv) {
    // Line by line on a terminal; into a pipe or a file in blocks, where a write per line would
    // cost more than the work behind it. Progress lines flush themselves (printer()).
    if (isatty(STDOUT_FILENO))
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    else
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::ios::sync_with_stdio(true);

    CLI::App app{"Rename media files to Plex naming conventions using TMDb", "kelvora"};
    Options o;
    add_options(app, o);
    Choices choices;
    try {
        app.parse(argc, argv);
        check_library_options(app, o);
        const bool library_tool = app.count("--lookup") > 0 || o.duplicates;
        if (o.input.empty() && !o.undo && !library_tool) throw CLI::RequiredError("input");
        choices = choices_of(o);
    } catch (const CLI::ParseError& e) {
        // Help and version text go out like every other output, so that a failed write is caught.
        std::ostringstream out;
        int code = app.exit(e, out, std::cerr);
        write_block(out.str());
        return code == 0 ? finish(0) : 2;
    }

    init_cli_logging(o.verbose);
    int status = 1;
    try {
        if (o.undo)
            status = run_undo(o);
        else if (app.count("--lookup") > 0)
            status = run_lookup(o);
        else if (o.duplicates)
            status = run_duplicates(o);
        else if (o.parse_only)
            status = run_parse_only(o);
        else
            status = run_rename(o, choices);
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "ERROR: " << output_text(e.what()) << std::endl;
    }
    return finish(status);
}

}  // namespace kelvora::cli
