// Rename and Undo Last in the window: real runs on temporary folders, matched against the fake
// TMDb, confirmed through the scripted prompter; the outcome is read from the disk.

#include "fakes/fake_tmdb.h"
#include "gui_test_support.h"
#include "kelvora/matching/movie_matcher.h"
#include "kelvora/matching/tv_matcher.h"
#include "kelvora/renaming/undo.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/support/fs_ops.h"
#include "scripted_prompter.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <fstream>
#include <sstream>
#include <utility>

// Inside the namespace, `testing::` names our test helpers, not GoogleTest.
namespace kelvora {

using namespace kelvora::gui;
namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, so a file can go straight into a folder such as downloads that
// nothing has made yet. The unnamed stream is closed at the end of the statement, so the bytes are
// on disk before the next line reads or renames the file. Binary mode keeps the content byte for
// byte.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Returns the whole file as one string by streaming the file buffer into a stringstream. A missing
// file inserts nothing, so the result is an empty string and a content check fails on its
// comparison instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Each test gets its own temporary home, fake TMDb server, work folder, scripted prompter and
// shown window. SetUp builds them and TearDown removes them, so each test starts from empty
// folders and a fresh window.
class RenameUndoTest : public ::testing::Test {
protected:
    std::unique_ptr<testing::TempHome> home_;
    std::unique_ptr<testing::FakeTmdb> tmdb_;
    std::unique_ptr<testing::TempDir> dir_;
    // Shared with the window, which sends every message and question through it. The test keeps
    // its own pointer so it can script the answers and read what was asked.
    std::shared_ptr<testing::ScriptedPrompter> prompter_;
    std::unique_ptr<KelvoraGUI> window_;

    // Downloads and library are two folders of one temporary directory. Tests write their inputs
    // to in_dir() and, unless they choose another destination, expect the results under lib().
    fs::path in_dir() const { return dir_->path() / "downloads"; }
    fs::path lib() const { return dir_->path() / "Library"; }

    // Loads `files` as a loaded folder would and matches them the way the window's match does.
    void load(const std::vector<fs::path>& files, bool tv) {
        testing::peek(*window_).files() = files;
        testing::peek(*window_).loaded_folders() = {in_dir()};
        // A fresh cache local to this call, separate from the window's own, so this match does not
        // reuse lookups made earlier in the test.
        MetadataCache cache;
        testing::peek(*window_).matches() = tv ? auto_match_tv(files, cache) : auto_match_movies(files, cache);
        // The Mode text is set to agree with the matcher chosen above. Because load() takes only a
        // bool, the "Auto" mode is never set here.
        testing::set_text(*window_, "Mode", tv ? QStringLiteral("TV Shows") : QStringLiteral("Movies"));
    }

