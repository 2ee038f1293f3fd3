// The built program run end to end as a child process, on temporary folders, against the fake
// TMDb server of this test process.

#include "kelvora/support/credential_store.h"
#include "kelvora/support/process.h"

#include "fakes/fake_tmdb.h"
#include "fakes/temp_dir.h"
#include "run_kelvora.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeTmdb;

using testing::kelvora;

// Reads the whole file as raw bytes, so exact content can be compared; a file that cannot be
// opened yields an empty string, which then fails the comparison instead of throwing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True only when some whole line of `out` equals `line` exactly, so a longer line that merely
// contains the text does not count; an unterminated last line is still checked, and empty output
// gives false.
bool has_line(const std::string& out, const std::string& line) {
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

// Lists only the top level of `dir`; the error_code overload makes a missing folder yield an empty
// list rather than an exception, which the tests read as "no run was recorded".
std::vector<fs::path> manifests(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // `rfind(prefix, 0) == 0` is a starts-with test: it only looks for the prefix at position 0.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("rename_manifest_", 0) == 0) out.push_back(e.path());
    return out;
}

// {"a":{"a":...1...}} with `levels` objects.
std::string nested_objects(int levels) {
    // With levels = 2 the loop builds `{"a":{"a":` and the return adds `1}}`, giving
    // `{"a":{"a":1}}`.
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(static_cast<std::size_t>(levels), '}');
}

// Each test gets a fresh temporary root holding media, logs and a per-user home, plus a fake TMDb
// with one show and one movie.
class CliRun : public ::testing::Test {
protected:
    void SetUp() override {
        // root_ can only be read here, after tmp_ exists, which is why the environment guards are
        // built here and held through unique_ptr.
        root_ = tmp_.path();
        media_ = root_ / "media";
        logs_ = root_ / "logs";
        home_ = root_ / "home";
        fs::create_directories(media_);
        // No key from the environment or a credential store unless a test gives one.
        env_key_ = std::make_unique<testing::ScopedEnv>("TMDB_API_KEY", std::nullopt);
        // Unset for the same reason as the TMDb key, so the host's own OpenSubtitles key never
        // reaches a run.
        env_os_key_ = std::make_unique<testing::ScopedEnv>("OPENSUBTITLES_API_KEY", std::nullopt);
        // With no session bus address the program cannot reach a desktop credential store, so no
        // stored key slips into a test.
        env_bus_ = std::make_unique<testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        // The per-user home is pointed into the temporary root, so cache and manifests written
        // without --log-dir stay inside the test.
        env_home_ = std::make_unique<testing::ScopedEnv>("KELVORA_HOME", home_.string());
        // The program's desktop trash stays in this test's folder.
        env_data_ = std::make_unique<testing::ScopedEnv>("XDG_DATA_HOME", (root_ / "data").string());
        // Show 1396 with its season is what every TV expectation below relies on, such as "Title
        // 2" for episode 2.
        tmdb_.add_show(1396, "Breaking Bad", "2008-01-20");
        tmdb_.add_season(1396, 1, 1, 7);
        tmdb_.tv_search("Breaking Bad", {1396});
        // The movie is registered with a search answer of its own so movie and mixed-mode tests
        // can match it.
        tmdb_.add_movie(27205, "Inception", "2010-07-15");
        tmdb_.movie_search("Inception", {27205});
    }
    // Creates the parent folders first, so callers can pass nested relative paths; an existing
    // file is overwritten.
    fs::path file(const std::string& relative, const std::string& content = "video") {
        fs::path p = media_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // Declared first, so it is destroyed last: the environment guards are restored and the
    // temporary folder removed before the fake server goes away.
    FakeTmdb tmdb_;
    testing::TempDir tmp_;
    fs::path root_, media_, logs_, home_;
    // Destroyed before tmp_, so each variable is restored while the folder still exists.
    std::unique_ptr<testing::ScopedEnv> env_key_, env_os_key_, env_bus_, env_home_, env_data_;
};

TEST_F(CliRun, DryRunPrintsThePlanAndTouchesNothing) {
    fs::path video = file("Breaking.Bad.S01E02.720p.mkv");
    // A dry run must print the plan but move nothing; the following checks pin both the exact tail
    // of the output and its exact start.
    process::Result r = kelvora({"--api-key", "k", "--dry-run", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string expected_tail =
        "\n============================================================\n"
        "Rename plan: 1/1 files matched\n"
        "============================================================\n"
        "  Breaking.Bad.S01E02.720p.mkv\n"
        "    -> Breaking Bad - S01E02 - Title 2.mkv\n"
        "\n"
        "Dry run — no files were renamed.\n";
    // Guards the substr below, which would throw if the output were shorter than the expected
    // tail.
    ASSERT_GE(r.out.size(), expected_tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - expected_tail.size()), expected_tail) << r.out;
    // `rfind(text, 0) == 0` asserts the output begins with these three lines.
    EXPECT_EQ(r.out.rfind("Found 1 media file(s)\nAuto-detected mode: tv\nParsing 1 files...\n", 0), 0u) << r.out;
    EXPECT_TRUE(fs::exists(video));
    // A dry run records no manifest, yet it still writes the TMDb cache next to the logs.
    EXPECT_TRUE(manifests(logs_).empty());
    EXPECT_TRUE(fs::exists(logs_ / "tmdb_cache.json"));
}

TEST_F(CliRun, RenameWithSubtitlesThenUndo) {
    fs::path video = file("Breaking.Bad.S01E02.mkv", "episode two");
    fs::path subtitle = file("Breaking.Bad.S01E02.en.srt", "subtitle");
    // A real run: the subtitle is moved with its video and keeps its ".en" language tag, yet the
    // summary counts one renamed file.
    process::Result r = kelvora({"--api-key", "k", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Executing rename...")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Done: 1 renamed, 0 skipped, 0 errors")) << r.out;
    const fs::path season = media_ / "Breaking Bad (2008)" / "Season 01";
    EXPECT_EQ(read(season / "Breaking Bad - S01E02 - Title 2.mkv"), "episode two");
    EXPECT_EQ(read(season / "Breaking Bad - S01E02 - Title 2.en.srt"), "subtitle");
    EXPECT_FALSE(fs::exists(video));
    // Exactly one manifest must exist, since undo below reads it.
    ASSERT_EQ(manifests(logs_).size(), 1u);

    process::Result undo = kelvora({"--undo", "--log-dir", logs_.string()});
    EXPECT_EQ(undo.exit_code, 0) << undo.out << undo.err;
    // Undo counts two restored because the subtitle was recorded as its own move.
    EXPECT_TRUE(has_line(undo.out, "Undo complete: 2 restored, 0 errors")) << undo.out;
    EXPECT_EQ(read(video), "episode two");
    EXPECT_EQ(read(subtitle), "subtitle");

    // The manifest was consumed by the first undo, so a second one finds nothing and exits 1.
    process::Result again = kelvora({"--undo", "--log-dir", logs_.string()});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_TRUE(has_line(again.out, "Nothing to undo in " + logs_.string())) << again.out;
}

// A hard-link run keeps the download where it is, names the operation in the plan and the log,
// and undo removes the links; a destination on another file system is announced in the plan and
// then fails or is copied as --link-fallback says.
TEST_F(CliRun, HardLinkRunKeepsTheDownloadAndUndoRemovesTheLinks) {
    fs::path video = file("Breaking.Bad.S01E02.mkv", "episode two");
    file("Breaking.Bad.S01E02.en.srt", "subtitle");
    // The destination library lies outside the media folder, so the original download stays where
    // it was.
    const fs::path library = root_ / "library", season = library / "Breaking Bad (2008)" / "Season 01";
    process::Result r = kelvora(
        {"--api-key", "k", "-o", "hardlink", "-d", library.string(), "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Operation: hard link")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Executing hardlink...")) << r.out;
    EXPECT_TRUE(has_line(r.out, "[1/1] Breaking.Bad.S01E02.mkv \u2192 Breaking Bad - S01E02 - Title 2.mkv (hard link)"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "Done: 1 renamed, 0 skipped, 0 errors")) << r.out;
    // Equal inode numbers show the library file is the same file as the download, not a copy.
    struct stat a, b;
    ASSERT_EQ(::stat(video.c_str(), &a), 0);
    ASSERT_EQ(::stat((season / "Breaking Bad - S01E02 - Title 2.mkv").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(read(season / "Breaking Bad - S01E02 - Title 2.en.srt"), "subtitle");

    // Undo must remove only the links; the original download keeps its content.
    process::Result undo = kelvora({"--undo", "--log-dir", logs_.string()});
    EXPECT_TRUE(has_line(undo.out, "Undo complete: 2 restored, 0 errors")) << undo.out;
    EXPECT_FALSE(fs::exists(season / "Breaking Bad - S01E02 - Title 2.mkv"));
    EXPECT_EQ(read(video), "episode two");

    // A folder under /dev/shm, which the test relies on being a different file system from the
    // temporary root, so a hard link there cannot be made.
    testing::TempDir other_fs("/dev/shm");
    const std::vector<std::string> args = {
        "--api-key",    "k", "-o", "hardlink", "-d", other_fs.path().string(), "--log-dir", logs_.string(),
        media_.string()};
    // Copies the shared arguments and puts the extra options in front, so each variant differs
    // only in those options.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = args;
        all.insert(all.begin(), extra.begin(), extra.end());
        return kelvora(all);
    };
    // The dry run must announce both per file and in a summary that the links will fail under the
    // default fallback.
    process::Result dry = with({"--dry-run"});
    EXPECT_TRUE(has_line(dry.out,
                         "    -> Breaking Bad - S01E02 - Title 2.mkv  (no hard link: the destination is on another "
                         "file system; fails)"))
        << dry.out;
    EXPECT_TRUE(has_line(dry.out,
                         "1 of 1 file(s) cannot get a hard link: they will fail (--link-fallback fail); use "
                         "--link-fallback copy to copy them."))
        << dry.out;
    // With the default fallback the run fails with one error and writes nothing at the
    // destination.
    process::Result failed = with({});
    EXPECT_EQ(failed.exit_code, 1) << failed.out;
    EXPECT_TRUE(has_line(failed.out, "Done: 0 renamed, 0 skipped, 1 errors")) << failed.out;
    EXPECT_TRUE(fs::is_empty(other_fs.path()));
    // With "copy" the file is copied across file systems and the download remains in place.
    process::Result copied = with({"--link-fallback", "copy"});
    EXPECT_EQ(copied.exit_code, 0) << copied.out;
    EXPECT_TRUE(
        has_line(copied.out, "1 of 1 file(s) cannot get a hard link: they will be copied (--link-fallback copy)."))
        << copied.out;
    EXPECT_EQ(read(other_fs.path() / "Breaking Bad (2008)" / "Season 01" / "Breaking Bad - S01E02 - Title 2.mkv"),
              "episode two");
    EXPECT_EQ(read(video), "episode two");
}

TEST_F(CliRun, UndoWithNothingRecordedSaysSoAndFails) {
    fs::create_directories(root_ / "empty-logs");
    // A folder that exists but is empty and a folder that does not exist must both give the same
    // message and status 1; SCOPED_TRACE tells which one failed.
    for (const fs::path& logs : {root_ / "empty-logs", root_ / "no-such-folder"}) {
        SCOPED_TRACE(logs.string());
        process::Result undo = kelvora({"--undo", "--log-dir", logs.string()});
        EXPECT_EQ(undo.exit_code, 1);
        EXPECT_EQ(undo.out, "Nothing to undo in " + logs.string() + "\n");
    }
}

// Four files: three under the show's folder and one movie; the file with no episode number is left
// out, so the plan holds 3 of 3.
TEST_F(CliRun, AutoModeMatchesAMixedBatchFileByFile) {
    // Sorted, "01 - Pilot.mkv" comes first: it no longer makes the whole batch movies.
    file("Breaking Bad/Season 01/01 - Pilot.mkv");
    file("Breaking Bad/Season 01/Breaking.Bad.S01E02.mkv");
    file("Breaking Bad/Season 01/Cat in the Bag.mkv");
    file("Inception.2010.1080p.mkv");
    // A dry run is enough, since only the detection and the plan are checked.
    process::Result r = kelvora({"--api-key", "k", "--dry-run", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "Auto-detected mode: mixed (3 tv, 1 movie)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Rename plan: 3/3 files matched")) << r.out;
    EXPECT_TRUE(has_line(r.out, "    -> Breaking Bad - S01E02 - Title 2.mkv")) << r.out;
    EXPECT_TRUE(has_line(r.out, "    -> Inception (2010).mkv")) << r.out;
    // The file without a number is handed the first free episode, and the plan says so; the one
    // whose number is not read stays out of the plan.
    EXPECT_TRUE(has_line(r.out, "  No episode number read from: 01 - Pilot.mkv")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  Cat in the Bag.mkv")) << r.out;
    EXPECT_TRUE(has_line(
        r.out, "    -> Breaking Bad - S01E01 - Title 1.mkv  (episode assigned in order, not read from the name)"))
        << r.out;
}

TEST_F(CliRun, InputsAndModes) {
    // One movie at the top and one in a subfolder, to tell recursive from non-recursive scanning.
    file("Inception.2010.1080p.mkv");
    file("deeper/Other.Film.2001.mkv");
    process::Result top =
        kelvora({"--api-key", "k", "--dry-run", "--no-recursive", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(top.exit_code, 0);
    EXPECT_TRUE(has_line(top.out, "Found 1 media file(s)")) << top.out;
    EXPECT_TRUE(has_line(top.out, "Auto-detected mode: movie"));
    EXPECT_TRUE(has_line(top.out, "    -> Inception (2010).mkv"));

    // With -r the subfolder is scanned too, so two files are found.
    process::Result all = kelvora({"--api-key", "k", "--dry-run", "-r", "--log-dir", logs_.string(), media_.string()});
    EXPECT_TRUE(has_line(all.out, "Found 2 media file(s)")) << all.out;

    // A single file given directly is taken as media even with a .txt extension, unlike files
    // found by scanning.
    fs::path notes = file("notes.txt", "text");
    process::Result single = kelvora({"--api-key", "k", "--dry-run", "--log-dir", logs_.string(), notes.string()});
    EXPECT_EQ(single.exit_code, 0);
    EXPECT_TRUE(has_line(single.out, "Found 1 media file(s)")) << single.out;
    EXPECT_TRUE(has_line(single.out, "Auto-detected mode: movie"));

    fs::create_directories(root_ / "empty");
    // An empty folder ends the run with status 0 and a single line of output.
    process::Result none = kelvora({"--api-key", "k", (root_ / "empty").string()});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "No media files found.\n");
}

TEST_F(CliRun, FailuresSetTheExitStatus) {
    // Without a key from any source the run stops before any request, as the request count of zero
    // shows.
    file("Breaking.Bad.S01E01.mkv");
    process::Result no_key = kelvora({media_.string()});
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_EQ(no_key.out,
              "ERROR: TMDb API key required. Use --api-key or set TMDB_API_KEY environment variable.\n"
              "Get a free key at: https://www.themoviedb.org/settings/api\n");
    EXPECT_EQ(tmdb_.total_requests(), 0u);

    // A missing input path is reported with status 1.
    const std::string missing = (root_ / "nowhere").string();
    process::Result gone = kelvora({"--api-key", "k", missing});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.out, "ERROR: " + missing + " not found\n");

    // Each of these is a usage error: no arguments, unknown values for --mode, --conflict, -o or
    // --link-fallback, or an unknown option; all must exit 2 and write to standard error.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{},
                                                                                      {"--mode", "music", "x"},
                                                                                      {"--conflict", "keep", "x"},
                                                                                      {"-o", "link", "x"},
                                                                                      {"--link-fallback", "skip", "x"},
                                                                                      {"--bogus", "x"}}) {
        process::Result bad = kelvora(args);
        // The failure message names the first argument, or "(none)" for the empty list.
        EXPECT_EQ(bad.exit_code, 2) << (args.empty() ? "(none)" : args.front());
        EXPECT_FALSE(bad.err.empty());
    }

    // The key from the environment is used when no option gives one, and it reaches TMDb.
    testing::ScopedEnv key("TMDB_API_KEY", "env-key-42");
    // This guard outlives the fixture's unset and is restored first, so the key reaches only this
    // last run.
    process::Result env = kelvora({"--dry-run", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(env.exit_code, 0) << env.out;
    ASSERT_FALSE(tmdb_.server().requests().empty());
    // The first request to the fake TMDb must carry the key taken from the environment.
    EXPECT_NE(tmdb_.server().requests().front().query.find("api_key=env-key-42"), std::string::npos);
}

TEST_F(CliRun, TmdbFailuresEndTheRunWithStatusOneAfterTheMatchedFilesAreDone) {
    // A second show is added so one show can fail while the other still completes.
    tmdb_.add_show(1438, "The Wire", "2002-06-02");
    tmdb_.add_season(1438, 1, 1, 13);
    tmdb_.tv_search("The Wire", {1438});
    struct Case {
        testing::Reply reply;  // what the season of the second show answers
        std::string message;   // the first failure, as the error line shows it (a prefix)
    };
    // Each case breaks only the second show's season lookup: a server error, an HTML page, a rate
    // limit with a very long Retry-After that must not be waited out, and JSON nested past the
    // parser's depth limit.
    const Case cases[] = {
        {{500, "boom", {}}, "TMDb API error 500: boom"},
        {{200, "<html>Service Unavailable</html>", {{"Content-Type", "text/html"}}}, "Invalid TMDb response: "},
        {{429, "{}", {{"Retry-After", "999999999"}}}, "TMDb request failed after retries"},
        // 50,000 levels (250 KB, far below the size cap): refused, not followed into a stack overflow.
        {{200, nested_objects(50000), {}}, "Invalid TMDb response: arrays and objects nested deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case starts from fresh media, because the previous case moved the first show's file
        // into the library.
        fs::remove_all(media_);
        file("Breaking.Bad.S01E01.mkv", "bb");
        file("The.Wire.S01E01.mkv", "wire");
        // The server keeps its own copy: its thread may still hold the handler when the case ends.
        tmdb_.server().on("/3/tv/1438/season/1", [reply = c.reply](const testing::LoggedRequest&) { return reply; });
        process::Result r = kelvora({"--api-key", "k", "--log-dir", logs_.string(), media_.string()}, 20);
        // Status 1 because a request failed, even though the matched file was renamed.
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "Rename plan: 1/1 files matched")) << r.out;
        EXPECT_TRUE(has_line(r.out, "Done: 1 renamed, 0 skipped, 0 errors")) << r.out;
        EXPECT_EQ(read(media_ / "Breaking Bad (2008)" / "Season 01" / "Breaking Bad - S01E01 - Title 1.mkv"), "bb");
        // The second show's download must stay untouched under its original name.
        EXPECT_EQ(read(media_ / "The.Wire.S01E01.mkv"), "wire");
        // Only a prefix of the first failure is matched, since some messages go on with details.
        EXPECT_NE(r.err.find("ERROR: 1 TMDb request(s) failed (first: " + c.message), std::string::npos) << r.err;
    }

    // A dry run whose searches failed says so by its status too.
    tmdb_.fail("/search/movie", 503);
    fs::remove_all(media_);
    file("Inception.2010.mkv");
    process::Result dry = kelvora({"--api-key", "k", "--dry-run", "--log-dir", logs_.string(), media_.string()}, 20);
    EXPECT_EQ(dry.exit_code, 1) << dry.out << dry.err;
    EXPECT_TRUE(has_line(dry.out, "Rename plan: 0/0 files matched")) << dry.out;
    EXPECT_TRUE(has_line(dry.out, "Dry run — no files were renamed.")) << dry.out;
    EXPECT_NE(dry.err.find("ERROR: 1 TMDb request(s) failed (first: TMDb API error 503: "), std::string::npos)
        << dry.err;
}

TEST_F(CliRun, AServiceThatAnswers404EverywhereFailsTheRun) {
    // An HTTP server with no routes stands in for a service root that is wrong.
    testing::FakeHttpServer wrong_root;  // no routes: every path answers 404
    // The environment override points the program at that server instead of the fake TMDb.
    testing::ScopedEnv root("KELVORA_TMDB_API_ROOT", wrong_root.root() + "/3");
    fs::path video = file("Breaking.Bad.S01E02.mkv", "episode two");
    process::Result r = kelvora({"--api-key", "k", "--log-dir", logs_.string(), media_.string()}, 20);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // Every search fails, so nothing matches and the video is left alone.
    EXPECT_TRUE(has_line(r.out, "Rename plan: 0/0 files matched")) << r.out;
    EXPECT_NE(r.err.find("TMDb request(s) failed (first: TMDb resource not found: /search/tv)"), std::string::npos)
        << r.err;
    EXPECT_EQ(read(video), "episode two");
    // A non-empty request list proves the override was really used, rather than the run failing
    // for another reason.
    EXPECT_FALSE(wrong_root.requests().empty());
}

TEST_F(CliRun, AStalledAnswerFailsItsOwnShowGroupAndTheBatchGoesOn) {
    // The returned show is kept so the search handler can answer with it.
    const json wire = tmdb_.add_show(1438, "The Wire", "2002-06-02");
    tmdb_.add_season(1438, 1, 1, 13);
    // The search for the first show sends its status line and half its body, then nothing, and
    // at last drops the connection.
    testing::Reply stalls{200, R"({"page":1,"results":[],"total_pages":1,"total_results":0})", {}, true};
    // The stall length controls how long the half-sent answer hangs before the connection drops.
    stalls.stall_ms = 300;
    // The search answers depend on the query: only the first show's search stalls; any other
    // search returns the second show.
    tmdb_.server().on("/3/search/tv", [stalls, wire](const testing::LoggedRequest& r) {
        if (testing::query_param(r.query, "query") == "Breaking Bad") return stalls;
        return testing::Reply{200, json{{"page", 1}, {"results", json::array({wire})}}.dump(), {}};
    });
    file("Breaking.Bad.S01E01.mkv", "bb");
    file("The.Wire.S01E01.mkv", "wire");
    process::Result r = kelvora({"--api-key", "k", "--log-dir", logs_.string(), media_.string()}, 20);
    // The stalled group fails on its own: the other show is matched and renamed, and the status is
    // still 1.
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Rename plan: 1/1 files matched")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Done: 1 renamed, 0 skipped, 0 errors")) << r.out;
    EXPECT_EQ(read(media_ / "The Wire (2002)" / "Season 01" / "The Wire - S01E01 - Title 1.mkv"), "wire");
    EXPECT_EQ(read(media_ / "Breaking.Bad.S01E01.mkv"), "bb");
    EXPECT_NE(r.err.find("ERROR: 1 TMDb request(s) failed (first: Network error: "), std::string::npos) << r.err;
}

TEST_F(CliRun, ServiceTextReachesTheTerminalWithoutControlCharacters) {
    // The show title carries a terminal title sequence, a bell and a clear-screen sequence, all
    // from the service.
    tmdb_.add_show(1396, "Breaking Bad\x1b]0;PWNED\x07\x1b[2J", "2008-01-20");
    json& season = tmdb_.add_season(1396, 1, 1, 7);
    // Episode 2's name also carries a colour sequence, reached through --verbose output.
    season["episodes"][1]["name"] = "Cat\x1b[31m's in the Bag";
    file("Breaking.Bad.S01E02.mkv");
    process::Result r =
        kelvora({"--api-key", "k", "--verbose", "--dry-run", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Neither stream may contain any ESC or BEL byte.
    for (const std::string* printed : {&r.out, &r.err}) {
        EXPECT_EQ(printed->find('\x1b'), std::string::npos) << *printed;
        EXPECT_EQ(printed->find('\x07'), std::string::npos) << *printed;
    }
    // Shown, with each control character replaced.
    EXPECT_NE(r.out.find("Breaking Bad\uFFFD]0;PWNED\uFFFD\uFFFD[2J"), std::string::npos) << r.out;
}

TEST_F(CliRun, WriteErrorsOnStandardOutputEndTheCommandWithStatusOne) {
    fs::path video = file("Breaking.Bad.S01E02.mkv", "episode two");
    // Run through sh: the program path becomes $0 and its arguments $@, with standard output sent
    // to /dev/full, where every write fails with "No space left on device".
    const std::vector<std::string> to_full_disk = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
    // Parse-only, a dry run, a real run and --version: each must notice the failed write and exit
    // 1.
    const std::vector<std::vector<std::string>> commands = {
        {"--parse-only", media_.string()},
        {"--api-key", "k", "--dry-run", "--log-dir", logs_.string(), media_.string()},
        {"--api-key", "k", "--log-dir", logs_.string(), media_.string()},
        {"--version"},
    };
    for (const auto& args : commands) {
        // The 60 and the shell prefix are passed straight through to the run helper.
        process::Result r = kelvora(args, 60, to_full_disk);
        EXPECT_EQ(r.exit_code, 1) << args.front() << ": " << r.err;
        EXPECT_NE(r.err.find("ERROR: Cannot write to standard output: No space left on device"), std::string::npos)
            << args.front() << ": " << r.err;
    }
    // A plan that could not be shown is not carried out.
    EXPECT_EQ(read(video), "episode two");
    // The real run must have stopped before renaming, so the video keeps its content and no
    // manifest exists.
    EXPECT_TRUE(manifests(logs_).empty());
}

TEST_F(CliRun, FifosAreNeitherListedNorOpened) {
    // A FIFO named like a video beside a real one, another as the input, and one at the cache path.
    file("Breaking.Bad.S01E01.mkv", "bb");
    // A FIFO named like an episode beside a real video; opening it for reading would block until a
    // writer appears.
    ASSERT_EQ(::mkfifo((media_ / "x.S01E02.mkv").c_str(), 0644), 0);
    fs::create_directories(logs_);
    // A FIFO where the cache file would be, which must not be read either.
    ASSERT_EQ(::mkfifo((logs_ / "tmdb_cache.json").c_str(), 0644), 0);

    process::Result r = kelvora({"--api-key", "k", "-o", "copy", "--log-dir", logs_.string(), media_.string()}, 20);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Only the regular video is counted; the FIFO is neither listed nor renamed.
    EXPECT_TRUE(has_line(r.out, "Found 1 media file(s)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Done: 1 renamed, 0 skipped, 0 errors")) << r.out;
    // The cache load fails with a message but does not stop the run.
    EXPECT_NE(r.err.find("Cache load failed: " + (logs_ / "tmdb_cache.json").string() + ": Not a regular file"),
              std::string::npos)
        << r.err;
    // Both FIFOs must still be FIFOs, so they were neither replaced nor moved.
    EXPECT_TRUE(fs::is_fifo(media_ / "x.S01E02.mkv"));
    EXPECT_TRUE(fs::is_fifo(logs_ / "tmdb_cache.json"));

    const std::string fifo = (media_ / "x.S01E02.mkv").string();
    // A FIFO given as the input itself is refused with status 1.
    process::Result single = kelvora({"--api-key", "k", "--log-dir", logs_.string(), fifo}, 20);
    EXPECT_EQ(single.exit_code, 1);
    EXPECT_EQ(single.out, "ERROR: " + fifo + " is not a regular file or folder\n");
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(CliRun, UnreadableFoldersAreNamedOnStandardError) {
    file("open/Show.S01E01.mkv");
    file("locked/Show.S01E02.mkv");
    // Others get read and search rights on the root, so a different user can still reach the media
    // folder.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // The locked folder has no permissions at all, so it cannot be listed.
    fs::permissions(media_ / "locked", fs::perms::none);
    // Root reads every folder: run the program as "nobody" then.
    std::vector<std::string> as_user;
    // User and group 65534 are taken as "nobody"; setpriv drops root before running the program.
    if (::geteuid() == 0) as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    process::Result r = kelvora({"--parse-only", media_.string()}, 20, as_user);
    // Permissions are restored right after the run, before any skip, so the temporary folder can
    // still be removed.
    fs::permissions(media_ / "locked", fs::perms::owner_all);
    if (!r.started) GTEST_SKIP() << "cannot run the program as another user: " << r.error;
    // A permission failure without the program's own folder message means the user cannot start
    // the program at all, which is not what is tested.
    if (r.exit_code != 0 && r.err.find("Permission denied") != std::string::npos &&
        r.err.find("Cannot read folder") == std::string::npos)
        GTEST_SKIP() << "the user nobody cannot run the built program here: " << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Show.S01E01.mkv"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Show.S01E02.mkv"), std::string::npos) << r.out;
    // Standard error must hold exactly the one line naming the locked folder.
    EXPECT_EQ(r.err, "Cannot read folder " + (media_ / "locked").string() + ": Permission denied\n");
}

TEST_F(CliRun, NfoAndArtworkAfterTheRun) {
    // Every image request is answered with JPEG start bytes followed by the requested path, so
    // each saved picture shows which size and path was fetched.
    tmdb_.server().on_prefix("/t/p/", [](const testing::LoggedRequest& r) {
        return testing::Reply{200, "\xFF\xD8\xFFimage:" + r.path, {{"Content-Type", "image/jpeg"}}};
    });
    file("Breaking.Bad.S01E01.mkv");
    process::Result r = kelvora({"--api-key", "k", "--nfo", "--artwork", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path show = media_ / "Breaking Bad (2008)";
    // Two NFO files: one for the show and one for the episode.
    EXPECT_TRUE(has_line(r.out, "Generated 2 NFO file(s)")) << r.out;
    EXPECT_EQ(read(show / "Breaking Bad (2008).nfo"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<tvshow>\n"
              "    <title>Breaking Bad</title>\n"
              "    <year>2008</year>\n"
              "    <plot>About Breaking Bad</plot>\n"
              "    <rating>7.5</rating>\n"
              "    <tmdbid>1396</tmdbid>\n"
              "</tvshow>\n");
    EXPECT_EQ(read(show / "Season 01" / "Breaking Bad - S01E01 - Title 1.nfo"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<episodedetails>\n"
              "    <title>Title 1</title>\n"
              "    <showtitle>Breaking Bad</showtitle>\n"
              "    <season>1</season>\n"
              "    <episode>1</episode>\n"
              "    <plot></plot>\n"
              "    <rating>8.0</rating>\n"
              "    <aired>2008-01-20</aired>\n"
              "</episodedetails>\n");
    EXPECT_TRUE(has_line(r.out, "Downloaded 2 artwork file(s)")) << r.out;
    // The poster comes from the w500 size and the fan art from w1280.
    EXPECT_EQ(read(show / "Artwork" / "poster.jpg"), "\xFF\xD8\xFFimage:/t/p/w500/poster1396.jpg");
    EXPECT_EQ(read(show / "Artwork" / "fanart.jpg"), "\xFF\xD8\xFFimage:/t/p/w1280/backdrop1396.jpg");
    EXPECT_TRUE(has_line(r.out, "Done: 1 renamed, 0 skipped, 0 errors"));
}

TEST_F(CliRun, NfoOnlyForEntriesTheRunCompleted) {
    // Episode 1 is in the library already with its own NFO: the run skips it and leaves that NFO.
    const fs::path season = media_ / "Breaking Bad (2008)" / "Season 01";
    // Episode 1 already exists in the library with its own NFO, so the run skips it.
    file("Breaking Bad (2008)/Season 01/Breaking Bad - S01E01 - Title 1.mkv", "library");
    file("Breaking Bad (2008)/Season 01/Breaking Bad - S01E01 - Title 1.nfo", "the library's own");
    file("dl/Breaking.Bad.S01E01.mkv", "download one");
    file("dl/Breaking.Bad.S01E02.mkv", "download two");
    process::Result r = kelvora(
        {"--api-key", "k", "--nfo", "--dest", media_.string(), "--log-dir", logs_.string(), (media_ / "dl").string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Done: 1 renamed, 1 skipped, 0 errors")) << r.out;
    // The skipped episode's NFO keeps the library's own text; only the episode the run completed
    // gets a new NFO.
    EXPECT_EQ(read(season / "Breaking Bad - S01E01 - Title 1.nfo"), "the library's own");
    EXPECT_TRUE(fs::exists(season / "Breaking Bad - S01E02 - Title 2.nfo"));
    EXPECT_EQ(read(media_ / "dl/Breaking.Bad.S01E01.mkv"), "download one");
}

TEST_F(CliRun, MovieModeNfoAndArtworkComeFromEachMatch) {
    tmdb_.server().on_prefix("/t/p/", [](const testing::LoggedRequest& r) {
        return testing::Reply{200, "\xFF\xD8\xFFimage:" + r.path, {{"Content-Type", "image/jpeg"}}};
    });
    // add_movie returns a reference, so setting poster_path changes what the fake service serves.
    json& inception = tmdb_.add_movie(27205, "Inception", "2010-07-15");
    inception["poster_path"] = "/inception.jpg";
    tmdb_.movie_search("Inception", {27205});
    file("Inception.2010.1080p.mkv");
    process::Result r = kelvora(
        {"--api-key", "k", "--mode", "movie", "--nfo", "--artwork", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path folder = media_ / "Inception (2010)";
    EXPECT_TRUE(fs::exists(folder / "Inception (2010).mkv"));
    EXPECT_TRUE(has_line(r.out, "Generated 1 NFO file(s)")) << r.out;
    EXPECT_EQ(read(folder / "Inception (2010).nfo"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<movie>\n"
              "    <title>Inception</title>\n"
              "    <year>2010</year>\n"
              "    <plot>About Inception</plot>\n"
              "    <tagline></tagline>\n"
              "    <runtime>0</runtime>\n"
              "    <rating>7.0</rating>\n"
              "    <tmdbid>27205</tmdbid>\n"
              "    <director></director>\n"
              "</movie>\n");
    // Only the poster is downloaded because this movie has no backdrop.
    EXPECT_TRUE(has_line(r.out, "Downloaded 1 artwork file(s)")) << r.out;  // no backdrop at TMDb
    EXPECT_EQ(read(folder / "Artwork" / "poster.jpg"), "\xFF\xD8\xFFimage:/t/p/w500/inception.jpg");
}

// A picture that cannot be fetched, or an answer that is no picture (a captive portal's log-in
// page), is an error of the run: nothing is stored, the "Done" line counts it, the status is 1.
TEST_F(CliRun, PicturesThatAreNotFetchedAreErrorsOfTheRun) {
    struct Case {
        const char* what;
        int status;
    };
    // One case answers with a server error, the other with status 200 but an HTML page instead of
    // a picture.
    for (const Case& c : {Case{"service unavailable", 503}, Case{"captive portal", 200}}) {
        SCOPED_TRACE(c.what);
        tmdb_.server().on_prefix("/t/p/", [&c](const testing::LoggedRequest&) {
            return testing::Reply{
                c.status, "<html><body>Sign in to continue</body></html>", {{"Content-Type", "text/html"}}};
        });
        // Each case writes to its own library, named after the status, so the second starts with
        // no pictures.
        const fs::path library = root_ / (std::string("library ") + std::to_string(c.status));
        // Written again each round, because the previous case moved the video into its library.
        file("Breaking.Bad.S01E01.mkv");
        process::Result r = kelvora(
            {"--api-key", "k", "--artwork", "--dest", library.string(), "--log-dir", logs_.string(), media_.string()});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        // The two errors are the poster and the fan art; the video itself is still renamed.
        EXPECT_TRUE(has_line(r.out, "Done: 1 renamed, 0 skipped, 2 errors")) << r.out;
        EXPECT_TRUE(fs::exists(library / "Breaking Bad (2008)/Season 01/Breaking Bad - S01E01 - Title 1.mkv"));
        EXPECT_FALSE(fs::exists(library / "Breaking Bad (2008)/Artwork/poster.jpg"));
        EXPECT_FALSE(fs::exists(library / "Breaking Bad (2008)/Artwork/fanart.jpg"));
    }
}

// The library's own NFO file and poster go to the trash when the run replaces them; undo brings
// them back and removes what the run wrote.
TEST_F(CliRun, ReplacedSidecarsComeBackWithUndo) {
    tmdb_.server().on_prefix("/t/p/", [](const testing::LoggedRequest& r) {
        return testing::Reply{200, "\xFF\xD8\xFFimage:" + r.path, {{"Content-Type", "image/jpeg"}}};
    });
    const fs::path show = root_ / "TV/Breaking Bad (2008)";
    // The show folder in the library already holds an NFO and a poster of its own, which the run
    // will replace.
    fs::create_directories(show / "Artwork");
    std::ofstream(show / "Breaking Bad (2008).nfo") << "my own show NFO";
    std::ofstream(show / "Artwork/poster.jpg") << "my own poster";
    const fs::path video = file("Breaking.Bad.S01E01.mkv", "episode one");

    process::Result r = kelvora({"--api-key", "k", "--nfo", "--artwork", "--dest", (root_ / "TV").string(), "--log-dir",
                                 logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Done: 1 renamed, 0 skipped, 0 errors")) << r.out;
    EXPECT_EQ(read(show / "Artwork/poster.jpg"), "\xFF\xD8\xFFimage:/t/p/w500/poster1396.jpg");
    EXPECT_NE(read(show / "Breaking Bad (2008).nfo").find("<tvshow>"), std::string::npos);
    std::vector<std::string> trashed;
    // Replaced files go to the freedesktop trash under XDG_DATA_HOME, which SetUp points into the
    // test folder.
    for (const auto& e : fs::directory_iterator(root_ / "data/Trash/files")) trashed.push_back(read(e.path()));
    // Sorted, because the order of directory entries is not fixed.
    std::sort(trashed.begin(), trashed.end());
    EXPECT_EQ(trashed, (std::vector<std::string>{"my own poster", "my own show NFO"}));

    process::Result undo = kelvora({"--undo", "--log-dir", logs_.string()});
    EXPECT_EQ(undo.exit_code, 0) << undo.out << undo.err;
    // The video, the episode NFO, the show NFO, the poster and the fan art, and the two files
    // from the trash.
    EXPECT_TRUE(has_line(undo.out, "Undo complete: 7 restored, 0 errors")) << undo.out;
    EXPECT_EQ(read(video), "episode one");
    EXPECT_EQ(read(show / "Breaking Bad (2008).nfo"), "my own show NFO");
    EXPECT_EQ(read(show / "Artwork/poster.jpg"), "my own poster");
    // Fan art did not exist before the run, so undo removes it rather than restoring anything.
    EXPECT_FALSE(fs::exists(show / "Artwork/fanart.jpg"));
    EXPECT_FALSE(fs::exists(show / "Season 01/Breaking Bad - S01E01 - Title 1.nfo"));
}

// After "suffix" the episode NFO is named after the numbered video, not the library's old file.
TEST_F(CliRun, EpisodeNfoFollowsTheSuffixedVideo) {
    const fs::path season = root_ / "TV/Breaking Bad (2008)/Season 01";
    fs::create_directories(season);
    // The library already holds episode 1, so "--conflict suffix" gives the download the name with
    // "_1".
    std::ofstream(season / "Breaking Bad - S01E01 - Title 1.mkv") << "the library's own";
    file("Breaking.Bad.S01E01.mkv", "download");
    process::Result r = kelvora({"--api-key", "k", "--nfo", "--conflict", "suffix", "--dest", (root_ / "TV").string(),
                                 "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read(season / "Breaking Bad - S01E01 - Title 1_1.mkv"), "download");
    EXPECT_TRUE(fs::exists(season / "Breaking Bad - S01E01 - Title 1_1.nfo"));
    // No NFO may be written under the library's old name.
    EXPECT_FALSE(fs::exists(season / "Breaking Bad - S01E01 - Title 1.nfo"));
}

// Runs the program from `folder` as its current folder.
class ScopedCurrentFolder {
public:
    // Switches the process's current folder; the previous one is saved first so it can be
    // restored.
    explicit ScopedCurrentFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    ~ScopedCurrentFolder() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if the old folder has gone.
        fs::current_path(previous_, ec);
    }

private:
    fs::path previous_;
};

TEST_F(CliRun, WithoutLogDirTheRunIsKeptInThePerUserHomeAndCanBeUndone) {
    fs::path video = file("Breaking.Bad.S01E02.mkv", "episode two");
    const fs::path work = root_ / "work";
    fs::create_directories(work);
    // The current folder is an empty folder, so anything the program writes relative to it would
    // show up there.
    ScopedCurrentFolder cwd(work);

    process::Result r = kelvora({"--api-key", "k", media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Done: 1 renamed, 0 skipped, 0 errors")) << r.out;
    EXPECT_FALSE(fs::exists(video));
    // Without --log-dir, the cache and the manifests go to the KELVORA_HOME set in SetUp.
    EXPECT_TRUE(fs::exists(home_ / "tmdb_cache.json"));
    EXPECT_EQ(manifests(home_ / "logs").size(), 1u);
    // The current folder stays empty after the run.
    EXPECT_TRUE(fs::is_empty(work));  // nothing in the current folder

    // The second run finds the show and its season in the shared cache. (Its search differs: the
    // library folder's name carries the year, so that query is new.)
    process::Result again = kelvora({"--api-key", "k", "--dry-run", (media_ / "Breaking Bad (2008)").string()});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    // Exactly one request each for the show and its season across both runs, so the second run
    // took them from the cache.
    EXPECT_EQ(tmdb_.count("/tv/1396"), 1u);
    EXPECT_EQ(tmdb_.count("/tv/1396/season/1"), 1u);

    // Undo without --log-dir finds the manifest in the per-user home.
    process::Result undo = kelvora({"--undo"});
    EXPECT_EQ(undo.exit_code, 0) << undo.out << undo.err;
    EXPECT_TRUE(has_line(undo.out, "Undo complete: 1 restored, 0 errors")) << undo.out;
    EXPECT_EQ(read(video), "episode two");
    EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(CliRun, AnUnreadableRecordIsAnErrorNotAGuess) {
    // A record whose operation is not one the program writes is not undone as a move.
    fs::create_directories(home_ / "logs");
    file("TV/a.mkv", "a");
    // A handwritten manifest recording the action "move", which the program does not write.
    std::ofstream(home_ / "logs" / "rename_manifest_20240101_000000.json")
        << R"({"version": 1, "mode": "move", "results": [{"success": true, "source": ")" << (media_ / "a.mkv").string()
        << R"(", "destination": ")" << (media_ / "TV/a.mkv").string() << R"(", "action": "move", "error": null}]})";
    process::Result undo = kelvora({"--undo"});
    EXPECT_EQ(undo.exit_code, 1);
    // The entry counts as an error, not as a restore, so the status is 1.
    EXPECT_TRUE(has_line(undo.out, "Undo complete: 0 restored, 1 errors")) << undo.out;
    EXPECT_NE(undo.err.find("Unknown operation \"move\""), std::string::npos) << undo.err;
    // The file stays where the record left it, and the manifest stays unmarked.
    EXPECT_TRUE(fs::exists(media_ / "TV/a.mkv"));
    EXPECT_TRUE(fs::exists(home_ / "logs" / "rename_manifest_20240101_000000.json"));  // not marked undone
}

// A file whose name says nothing, identified by its content hash through the OpenSubtitles key.
class CliOpenSubtitles : public CliRun {
protected:
    void SetUp() override {
        CliRun::SetUp();
        // The fake hash lookup answers with episode 3 of show 1396, a match that the file name
        // alone cannot give.
        const json details = {{"feature_type", "Episode"},
                              {"parent_title", "Breaking Bad"},
                              {"season_number", 1},
                              {"episode_number", 3},
                              {"year", 2008},
                              {"title", "Title 3"},
                              {"parent_tmdb_id", 1396}};
        const json answer = {{"total_count", 1},
                             {"data", json::array({{{"id", "1"}, {"attributes", {{"feature_details", details}}}}})}};
        opensubtitles_.on("/api/v1/subtitles", testing::Reply{200, answer.dump(), {}});
        // A large video whose name says nothing, so only the hash lookup can match it.
        file("video.mkv", std::string(200000, 'x'));
    }
    // Every request to the fake service, and the run's whole output, with the key's verdict.
    void expect_key_used_and_never_shown(const process::Result& r, const std::string& key) {
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // Exactly one request to the fake service, carrying the key in the Api-Key header.
        const auto requests = opensubtitles_.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Api-Key"), key);
        EXPECT_TRUE(has_line(r.out, "    -> Breaking Bad - S01E03 - Title 3.mkv")) << r.out;
        EXPECT_EQ(r.out.find(key), std::string::npos);
        EXPECT_EQ(r.err.find(key), std::string::npos);
        // Every regular file under the root is searched too, so the key is in no cache, log or
        // manifest.
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(read(entry.path()).find(key), std::string::npos) << entry.path();
            }
        }
    }

    testing::FakeHttpServer opensubtitles_;
    // Declared after opensubtitles_, so that server exists when its root is read here; the
    // override points the program at it.
    testing::ScopedEnv root_env_{"KELVORA_OPENSUBTITLES_API_ROOT", opensubtitles_.root() + "/api/v1"};
};

TEST_F(CliOpenSubtitles, KeyFromTheOption) {
    // The key comes from the option, in a dry run with --verbose so as much as possible is
    // printed.
    process::Result r = kelvora({"--api-key", "k", "--opensubtitles-key", "os-secret-option-31", "--mode", "tv",
                                 "--verbose", "--dry-run", media_.string()});
    expect_key_used_and_never_shown(r, "os-secret-option-31");
}

TEST_F(CliOpenSubtitles, KeyFromTheEnvironment) {
    testing::ScopedEnv key("OPENSUBTITLES_API_KEY", "os-secret-env-77");
    // A real run with the key from the environment; the renamed file must exist afterwards.
    process::Result r = kelvora({"--api-key", "k", "--mode", "tv", "--verbose", media_.string()});
    expect_key_used_and_never_shown(r, "os-secret-env-77");
    EXPECT_TRUE(fs::exists(media_ / "Breaking Bad (2008)" / "Season 01" / "Breaking Bad - S01E03 - Title 3.mkv"));
}

TEST_F(CliOpenSubtitles, KeysEchoedByTheServicesAreNeverPrinted) {
    const std::string tmdb_key = "0123456789abcdef0123456789abcdef";
    const std::string os_key = "os-secret-echoed-55";
    // OpenSubtitles refuses with a reason phrase that repeats the key.
    testing::RawHttpServer echo("HTTP/1.1 401 Unknown API key " + os_key +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    testing::ScopedEnv to_echo("KELVORA_OPENSUBTITLES_API_ROOT", echo.root() + "/api/v1");
    // TMDb cuts its answer off inside a string that repeats the request, key and all.
    tmdb_.server().on("/3/tv/1396/season/1", [](const testing::LoggedRequest& r) {
        // The season answer is cut off inside a JSON string that repeats the request path and
        // query, including the TMDb key.
        return testing::Reply{200, R"({"status_message":"Invalid request: )" + r.path + "?" + r.query, {}};
    });
    file("Breaking.Bad.S01E01.mkv", std::string(200000, 'x'));
    process::Result r = kelvora({"--api-key", tmdb_key, "--opensubtitles-key", os_key, "--verbose", "--dry-run",
                                 "--log-dir", logs_.string(), media_.string()},
                                30);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_FALSE(echo.requests().empty());
    // The reason phrase is printed with the key masked as ***.
    EXPECT_NE(r.err.find("OpenSubtitles hash lookup failed: HTTP Error 401: Unknown API key ***"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(first: Invalid TMDb response: "), std::string::npos) << r.err;
    // The echoed query is printed with the TMDb key masked.
    EXPECT_NE(r.err.find("api_key=***"), std::string::npos) << r.err;
    // Neither key may appear anywhere in the combined output.
    for (const std::string& key : {tmdb_key, os_key}) EXPECT_EQ((r.out + r.err).find(key), std::string::npos) << key;
}

TEST_F(CliOpenSubtitles, NoKeyNoLookup) {
    process::Result r = kelvora({"--api-key", "k", "--mode", "tv", "--dry-run", media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Without an OpenSubtitles key from any source, the service must get no request.
    EXPECT_TRUE(opensubtitles_.requests().empty());
}

// Runs inside a private keyring session (see tests/support/with-keyring).
TEST(CliKeyring, KeyFromTheCredentialStore) {
    // Skipped unless a private keyring session was set up for the run.
    if (!std::getenv("KELVORA_KEYRING_SESSION")) GTEST_SKIP() << "needs a private keyring session";
    FakeTmdb tmdb;
    testing::ScopedEnv no_env_key("TMDB_API_KEY", std::nullopt);
    // The key is placed in the credential store while the environment variable is unset, so the
    // store is the only source.
    ASSERT_TRUE(credentials::write("Kelvora", "tmdb_api_key", "stored-key-7"));
    const testing::TempDir tmp;
    const fs::path folder = tmp.path();
    testing::ScopedEnv home("KELVORA_HOME", (folder / "home").string());
    std::ofstream(folder / "Show.S01E01.mkv") << "x";
    process::Result r = kelvora({"--dry-run", "--log-dir", (folder / "logs").string(), folder.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_FALSE(tmdb.server().requests().empty());
    // The first TMDb request must carry the stored key.
    EXPECT_NE(tmdb.server().requests().front().query.find("api_key=stored-key-7"), std::string::npos);
    // Removes the stored key, so the keyring holds no leftover entry for later tests.
    credentials::erase("Kelvora", "tmdb_api_key");
}

TEST(CliKeyring, OpenSubtitlesKeyFromTheCredentialStore) {
    if (!std::getenv("KELVORA_KEYRING_SESSION")) GTEST_SKIP() << "needs a private keyring session";
    FakeTmdb tmdb;
    testing::FakeHttpServer opensubtitles;
    testing::ScopedEnv root("KELVORA_OPENSUBTITLES_API_ROOT", opensubtitles.root() + "/api/v1");
    testing::ScopedEnv no_env_key("OPENSUBTITLES_API_KEY", std::nullopt);
    // The lookup answers with no result; only the request's header is checked.
    opensubtitles.on("/api/v1/subtitles", testing::Reply{200, R"({"total_count": 0, "data": []})", {}});
    ASSERT_TRUE(credentials::write("Kelvora", "opensubtitles_api_key", "stored-os-key-9"));
    // A folder named with the process id, so parallel runs do not share it; it is removed at the
    // end.
    fs::path folder = fs::temp_directory_path() / ("kelvora-cli-keyring-os-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "Show.S01E01.mkv") << std::string(200000, 'x');
    process::Result r =
        kelvora({"--api-key", "k", "--dry-run", "--verbose", "--log-dir", (folder / "logs").string(), folder.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto requests = opensubtitles.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The stored key must be sent as the Api-Key header, yet never printed.
    EXPECT_EQ(requests[0].header("Api-Key"), "stored-os-key-9");
    EXPECT_EQ((r.out + r.err).find("stored-os-key-9"), std::string::npos);
    credentials::erase("Kelvora", "opensubtitles_api_key");
    fs::remove_all(folder);
}

}  // namespace
}  // namespace kelvora
