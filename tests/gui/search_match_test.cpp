// Searching, matching, the preview, the right click and the assign-episode dialog, on real
// widgets offscreen against the fake TMDb on 127.0.0.1.

#include "fakes/fake_tmdb.h"
#include "fakes/scoped_env.h"
#include "gui_test_support.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora_gui/dialogs/assign_episode_dialog.h"
#include "kelvora_gui/preview_view.h"
#include "kelvora_gui/worker.h"
#include "scripted_prompter.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <fstream>
#include <thread>

// Inside the namespace, `testing::` names our test helpers, not GoogleTest.
namespace kelvora {

using namespace kelvora::gui;
using kelvora::testing::FakeTmdb;
using kelvora::testing::log_messages;
using kelvora::testing::named;

namespace {

// Runs the event loop until `done` holds (at most ~20 s, then the test fails on its own check).
template <typename F>
bool wait_until(F done) {
    // Each pass handles events for up to 5 ms, yields to the worker threads, then waits 5 ms more
    // in QTest::qWait, which also handles events. The 4000 passes set the limit.
    for (int i = 0; i < 4000 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::yield();
        QTest::qWait(5);
    }
    // Checked once more after the loop, so a condition that became true on the last pass still
    // counts.
    return done();
}

// Creates the parent folders and writes one "x", so each path is a real, non-empty file. Returning
// the path lets calls sit inside list initialisers.
std::filesystem::path touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
}

// The labels of the result buttons, in the order the window holds them.
QStringList radio_texts(KelvoraGUI& w) {
    QStringList out;
    for (QRadioButton* b : testing::peek(w).result_buttons()) out << b->text();
    return out;
}

// Holds the main thread for 150 ms each time a timer wakes it, as a busy machine does: whatever
// the worker hands over meanwhile must still reach the window.
class LaggingMainThread : public QObject {
public:
    // Installed on the application, so the filter sees every object's events for as long as this
    // object lives. The destructor removes it.
    LaggingMainThread() { qApp->installEventFilter(this); }
    ~LaggingMainThread() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // This filter sees the window's wake events before the window does, so it takes them
        // over from the posting thread the way the window does.
        gui::task_detail::handoff_receive(event);
        // The window's own timers, not the widgets' animations.
        if (event->type() == QEvent::Timer && !watched->isWidgetType()) QThread::msleep(150);
        // Returning false lets each event go on to its target after the delay, so the filter slows
        // the window but never swallows an event.
        return false;
    }
};

}  // namespace

class SearchMatchTest : public ::testing::Test {
protected:
    std::unique_ptr<testing::TempHome> home_;
    std::unique_ptr<testing::TempDir> media_;
    std::unique_ptr<FakeTmdb> tmdb_;
    std::shared_ptr<testing::ScriptedPrompter> prompter_;
    std::unique_ptr<KelvoraGUI> window_;

    KelvoraGUI& w() { return *window_; }

    // Types the query into the Search field and presses Search. The answer arrives later; see
    // search_done().
    void search(const QString& text) {
        testing::set_text(w(), "Search", text);
        testing::click(w(), "Search");
    }
    // Done when the results label is hidden or shows anything other than "Searching...". That
    // covers a result list, "No results found." and an error alike.
    bool search_done() {
        return testing::control<QLabel>(w(), "resultsLabel")->isHidden() ||
               testing::control<QLabel>(w(), "resultsLabel")->text() != "Searching...";
    }
    // Clicks a match button and waits for the controls to unlock, which marks the end of the
    // match.
    void match_and_wait(const char* button) {
        testing::click(w(), button);
        ASSERT_TRUE(wait_until([&] { return !testing::peek(w()).controls_locked(); }));
    }

    void SetUp() override {
        testing::apply_theme_once();
        home_ = std::make_unique<testing::TempHome>();
        media_ = std::make_unique<testing::TempDir>();
        tmdb_ = std::make_unique<FakeTmdb>();
        prompter_ = std::make_shared<testing::ScriptedPrompter>();
        window_ = std::make_unique<KelvoraGUI>(prompter_);
        // A non-blank key, so searches and matches reach the fake server. WarningsBeforeAnyWork
        // blanks it to get the key warnings.
        testing::peek(w()).tmdb_api_key_var().set(QStringLiteral("test-key-0123456789"));
    }
    void TearDown() override {
        testing::end_window(window_);
        // Resets the process-wide client limits after every test, before the fake server goes
        // away.
        detail::set_tmdb_limits({});
        tmdb_.reset();
        media_.reset();
        home_.reset();
    }
};

TEST_F(SearchMatchTest, SearchShowsTenResultsAndCountsAll) {
    std::vector<long long> ids;
    for (int i = 1; i <= 12; ++i) {
        // Twelve shows with ids 101 to 112 and first-air years 2011 to 2022. Show 3 has no date.
        // Popularities 2.5 and 3.5 test rounding; the others are 10.49.
        tmdb_->add_show(100 + i, "Show " + std::to_string(i), i == 3 ? "" : "20" + std::to_string(10 + i) + "-01-01",
                        i == 1   ? 2.5
                        : i == 2 ? 3.5
                                 : 10.49);
        ids.push_back(100 + i);
    }
    tmdb_->tv_search("show", ids);
    // "abc" is not digits, so no year goes with the query.
    testing::set_text(w(), "Year", QStringLiteral("abc"));  // not digits: no year
    // The surrounding spaces are trimmed, so the fake records the query as "Show".
    search(QStringLiteral("  Show  "));
    // Read right after the click: the search runs in the background while the label says so.
    ASSERT_EQ(testing::control<QLabel>(w(), "resultsLabel")->text(), QStringLiteral("Searching..."));
    ASSERT_TRUE(wait_until([&] { return search_done(); }));

    const QStringList texts = radio_texts(w());
    ASSERT_EQ(texts.size(), 10);
    ASSERT_EQ(texts[0], QStringLiteral("Show 1 (2011)  [pop: 2]"));  // halves to even
    ASSERT_EQ(texts[1], QStringLiteral("Show 2 (2012)  [pop: 4]"));
    ASSERT_EQ(texts[2], QStringLiteral("Show 3 (??\?\?)  [pop: 10]"));
    // The first result is checked at once and becomes the selected result, id 101.
    ASSERT_TRUE(testing::peek(w()).result_buttons()[0]->isChecked());
    ASSERT_EQ(testing::peek(w()).selected_result()->at("id").get<long long>(), 101);
    const QStringList log = log_messages(w());
    ASSERT_TRUE(log.contains(QStringLiteral("Searching TMDb for: Show")));
    // The count covers all twelve results, though only ten buttons are made.
    ASSERT_TRUE(log.contains(QStringLiteral("Found 12 result(s), showing the first 10")));
    ASSERT_EQ(tmdb_->searched(), std::vector<std::string>{"Show"});
    // The answer is cached and the cache file written, off the main thread.
    ASSERT_TRUE(wait_until([&] { return testing::peek(w()).running_task_count() == 0; }));
    ASSERT_TRUE(std::filesystem::exists(testing::peek(w()).cache_path()));
    std::ifstream in(testing::peek(w()).cache_path());
    // json::accept parses the whole stream and is true only for valid JSON, so the cache file was
    // written in full.
    ASSERT_TRUE(json::accept(in));

    // Choosing another button chooses that result.
    testing::peek(w()).result_buttons()[4]->click();
    // The fifth button is the fifth result: 100 + 5 = 105.
    ASSERT_EQ(testing::peek(w()).selected_result()->at("id").get<long long>(), 105);
}

