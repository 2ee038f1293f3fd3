// The run pipeline's steps on real folders, against the fake TMDb of this test process.

#include "kelvora/session/rename_session.h"

#include "kelvora/renaming/undo.h"
#include "kelvora/services/metadata_cache.h"

#include "fakes/fake_tmdb.h"
#include "fakes/file_tree.h"
#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeTmdb;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every non-folder below `root`, as sorted relative paths.
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing or unreadable root sets `ec`, so the loop never starts and an empty list comes
    // back instead of an exception. An error partway through also ends the walk early.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_directory()) out.push_back(fs::relative(it->path(), root).native());
    // Sorting makes the result independent of directory order, so tests can compare it with a
    // literal vector.
    std::sort(out.begin(), out.end());
    return out;
}

// Builds a bare plan entry in which `match_data.source` mirrors `source`; every other match field
// keeps its default until a caller fills it in.
PlanEntry plan_entry(const fs::path& source, const fs::path& destination) {
    PlanEntry entry;
    entry.source = source;
    entry.destination = destination;
    entry.match_data.source = source;
    return entry;
}

// Collects every status line a run reports, in order, so tests can check both presence and
// position.
struct Lines {
    std::vector<std::string> lines;
    StatusCallback callback() {
        // The callback captures `this`, so the `Lines` object must outlive every call of the
        // returned function; a copy of `Lines` would not see lines reported through a callback
        // made from the original.
        return [this](const std::string& line) { lines.push_back(line); };
    }
    // Matches a whole line exactly, not a substring; prefix checks below use `rfind(prefix, 0) ==
    // 0` instead.
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// ---- Files and media type ----------------------------------------------------------------

TEST(RunFiles, FolderScannedFileTakenMissingInputNull) {
    TempDir dir;
    write_file(dir / "media/b.S01E02.mkv", "v");
    write_file(dir / "media/deeper/a.S01E01.mkv", "v");
    write_file(dir / "media/notes.txt", "t");

    // Recursive collection finds both `.mkv` files, one a level deeper, and leaves `notes.txt` out
    // because it is not a video.
    const auto all = collect_run_files(dir / "media", true);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 2u);
    // Without recursion only the top-level video is taken; `deeper/` is not entered.
    const auto top = collect_run_files(dir / "media", false);
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(*top, std::vector<fs::path>{dir / "media/b.S01E02.mkv"});
    // A file named on its own is taken whatever its extension.
    EXPECT_EQ(collect_run_files(dir / "media/notes.txt", true), std::vector<fs::path>{dir / "media/notes.txt"});
    // A path that does not exist yields `nullopt`, which callers can tell apart from a folder with
    // no videos (an empty vector).
    EXPECT_EQ(collect_run_files(dir / "nowhere", true), std::nullopt);

    // A folder is its own cleanup root, a file's root is its parent, and a bare relative name
    // falls back to `"."`.
    EXPECT_EQ(cleanup_root_of(dir / "media"), dir / "media");
    EXPECT_EQ(cleanup_root_of(dir / "media/notes.txt"), dir / "media");
    EXPECT_EQ(cleanup_root_of("notes.txt"), fs::path("."));
}

TEST(RunFiles, EachFileHasItsTypeAndTheUndecidedFollowTheirFolder) {
    using enum MediaType;
    struct Case {
        const char* what;
        std::vector<fs::path> files;
        std::vector<MediaType> expected;
        MediaType batch;
    };
    // Each case lists files, the type expected for each file in the same order, and the single
    // type `batch_media_type` gives the batch: one shared type stays that type, a mix gives
    // `unknown`, and an empty list gives `movie`.
    const Case cases[] = {
        // The first sorted file no longer decides for the others.
        {"episodes after a plain first name",
         {"BB/01 - Pilot.mkv", "BB/Breaking.Bad.S01E02.mkv", "BB/Breaking.Bad.S01E03.mkv"},
         {tv, tv, tv},
         tv},
        {"a daily show whose first file is a bare date",
         {"Desk/2018-11-14.mkv", "Desk/The.Desk.2018.11.15.mkv"},
         {tv, tv},
         tv},
        {"a plain name in a season folder", {"Show/Season 02/Pilot.mkv", "Show/Season 02/Finale.mkv"}, {tv, tv}, tv},
        {"movies and episodes side by side keep their own types",
         {"dl/Inception.2010.1080p.mkv", "dl/Show.S01E01.mkv", "dl/Heat.1995.mkv", "dl/Some Film.mkv"},
         {movie, tv, movie, movie},
         unknown},
        {"each folder votes on its own",
         {"films/Notes.mkv", "films/Heat.1995.mkv", "tv/Notes.mkv", "tv/Show.S01E01.mkv"},
         {movie, movie, tv, tv},
         unknown},
        {"nothing decided counts as a movie", {"dl/notes.txt", "dl/holiday.mkv"}, {movie, movie}, movie},
        {"an empty batch", {}, {}, movie},
    };
    // `SCOPED_TRACE` tags any failure inside the loop with the case label, so the failing case can
    // be told apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<MediaType> types = detect_media_types(c.files);
        EXPECT_EQ(types, c.expected);
        EXPECT_EQ(batch_media_type(types), c.batch);
    }
}