    // Presses Rename, answers the confirmation and waits for the completion step.
    QString rename(bool wait = true) {
        // Exactly one yes is queued, for the confirmation. If the run asked a second yes/no
        // question, it would find the queue empty and the prompter would throw.
        prompter_->yes_no_answers.push_back(true);
        testing::control<QPushButton>(*window_, "actionButton")->click();
        // With false, this returns while the run is still going, so a test can check the locked
        // controls or press Cancel itself.
        if (wait) finish();
        // Walks the record newest first, so after several renames in one test the returned text is
        // this run's confirmation. An empty QString means no Confirm was asked.
        for (auto it = prompter_->asked.rbegin(); it != prompter_->asked.rend(); ++it)
            if (it->title == QStringLiteral("Confirm")) return it->text;
        return {};
    }
    void finish() {
        // Waits up to 30 s for the controls to unlock, which marks the end of the run. Then it
        // flushes the window's log so log_messages sees the run's last lines.
        ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!testing::peek(*window_).controls_locked()); }, 30000));
        testing::flush_log(*window_);
    }
    void undo() {
        prompter_->yes_no_answers.push_back(true);
        testing::control<QPushButton>(*window_, "Undo Last")->click();
        // Checked right after the click: the undo must be running in the background with the
        // controls locked, not finishing inside the click.
        ASSERT_TRUE(testing::peek(*window_).controls_locked());
        finish();
    }

    // Heat known to the fake TMDb and waiting in the download folder, holding "heat", for a run
    // without NFO files or artwork.
    fs::path heat_download() {
        testing::set_checked(*window_, "NFO Files", false);
        testing::set_checked(*window_, "Artwork", false);
        // Registers movie 949 and makes a search for "Heat" answer with that id, so Heat.1995.mkv
        // has something to match.
        tmdb_->add_movie(949, "Heat", "1995-12-15");
        tmdb_->movie_search("Heat", {949});
        const fs::path f = in_dir() / "Heat.1995.mkv";
        // The content "heat" lets a later read tell whether the file at a path is this download.
        write_file(f, "heat");
        return f;
    }

    // Heat and Inception known to the fake TMDb and waiting in the download folder, for a run
    // without NFO files or artwork.
    std::pair<fs::path, fs::path> two_movie_downloads() {
        testing::set_checked(*window_, "NFO Files", false);
        testing::set_checked(*window_, "Artwork", false);
        // The same set-up as heat_download() with a second movie. The contents "a" and "b" tell
        // the two files apart after a run or an undo.
        tmdb_->add_movie(949, "Heat", "1995-12-15");
        tmdb_->add_movie(27205, "Inception", "2010-07-15");
        tmdb_->movie_search("Heat", {949});
        tmdb_->movie_search("Inception", {27205});
        const fs::path a = in_dir() / "Heat.1995.mkv", b = in_dir() / "Inception.2010.mkv";
        write_file(a, "a");
        write_file(b, "b");
        return {a, b};
    }

    void SetUp() override {
        testing::apply_theme_once();
        home_ = std::make_unique<testing::TempHome>();
        tmdb_ = std::make_unique<testing::FakeTmdb>();
        dir_ = std::make_unique<testing::TempDir>();
        // Every image request under "/t/p/" gets a body that ends with its own request path. A
        // test can then read from a saved picture which size and file were fetched, e.g.
        // "/t/p/w342/s.jpg".
        tmdb_->server().on_prefix("/t/p/", [](const testing::LoggedRequest& r) {
            return testing::Reply{200, "\xFF\xD8\xFFimage:" + r.path, {{"Content-Type", "image/jpeg"}}};
        });
        prompter_ = std::make_shared<testing::ScriptedPrompter>();
        // The window takes the prompter instead of showing real dialogs, so every question is
        // answered from the script.
        window_ = std::make_unique<KelvoraGUI>(prompter_);
        window_->show();
    }
    void TearDown() override {
        // The window is ended first, then the folders, server and home it was using: the reverse
        // of the order SetUp made them.
        testing::end_window(window_);
        dir_.reset();
        tmdb_.reset();
        home_.reset();
    }
};

TEST_F(RenameUndoTest, NoMatchesAndNoMatchedFilesWarnAndRunNothing) {
    // Clicked before anything is loaded, which gives the "No Matches" warning checked below as
    // asked[0].
    testing::control<QPushButton>(*window_, "actionButton")->click();
    const fs::path f = in_dir() / "Nothing.S01E01.mkv";
    write_file(f, "v");
    load({f}, true);  // TMDb knows no such show: one unmatched result
    ASSERT_FALSE(testing::peek(*window_).matches().empty());
    // Now the matches hold only an unmatched result, which gives the second warning. Neither click
    // asks to confirm, so exactly two messages are recorded and no yes/no answer is needed.
    testing::control<QPushButton>(*window_, "actionButton")->click();
    ASSERT_EQ(prompter_->asked.size(), std::size_t(2));
    ASSERT_EQ(prompter_->asked[0].title, QStringLiteral("No Matches"));
    ASSERT_EQ(prompter_->asked[0].text, QStringLiteral("Match files first (Auto Match or Manual Match)."));
    ASSERT_EQ(prompter_->asked[1].title, QStringLiteral("No Matched Files"));
    ASSERT_EQ(prompter_->asked[1].text,
              QStringLiteral("No files were matched. Try searching or adjusting your query."));
    ASSERT_FALSE(testing::peek(*window_).running());
    // Nothing ran, so the download is still where it was.
    ASSERT_TRUE(fs::exists(f));
}