TEST_F(SearchMatchTest, FailedAndEmptySearchesKeepTheChosenResult) {
    tmdb_->add_show(7, "Kept", "2001-01-01");
    tmdb_->tv_search("kept", {7});
    search(QStringLiteral("kept"));
    ASSERT_TRUE(wait_until([&] { return search_done(); }));

    // A search with no results clears the buttons but keeps the earlier choice, id 7.
    search(QStringLiteral("nothing here"));
    ASSERT_TRUE(wait_until([&] { return search_done(); }));
    ASSERT_EQ(testing::control<QLabel>(w(), "resultsLabel")->text(), QStringLiteral("No results found."));
    ASSERT_TRUE(testing::peek(w()).result_buttons().empty());
    ASSERT_EQ(testing::peek(w()).selected_result()->at("id").get<long long>(), 7);

    // From here on, the search endpoint answers 401.
    tmdb_->fail("/search/tv", 401);
    search(QStringLiteral("broken"));
    ASSERT_TRUE(wait_until([&] { return search_done(); }));
    ASSERT_TRUE(testing::control<QLabel>(w(), "resultsLabel")->text().startsWith(QStringLiteral("Error: ")));
    ASSERT_EQ(testing::peek(w()).selected_result()->at("id").get<long long>(), 7);
    const QStringList log = log_messages(w());
    ASSERT_TRUE(log.contains(QStringLiteral("No TMDb results")));
    // mid(7) drops "Error: ", the label's first seven characters, so the log carries the same
    // message as the label.
    ASSERT_TRUE(
        log.contains(QStringLiteral("Search error: ") + testing::control<QLabel>(w(), "resultsLabel")->text().mid(7)));
}

TEST_F(SearchMatchTest, ASearchWhoseAnswerStallsEndsWithTheError) {
    // A short timeout of 0.3 lets the stalled answer end well inside wait_until's limit.
    detail::set_tmdb_timeouts(0.3, std::nullopt);
    // The status line and half the body, then nothing.
    tmdb_->server().on("/3/search/tv", testing::Reply{200, R"({"page":1,"results":[]})", {}, true});
    search(QStringLiteral("Stalled Show"));
    ASSERT_TRUE(wait_until([&] { return search_done(); }));
    ASSERT_TRUE(
        testing::control<QLabel>(w(), "resultsLabel")->text().startsWith(QStringLiteral("Error: Network error: ")))
        << qPrintable(testing::control<QLabel>(w(), "resultsLabel")->text());
    ASSERT_TRUE(log_messages(w()).contains(QStringLiteral("Search error: ") +
                                           testing::control<QLabel>(w(), "resultsLabel")->text().mid(7)));
}

TEST_F(SearchMatchTest, ServiceTextReachesTheLogWithoutControlCharacters) {
    // The show's name carries the control characters 0x1b and 0x07 among printable ones.
    tmdb_->add_show(1396, "Breaking Bad\x1b]0;PWNED\x07\x1b[2J", "2008-01-20");
    tmdb_->add_season(1396, 1, 1, 7);
    tmdb_->tv_search("breaking bad", {1396});
    testing::peek(w()).files() = {touch(media_->path() / "Breaking.Bad.S01E02.mkv")};
    match_and_wait("Auto Match");
    const QString log = log_messages(w()).join(QLatin1Char('\n'));
    ASSERT_TRUE(!log.contains(QChar(0x1b)) && !log.contains(QChar(0x07))) << qPrintable(log);
    // Each of the three control characters becomes U+FFFD, and the printable text around them is
    // kept.
    ASSERT_TRUE(log.contains(QStringLiteral("Breaking Bad\uFFFD]0;PWNED\uFFFD\uFFFD[2J"))) << qPrintable(log);
}

TEST_F(SearchMatchTest, WarningsBeforeAnyWork) {
    // A key of only spaces counts as no key.
    testing::peek(w()).tmdb_api_key_var().set(QStringLiteral("  "));
    // With a blank key, the search warns "No API Key" and sends nothing.
    search(QStringLiteral("x"));
    testing::click(w(), "Auto Match");  // no files comes first
    testing::peek(w()).files() = {touch(media_->path() / "a.mkv")};
    // With a file loaded, Auto Match now warns about the key, with its own shorter text, checked
    // as asked[2].
    testing::click(w(), "Auto Match");
    // Manual Match warns "No Selection", so for it the missing search result is checked before the
    // key.
    testing::click(w(), "Manual Match");
    search(QStringLiteral("   "));  // empty query: nothing at all
    // Four messages from five actions, since the blank query shows nothing, and no request reached
    // the server.
    ASSERT_EQ(prompter_->asked.size(), std::size_t{4});
    ASSERT_EQ(prompter_->asked[0].title, QStringLiteral("No API Key"));
    ASSERT_TRUE(prompter_->asked[0].text.startsWith(
        QStringLiteral("Please set your TMDb API key in Settings first.\n\nGet a free key at:\nhttps://")));
    ASSERT_EQ(prompter_->asked[1].title, QStringLiteral("No Files"));
    ASSERT_EQ(prompter_->asked[2].text, QStringLiteral("Please set your TMDb API key in Settings."));
    ASSERT_EQ(prompter_->asked[3].title, QStringLiteral("No Selection"));
    ASSERT_FALSE(testing::peek(w()).controls_locked());
    ASSERT_EQ(tmdb_->total_requests(), std::size_t{0});
}