// ---- Matching, plan and execution ----------------------------------------------------------

class RunPipeline : public ::testing::Test {
protected:
    // The fake TMDb knows one show, 1396, and a first season of it, and answers a TV search for
    // "Breaking Bad" with that id; every derived fixture builds on this.
    void SetUp() override {
        tmdb_.add_show(1396, "Breaking Bad", "2008-01-20");
        tmdb_.add_season(1396, 1, 1, 7);
        tmdb_.tv_search("Breaking Bad", {1396});
    }
    FakeTmdb tmdb_;
    TempDir dir_;
};

TEST_F(RunPipeline, MatchPlanExecuteReportsThroughCallbacksOnly) {
    for (int n = 1; n <= 3; ++n) write_file(dir_ / ("dl/Breaking.Bad.S01E0" + std::to_string(n) + ".mkv"), "v");
    const auto files = collect_run_files(dir_ / "dl", true);
    ASSERT_TRUE(files.has_value());

    MetadataCache cache;
    Lines status;
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    // The fields are, in order: status lines, a cancel check (empty here, so the run is never
    // cancelled) and progress as (done, total).
    const RunCallbacks callbacks{
        status.callback(), {}, [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); }};
    const std::vector<MatchResult> matches = match_files(*files, detect_media_types(*files), cache, callbacks);
    ASSERT_EQ(matches.size(), 3u);
    // The matcher reports how many files it parses before matching them.
    EXPECT_TRUE(status.has("Parsing 3 files..."));

    // None of the folders above the cache file exist yet; the following `exists` check shows that
    // saving creates them.
    const fs::path cache_path = dir_ / "home/not/yet/there/tmdb_cache.json";
    save_run_cache(cache_path, cache);
    EXPECT_TRUE(fs::exists(cache_path));
    // A cache that cannot be stored does not end the run.
    write_file(dir_ / "blocker", "a file where a folder should be");
    EXPECT_NO_THROW(save_run_cache(dir_ / "blocker/tmdb_cache.json", cache));

    const std::vector<PlanEntry> plan = build_rename_plan(matches, dir_ / "TV");
    const PlanSummary summary = summarize_plan(plan);
    EXPECT_EQ(summary.entries, 3u);
    // All three entries count as changed because each destination differs from its source.
    EXPECT_EQ(summary.changed, 3u);

    ExecuteOptions options;
    options.log_dir = dir_ / "logs";
    options.cleanup_roots = {dir_ / "dl"};
    const RunStats stats = execute_run(plan, options, callbacks);
    EXPECT_EQ(stats.completed, 3);
    // Progress is reported once before the first file and once after each file, so three files
    // give four calls, from (0, 3) to (3, 3).
    EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    // Each filed entry gives a line "[i/n] old → new", using file names only, with U+2192 as the
    // arrow.
    EXPECT_TRUE(status.has("[3/3] Breaking.Bad.S01E03.mkv \u2192 Breaking Bad - S01E03 - Title 3.mkv"));
    EXPECT_EQ(files_below(dir_ / "TV"),
              (std::vector<std::string>{"Breaking Bad (2008)/Season 01/Breaking Bad - S01E01 - Title 1.mkv",
                                        "Breaking Bad (2008)/Season 01/Breaking Bad - S01E02 - Title 2.mkv",
                                        "Breaking Bad (2008)/Season 01/Breaking Bad - S01E03 - Title 3.mkv"}));
    // The run leaves exactly one undo manifest in `log_dir`.
    EXPECT_EQ(get_undo_manifests(dir_ / "logs").size(), 1u);
}