TEST_F(RenameUndoTest, TvRunOverTwoShowsFilesEachShowWithItsOwnSidecars) {
    tmdb_->add_show(1396, "Breaking Bad", "2008-01-20");
    // As the dialog tests' episode counts show, the last argument is the number of episodes in the
    // season: 7, 13 and 13 here.
    tmdb_->add_season(1396, 1, 1, 7);
    tmdb_->add_season(1396, 2, 1, 13);
    tmdb_->add_season(1396, 3, 1, 13);
    tmdb_->tv_search("Breaking Bad", {1396});
    tmdb_->add_show(1399, "Game of Thrones", "2011-04-17");
    tmdb_->add_season(1399, 3, 1, 10);
    tmdb_->tv_search("Game of Thrones", {1399});
    // One poster answer is shared by all four season image endpoints. This includes season 3 of
    // the first show, which has no file in this run.
    const std::string posters = R"({"posters": [{"file_path": "/s.jpg", "vote_average": 5}]})";
    for (const char* p : {"/3/tv/1396/season/1/images", "/3/tv/1396/season/2/images", "/3/tv/1396/season/3/images",
                          "/3/tv/1399/season/3/images"})
        tmdb_->server().on(p, testing::Reply{200, posters, {}});
    const std::vector<fs::path> files = {in_dir() / "Breaking.Bad.S01E01.mkv", in_dir() / "Breaking.Bad.S02E03.mkv",
                                         in_dir() / "Game.of.Thrones.S03E05.mkv"};
    // Each file holds its own name, so a later read proves which download reached which episode
    // path.
    for (const auto& f : files) write_file(f, f.filename().string());
    load(files, true);
    testing::set_text(*window_, "Destination", QString::fromStdString(lib().string()));
    // The artwork size set here is the path segment the fake echoes back in the poster body: w342
    // below.
    testing::peek(*window_).artwork_size_var().set(QStringLiteral("w342"));

    // Not waiting, so the running state can be checked before finish().
    const QString asked = rename(false);
    // The confirmation names the count, operation, conflict rule and destination. Rename and Skip
    // are the values this test leaves unchanged.
    ASSERT_EQ(asked, QStringLiteral("Rename 3 file(s)?\n\nOperation: rename\nConflict: Skip\nDestination: ") +
                         QString::fromStdString(lib().string()));
    // Running: every control locked but the button, which cancels.
    ASSERT_TRUE(testing::peek(*window_).controls_locked());
    ASSERT_TRUE(testing::control<QPushButton>(*window_, "actionButton")->isEnabled());
    ASSERT_EQ(testing::control<QPushButton>(*window_, "actionButton")->text(), QStringLiteral("Cancel"));
    ASSERT_TRUE(!testing::control<QPushButton>(*window_, "Undo Last")->isEnabled());
    finish();

    const fs::path bb = lib() / "Breaking Bad (2008)", got = lib() / "Game of Thrones (2011)";
    ASSERT_EQ(read_file(bb / "Season 02/Breaking Bad - S02E03 - Title 3.mkv"), std::string("Breaking.Bad.S02E03.mkv"));
    ASSERT_TRUE(fs::exists(got / "Season 03/Game of Thrones - S03E05 - Title 5.mkv"));
    for (const auto& f : files) ASSERT_FALSE(fs::exists(f));
    ASSERT_TRUE(fs::exists(bb / "Breaking Bad (2008).nfo"));
    ASSERT_TRUE(read_file(got / "Game of Thrones (2011).nfo").find("Game of Thrones") != std::string::npos);
    ASSERT_EQ(read_file(bb / "Artwork/season01-poster.jpg"), std::string("\xFF\xD8\xFFimage:/t/p/w342/s.jpg"));
    ASSERT_TRUE(fs::exists(bb / "Artwork/season02-poster.jpg"));
    // Posters are written only for seasons present in the plan. Season 3 of the first show has an
    // images answer but no file, so it gets no poster; the second show gets only season 3.
    ASSERT_FALSE(fs::exists(bb / "Artwork/season03-poster.jpg"));  // no file of season 3 in the plan
    ASSERT_TRUE(fs::exists(got / "Artwork/season03-poster.jpg"));
    ASSERT_FALSE(fs::exists(got / "Artwork/season01-poster.jpg"));

    const QStringList log = testing::log_messages(*window_);
    ASSERT_TRUE(log.contains(QStringLiteral("Generating NFO files...")));
    ASSERT_TRUE(log.contains(QStringLiteral("Downloading artwork...")));
    // One "Downloaded" line per show in the plan, so two here.
    ASSERT_EQ(log.filter(QRegularExpression(QStringLiteral("^Downloaded \\d+ artwork file\\(s\\)$"))).size(), 2);
    ASSERT_TRUE(log.contains(QStringLiteral("Done: 3 completed, 0 skipped, 0 errors")));
    ASSERT_EQ(log.last(), QStringLiteral("Cleared all files"));
    // Completion: the button back, bar at 0, list cleared, cache saved.
    ASSERT_EQ(testing::control<QPushButton>(*window_, "actionButton")->text(), QStringLiteral("&Rename"));
    ASSERT_TRUE(testing::control<QPushButton>(*window_, "actionButton")->isEnabled());
    ASSERT_EQ(testing::control<QProgressBar>(*window_, "Progress")->value(), 0);
    ASSERT_TRUE(testing::peek(*window_).files().empty() && testing::peek(*window_).matches().empty());
    // Waits for the task count to reach zero before checking the cache file, since the save runs
    // as its own task after completion.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return bool(testing::peek(*window_).running_task_count() == 0); }));  // the cache is saved by a task
    ASSERT_TRUE(fs::exists(testing::peek(*window_).cache_path()));
}