TEST_F(SearchMatchTest, AutoMatchTvPreviewsUnmatchedFirstRowForRow) {
    tmdb_->add_show(1399, "Game Show", "2011-04-17");
    tmdb_->add_season(1399, 1, 1, 3);
    tmdb_->tv_search("game show", {1399});
    const auto dir = media_->path();
    // One file naming no show, between two episodes whose names differ in case.
    testing::peek(w()).files() = {touch(dir / "Game.Show.S01E02.mkv"), touch(dir / "zzz.unknown.file.mkv"),
                                  touch(dir / "game.show.s01e01.mkv")};
    match_and_wait("Auto Match");

    // Unmatched rows come first, then matched ones. The two episodes are in episode order, not
    // load order.
    ASSERT_EQ(testing::preview_column(w(), 0),
              QStringList({"zzz.unknown.file.mkv", "game.show.s01e01.mkv", "Game.Show.S01E02.mkv"}));
    ASSERT_EQ(testing::preview_column(w(), 1),
              QStringList({"[UNMATCHED]", "Game Show (2011)/Season 01/Game Show - S01E01 - Title 1.mkv",
                           "Game Show (2011)/Season 01/Game Show - S01E02 - Title 2.mkv"}));
    // The window reorders its file list to match the preview's rows, so row i, files()[i] and
    // matches()[i] all name the same file.
    ASSERT_EQ(testing::peek(w()).files()[1].filename().string(), std::string("game.show.s01e01.mkv"));
    ASSERT_EQ(testing::peek(w()).matches()[1].source, testing::peek(w()).files()[1]);
    // Matched and unmatched rows are told apart by their colour.
    const QAbstractItemModel* model = testing::control<PreviewView>(w(), "Preview")->model();
    // The foreground colour of a row's right-hand column. Unmatched and matched rows differ, and
    // the two matched rows share one colour.
    const auto colour = [&](int row) { return model->index(row, 1).data(Qt::ForegroundRole).value<QColor>(); };
    ASSERT_TRUE(colour(0).isValid() && colour(1).isValid());
    ASSERT_TRUE(colour(0) != colour(1));
    ASSERT_EQ(colour(1), colour(2));
    const QStringList log = log_messages(w());
    ASSERT_TRUE(log.indexOf(QStringLiteral("Starting auto-match...")) <
                log.indexOf(QStringLiteral("Matched 2/3 files")));
    ASSERT_TRUE(log.contains(QStringLiteral("Matched 2/3 files")));
    // The cache save is its own task, so the check waits until no task is running.
    ASSERT_TRUE(wait_until([&] { return testing::peek(w()).running_task_count() == 0; }));
    ASSERT_TRUE(std::filesystem::exists(testing::peek(w()).cache_path()));
}

TEST_F(SearchMatchTest, AFinishedMatchKeepsItsResultWhileTheMainThreadLags) {
    tmdb_->add_show(1399, "Game Show", "2011-04-17");
    tmdb_->add_season(1399, 1, 1, 3);
    tmdb_->tv_search("game show", {1399});
    tmdb_->add_movie(550, "Fight Night", "1999-10-15");
    tmdb_->movie_search("fight night", {550});
    const auto dir = media_->path();
    const std::vector<std::filesystem::path> episodes = {touch(dir / "Game.Show.S01E01.mkv"),
                                                         touch(dir / "Game.Show.S01E02.mkv")};
    const std::vector<std::filesystem::path> movies = {touch(dir / "Fight.Night.1999.mkv")};
    const QStringList tv_preview = {"Game Show (2011)/Season 01/Game Show - S01E01 - Title 1.mkv",
                                    "Game Show (2011)/Season 01/Game Show - S01E02 - Title 2.mkv"};
    const QStringList movie_preview = {"Fight Night (1999)/Fight Night (1999).mkv"};
    // Slows the main thread for the whole loop. The filter is removed when lag goes out of scope
    // at the end of the test.
    LaggingMainThread lag;
    // Rounds that alternate the mode and end at different moments of the main thread's delay:
    // each match shows its own result and only its own, and the controls stay locked until
    // that result is in.
    for (int round = 0; round < 8; ++round) {
        // Even rounds match the TV episodes, odd rounds the movie.
        const bool tv = round % 2 == 0;
        // A new empty cache each round, so the lookups reach the slow server instead of reusing
        // the previous round's answers.
        testing::peek(w()).cache() = std::make_shared<MetadataCache>();  // every round asks the slow server
        // The server delay grows 0, 40, 80 and so on up to 280 ms over the eight rounds, so
        // results land at different points of the 150 ms stalls.
        tmdb_->delay(std::chrono::milliseconds(40 * round));
        testing::set_text(w(), "Mode", tv ? QStringLiteral("TV Shows") : QStringLiteral("Movies"));
        testing::peek(w()).files() = tv ? episodes : movies;
        // Matches and preview are cleared first, so what is shown after the wait must come from
        // this round's match.
        testing::peek(w()).matches().clear();
        testing::peek(w()).update_preview();
        // The number of "Matched " lines before the click; the check below wants exactly one more.
        const qsizetype matched_lines = log_messages(w()).filter(QStringLiteral("Matched ")).size();
        testing::click(w(), "Auto Match");
        ASSERT_TRUE(testing::peek(w()).controls_locked());
        ASSERT_TRUE(wait_until([&] { return !testing::peek(w()).controls_locked(); }));
        ASSERT_EQ(testing::preview_column(w(), 1), tv ? tv_preview : movie_preview);
        const QStringList matched = log_messages(w()).filter(QStringLiteral("Matched "));
        ASSERT_EQ(matched.size(), matched_lines + 1);
        ASSERT_EQ(matched.back(), tv ? QStringLiteral("Matched 2/2 files") : QStringLiteral("Matched 1/1 files"));
    }
}