TEST_F(RunPipeline, MixedBatchSendsEpisodesAndMoviesToTheirOwnMatchers) {
    tmdb_.add_movie(27205, "Inception", "2010-07-15");
    tmdb_.movie_search("Inception", {27205});
    // Sorted, the first file reads as neither: the whole batch used to be matched as movies.
    const fs::path pilot = dir_ / "dl/Breaking Bad/01 - Pilot.mkv";
    const fs::path second = dir_ / "dl/Breaking Bad/Breaking.Bad.S01E02.mkv";
    const fs::path third = dir_ / "dl/Breaking Bad/Breaking.Bad.S01E03.mkv";
    const fs::path film = dir_ / "dl/Inception.2010.1080p.mkv";
    for (const fs::path& p : {pilot, second, third, film}) write_file(p, "v");
    const auto files = collect_run_files(dir_ / "dl", true);
    ASSERT_TRUE(files.has_value());
    // In byte order "01 - Pilot.mkv" sorts before "Breaking.Bad…", and "Breaking Bad/" sorts
    // before "Inception…", so the pilot comes first.
    ASSERT_EQ(files->front(), pilot);

    MetadataCache cache;
    Lines status;
    const std::vector<MatchResult> matches =
        match_files(*files, detect_media_types(*files), cache, RunCallbacks{status.callback(), {}, {}});
    ASSERT_EQ(matches.size(), 4u);
    EXPECT_TRUE(status.has("Parsing 3 files..."));  // the TV matcher saw the three episodes only
    // Looks a result up by its source path; every path asked for here is among the matched files.
    auto result_for = [&](const fs::path& source) {
        return *std::find_if(matches.begin(), matches.end(), [&](const MatchResult& m) { return m.source == source; });
    };
    EXPECT_TRUE(result_for(second).is_tv());
    EXPECT_EQ(result_for(second).new_path, "Breaking Bad (2008)/Season 01/Breaking Bad - S01E02 - Title 2.mkv");
    EXPECT_TRUE(result_for(third).matched);
    // The plain name went to the TV matcher with its folder: no number to read, no season to
    // hand one out in: unmatched, never searched for as a film called "01 - Pilot".
    EXPECT_TRUE(result_for(pilot).is_tv());
    EXPECT_FALSE(result_for(pilot).matched);
    EXPECT_FALSE(result_for(film).is_tv());
    EXPECT_EQ(result_for(film).new_path, "Inception (2010)/Inception (2010).mkv");
    // There is one search per title, and in this order: the three episodes shared a single show
    // search, and the pilot never caused a movie search.
    EXPECT_EQ(tmdb_.searched(), (std::vector<std::string>{"Breaking Bad", "Inception"}));
}