TEST_F(RenameUndoTest, MovieRunGivesEachMovieFolderItsOwnPicturesAndNfo) {
    json& inception = tmdb_->add_movie(27205, "Inception", "2010-07-15");
    // Each movie gets its own poster path. With no artwork size set, the fetched size is w500, as
    // the bodies read below show.
    inception["poster_path"] = "/inception.jpg";
    json& heat = tmdb_->add_movie(949, "Heat", "1995-12-15");
    heat["poster_path"] = "/heat.jpg";
    tmdb_->movie_search("Inception", {27205});
    tmdb_->movie_search("Heat", {949});
    const std::vector<fs::path> files = {in_dir() / "Inception.2010.1080p.mkv", in_dir() / "Heat.1995.mkv"};
    for (const auto& f : files) write_file(f, "v");
    load(files, false);
    testing::set_text(*window_, "Destination", QString::fromStdString(lib().string()));
    rename();
    const fs::path i = lib() / "Inception (2010)", h = lib() / "Heat (1995)";
    // Each movie gets its own "Title (Year)" folder holding the video renamed the same way. The
    // release tag 1080p is dropped.
    ASSERT_TRUE(fs::exists(i / "Inception (2010).mkv") && fs::exists(h / "Heat (1995).mkv"));
    ASSERT_EQ(read_file(i / "Artwork/poster.jpg"), std::string("\xFF\xD8\xFFimage:/t/p/w500/inception.jpg"));
    ASSERT_EQ(read_file(h / "Artwork/poster.jpg"), std::string("\xFF\xD8\xFFimage:/t/p/w500/heat.jpg"));
    ASSERT_TRUE(read_file(h / "Heat (1995).nfo").find("<title>Heat</title>") != std::string::npos);
    ASSERT_TRUE(read_file(i / "Inception (2010).nfo").find("<title>Inception</title>") != std::string::npos);
    ASSERT_TRUE(testing::log_messages(*window_).contains(QStringLiteral("Downloaded 2 artwork file(s)")));
}