TEST_F(SearchMatchTest, AutoMatchShowsProgressPerShowGroupAndCanBeCancelled) {
    const auto dir = media_->path();
    for (int i = 1; i <= 4; ++i) {
        tmdb_->add_show(i, "Show " + std::to_string(i), "2001-01-01");
        tmdb_->add_season(i, 1, 1, 2);
        // Four shows with one file each, so the match has four show groups.
        tmdb_->tv_search("show " + std::to_string(i), {i});
        testing::peek(w()).files().push_back(touch(dir / ("Show." + std::to_string(i) + ".S01E01.mkv")));
    }
    // Each request takes 150 ms, long enough to cancel between groups.
    tmdb_->delay(std::chrono::milliseconds(150));
    ASSERT_EQ(testing::control<QPushButton>(w(), "Auto Match")->text(), QStringLiteral("&Auto Match"));
    testing::click(w(), "Auto Match");
    ASSERT_TRUE(testing::peek(w()).controls_locked());
    // While matching, the button turns into Cancel and stays enabled.
    ASSERT_EQ(testing::control<QPushButton>(w(), "Auto Match")->text(), QStringLiteral("Cancel"));
    ASSERT_TRUE(testing::control<QPushButton>(w(), "Auto Match")->isEnabled());
    // One step per show group: a quarter done after the first.
    ASSERT_TRUE(wait_until([&] { return testing::control<QProgressBar>(w(), "Progress")->value() >= 25; }));
    ASSERT_TRUE(testing::control<QProgressBar>(w(), "Progress")->value() < 100);
    // A real mouse click on the button, which now cancels.
    QTest::mouseClick(testing::control<QPushButton>(w(), "Auto Match"), Qt::LeftButton);
    // Until the match stops, the button reads "Cancelling..." and is disabled, so it cannot be
    // pressed twice.
    ASSERT_EQ(testing::control<QPushButton>(w(), "Auto Match")->text(), QStringLiteral("Cancelling..."));
    ASSERT_TRUE(!testing::control<QPushButton>(w(), "Auto Match")->isEnabled());
    ASSERT_TRUE(wait_until([&] { return !testing::peek(w()).controls_locked(); }));
    ASSERT_EQ(testing::control<QPushButton>(w(), "Auto Match")->text(), QStringLiteral("&Auto Match"));
    ASSERT_TRUE(testing::control<QPushButton>(w(), "Auto Match")->isEnabled());
    ASSERT_EQ(testing::control<QProgressBar>(w(), "Progress")->value(), 0);
    // A cancelled match keeps none of its results and logs no "Matched" line.
    ASSERT_TRUE(testing::peek(w()).matches().empty());
    const QStringList log = log_messages(w());
    ASSERT_TRUE(log.contains(QStringLiteral("Matching cancelled")));
    ASSERT_TRUE(log.filter(QStringLiteral("Matched ")).isEmpty());
    // Fewer than four searches reached the server: the remaining groups were never started.
    ASSERT_TRUE(tmdb_->count("/search/tv") < 4);
}

TEST_F(SearchMatchTest, OfflineAutoMatchSaysTmdbCouldNotBeReached) {
    testing::ScopedEnv offline("KELVORA_TMDB_API_ROOT", "http://127.0.0.1:1/3");
    testing::peek(w()).files() = {touch(media_->path() / "Game.Show.S01E01.mkv"),
                                  touch(media_->path() / "Fight.Night.1999.mkv")};
    testing::click(w(), "Auto Match");
    ASSERT_TRUE(wait_until([&] { return !testing::peek(w()).controls_locked(); }));
    const QStringList reached = log_messages(w()).filter(QStringLiteral("TMDb could not be reached: "));
    // Two files, yet only one "could not be reached" line for the whole match.
    ASSERT_EQ(reached.size(), 1);
    ASSERT_TRUE(reached[0].startsWith(QStringLiteral("TMDb could not be reached: ")));
    // The results label carries the same text as the log line.
    ASSERT_EQ(testing::control<QLabel>(w(), "resultsLabel")->text(), reached[0]);
}

TEST_F(SearchMatchTest, AutoMatchMovies) {
    tmdb_->add_movie(550, "Fight Night", "1999-10-15");
    tmdb_->movie_search("fight night", {550});
    testing::set_text(w(), "Mode", QStringLiteral("Movies"));
    testing::peek(w()).files() = {touch(media_->path() / "Fight.Night.1999.1080p.mkv")};
    match_and_wait("Auto Match");
    // The release tag and the dots go, but the extension stays.
    ASSERT_EQ(testing::preview_column(w(), 1), QStringList({"Fight Night (1999)/Fight Night (1999).mkv"}));
    ASSERT_TRUE(log_messages(w()).contains(QStringLiteral("Matched 1/1 files")));
}

TEST_F(SearchMatchTest, AutoModeMatchesEpisodesAndMoviesOfOneBatch) {
    tmdb_->add_show(1399, "Game Show", "2011-04-17");
    tmdb_->add_season(1399, 1, 1, 3);
    tmdb_->tv_search("game show", {1399});
    tmdb_->add_movie(550, "Fight Night", "1999-10-15");
    tmdb_->movie_search("fight night", {550});
    testing::set_text(w(), "Mode", QStringLiteral("Auto"));
    const auto dir = media_->path();
    // The first file reads as neither; its folder of episodes makes it TV, and it is handed the
    // first free episode, which its row says.
    testing::peek(w()).files() = {touch(dir / "Game Show/Season 01/Opening Night.mkv"),
                                  touch(dir / "Game Show/Season 01/Game.Show.S01E02.mkv"),
                                  touch(dir / "Fight.Night.1999.1080p.mkv")};
    match_and_wait("Auto Match");
    // Sorted because only the set of rows is checked, not their order.
    QStringList right = testing::preview_column(w(), 1);
    right.sort();
    ASSERT_EQ(right,
              QStringList({"Fight Night (1999)/Fight Night (1999).mkv",
                           "Game Show (2011)/Season 01/Game Show - S01E01 - Title 1.mkv  (episode assigned in order)",
                           "Game Show (2011)/Season 01/Game Show - S01E02 - Title 2.mkv"}));
    ASSERT_TRUE(log_messages(w()).contains(QStringLiteral("Matched 3/3 files")));
}

