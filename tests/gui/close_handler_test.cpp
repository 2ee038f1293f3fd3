// Closing the window: nothing asked when idle, "no" keeps a run going, and "yes" during a real
// move across two file systems (tmpfs to disk) loses no file and leaves a record that undo puts
// back, even when the run is still going after the wait. An undo is asked about and waited for
// the same way.

#include "fakes/fake_tmdb.h"
#include "gui_test_support.h"
#include "kelvora/library_tools/library_scan.h"
#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/undo.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/fs_ops.h"
#include "scripted_prompter.h"

#include <QPushButton>

// Inside the namespace, `testing::` names our test helpers, not GoogleTest.
namespace kelvora {

using namespace kelvora::gui;
namespace fs = std::filesystem;

class CloseHandlerTest : public ::testing::Test {
protected:
    std::unique_ptr<testing::TempHome> home_;
    std::shared_ptr<testing::ScriptedPrompter> prompter_;
    std::unique_ptr<KelvoraGUI> window_;

    void SetUp() override {
        testing::apply_theme_once();
        home_ = std::make_unique<testing::TempHome>();
        prompter_ = std::make_shared<testing::ScriptedPrompter>();
        window_ = std::make_unique<KelvoraGUI>(prompter_);
        window_->show();
    }
    void TearDown() override {
        testing::end_window(window_);
        home_.reset();
    }
    // A finished run, recorded in the window's log folder for Undo Last: one file moved into a
    // library. Returns where the file came from.
    fs::path record_a_run(const std::string& name) {
        const fs::path src = home_->path() / "downloads" / (name + ".S01E01.mkv");
        testing::write_file(src, name);
        PlanEntry entry;
        entry.source = src;
        entry.destination = home_->path() / "Library" / (name + " - S01E01.mkv");
        entry.match_data.source = src;
        entry.match_data.matched = true;
        const RunStats stats = execute_rename_plan({entry}, Operation::rename, ConflictStrategy::skip, {}, {},
                                                   testing::peek(*window_).log_dir());
        if (stats.completed != 1 || fs::exists(src)) throw std::runtime_error("the run to undo did not happen");
        return src;
    }
};

TEST_F(CloseHandlerTest, IdleCloseAsksNothingAndSaves) {
    ASSERT_TRUE(window_->close());
    ASSERT_TRUE(prompter_->asked.empty());
    ASSERT_TRUE(fs::exists(home_->path() / "kelvora_config.json"));
}

TEST_F(CloseHandlerTest, AnsweringNoKeepsTheRunAndSavesNothing) {
    testing::peek(*window_).running() = true;
    prompter_->yes_no_answers.push_back(false);
    ASSERT_TRUE(!window_->close());
    ASSERT_EQ(prompter_->asked.size(), std::size_t(1));
    ASSERT_EQ(prompter_->asked[0].title, QStringLiteral("Operation Running"));
    ASSERT_EQ(prompter_->asked[0].text, QStringLiteral("An operation is in progress. Cancel and exit?"));
    ASSERT_TRUE(window_->isVisible());
    ASSERT_FALSE(testing::peek(*window_).cancel_requested());
    ASSERT_TRUE(!fs::exists(home_->path() / "kelvora_config.json"));
    testing::peek(*window_).running() = false;
}

TEST_F(CloseHandlerTest, ClosingDuringUndoAsksAndWaitsForIt) {
    // "No": the window stays and the undo goes on to its end.
    const fs::path first = record_a_run("First");
    prompter_->yes_no_answers = {true, false};  // "Confirm Undo", then the close's question
    testing::control<QPushButton>(*window_, "Undo Last")->click();
    ASSERT_TRUE(!window_->close());
    ASSERT_EQ(prompter_->asked.size(), std::size_t(2));
    ASSERT_EQ(prompter_->asked[1].title, QStringLiteral("Operation Running"));
    ASSERT_EQ(prompter_->asked[1].text, QStringLiteral("An operation is in progress. Cancel and exit?"));
    ASSERT_TRUE(window_->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!testing::peek(*window_).controls_locked()); }, 30000));
    ASSERT_TRUE(fs::exists(first));

    // "Yes": the close waits for the undo, which ends well within the wait, before it goes.
    const fs::path second = record_a_run("Second");
    prompter_->yes_no_answers = {true, true};
    testing::control<QPushButton>(*window_, "Undo Last")->click();
    ASSERT_TRUE(window_->close());
    ASSERT_EQ(prompter_->asked.size(), std::size_t(4));
    ASSERT_EQ(prompter_->asked[3].title, QStringLiteral("Operation Running"));
    ASSERT_EQ(running_tasks(), 0);
    ASSERT_TRUE(fs::exists(second));
    ASSERT_TRUE(fs::exists(home_->path() / "kelvora_config.json"));
}