TEST_F(RunPipeline, CopyRunCancelledBeforeTheThirdFile) {
    std::vector<PlanEntry> plan;
    for (int n = 1; n <= 4; ++n) {
        const std::string name = std::to_string(n) + ".mkv";
        write_file(dir_ / "dl" / name, name);
        plan.push_back(plan_entry(dir_ / "dl" / name, dir_ / "TV" / name));
    }
    std::vector<std::size_t> done;
    ExecuteOptions options;
    options.operation = Operation::copy;
    const RunCallbacks callbacks{
        {}, [&] { return done.size() == 3; }, [&](std::size_t d, std::size_t) { done.push_back(d); }};
    EXPECT_THROW(execute_run(plan, options, callbacks), RenameCancelled);
    EXPECT_EQ(done, (std::vector<std::size_t>{0, 1, 2}));  // no "all done" after a cancel
    EXPECT_EQ(files_below(dir_ / "TV"), (std::vector<std::string>{"1.mkv", "2.mkv"}));
    EXPECT_EQ(files_below(dir_ / "dl").size(), 4u);  // copies leave the sources

    std::vector<std::pair<std::size_t, std::size_t>> empty_run;
    // An empty plan still reports progress once, as (0, 0), and returns normally.
    execute_run({}, ExecuteOptions{}, {{}, {}, [&](std::size_t d, std::size_t t) { empty_run.emplace_back(d, t); }});
    EXPECT_EQ(empty_run, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
}

// ---- Sidecars ----------------------------------------------------------------------------

PlanEntry episode_entry(const fs::path& destination, long long show_id, int season, int episode) {
    // The source `source.mkv` next to the destination is never written; the destination video is
    // written instead, as though the entry had already been filed.
    PlanEntry entry = plan_entry(destination.parent_path() / "source.mkv", destination);
    entry.match_data.show_id = show_id;
    entry.match_data.season = season;
    entry.match_data.episodes = {episode};
    // The episode data carries the name "Ep N" and the season and episode numbers the sidecar code
    // reads.
    entry.match_data.episode_data = {
        {"name", "Ep " + std::to_string(episode)}, {"season_number", season}, {"episode_number", episode}};
    write_file(destination, "v");
    return entry;
}

class Sidecars : public RunPipeline {
protected:
    void SetUp() override {
        RunPipeline::SetUp();
        tmdb_.add_show(1399, "Game of Thrones", "2011-04-17");
        // Each image request under `/t/p/` is answered with a fixed three-byte prefix, `image:`
        // and the requested path. Tests can then read a picture's content to see which size and
        // file it was fetched from.
        tmdb_.server().on_prefix("/t/p/", [](const testing::LoggedRequest& r) {
            return testing::Reply{200, "\xFF\xD8\xFFimage:" + r.path, {{"Content-Type", "image/jpeg"}}};
        });
        // An images response holding a single season poster, whose `file_path` is `/s.jpg`.
        const std::string posters = R"({"posters": [{"file_path": "/s.jpg", "vote_average": 5}]})";
        // Only these three seasons have images; a request for any other season image gets no
        // registered reply.
        tmdb_.server().on("/3/tv/1396/season/1/images", testing::Reply{200, posters, {}});
        tmdb_.server().on("/3/tv/1396/season/2/images", testing::Reply{200, posters, {}});
        tmdb_.server().on("/3/tv/1399/season/3/images", testing::Reply{200, posters, {}});
    }
};

TEST_F(Sidecars, TvRunWritesEachShowIntoItsOwnFolderAndGoesOnAfterAFailedShow) {
    const fs::path bb = dir_ / "TV/Breaking Bad (2008)", got = dir_ / "TV/Game of Thrones (2011)";
    // Show 4242 is unknown to the fake, so its sidecars fail, and the entries after it show
    // whether the run goes on.
    const std::vector<PlanEntry> plan = {
        episode_entry(bb / "Season 02/bb 2x1.mkv", 1396, 2, 1),
        episode_entry(dir_ / "TV/Lost Show/Season 01/x.mkv", 4242, 1, 1),  // TMDb does not know it
        episode_entry(got / "Season 03/got 3x5.mkv", 1399, 3, 5),
        episode_entry(bb / "Season 01/bb 1x1.mkv", 1396, 1, 1),
    };
    MetadataCache cache;
    Lines status;
    const SidecarStats stats =
        write_sidecars(plan, MediaType::tv, cache, SidecarOptions{true, true, "w342"}, status.callback());

    EXPECT_EQ(stats.nfo_files, 5);      // three episodes, two shows
    EXPECT_EQ(stats.artwork_files, 7);  // poster and fan art per show, three season posters
    // The two Breaking Bad entries share one show folder: one show NFO, one poster and fan-art
    // pair, a poster per season and an NFO beside each video.
    EXPECT_EQ(files_below(bb), (std::vector<std::string>{
                                   "Artwork/fanart.jpg", "Artwork/poster.jpg", "Artwork/season01-poster.jpg",
                                   "Artwork/season02-poster.jpg", "Breaking Bad (2008).nfo", "Season 01/bb 1x1.mkv",
                                   "Season 01/bb 1x1.nfo", "Season 02/bb 2x1.mkv", "Season 02/bb 2x1.nfo"}));
    // The poster size comes from the options (`w342`), while fan art is fetched at `w1280`
    // whatever the options say.
    EXPECT_EQ(read_file(got / "Artwork/poster.jpg"), "\xFF\xD8\xFFimage:/t/p/w342/poster1399.jpg");
    EXPECT_EQ(read_file(got / "Artwork/fanart.jpg"), "\xFF\xD8\xFFimage:/t/p/w1280/backdrop1399.jpg");
    EXPECT_EQ(read_file(got / "Artwork/season03-poster.jpg"), "\xFF\xD8\xFFimage:/t/p/w342/s.jpg");
    // A show whose metadata failed gets no `Artwork` folder at all.
    EXPECT_FALSE(fs::exists(dir_ / "TV/Lost Show/Artwork"));

    // Despite its name, this counts the lines that start with `prefix`; `rfind` at position 0 is a
    // starts-with test.
    const auto first_of = [&](const std::string& prefix) {
        return std::count_if(status.lines.begin(), status.lines.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    // The unknown show gives exactly one NFO error and one artwork error, and the shows after it
    // are still written.
    EXPECT_EQ(first_of("  NFO error: "), 1);
    EXPECT_EQ(first_of("  Artwork error: "), 1);
    // The NFO phase runs first and the artwork phase last, each with a header line and a closing
    // total.
    EXPECT_EQ(status.lines.front(), "Generating NFO files...");
    EXPECT_TRUE(status.has("Generated 5 NFO file(s)"));
    EXPECT_TRUE(status.has("Downloading artwork..."));
    EXPECT_EQ(status.lines.back(), "Downloaded 7 artwork file(s)");
}

TEST_F(Sidecars, MovieRunWritesEachMovieFromItsOwnMatchAndOptionsChooseTheSteps) {
    // Each movie is filed as `Movies/<folder>/<folder>.mkv`, and its match data supplies the title
    // and poster path the sidecars use.
    auto movie_entry = [&](const std::string& folder, long long id, const std::string& title, const char* poster) {
        const fs::path destination = dir_ / "Movies" / folder / (folder + ".mkv");
        PlanEntry entry = plan_entry(dir_ / "dl/x.mkv", destination);
        entry.match_data.kind = MatchKind::movie;
        entry.match_data.movie_id = id;
        entry.match_data.movie_data = {{"id", id}, {"title", title}, {"poster_path", poster}};
        write_file(destination, "v");
        return entry;
    };
    const std::vector<PlanEntry> plan = {movie_entry("Inception (2010)", 27205, "Inception", "/inception.jpg"),
                                         movie_entry("Heat (1995)", 949, "Heat", "/heat.jpg")};
    MetadataCache cache;

    Lines nfo_only;
    const SidecarStats nfo =
        write_sidecars(plan, MediaType::movie, cache, SidecarOptions{true, false, "w500"}, nfo_only.callback());
    EXPECT_EQ(nfo.nfo_files, 2);
    EXPECT_EQ(nfo.artwork_files, 0);
    EXPECT_FALSE(nfo_only.has("Downloading artwork..."));
    // The NFO title is taken from the entry's own `movie_data`, not from a lookup.
    EXPECT_NE(read_file(dir_ / "Movies/Heat (1995)/Heat (1995).nfo").find("<title>Heat</title>"), std::string::npos);

    Lines art_only;
    const SidecarStats art =
        write_sidecars(plan, MediaType::movie, cache, SidecarOptions{false, true, "original"}, art_only.callback());
    EXPECT_EQ(art.artwork_files, 2);
    EXPECT_FALSE(art_only.has("Generating NFO files..."));
    EXPECT_EQ(read_file(dir_ / "Movies/Inception (2010)/Artwork/poster.jpg"),
              "\xFF\xD8\xFFimage:/t/p/original/inception.jpg");
    EXPECT_EQ(read_file(dir_ / "Movies/Heat (1995)/Artwork/poster.jpg"), "\xFF\xD8\xFFimage:/t/p/original/heat.jpg");
    // Only the two poster downloads reach the server; movie details are read from the plan's match
    // data.
    EXPECT_EQ(tmdb_.total_requests(), 2u);  // the two posters; movie details come from the matches

    Lines nothing;
    // An empty plan writes nothing and reports no status at all, not even a phase header.
    EXPECT_EQ(write_sidecars({}, MediaType::movie, cache, SidecarOptions{false, true, "w500"}, nothing.callback())
                  .artwork_files,
              0);
    EXPECT_TRUE(nothing.lines.empty());
}

TEST_F(Sidecars, MoviesSharingAFolderGetOnePairOfPicturesFromTheFirst) {
    auto movie_entry = [&](const std::string& name, long long id, const char* poster) {
        // Both movies are filed into the same `Shared` folder.
        const fs::path destination = dir_ / "Movies/Shared" / (name + ".mkv");
        PlanEntry entry = plan_entry(dir_ / "dl" / (name + ".mkv"), destination);
        entry.match_data.kind = MatchKind::movie;
        entry.match_data.movie_id = id;
        entry.match_data.movie_data = {{"id", id}, {"title", name}, {"poster_path", poster}};
        write_file(destination, "v");
        return entry;
    };
    MetadataCache cache;
    Lines status;
    const SidecarStats art =
        write_sidecars({movie_entry("Heat", 949, "/heat.jpg"), movie_entry("Alien", 348, "/alien.jpg")},
                       MediaType::movie, cache, SidecarOptions{false, true, "w500"}, status.callback());
    // A folder holds one set of pictures, taken from the first movie filed into it; Alien's poster
    // is never requested.
    EXPECT_EQ(art.artwork_files, 1);
    EXPECT_EQ(read_file(dir_ / "Movies/Shared/Artwork/poster.jpg"), "\xFF\xD8\xFFimage:/t/p/w500/heat.jpg");
    EXPECT_EQ(tmdb_.total_requests(), 1u);
}

TEST_F(Sidecars, PerShowCountGivesOneDownloadedLinePerShowAndNoTotal) {
    const std::vector<PlanEntry> plan = {episode_entry(dir_ / "TV/Breaking Bad (2008)/Season 01/a.mkv", 1396, 1, 1),
                                         episode_entry(dir_ / "TV/Game of Thrones (2011)/Season 03/b.mkv", 1399, 3, 5)};
    MetadataCache cache;
    Lines status;
    SidecarOptions options{false, true, "w500"};
    // With per-show counting, each show closes with its own "Downloaded" line and no run-wide
    // total follows.
    options.artwork_count_per_show = true;
    write_sidecars(plan, MediaType::tv, cache, options, status.callback());
    // Breaking Bad: poster, fan art, season 1; Game of Thrones: poster, fan art, season 3.
    const std::vector<std::string> expected = {"Downloading artwork...", "Downloaded 3 artwork file(s)",
                                               "Downloaded 3 artwork file(s)"};
    std::vector<std::string> got;
    // The prefix "Download" catches both the "Downloading" header and the "Downloaded" totals.
    for (const auto& l : status.lines)
        if (l.rfind("Download", 0) == 0) got.push_back(l);
    EXPECT_EQ(got, expected);
}

// ---- Sidecars of a recorded run -----------------------------------------------------------

json read_json(const fs::path& p) { return json::parse(read_file(p)); }

// The actions of a manifest's elements, in order.
std::vector<std::string> actions_of(const fs::path& manifest) {
    // The manifest is a JSON object whose `results` array has one element per recorded action.
    const json record = read_json(manifest);
    std::vector<std::string> out;
    for (const json& r : record["results"]) out.push_back(r["action"].get<std::string>());
    return out;
}

class RunSidecars : public Sidecars {
protected:
    // Matches the downloads in dl/, files them under TV/ and writes the sidecars of the run.
    RunStats run(ConflictStrategy conflict, const SidecarOptions& options, SidecarStats& sidecars) {
        const auto files = collect_run_files(dir_ / "dl", true);
        EXPECT_TRUE(files.has_value());
        // The media type is given as `tv` rather than detected, and this `match_files` overload
        // takes no callbacks.
        const std::vector<PlanEntry> plan = build_rename_plan(match_files(*files, MediaType::tv, cache_), dir_ / "TV");
        ExecuteOptions execute;
        execute.conflict = conflict;
        execute.log_dir = dir_ / "logs";
        execute.cleanup_roots = {dir_ / "dl"};
        // Execution comes first, so `write_run_sidecars` can work from the run's stats, that is,
        // from what was actually filed and where.
        const RunStats stats = execute_run(plan, execute, {status_.callback(), {}, {}});
        // Both steps report into the same `status_`, so tests can check the order of their lines.
        sidecars = write_run_sidecars(plan, stats, MediaType::tv, cache_, options, status_.callback());
        return stats;
    }
    // The show folder that the fixture's Breaking Bad matches are filed into.
    fs::path show() const { return dir_ / "TV/Breaking Bad (2008)"; }

    MetadataCache cache_;
    Lines status_;
};

// What the user keeps in the library is replaced only through the trash, and undo takes the whole
// run back: the videos, the run's NFO files and pictures, and the files they replaced.
TEST_F(RunSidecars, ReplacedFilesGoToTheTrashAndUndoTakesTheSidecarsBack) {
    // The temp path makes each curated content unique, so `trash_holds` finds this test's files
    // among those of other tests in the same trash.
    const std::string tag = " of " + dir_.path().native();  // tells this test's files in the shared trash
    const std::vector<std::pair<std::string, std::string>> curated = {
        {"Breaking Bad (2008).nfo", "my show NFO" + tag},
        {"Artwork/poster.jpg", "my poster" + tag},
        {"Artwork/fanart.jpg", "my fan art" + tag},
        {"Season 01/Breaking Bad - S01E01 - Title 1.nfo", "my episode NFO" + tag},
    };
    // These files exist in the library before the run and are the ones the sidecars will replace.
    for (const auto& [file, content] : curated) write_file(show() / file, content);
    write_file(dir_ / "dl/Breaking.Bad.S01E01.mkv", "one");
    write_file(dir_ / "dl/Breaking.Bad.S01E02.mkv", "two");

    SidecarStats sidecars;
    // The conflict strategy governs the videos only; the curated sidecars are still replaced,
    // through the trash.
    const RunStats stats = run(ConflictStrategy::skip, SidecarOptions{true, true, "w500"}, sidecars);
    ASSERT_EQ(stats.completed, 2);
    // The counts are 3 NFO files (the show and two episodes) and 3 pictures (poster, fan art,
    // season 1 poster).
    EXPECT_EQ(sidecars.nfo_files, 3);
    EXPECT_EQ(sidecars.artwork_files, 3);
    EXPECT_EQ(sidecars.errors, 0);
    for (const auto& [file, content] : curated) {
        EXPECT_TRUE(testing::trash_holds(content)) << file;
        EXPECT_NE(read_file(show() / file), content) << file;
    }
    EXPECT_NE(read_file(show() / "Breaking Bad (2008).nfo").find("<title>Breaking Bad</title>"), std::string::npos);

    // The run's record names every file the sidecars replaced and wrote, after the videos.
    ASSERT_FALSE(stats.manifest_path.empty());
    const std::vector<std::string> actions = actions_of(stats.manifest_path);
    // There is one trash record per curated file, and six sidecar records, one per NFO file and
    // picture the run wrote.
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "trash"), 4) << ::testing::PrintToString(actions);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "sidecar"), 6);
    // The video records come first, so the first action is the first rename.
    EXPECT_EQ(actions.front(), "rename");
    const json manifest = read_json(stats.manifest_path);
    EXPECT_EQ(manifest["mode"], "rename");
    for (const json& r : manifest["results"])
        if (r["action"] == "sidecar") {
            // A sidecar record names the same path as source and destination and carries a
            // `written` field.
            EXPECT_EQ(r["source"], r["destination"]);
            EXPECT_TRUE(r.contains("written"));
        }

    // The user edits one NFO the run wrote: undo keeps that one.
    const fs::path edited = show() / "Season 01/Breaking Bad - S01E02 - Title 2.nfo";
    write_file(edited, "edited by hand");
    Lines undo_status;
    // Undo works from the newest manifest in `logs` and reports each decision as a status line.
    const UndoStats undone = undo_last_operation(dir_ / "logs", undo_status.callback());
    EXPECT_EQ(undone.errors, 0);
    // A file changed since the run wrote it is kept, and a line names it and says why.
    EXPECT_TRUE(undo_status.has("  Kept Breaking Bad - S01E02 - Title 2.nfo: changed since this run wrote it"));
    // A picture the run wrote that replaced nothing is deleted.
    EXPECT_TRUE(undo_status.has("  Removed: season01-poster.jpg"));
    // What remains is the hand-edited NFO plus every curated file, restored from the trash.
    std::vector<std::string> left = {"Season 01/Breaking Bad - S01E02 - Title 2.nfo"};
    for (const auto& [file, content] : curated) {
        EXPECT_EQ(read_file(show() / file), content) << file;
        left.push_back(file);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(files_below(show()), left);
    // The videos go back to their download names and contents.
    EXPECT_EQ(read_file(dir_ / "dl/Breaking.Bad.S01E01.mkv"), "one");
    // An undone run's manifest is no longer listed, so undo cannot take it back twice.
    EXPECT_TRUE(get_undo_manifests(dir_ / "logs").empty());
}