TEST_F(SearchMatchTest, ManualTvMatchWithSeasonAndStartOrOwnCodes) {
    tmdb_->add_show(5, "Pinned", "2015-01-01");
    tmdb_->add_season(5, 2, 1, 6);
    tmdb_->tv_search("pinned", {5});
    search(QStringLiteral("pinned"));
    ASSERT_TRUE(wait_until([&] { return search_done(); }));
    const auto dir = media_->path();
    testing::peek(w()).files() = {touch(dir / "b.mkv"), touch(dir / "a.mkv")};
    // Spaces around the season are trimmed, so " 2 " is season 2.
    testing::set_text(w(), "Season", QStringLiteral(" 2 "));
    testing::set_text(w(), "Start Ep", QStringLiteral("4"));
    match_and_wait("Manual Match");
    // The two files get consecutive episodes starting from Start Ep: episodes 4 and 5 of season 2.
    ASSERT_EQ(testing::preview_column(w(), 1), QStringList({"Pinned (2015)/Season 02/Pinned - S02E04 - Title 4.mkv",
                                                            "Pinned (2015)/Season 02/Pinned - S02E05 - Title 5.mkv"}));
    ASSERT_TRUE(log_messages(w()).contains(QStringLiteral("Manual match: Season 2, starting episode 4")));

    // "S2" is not a number: the files' own codes decide.
    testing::peek(w()).files() = {touch(dir / "Pinned.S02E06.mkv")};
    testing::set_text(w(), "Season", QStringLiteral("S2"));
    match_and_wait("Manual Match");
    // With no season number given, the code S02E06 in the name decides the episode, and Start Ep
    // plays no part.
    ASSERT_EQ(testing::preview_column(w(), 1), QStringList({"Pinned (2015)/Season 02/Pinned - S02E06 - Title 6.mkv"}));
    ASSERT_TRUE(log_messages(w()).contains(QStringLiteral("Manual match: all seasons (detecting from filenames)")));
}

TEST_F(SearchMatchTest, ManualMovieMatchGivesEveryFileTheMovieOffTheMainThread) {
    tmdb_->add_movie(77, "Same Film", "2020-02-02");
    tmdb_->movie_search("same film", {77});
    testing::set_text(w(), "Mode", QStringLiteral("Movies"));
    search(QStringLiteral("same film"));
    ASSERT_TRUE(wait_until([&] { return search_done(); }));
    testing::peek(w()).files() = {touch(media_->path() / "one.mkv"), touch(media_->path() / "two.avi")};
    // The movie's details come from TMDb: a task, with the controls locked until it is shown.
    match_and_wait("Manual Match");
    // Every file gets the same movie and keeps its own extension, .mkv or .avi.
    ASSERT_EQ(testing::preview_column(w(), 1),
              QStringList({"Same Film (2020)/Same Film (2020).mkv", "Same Film (2020)/Same Film (2020).avi"}));
    ASSERT_TRUE(log_messages(w()).contains(QStringLiteral("Matched 2/2 files")));
}

TEST_F(SearchMatchTest, RightClickRowAndBelowLastRow) {
    // Shown so the rows have real geometry for visualRect and the points below.
    w().show();
    testing::peek(w()).files() = {touch(media_->path() / "a.mkv"), touch(media_->path() / "b.mkv")};
    // Two empty results with their sources set, giving two unmatched rows.
    testing::peek(w()).matches() = {MatchResult{}, MatchResult{}};
    testing::peek(w()).matches()[0].source = testing::peek(w()).files()[0];
    testing::peek(w()).matches()[1].source = testing::peek(w()).files()[1];
    testing::peek(w()).update_preview();
    PreviewView* right = testing::control<PreviewView>(w(), "Preview");
    const QRect first = right->visualRect(right->model()->index(0, 1));
    ASSERT_EQ(testing::peek(w()).preview_row_at(first.center()), 0);
    // A point near the bottom of the viewport, below both rows, maps to the last row, 1.
    ASSERT_EQ(testing::peek(w()).preview_row_at(QPoint(5, right->viewport()->height() - 2)), 1);

    // The menu offers the assignment even while the controls are locked.
    testing::peek(w()).lock_controls();
    testing::peek(w()).right_click(QPoint(5, right->viewport()->height() - 2));
    // The menu is a child of the preview view, so findChildren finds it, and it holds just the one
    // action.
    auto menus = right->findChildren<QMenu*>();
    ASSERT_EQ(menus.size(), 1);
    ASSERT_EQ(menus[0]->actions().size(), 1);
    ASSERT_EQ(menus[0]->actions()[0]->text(), QStringLiteral("Assign Episode..."));
    ASSERT_TRUE(!menus[0]->isTearOffEnabled());
    // Triggering the action with no search result chosen only warns.
    menus[0]->actions()[0]->trigger();  // no chosen result yet: the warning
    ASSERT_EQ(prompter_->asked.back().title, QStringLiteral("No Show Selected"));
    // Closed so the menu does not stay open into the next test.
    menus[0]->close();
}

TEST_F(SearchMatchTest, AssignmentThroughTheDialogWithAPart) {
    tmdb_->add_show(9, "Long Run", "1999-05-05");
    tmdb_->add_season(9, 1, 1, 3);
    tmdb_->tv_search("long run", {9});
    search(QStringLiteral("long run"));
    ASSERT_TRUE(wait_until([&] { return search_done(); }));
    testing::peek(w()).files() = {touch(media_->path() / "mystery.avi"), touch(media_->path() / "other.mkv")};
    testing::peek(w()).matches() = {MatchResult{}, MatchResult{}};
    testing::peek(w()).matches()[0].source = testing::peek(w()).files()[0];
    testing::peek(w()).matches()[1].source = testing::peek(w()).files()[1];
    testing::peek(w()).update_preview();

    bool driven = false;
    // Runs once the dialog's own event loop is turning. assign_episode() below does not return
    // until the dialog closes, so the test drives the dialog from inside that loop.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<AssignEpisodeDialog*>(QApplication::activeModalWidget());
        // If there is no dialog, this returns early and the driven check below fails.
        if (!dialog) return;
        ASSERT_TRUE(wait_until([&] { return !dialog->loading(); }));
        dialog->filter_entry->setText(QStringLiteral("title 2"));
        dialog->_select_line(0);
        // " 02 " is read as part 2, ignoring the spaces and the leading zero.
        dialog->part_entry->setText(QStringLiteral(" 02 "));
        dialog->_assign();
        driven = true;
    });
    testing::peek(w()).assign_episode(0);
    ASSERT_TRUE(driven);
    // The matched row sorts below the unmatched one, so it is the last match.
    const MatchResult& m = testing::peek(w()).matches().back();  // matched rows sort below unmatched ones
    ASSERT_EQ(m.source, media_->path() / "mystery.avi");
    ASSERT_EQ(QString::fromStdString(m.new_path.string()),
              QStringLiteral("Long Run (1999)/Season 01/Long Run - S01E02 - Title 2 - pt2.avi"));
    ASSERT_EQ(m.part, std::optional<int>(2));
    ASSERT_EQ(testing::preview_column(w(), 0), QStringList({"other.mkv", "mystery.avi"}));
    ASSERT_TRUE(log_messages(w()).contains(QString::fromUtf8("Assigned: mystery.avi → S01E02 - Title 2")));
}