TEST_F(CloseHandlerTest, ClosingDuringAStalledSearchAndALibraryScanWaitsBoundedlyForBoth) {
    testing::FakeTmdb tmdb;
    detail::set_tmdb_timeouts(1.5, std::nullopt);
    // The status line and half the body, then nothing until the client's time-out.
    tmdb.server().on("/3/search/tv", testing::Reply{200, R"({"page":1,"results":[]})", {}, true});
    testing::peek(*window_).tmdb_api_key_var().set(QStringLiteral("test-key-0123456789"));
    testing::set_text(*window_, "Search", QStringLiteral("Stalled"));
    testing::click(*window_, "Search");
    // A dialog's scan that stops at once when asked.
    testing::TempDir library;
    for (int i = 0; i < 200; ++i) testing::write_file(library.path() / ("Show " + std::to_string(i)) / "a.mkv", "");
    TaskGroup dialog_tasks;
    const std::vector<LibraryFolder> folders = {{library.path().string(), library.path()}};
    bool scan_delivered = false;
    dialog_tasks.run<bool>(
        [folders](const std::atomic<bool>& stop) {
            while (!stop) scan_duplicates(folders, &stop);
            return true;
        },
        [&](Outcome<bool>) { scan_delivered = true; });
    ASSERT_EQ(running_tasks(), 2);

    testing::peek(*window_).close_wait() = std::chrono::milliseconds(300);
    ASSERT_TRUE(window_->close());
    ASSERT_TRUE(prompter_->asked.empty());  // a search and a scan ask nothing
    // The scan stopped within the wait; the search goes on to its deadline, not for good.
    ASSERT_EQ(running_tasks(), 1);
    window_.reset();  // its search's answer has no window to go to
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(20)));
    QCoreApplication::processEvents();
    ASSERT_TRUE(scan_delivered);
    detail::set_tmdb_timeouts(std::nullopt, std::nullopt);
}

TEST_F(CloseHandlerTest, ClosingDuringAMoveAcrossFileSystemsLosesNothing) {
    if (fs_ops::same_file_system("/dev/shm", home_->path()))
        GTEST_SKIP() << "/dev/shm and /tmp are one file system here";
    testing::TempDir source_dir("/dev/shm");
    const fs::path dest_root = home_->path() / "Library";
    std::vector<PlanEntry> plan;
    std::vector<std::pair<fs::path, std::string>> originals;
    for (int i = 1; i <= 4; ++i) {
        const fs::path src = source_dir / ("Show.S01E0" + std::to_string(i) + ".mkv");
        std::string content(8 * 1024 * 1024, static_cast<char>('a' + i));
        testing::write_file(src, content);
        originals.emplace_back(src, std::move(content));
        PlanEntry entry;
        entry.source = src;
        entry.destination = dest_root / "Show (2008)" / "Season 01" / ("Show - S01E0" + std::to_string(i) + ".mkv");
        entry.match_data.source = src;
        entry.match_data.matched = true;
        plan.push_back(entry);
    }
    const fs::path log_dir = testing::peek(*window_).log_dir();

    // What the rename workflow does when it starts a run.
    testing::peek(*window_).running() = true;
    testing::peek(*window_).cancel_requested() = false;
    auto cancel = testing::peek(*window_).cancel_check();
    auto status = testing::peek(*window_).status_callback();
    TaskGroup run;
    run.run<bool>(
        [plan, cancel, status, log_dir](const std::atomic<bool>&) {
            try {
                execute_rename_plan(plan, Operation::rename, ConflictStrategy::skip, cancel, status, log_dir);
            } catch (const RenameCancelled&) {
            }
            return true;
        },
        [this](Outcome<bool>) { testing::peek(*window_).running() = false; });

    testing::peek(*window_).close_wait() = std::chrono::milliseconds(0);  // the run goes on after the wait
    prompter_->yes_no_answers.push_back(true);
    ASSERT_TRUE(window_->close());
    ASSERT_TRUE(testing::peek(*window_).cancel_requested());
    ASSERT_TRUE(fs::exists(home_->path() / "kelvora_config.json"));

    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(120)));
    // Every file is whole, at its source or at its destination, and nowhere twice.
    int moved = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const bool at_source = fs::exists(plan[i].source);
        const bool at_dest = fs::exists(plan[i].destination);
        ASSERT_TRUE(at_source != at_dest) << plan[i].source.c_str();
        const std::string content = [&] {
            std::ifstream in(at_source ? plan[i].source : plan[i].destination, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        ASSERT_TRUE(content == originals[i].second);
        moved += at_dest;
    }
    ASSERT_TRUE(moved < 4);  // the cancel stopped the run before its end

    // Undo finds the record of what was done and puts it back.
    const UndoStats undone = undo_last_operation(log_dir);
    ASSERT_EQ(undone.errors, 0);
    ASSERT_EQ(undone.restored, moved);
    for (const auto& [src, content] : originals) ASSERT_TRUE(fs::exists(src));
}

}  // namespace kelvora