// A failed picture, a failed NFO file and a show folder that cannot take its "Artwork" folder are
// errors of the run.
TEST_F(RunSidecars, FailedDownloadsAndWritesCountAsErrors) {
    // Every image request now fails with a 503 and an HTML body instead of a picture.
    tmdb_.server().on_prefix("/t/p/", [](const testing::LoggedRequest&) {
        return testing::Reply{503, "<html>Service Unavailable</html>", {{"Content-Type", "text/html"}}};
    });
    const fs::path bb = dir_ / "TV/Breaking Bad (2008)", got = dir_ / "TV/Game of Thrones (2011)";
    const std::vector<PlanEntry> plan = {episode_entry(bb / "Season 01/bb.mkv", 1396, 1, 1),
                                         episode_entry(got / "Season 03/got.mkv", 1399, 3, 5)};
    // The show folder is read-only (its season folder is not).
    testing::Immutable read_only(bb);
    // The test needs the immutable flag; where it cannot be set the test is skipped rather than
    // failed.
    if (!read_only.ok()) GTEST_SKIP() << "chattr +i is not supported on " << dir_.path();
    Lines status;
    const SidecarStats stats =
        write_sidecars(plan, MediaType::tv, cache_, SidecarOptions{true, true, "w500"}, status.callback());

    // Game of Thrones' show NFO counts, but Breaking Bad's does not, because its read-only folder
    // refuses the file.
    EXPECT_EQ(stats.nfo_files, 3);  // two episodes and the writable show's own file
    EXPECT_EQ(stats.artwork_files, 0);
    // Breaking Bad: its show NFO and its Artwork folder; Game of Thrones: poster, fan art, season 3.
    EXPECT_EQ(stats.errors, 5) << ::testing::PrintToString(status.lines);
    // Each failed picture is named in its own error line.
    EXPECT_TRUE(status.has("  Artwork error: poster.jpg could not be downloaded"));
    EXPECT_TRUE(status.has("  Artwork error: season03-poster.jpg could not be downloaded"));
    // The read-only folder gives exactly one NFO error, for the show file, and the line names the
    // file first.
    EXPECT_EQ(
        std::count_if(status.lines.begin(), status.lines.end(),
                      [](const std::string& l) { return l.rfind("  NFO error: Breaking Bad (2008).nfo: ", 0) == 0; }),
        1);
    // A failed download leaves no partial picture on disk.
    EXPECT_FALSE(fs::exists(got / "Artwork/poster.jpg"));
}