// The whole assignment by keyboard: the menu key on the preview row, Return on the menu entry,
// Down in the filter box to walk the list, Return to assign.
TEST_F(SearchMatchTest, AssignmentByKeyboardOnly) {
    tmdb_->add_show(9, "Long Run", "1999-05-05");
    tmdb_->add_season(9, 1, 1, 3);
    tmdb_->tv_search("long run", {9});
    search(QStringLiteral("long run"));
    ASSERT_TRUE(wait_until([&] { return search_done(); }));
    testing::peek(w()).files() = {touch(media_->path() / "mystery.avi")};
    testing::peek(w()).matches() = {MatchResult{}};
    testing::peek(w()).matches()[0].source = testing::peek(w()).files()[0];
    w().show();
    testing::peek(w()).update_preview();
    PreviewView* view = testing::control<PreviewView>(w(), "Preview");
    view->setFocus();
    view->setCurrentIndex(view->model()->index(0, 0));

    // -2 is a value the dialog never reports, since -1 means no selection, so a timer that never
    // ran can be told apart.
    int selected_before_return = -2;
    QString status_read_out;
    // Runs inside the context menu's loop, opened by the event sent below. Down highlights the
    // single entry, and Return triggers it and opens the dialog.
    QTimer::singleShot(0, [&] {
        auto menus = view->findChildren<QMenu*>();
        if (menus.size() != 1) return;
        QTest::keyClick(menus[0], Qt::Key_Down);
        QTest::keyClick(menus[0], Qt::Key_Return);  // opens the dialog (runs its own loop)
    });
    // At 50 ms, the dialog's loop, started from the menu entry, is running, and this timer drives
    // it.
    QTimer::singleShot(50, [&] {
        auto* dialog = qobject_cast<AssignEpisodeDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        if (!wait_until([&] { return !dialog->loading(); })) return;
        // The status line is read out by its text.
        auto* status = dialog->findChild<QLabel*>(QStringLiteral("Status"));
        status_read_out = status ? QAccessible::queryAccessibleInterface(status)->text(QAccessible::Name) : QString();
        // Down, Down, Down, Up from the filter box selects index 0, 1, 2, then back to 1: the
        // second episode.
        QTest::keyClick(dialog->filter_entry, Qt::Key_Down);  // first episode
        QTest::keyClick(dialog->filter_entry, Qt::Key_Down);
        QTest::keyClick(dialog->filter_entry, Qt::Key_Down);
        QTest::keyClick(dialog->filter_entry, Qt::Key_Up);
        selected_before_return = dialog->selected_index();
        QTest::keyClick(dialog->filter_entry, Qt::Key_Return);
    });
    // A keyboard context menu event, as the menu key sends, at the view's top-left corner.
    QContextMenuEvent by_key(QContextMenuEvent::Keyboard, QPoint(0, 0), view->mapToGlobal(QPoint(0, 0)));
    // sendEvent delivers it at once, and the timers above run inside the loops it opens.
    QCoreApplication::sendEvent(view, &by_key);
    ASSERT_TRUE(wait_until([&] { return testing::peek(w()).matches()[0].matched; }));
    // Index 1 is S01E02, whose name the match takes below.
    ASSERT_EQ(selected_before_return, 1);
    // The accessible name is the status text, so a screen reader reads it out.
    ASSERT_EQ(status_read_out, QString::fromUtf8("3 episodes loaded — click to select"));
    ASSERT_EQ(QString::fromStdString(testing::peek(w()).matches()[0].new_path.string()),
              QStringLiteral("Long Run (1999)/Season 01/Long Run - S01E02 - Title 2.avi"));
}