// Pictures the service will not give are errors of the run in the "Done" line, and after
// "Suffix" the episode NFO takes the numbered video's name.
TEST_F(RenameUndoTest, SidecarFailuresCountAndTheNfoFollowsTheNumberedVideo) {
    tmdb_->add_show(1396, "Breaking Bad", "2008-01-20");
    tmdb_->add_season(1396, 1, 1, 7);
    tmdb_->tv_search("Breaking Bad", {1396});
    // Registered after SetUp's image handler and taking its place for this test: every picture
    // request now fails with a 503 HTML page.
    tmdb_->server().on_prefix("/t/p/", [](const testing::LoggedRequest&) {
        return testing::Reply{503, "<html>Service Unavailable</html>", {{"Content-Type", "text/html"}}};
    });
    const fs::path season = lib() / "Breaking Bad (2008)/Season 01";
    // A file already sits at the planned episode name. With Conflict set to Suffix, the download
    // lands as "_1" beside it and the library's own file is kept.
    write_file(season / "Breaking Bad - S01E01 - Title 1.mkv", "the library's own");
    const fs::path f = in_dir() / "Breaking.Bad.S01E01.mkv";
    write_file(f, "download");
    load({f}, true);
    testing::set_text(*window_, "Destination", QString::fromStdString(lib().string()));
    testing::set_text(*window_, "Conflict", QStringLiteral("Suffix"));
    rename();

    ASSERT_EQ(read_file(season / "Breaking Bad - S01E01 - Title 1_1.mkv"), std::string("download"));
    // The NFO is named after the suffixed video, and none is written for the library's existing
    // file.
    ASSERT_TRUE(fs::exists(season / "Breaking Bad - S01E01 - Title 1_1.nfo"));
    ASSERT_FALSE(fs::exists(season / "Breaking Bad - S01E01 - Title 1.nfo"));
    const QStringList log = testing::log_messages(*window_);
    ASSERT_TRUE(log.contains(QStringLiteral("  Artwork error: poster.jpg could not be downloaded")));
    // The one video counts as completed, while the sidecar failures count as errors: two here, one
    // of them the poster logged above.
    ASSERT_TRUE(log.contains(QStringLiteral("Done: 1 completed, 0 skipped, 2 errors")));
}

TEST_F(RenameUndoTest, CopyKeepsSourcesAndADestinationOfSpacesRenamesInPlace) {
    const fs::path f = heat_download();

    load({f}, false);
    testing::set_text(*window_, "Operation", QStringLiteral("Copy"));
    // A destination of only spaces counts as none. The copy goes beside the source, into a "Heat
    // (1995)" folder inside the download folder.
    testing::set_text(*window_, "Destination", QStringLiteral("   "));
    // The confirmation shows the destination text as typed, three spaces included.
    ASSERT_EQ(rename(), QStringLiteral("Copy 1 file(s)?\n\nOperation: copy\nConflict: Skip\nDestination:    "));
    ASSERT_EQ(read_file(f), std::string("heat"));
    ASSERT_EQ(read_file(in_dir() / "Heat (1995)/Heat (1995).mkv"), std::string("heat"));
    // No folder named by the spaces was made, either in the work folder or in the process's
    // working directory.
    ASSERT_TRUE(!fs::exists(dir_->path() / "   "));
    ASSERT_FALSE(fs::exists(fs::current_path() / "   "));

    // Undo of a copy deletes the copy and keeps the source.
    undo();
    ASSERT_FALSE(fs::exists(in_dir() / "Heat (1995)/Heat (1995).mkv"));
    ASSERT_EQ(read_file(f), std::string("heat"));
    ASSERT_TRUE(testing::log_messages(*window_).contains(QStringLiteral("Undo complete: 1 restored, 0 errors")));
}