// After "suffix" the NFO belongs to the video's numbered name, not to the library's old file.
TEST_F(RunSidecars, EpisodeNfoFollowsTheNameTheVideoGot) {
    const fs::path season = show() / "Season 01";
    write_file(season / "Breaking Bad - S01E01 - Title 1.mkv", "the library's own");
    write_file(dir_ / "dl/Breaking.Bad.S01E01.mkv", "download");
    SidecarStats sidecars;
    // With `suffix`, the existing video stays and the download is filed under a numbered name.
    const RunStats stats = run(ConflictStrategy::suffix, SidecarOptions{true, false, "w500"}, sidecars);
    // `completed_destinations` holds the paths the videos really got, suffix included.
    ASSERT_EQ(stats.completed_destinations, std::vector<fs::path>{season / "Breaking Bad - S01E01 - Title 1_1.mkv"});
    EXPECT_EQ(files_below(season),
              (std::vector<std::string>{"Breaking Bad - S01E01 - Title 1.mkv", "Breaking Bad - S01E01 - Title 1_1.mkv",
                                        "Breaking Bad - S01E01 - Title 1_1.nfo"}));
    // The NFO takes the video's numbered name, and a status line reports it.
    EXPECT_TRUE(status_.has("  NFO: Breaking Bad - S01E01 - Title 1_1.nfo"));
}