TEST_F(SearchMatchTest, DialogLoadingRules) {
    struct Case {
        const char* what;
        int reported;                 // number_of_seasons
        std::vector<int> have;        // seasons on the fake (others answer 404)
        std::vector<int> asked_last;  // seasons that must have been asked
        std::vector<int> never;       // seasons that must not have been asked
        std::size_t episodes;
    };
    // In the first case the reported count is 0. Seasons 0, 1 and 2 load three episodes each,
    // season 3 answers 404 and ends the loading, so there are 9 episodes and season 4 is never
    // asked. In the second case, season 0 is missing and skipped, 1 and 2 load, and 3 fails
    // despite the 30 reported: 6 episodes.
    const std::vector<Case> cases = {
        {"zero seasons: up to 30, the first failure above 0 ends", 0, {0, 1, 2}, {0, 1, 2, 3}, {4, 30}, 9},
        {"thirty seasons: a failure above 0 ends there", 30, {1, 2}, {0, 1, 2, 3}, {4, 30}, 6},
        {"no season 0: skipped, loading goes on", 2, {1, 2}, {0, 1, 2}, {3}, 6},
    };
    // Ids 41, 42 and 43: one fresh show per case.
    long long id = 40;
    // The third case reports two seasons. Season 0 fails and is skipped, 1 and 2 load, and loading
    // stops at the reported count without asking for season 3.
    for (const Case& c : cases) {
        ++id;
        // add_show returns the show's JSON, so the reported season count is set in place.
        tmdb_->add_show(id, "Case", "2000-01-01")["number_of_seasons"] = c.reported;
        for (int s : c.have) tmdb_->add_season(id, s, 1, 3);
        AssignEpisodeDialog dialog(&w(), *prompter_, testing::peek(w()).cache(), testing::peek(w()).cache_path(),
                                   QStringLiteral("f.mkv"), json{{"id", id}, {"name", "Case"}});
        ASSERT_EQ(dialog.status_text(), QStringLiteral("Loading..."));
        ASSERT_TRUE(wait_until([&] { return !dialog.loading(); })) << c.what;
        ASSERT_TRUE(dialog.all_episodes().size() == c.episodes) << c.what;
        // Each season is fetched exactly once, never twice.
        for (int s : c.asked_last)
            ASSERT_TRUE(tmdb_->count("/tv/" + std::to_string(id) + "/season/" + std::to_string(s)) == 1) << c.what;
        for (int s : c.never)
            ASSERT_TRUE(tmdb_->count("/tv/" + std::to_string(id) + "/season/" + std::to_string(s)) == 0) << c.what;
        ASSERT_EQ(dialog.status_text(), QString::fromUtf8("%1 episodes loaded — click to select").arg(c.episodes));
    }
    // A show whose details cannot be had: the error, nothing listed, Assign only warns.
    AssignEpisodeDialog missing(&w(), *prompter_, testing::peek(w()).cache(), testing::peek(w()).cache_path(),
                                QStringLiteral("f.mkv"), json{{"id", 999}});
    ASSERT_TRUE(wait_until([&] { return !missing.loading(); }));
    ASSERT_TRUE(missing.status_text().startsWith(QStringLiteral("Error: ")));
    // The view keeps its loading text, and Assign only warns.
    ASSERT_EQ(missing.view_text(), QStringLiteral("Loading episodes...\n"));
    missing._assign();
    ASSERT_EQ(prompter_->asked.back().title, QStringLiteral("No Episode"));
    ASSERT_FALSE(missing.matched_data);
}

TEST_F(SearchMatchTest, DialogFilterCases) {
    // Seasons 0 to 3 with 2, 12, 600 and 1 episodes: 615 in all. The one episode of season 3 has
    // no name.
    tmdb_->add_show(60, "Big", "2000-01-01")["number_of_seasons"] = 3;
    tmdb_->add_season(60, 0, 1, 2);
    tmdb_->add_season(60, 1, 1, 12);
    tmdb_->add_season(60, 2, 1, 600);
    tmdb_->add_season(60, 3, 1, 1)["episodes"][0].erase("name");
    AssignEpisodeDialog dialog(&w(), *prompter_, testing::peek(w()).cache(), testing::peek(w()).cache_path(),
                               QStringLiteral("f.mkv"), json{{"id", 60}, {"name", "Big"}});
    ASSERT_TRUE(wait_until([&] { return !dialog.loading(); }));
    ASSERT_EQ(dialog.all_episodes().size(), std::size_t{615});
    // Only the first 500 lines are shown, as the status says.
    ASSERT_EQ(dialog.view_text().split('\n').size(), 500);
    ASSERT_EQ(dialog.status_text(), QString::fromUtf8("615 episodes loaded — click to select (showing first 500)"));
    // Season 0 comes first.
    ASSERT_EQ(dialog.view_text().split('\n')[0], QString::fromUtf8("S00E01 — Title 1  (2008-01-20)"));

    // "E1" matches codes containing it, such as S01E12, but not S01E01. The status shows the
    // filter lowercased.
    dialog.filter_entry->setText(QStringLiteral("E1"));
    const QStringList e1 = dialog.view_text().split('\n');
    ASSERT_FALSE(e1.contains(QString::fromUtf8("S01E01 — Title 1  (2008-01-20)")));
    ASSERT_TRUE(e1.contains(QString::fromUtf8("S01E12 — Title 12  (2008-01-20)")));
    ASSERT_TRUE(dialog.status_text().endsWith(QStringLiteral(" match(es) for \"e1\"")));

    dialog.filter_entry->setText(QStringLiteral("s0"));  // every season below 10
    ASSERT_EQ(dialog.filtered_count(), std::size_t{615});
    ASSERT_EQ(dialog.status_text(), QStringLiteral("615 match(es) for \"s0\""));
    dialog.filter_entry->setText(QStringLiteral("s03"));
    // The nameless episode is listed as "Episode 1".
    ASSERT_EQ(dialog.view_text(), QString::fromUtf8("S03E01 — Episode 1  (2008-01-20)"));
    dialog.filter_entry->setText(QStringLiteral("zzz"));
    ASSERT_EQ(dialog.status_text(), QStringLiteral("No matches for \"zzz\""));

    // Selecting, then typing, clears the pick.
    dialog.filter_entry->setText(QString());
    dialog._select_line(2);
    ASSERT_EQ(dialog.selected_index(), 2);
    ASSERT_EQ(dialog.status_text(), QString::fromUtf8("Selected: S01E01 — Title 1"));
    // Typing clears the pick, so Assign only warns.
    dialog.filter_entry->setText(QStringLiteral("t"));
    ASSERT_EQ(dialog.selected_index(), -1);
    dialog._assign();
    ASSERT_EQ(prompter_->asked.back().text, QStringLiteral("Click an episode to select it first."));
}

TEST_F(SearchMatchTest, PartFieldCases) {
    tmdb_->add_show(70, "Parts", "2010-01-01");
    tmdb_->add_season(70, 1, 1, 1);
    struct Case {
        const char* text;
        std::optional<int> part;
    };
    // "2" and "0" are parts, while "2a", "-1" and "" give none. The assignment goes through in
    // every case.
    for (const Case& c :
         {Case{"2", 2}, Case{"0", 0}, Case{"2a", std::nullopt}, Case{"-1", std::nullopt}, Case{"", std::nullopt}}) {
        AssignEpisodeDialog dialog(&w(), *prompter_, testing::peek(w()).cache(), testing::peek(w()).cache_path(),
                                   QStringLiteral("f.mkv"), json{{"id", 70}, {"name", "Parts"}});
        ASSERT_TRUE(wait_until([&] { return !dialog.loading(); }));
        dialog._select_line(0);
        dialog.part_entry->setText(QString::fromUtf8(c.text));
        dialog._assign();
        ASSERT_TRUE(dialog.matched_data.has_value()) << c.text;
        ASSERT_TRUE(dialog.matched_data->part == c.part) << c.text;
        // The chosen episode carries its season as _season_num.
        ASSERT_EQ(dialog.matched_data->episode_data["_season_num"].get<int>(), 1);
    }
}