// The Operation menu's links: the download stays where it is, the log names the operation,
// and a hard link to another file system is announced in the confirmation, then copied or
// failed as the user answers.
TEST_F(RenameUndoTest, HardLinkKeepsTheDownloadAndAsksWhatToDoAcrossFileSystems) {
    const fs::path f = heat_download();

    load({f}, false);
    testing::set_text(*window_, "Operation", QStringLiteral("Hard Link"));
    testing::set_text(*window_, "Destination", QString::fromStdString(lib().string()));
    ASSERT_EQ(rename(), QStringLiteral("Hard link 1 file(s)?\n\nOperation: hard link\nConflict: Skip\nDestination: ") +
                            QString::fromStdString(lib().string()));
    const fs::path linked = lib() / "Heat (1995)/Heat (1995).mkv";
    // fs::equivalent is true only for one file on disk, so the library entry is a link to the
    // download, not a copy.
    ASSERT_TRUE(fs::equivalent(f, linked));
    ASSERT_TRUE(fs::exists(f));
    const QStringList log = testing::log_messages(*window_);
    ASSERT_TRUE(log.contains(QStringLiteral("Operation: hard link")));
    ASSERT_TRUE(log.contains(QStringLiteral("[1/1] Heat.1995.mkv \u2192 Heat (1995).mkv (hard link)")));
    // Undoing a hard link removes the library name and leaves the download and its content.
    undo();
    ASSERT_FALSE(fs::exists(linked));
    ASSERT_EQ(read_file(f), std::string("heat"));

    // Runs twice against /dev/shm, taken here as another file system: the first pass refuses the
    // fallback, the second accepts the copy.
    for (const bool copy : {false, true}) {
        testing::TempDir other_fs("/dev/shm");
        // Each run clears the list, so the download is loaded again on every pass.
        load({f}, false);
        testing::set_text(*window_, "Destination", QString::fromStdString(other_fs.path().string()));
        // Two answers, in order. The first is yes to the confirmation, which notes the
        // cross-file-system link. The second answers Link Fallback: true copies, false leaves the
        // file as an error.
        prompter_->yes_no_answers = {true, copy};
        testing::control<QPushButton>(*window_, "actionButton")->click();
        finish();
        const auto& asked = prompter_->asked;
        ASSERT_TRUE(asked.size() >= 2);
        ASSERT_TRUE(asked[asked.size() - 2].text.endsWith(
            QStringLiteral("\n\n1 file(s) cannot get a hard link: the destination is on another file system.")));
        ASSERT_EQ(asked.back().title, QStringLiteral("Link Fallback"));
        const fs::path placed = other_fs.path() / "Heat (1995)/Heat (1995).mkv";
        ASSERT_EQ(fs::exists(placed), copy);
        if (copy) {
            ASSERT_EQ(read_file(placed), std::string("heat"));
        }
        // When copied, the placed file is a file of its own, not a link to the download.
        ASSERT_TRUE(!copy || !fs::equivalent(f, placed));
        ASSERT_EQ(read_file(f), std::string("heat"));
        ASSERT_TRUE(
            testing::log_messages(*window_).contains(copy ? QStringLiteral("Done: 1 completed, 0 skipped, 0 errors")
                                                          : QStringLiteral("Done: 0 completed, 0 skipped, 1 errors")));
    }
}

TEST_F(RenameUndoTest, TwoUndosRestoreTheTwoNewestRunsThenNothingIsLeft) {
    // Two runs of one movie each, so each run leaves its own undo record.
    const auto [a, b] = two_movie_downloads();
    testing::set_text(*window_, "Destination", QString::fromStdString(lib().string()));
    load({a}, false);
    rename();
    load({b}, false);
    rename();
    ASSERT_TRUE(!fs::exists(a) && !fs::exists(b));
    // Two records, one per run. The confirmation below names records[0], and the undo brings back
    // the second run's file, so the list holds the newest first.
    const std::vector<fs::path> records = get_undo_manifests(testing::peek(*window_).log_dir());
    ASSERT_EQ(records.size(), std::size_t(2));

    undo();
    ASSERT_EQ(prompter_->asked.back().title, QStringLiteral("Confirm Undo"));
    ASSERT_EQ(prompter_->asked.back().text,
              QStringLiteral("Undo the last operation?\n\n") + QString::fromStdString(records[0].filename().string()));
    // The first undo brought back b, moved by the second run, while a stays filed.
    ASSERT_TRUE(fs::exists(b) && !fs::exists(a));  // the newest run first
    undo();
    ASSERT_TRUE(fs::exists(a));
    const QStringList log = testing::log_messages(*window_);
    ASSERT_EQ(log.count(QStringLiteral("Undoing last operation...")), 2);
    ASSERT_EQ(log.count(QStringLiteral("Undo complete: 1 restored, 0 errors")), 2);

    // Only undone records are left.
    prompter_->asked.clear();
    testing::control<QPushButton>(*window_, "Undo Last")->click();
    // With every record undone, the click shows one message and asks nothing. No yes/no answer is
    // needed, and the controls never lock.
    ASSERT_EQ(prompter_->asked.size(), std::size_t(1));
    ASSERT_EQ(prompter_->asked[0].title, QStringLiteral("Nothing to Undo"));
    ASSERT_EQ(prompter_->asked[0].text, QStringLiteral("No rename operations to undo."));
    ASSERT_FALSE(testing::peek(*window_).controls_locked());
}