// The run of a plan as both front ends take it: execution first, then sidecars for the entries it
// filed only, with the errors of both in the run's count.
TEST_F(RunSidecars, RunPlanWritesSidecarsOnlyForWhatTheExecutionFiled) {
    const fs::path season = show() / "Season 01";
    write_file(season / "Breaking Bad - S01E01 - Title 1.mkv", "the library's own");  // skipped
    write_file(dir_ / "dl/Breaking.Bad.S01E01.mkv", "one");
    write_file(dir_ / "dl/Breaking.Bad.S01E02.mkv", "two");
    // Every picture fails, so the sidecar errors are known exactly: poster, fan art and the season
    // poster.
    tmdb_.server().on_prefix("/t/p/", [](const testing::LoggedRequest&) {
        return testing::Reply{503, "<html>Service Unavailable</html>", {{"Content-Type", "text/html"}}};
    });
    const auto files = collect_run_files(dir_ / "dl", true);
    ASSERT_TRUE(files.has_value());
    const std::vector<PlanEntry> plan = build_rename_plan(match_files(*files, MediaType::tv, cache_), dir_ / "TV");
    // Both downloads get entries; the clash with the library's E01 is left to execution.
    ASSERT_EQ(plan.size(), 2u);
    ExecuteOptions execute;
    // No conflict strategy is set; with the defaults, the library's E01 is kept and the entry
    // counts as skipped.
    execute.log_dir = dir_ / "logs";

    // `run_plan` executes the plan and then writes sidecars for it, reporting both phases through
    // the same callbacks.
    const PlanRun run = run_plan(plan, execute, MediaType::tv, cache_, SidecarOptions{true, true, "w500"},
                                 {status_.callback(), {}, {}});
    EXPECT_EQ(run.stats.completed, 1);
    EXPECT_EQ(run.stats.skipped, 1);
    EXPECT_EQ(run.sidecars.nfo_files, 2);  // the show's and the one filed episode's
    EXPECT_EQ(run.sidecars.errors, 3);     // poster, fan art and season poster could not be fetched
    // The run's error count is the execution's errors plus the sidecar errors.
    EXPECT_EQ(run.errors, run.stats.errors + 3);
    EXPECT_EQ(files_below(season),
              (std::vector<std::string>{"Breaking Bad - S01E01 - Title 1.mkv", "Breaking Bad - S01E02 - Title 2.mkv",
                                        "Breaking Bad - S01E02 - Title 2.nfo"}));
    // The sidecar lines follow the execution's.
    const auto generating = std::find(status_.lines.begin(), status_.lines.end(), "Generating NFO files...");
    ASSERT_NE(generating, status_.lines.end()) << ::testing::PrintToString(status_.lines);
    EXPECT_TRUE(std::none_of(generating, status_.lines.end(), [](const std::string& line) {
        return line.find("Breaking.Bad.S01E0") != std::string::npos;
    })) << ::testing::PrintToString(status_.lines);

    // Without NFO files or artwork asked for, the run writes none; a cancelled run writes none either.
    write_file(dir_ / "more/Breaking.Bad.S01E03.mkv", "three");
    write_file(dir_ / "cancelled/Breaking.Bad.S01E04.mkv", "four");
    // `value_or` lets the test go on with an empty plan after `EXPECT_TRUE` has recorded a missing
    // folder.
    const auto plan_of = [&](const char* folder) {
        const auto found = collect_run_files(dir_ / folder, true);
        EXPECT_TRUE(found.has_value());
        return build_rename_plan(match_files(found.value_or(std::vector<fs::path>{}), MediaType::tv, cache_),
                                 dir_ / "TV");
    };
    const std::vector<PlanEntry> plan3 = plan_of("more"), plan4 = plan_of("cancelled");
    // Default `SidecarOptions` asks for neither NFO files nor artwork.
    const PlanRun plain = run_plan(plan3, execute, MediaType::tv, cache_, SidecarOptions{}, {});
    EXPECT_EQ(plain.stats.completed, 1);
    EXPECT_EQ(plain.sidecars.nfo_files, 0);
    // The cancel check is true from the start, so `run_plan` throws before any file is filed or
    // any sidecar is written.
    EXPECT_THROW(run_plan(plan4, execute, MediaType::tv, cache_, SidecarOptions{true, false, "w500"},
                          {{}, [] { return true; }, {}}),
                 RenameCancelled);
    // Neither the plain run nor the cancelled one left an NFO for its episode.
    for (const std::string& name : files_below(season)) EXPECT_EQ(name.find("Title 3.nfo"), std::string::npos) << name;
    for (const std::string& name : files_below(season)) EXPECT_EQ(name.find("Title 4.nfo"), std::string::npos) << name;
    // The cancelled run moved nothing; its download is still in place.
    EXPECT_TRUE(fs::exists(dir_ / "cancelled/Breaking.Bad.S01E04.mkv"));
}

}  // namespace
}  // namespace kelvora