TEST_F(SearchMatchTest, SearchAndMatchAtOnceAgainstASlowServer) {
    // Every search answers after a delay; the two operations overlap on the one cache.
    tmdb_->add_show(1, "Slow Show", "2001-01-01");
    tmdb_->add_season(1, 1, 1, 2);
    tmdb_->tv_search("slow show", {1});
    tmdb_->add_show(2, "Other", "2002-01-01");
    tmdb_->tv_search("other", {2});
    // Each request takes 150 ms, so the search and the match are both waiting at the same time.
    tmdb_->delay(std::chrono::milliseconds(150));
    testing::peek(w()).files() = {touch(media_->path() / "Slow.Show.S01E01.mkv")};
    search(QStringLiteral("other"));  // a search does not lock the controls
    // The match starts while the search is still waiting for its answer.
    testing::click(w(), "Auto Match");
    ASSERT_TRUE(wait_until([&] {
        return !testing::peek(w()).controls_locked() && search_done() && testing::peek(w()).running_task_count() == 0;
    }));
    // The result list shows the search's own answer, not the show the match used.
    ASSERT_EQ(radio_texts(w()), QStringList({"Other (2002)  [pop: 10]"}));
    ASSERT_EQ(testing::preview_column(w(), 1),
              QStringList({"Slow Show (2001)/Season 01/Slow Show - S01E01 - Title 1.mkv"}));
    std::ifstream in(testing::peek(w()).cache_path());
    const json saved = json::parse(in);
    // Both operations' answers were saved to the one cache file, under the search key and the
    // season key.
    ASSERT_TRUE(saved.contains("search_tv:other:"));
    ASSERT_TRUE(saved.contains("tv_season:1:1"));
}

TEST_F(SearchMatchTest, AutoMatchAndAssignEpisodeFollowTheEpisodeOrderSetting) {
    // Orderly's DVD order moves aired S01E04 to DVD S02E01 and splits aired season 2 in two.
    tmdb_->add_show(500, "Orderly", "2001-09-01")["number_of_seasons"] = 2;
    tmdb_->add_season(500, 1, 1, 4);
    tmdb_->add_season(500, 2, 1, 6);
    // The group maps aired (season, episode) pairs into three volumes. Volume 2, which is DVD
    // season 2, opens with aired S01E04.
    tmdb_->add_episode_group(500, "5ad2557a0e0a266c25015a52", "DVD Order", 3,
                             {{"Volume 1", 1, {{1, 1}, {1, 2}, {1, 3}, {2, 1}}},
                              {"Volume 2", 2, {{1, 4}, {2, 2}, {2, 3}}},
                              {"Volume 3", 3, {{2, 4}, {2, 5}, {2, 6}}}});
    tmdb_->tv_search("orderly", {500});
    testing::set_text(w(), "Mode", QStringLiteral("TV Shows"));
    testing::peek(w()).files() = {touch(media_->path() / "Orderly.S02E01.mkv")};
    // The fake's titles are "Title {aired episode}": DVD S02E01 is aired S01E04, "Title 4".
    testing::peek(w()).episode_order_var().set(QStringLiteral("DVD"));
    match_and_wait("Auto Match");
    ASSERT_EQ(testing::preview_column(w(), 1),
              QStringList({"Orderly (2001)/Season 02/Orderly - S02E01 - Title 4.mkv"}));
    // The match records which group it used.
    ASSERT_EQ(testing::peek(w()).matches()[0].episode_group, std::string("5ad2557a0e0a266c25015a52"));
    testing::peek(w()).episode_order_var().set(QStringLiteral("Aired"));
    match_and_wait("Auto Match");
    // In aired order, the same code is aired S02E01, titled "Title 1".
    ASSERT_EQ(testing::preview_column(w(), 1),
              QStringList({"Orderly (2001)/Season 02/Orderly - S02E01 - Title 1.mkv"}));

    // The dialog lists the DVD order's seasons and episodes, and assigns in that order.
    AssignEpisodeDialog dialog(&w(), *prompter_, testing::peek(w()).cache(), testing::peek(w()).cache_path(),
                               QStringLiteral("f.mkv"), json{{"id", 500}, {"name", "Orderly"}},
                               EpisodeOrder{OrderKind::dvd, ""});
    ASSERT_TRUE(wait_until([&] { return !dialog.loading(); }));
    const QStringList lines = dialog.view_text().split('\n');
    // Ten lines: 4 + 3 + 3 episodes across the three DVD seasons.
    ASSERT_EQ(lines.size(), 10);
    // DVD S01E04 is aired S02E01, so its title is "Title 1". Likewise, DVD S03E03 is aired S02E06.
    ASSERT_EQ(lines[3], QString::fromUtf8("S01E04 — Title 1  (2008-01-20)"));
    ASSERT_EQ(lines[4], QString::fromUtf8("S02E01 — Title 4  (2008-01-20)"));
    ASSERT_EQ(lines[9], QString::fromUtf8("S03E03 — Title 6  (2008-01-20)"));
    dialog._select_line(4);
    dialog._assign();
    ASSERT_TRUE(dialog.matched_data);
    ASSERT_EQ(dialog.matched_data->new_path.generic_string(),
              std::string("Orderly (2001)/Season 02/Orderly - S02E01 - Title 4.mkv"));
    ASSERT_EQ(dialog.matched_data->episode_group, std::string("5ad2557a0e0a266c25015a52"));

    // A show without such a group is listed in aired order.
    AssignEpisodeDialog aired(&w(), *prompter_, testing::peek(w()).cache(), testing::peek(w()).cache_path(),
                              QStringLiteral("f.mkv"), json{{"id", 500}, {"name", "Orderly"}},
                              EpisodeOrder{OrderKind::production, ""});
    ASSERT_TRUE(wait_until([&] { return !aired.loading(); }));
    ASSERT_EQ(aired.view_text().split('\n')[3], QString::fromUtf8("S01E04 — Title 4  (2008-01-20)"));
    ASSERT_EQ(aired.all_episodes().size(), std::size_t{10});
}

}  // namespace kelvora