TEST_F(RenameUndoTest, CancelDuringTheMovesStopsBeforeTheNextFileAndUndoRestoresTheMovedOnes) {
    // Sources on tmpfs, library on disk: each move is a copy of 64 MB, long enough to press
    // Cancel while the first one is under way.
    if (fs_ops::same_file_system("/dev/shm", dir_->path()))
        GTEST_SKIP() << "/dev/shm and /tmp are one file system here";
    testing::TempDir shm("/dev/shm");
    testing::set_checked(*window_, "NFO Files", false);
    testing::set_checked(*window_, "Artwork", false);
    tmdb_->add_show(1396, "Breaking Bad", "2008-01-20");
    tmdb_->add_season(1396, 1, 1, 7);
    tmdb_->tv_search("Breaking Bad", {1396});
    std::vector<fs::path> files;
    for (int e = 1; e <= 4; ++e) {
        files.push_back(shm.path() / ("Breaking.Bad.S01E0" + std::to_string(e) + ".mkv"));
        // 64 << 20 is 67,108,864 bytes. Each file is filled with its own digit, '1' to '4', so a
        // restored file shows which episode it is.
        write_file(files.back(), std::string(64 << 20, static_cast<char>('0' + e)));
    }
    // Loaded by hand instead of through load(), which would set the download folder, not the tmpfs
    // one, as the loaded folder.
    testing::peek(*window_).files() = files;
    testing::peek(*window_).loaded_folders() = {shm.path()};
    MetadataCache cache;
    testing::peek(*window_).matches() = auto_match_tv(files, cache);
    testing::set_text(*window_, "Destination", QString::fromStdString(lib().string()));
    rename(false);
    const fs::path season = lib() / "Breaking Bad (2008)/Season 01";
    // Spins the event loop until the season folder appears, i.e. the first move has begun, with
    // 2,000,000 passes as the limit.
    for (int i = 0; i < 2000000 && !fs::exists(season); ++i) QCoreApplication::processEvents();
    ASSERT_TRUE(fs::exists(season));
    // The button now reads Cancel, and this click asks the run to stop.
    testing::control<QPushButton>(*window_, "actionButton")->click();
    ASSERT_EQ(testing::control<QPushButton>(*window_, "actionButton")->text(), QStringLiteral("Cancelling..."));
    ASSERT_TRUE(!testing::control<QPushButton>(*window_, "actionButton")->isEnabled());
    finish();

    // The first file was moved whole before the cancel took hold. The fourth kept its 64 MB in
    // place and never got a library name.
    ASSERT_TRUE(fs::exists(season / "Breaking Bad - S01E01 - Title 1.mkv"));
    ASSERT_FALSE(fs::exists(files[0]));
    ASSERT_EQ(fs::file_size(files[3]), std::uintmax_t(64 << 20));  // never reached
    ASSERT_FALSE(fs::exists(season / "Breaking Bad - S01E04 - Title 4.mkv"));
    const QStringList log = testing::log_messages(*window_);
    // Two "Operation cancelled" lines and no "Done" line: the cancelled run does not report a
    // total.
    ASSERT_EQ(log.count(QStringLiteral("Operation cancelled")), 2);
    ASSERT_TRUE(log.filter(QStringLiteral("Done:")).isEmpty());
    ASSERT_EQ(log.last(), QStringLiteral("Cleared all files"));
    ASSERT_TRUE(testing::peek(*window_).files().empty());
    ASSERT_EQ(testing::control<QPushButton>(*window_, "actionButton")->text(), QStringLiteral("&Rename"));
    ASSERT_TRUE(testing::control<QPushButton>(*window_, "actionButton")->isEnabled());

    undo();
    // Undo restores every moved file with its contents, and the file never reached is still in
    // place too.
    for (int e = 1; e <= 4; ++e) ASSERT_EQ(read_file(files[e - 1]), std::string(64 << 20, static_cast<char>('0' + e)));
    ASSERT_FALSE(fs::exists(season / "Breaking Bad - S01E01 - Title 1.mkv"));
}

// Undo brings the renamed videos back and lists them again after what the list holds, once
// each, with what was matched before left as it was.
TEST_F(RenameUndoTest, UndoListsTheRestoredFilesAgain) {
    const auto [a, b] = two_movie_downloads();
    // A subtitle beside Heat, which the run carries along and the undo must bring back with the
    // video.
    write_file(in_dir() / "Heat.1995.en.srt", "s");
    testing::set_text(*window_, "Destination", QString::fromStdString(lib().string()));
    load({a, b}, false);
    rename();
    ASSERT_TRUE(testing::peek(*window_).files().empty());
    // After the run empties the list, a new file is loaded and matched. This shows that undo adds
    // to the list instead of replacing it.
    write_file(in_dir() / "Other.mkv", "o");
    load({in_dir() / "Other.mkv"}, false);
    // A copy of the matches before the undo, to compare with afterwards.
    const std::vector<MatchResult> matches = testing::peek(*window_).matches();

    undo();
    ASSERT_TRUE(fs::exists(a) && fs::exists(b) && fs::exists(in_dir() / "Heat.1995.en.srt"));
    // The restored videos are appended after what was listed, once each. The subtitle is back on
    // disk but is not listed.
    ASSERT_EQ(testing::peek(*window_).files(), (std::vector<fs::path>{in_dir() / "Other.mkv", a, b}));
    ASSERT_EQ(testing::preview_column(*window_, 0),
              (QStringList{QStringLiteral("Other.mkv"), QStringLiteral("Heat.1995.mkv"),
                           QStringLiteral("Inception.2010.mkv")}));
    ASSERT_EQ(testing::control<QLabel>(*window_, "fileCount")->text(), QStringLiteral("3 file(s)"));
    // The matches the list held before the undo are left as they were: same count, same first
    // source.
    ASSERT_EQ(testing::peek(*window_).matches().size(), matches.size());
    ASSERT_EQ(testing::peek(*window_).matches()[0].source, matches[0].source);
    ASSERT_EQ(testing::log_messages(*window_).last(), QStringLiteral("Listed 2 restored file(s), 3 total"));
}

// A run files the matched files; the unmatched one is still on disk and stays listed.
TEST_F(RenameUndoTest, UnmatchedFilesStayListedAfterARun) {
    tmdb_->add_show(1396, "Breaking Bad", "2008-01-20");
    tmdb_->add_season(1396, 1, 1, 7);
    tmdb_->tv_search("Breaking Bad", {1396});
    const std::vector<fs::path> files = {in_dir() / "Breaking.Bad.S01E01.mkv", in_dir() / "holiday video.mkv"};
    for (const auto& f : files) write_file(f, "x");
    load(files, true);
    // With the sidecars off, only the matched video moves.
    testing::set_checked(*window_, "Subtitles", false);
    testing::set_checked(*window_, "Artwork", false);
    testing::set_checked(*window_, "NFO Files", false);
    testing::set_text(*window_, "Destination", QString::fromStdString(lib().string()));
    // The episode code makes the first file match, while "holiday video" matches no show.
    ASSERT_TRUE(testing::peek(*window_).matches()[0].matched && !testing::peek(*window_).matches()[1].matched);
    rename();
    ASSERT_FALSE(fs::exists(files[0]));
    // Only the unmatched file is still listed after the run.
    ASSERT_EQ(testing::peek(*window_).files(), std::vector<fs::path>{files[1]});
    ASSERT_EQ(testing::preview_column(*window_, 0), QStringList{QStringLiteral("holiday video.mkv")});
    ASSERT_EQ(testing::log_messages(*window_).last(), QStringLiteral("Kept 1 unmatched file(s) in the list"));
}

}  // namespace kelvora
