// File intake on real folders: the choosers (answered by the scripted prompter), real drop events
// on the window, paths from the command line, de-duplication by canonical path, Clear.

#include "gui_test_support.h"
#include "scripted_prompter.h"

#include "kelvora/support/fs_ops.h"

#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTextEdit>
#include <QUrl>

#include <filesystem>

// Inside the namespace, `testing::` names our test helpers, not GoogleTest.
namespace kelvora {

using namespace kelvora::gui;
namespace fs = std::filesystem;

namespace {

// Writes a one-byte file; write_file creates any missing parent folders, so SetUp can name nested
// paths without making the folders first.
void touch(const fs::path& p) { testing::write_file(p, "x"); }

// The window's texts are compared against this form of a path, so the tests and the window must
// both convert through string().
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// A drop of `paths` from a file manager, delivered to the window as Qt delivers it.
void drop_on(KelvoraGUI& window, const std::vector<fs::path>& paths) {
    // The events hold only a pointer to this data, so it must outlive both sendEvent calls;
    // sendEvent is synchronous, so a local is enough.
    QMimeData mime;
    QList<QUrl> urls;
    // Each path's raw bytes are percent-encoded with '/' kept literal, so the URL carries the
    // exact bytes even when they are not valid UTF-8.
    for (const auto& p : paths) {
        // Percent-encoded bytes, as a file manager sends a name that is not UTF-8.
        urls << QUrl::fromEncoded("file://" + QByteArray::fromStdString(p.native()).toPercentEncoding("/"));
    }
    mime.setUrls(urls);
    const QPointF at(200, 200);
    // The drag-enter is sent and must be accepted before the drop, which checks that the window
    // takes file URLs at all.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    // A failed ASSERT returns only from this helper; the calling test is still marked failed but
    // goes on, so later assertions may report follow-on failures.
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    ASSERT_TRUE(drop.isAccepted());
}

// Waits until the drops have been handled, with any folder scans they started.
void settle(KelvoraGUI& window) {
    // One intake_finished ends one piece of work, so the loop waits again while a worker is busy
    // or queued drops remain; each wait gives up after 10 s and fails the test.
    while (testing::peek(window).intake_busy() || !testing::peek(window).drop_queue().empty()) {
        QSignalSpy finished(&window, &KelvoraGUI::intake_finished);
        ASSERT_TRUE(finished.wait(10000));
    }
}

}  // namespace

// Each test gets a fresh home, a fresh media tree, a prompter with empty answer queues and a
// window that is never shown.
class FileIntakeTest : public ::testing::Test {
protected:
    std::unique_ptr<testing::TempHome> home_;
    std::unique_ptr<testing::TempDir> media_;
    std::shared_ptr<testing::ScriptedPrompter> prompter_;
    std::unique_ptr<KelvoraGUI> window_;

    fs::path m(const char* rel) { return media_->path() / rel; }

    void SetUp() override {
        testing::apply_theme_once();
        home_ = std::make_unique<testing::TempHome>();
        media_ = std::make_unique<testing::TempDir>();
        // A recursive scan of Show finds 2 videos (the .srt and notes.txt are skipped), and Other
        // gives 2, the upper-case AVI included.
        for (const char* f :
             {"Show/Season 1/Show.S01E02.mkv", "Show/Season 1/Show.S01E01.mp4", "Show/Season 1/Show.S01E01.en.srt",
              "Show/notes.txt", "Other/Show.S01E01.mp4", "Other/Movie.2010.AVI", "loose.mkv", "loose.srt"}) {
            touch(m(f));
        }
        prompter_ = std::make_shared<testing::ScriptedPrompter>();
        // Every chooser and question the window opens is answered from the prompter's queues
        // instead of a dialog.
        window_ = std::make_unique<KelvoraGUI>(prompter_);
    }
    // The window and its tasks end before the folders are removed, so no scan or save runs over a
    // deleted tree.
    void TearDown() override {
        testing::end_window(window_);
        media_.reset();
        home_.reset();
    }
};

TEST_F(FileIntakeTest, BrowseFilesTakesTheChoiceAsItIs) {
    // A text file and a duplicate are chosen on purpose; the assertions below show both are kept.
    prompter_->file_answers.push_back({q(m("Show/notes.txt")), q(m("loose.mkv")), q(m("loose.mkv"))});
    testing::click(*window_, "Browse Files");
    const auto& asked = prompter_->asked.back();
    ASSERT_EQ(asked.title, QStringLiteral("Select Video Files"));
    ASSERT_EQ(asked.text, QString());  // nothing remembered yet
    ASSERT_EQ(asked.filters, video_file_filters());
    ASSERT_EQ(testing::peek(*window_).files().size(), std::size_t(3));  // no extension check, no de-duplication
    ASSERT_EQ(testing::preview_column(*window_, 0).join(QLatin1Char('\n')),
              QStringLiteral("notes.txt\nloose.mkv\nloose.mkv"));
    ASSERT_EQ(testing::control<QLabel>(*window_, "fileCount")->text(), QStringLiteral("3 file(s)"));
    ASSERT_EQ(testing::log_messages(*window_), QStringList{QStringLiteral("Loaded 3 file(s)")});

    // The next chooser opens in the folder of the first file.
    ASSERT_TRUE(testing::peek(*window_).last_browse_dir().has_value());
    // notes.txt is the first file chosen, so its parent folder, Show, is remembered.
    ASSERT_EQ(*testing::peek(*window_).last_browse_dir(), m("Show"));
    prompter_->file_answers.push_back({});  // cancelled: nothing changes
    testing::click(*window_, "Browse Files");
    // The remembered folder reaches the chooser as the request's text.
    ASSERT_EQ(prompter_->asked.back().text, q(m("Show")));
    ASSERT_EQ(testing::peek(*window_).files().size(), std::size_t(3));
    // Still one log line: a cancelled chooser logs nothing.
    ASSERT_EQ(testing::log_messages(*window_).size(), 1);
}

// A folder deep in another file system is remembered itself, not as that file system's root.
TEST_F(FileIntakeTest, AChosenFolderOnAnotherFileSystemIsRememberedItself) {
    if (!fs_ops::is_file_system_root("/dev/shm")) GTEST_SKIP() << "/dev/shm is not a mount point here";
    testing::TempDir shm("/dev/shm");
    touch(shm / "deep/a.mkv");
    prompter_->folder_answers.push_back(q(shm / "deep"));
    testing::click(*window_, "Browse Folder");
    settle(*window_);
    // Remembers shm/deep itself, not /dev/shm, even though it is on another file system.
    ASSERT_EQ(*testing::peek(*window_).last_browse_dir(), shm / "deep");
    prompter_->folder_answers.push_back({});
    testing::click(*window_, "Browse Folder");
    ASSERT_EQ(prompter_->asked.back().text, q(shm / "deep"));
}

TEST_F(FileIntakeTest, BrowseFolderScansOnAWorkerWithControlsLocked) {
    // This preloaded file is gone afterwards: a folder browse replaces the list instead of adding
    // to it.
    testing::peek(*window_).files() = {m("loose.mkv")};
    prompter_->folder_answers.push_back(q(m("Show")));
    QSignalSpy finished(window_.get(), &KelvoraGUI::intake_finished);
    testing::click(*window_, "Browse Folder");
    ASSERT_EQ(prompter_->asked.back().title, QStringLiteral("Select Folder to Scan"));
    // Locked right after the click, before the signal, which shows the scan runs on a worker.
    ASSERT_TRUE(testing::peek(*window_).controls_locked());
    ASSERT_TRUE(finished.wait(10000));
    ASSERT_FALSE(testing::peek(*window_).controls_locked());
    // Only the two videos, in name order; the subtitle and notes.txt are left out.
    ASSERT_EQ(testing::peek(*window_).files(),
              (std::vector<fs::path>{m("Show/Season 1/Show.S01E01.mp4"), m("Show/Season 1/Show.S01E02.mkv")}));
    ASSERT_EQ(testing::log_messages(*window_), QStringList{QStringLiteral("Scanned %1: 2 file(s)").arg(q(m("Show")))});

    // Without recursion only Show itself is scanned, which holds just notes.txt, so the replaced
    // list is empty.
    testing::peek(*window_).recursive_var().set(false);  // the Settings dialog's recursion switch
    prompter_->folder_answers.push_back(q(m("Show")));
    testing::click(*window_, "Browse Folder");
    ASSERT_TRUE(finished.wait(10000));
    ASSERT_TRUE(testing::peek(*window_).files().empty());
}

TEST_F(FileIntakeTest, AddFolderSkipsFilesAlreadyLoadedThroughAnotherPath) {
    // The link reaches the same two files by another path; only canonical paths show them to be
    // the same.
    fs::create_directory_symlink(m("Show"), m("ShowLink"));
    prompter_->folder_answers.push_back(q(m("Show")));
    testing::click(*window_, "Browse Folder");
    settle(*window_);
    // Made after settle, so each wait below catches one Add Folder's signal.
    QSignalSpy finished(window_.get(), &KelvoraGUI::intake_finished);
    prompter_->folder_answers.push_back(q(m("ShowLink")));
    testing::click(*window_, "+ Add Folder");
    ASSERT_EQ(prompter_->asked.back().title, QStringLiteral("Select Additional Folder to Scan"));
    ASSERT_TRUE(finished.wait(10000));
    prompter_->folder_answers.push_back(q(m("Other")));
    testing::click(*window_, "+ Add Folder");
    ASSERT_TRUE(finished.wait(10000));
    // 2 from Show, 0 through the link, 2 from Other.
    ASSERT_EQ(testing::peek(*window_).files().size(), std::size_t(4));
    // Two files of the same name in two folders show as two lines.
    ASSERT_EQ(testing::preview_column(*window_, 0).join(QLatin1Char('\n')),
              QStringLiteral("Show.S01E01.mp4\nShow.S01E02.mkv\nMovie.2010.AVI\nShow.S01E01.mp4"));
    const QStringList log = testing::log_messages(*window_);
    ASSERT_EQ(log.at(1), QStringLiteral("Added %1: 0 new file(s), 2 total").arg(q(m("ShowLink"))));
    ASSERT_EQ(log.at(2), QStringLiteral("Added %1: 2 new file(s), 4 total").arg(q(m("Other"))));
}

TEST_F(FileIntakeTest, DestinationAndClear) {
    prompter_->folder_answers.push_back(q(m("Other")));
    testing::click(*window_, "Browse");
    ASSERT_EQ(prompter_->asked.back().title, QStringLiteral("Select Destination Directory"));
    ASSERT_EQ(testing::text_of(*window_, "Destination"), q(m("Other")));
    // An empty answer stands for a cancelled chooser.
    prompter_->folder_answers.push_back(QString());
    testing::click(*window_, "Browse");  // cancelled
    ASSERT_EQ(testing::text_of(*window_, "Destination"), q(m("Other")));

    testing::peek(*window_).files() = {m("loose.mkv")};
    testing::peek(*window_).matches().resize(1);
    testing::set_text(*window_, "Season", QStringLiteral("1"));
    testing::set_text(*window_, "Start Ep", QStringLiteral("4"));
    // Clear must keep these search results, as checked below.
    testing::peek(*window_).search_results() = json::array({json::object({{"id", 1}})});
    testing::click(*window_, "Clear");
    ASSERT_TRUE(testing::peek(*window_).files().empty() && testing::peek(*window_).matches().empty());
    ASSERT_TRUE(testing::text_of(*window_, "Season").isEmpty() && testing::text_of(*window_, "Start Ep").isEmpty());
    ASSERT_EQ(testing::peek(*window_).search_results().size(), std::size_t(1));
    ASSERT_EQ(testing::control<QLabel>(*window_, "fileCount")->text(), QStringLiteral("0 file(s)"));
    ASSERT_EQ(testing::log_messages(*window_), QStringList{QStringLiteral("Cleared all files")});
}

// The four drops are queued without waiting and handled in order.
TEST_F(FileIntakeTest, DropsFollowTheRulesInOrder) {
    // Folder with a loose video: only the folder's videos.
    drop_on(*window_, {m("loose.mkv"), m("Other")});
    // The same folder again: nothing new.
    drop_on(*window_, {m("Other")});
    // Only subtitles and text: nothing, not even a line.
    drop_on(*window_, {m("loose.srt"), m("Show/notes.txt"), m("gone.mkv")});
    // Loose videos, one already present through its folder.
    drop_on(*window_, {m("loose.mkv"), m("Other/Show.S01E01.mp4")});
    // One wait after all four, so the queue, not the test, keeps them in order: 2 new, then 0 new,
    // then nothing logged, then loose.mkv as the one new file, 3 in all.
    settle(*window_);
    ASSERT_EQ(testing::log_messages(*window_),
              QStringList({QStringLiteral("Dropped 1 folder(s): 2 new file(s), 2 total"),
                           QStringLiteral("Dropped 1 folder(s): 0 new file(s), 2 total"),
                           QStringLiteral("Dropped 1 new file(s), 3 total")}));
    // A new loose file goes after the folder's files.
    ASSERT_EQ(testing::peek(*window_).files().back(), m("loose.mkv"));
}

TEST_F(FileIntakeTest, ANameThatIsNotUtf8IsShownReplacedAndKeptAsBytes) {
    // A name with a lone byte that is not valid UTF-8; the preview shows U+FFFD in its place while
    // the path keeps the byte.
    const fs::path odd = media_->path() / "Bad" / std::string("Caf\xE9.S01E01.mkv");
    touch(odd);
    drop_on(*window_, {odd});
    settle(*window_);
    ASSERT_EQ(testing::peek(*window_).files(), std::vector<fs::path>{odd});
    ASSERT_EQ(testing::preview_column(*window_, 0).join(QLatin1Char('\n')), QStringLiteral("Caf\uFFFD.S01E01.mkv"));
    // A folder drop holding it keeps the bytes as well.
    testing::peek(*window_).files().clear();
    drop_on(*window_, {odd.parent_path()});
    settle(*window_);
    ASSERT_EQ(testing::peek(*window_).files(), std::vector<fs::path>{odd});
}

TEST_F(FileIntakeTest, CommandLinePathsLoadAsOneDrop) {
    const fs::path cwd = fs::current_path();
    // The relative paths are resolved against the current folder.
    fs::current_path(media_->path());
    window_->open_paths({QStringLiteral("Show"), QStringLiteral("loose.mkv")});  // relative, as typed
    // Restored before settle, so open_paths must turn the paths absolute at once, before any scan
    // runs, or the scan would miss them.
    fs::current_path(cwd);
    settle(*window_);
    // The folder and the file load as one drop; loose.mkv, beside the folder, adds nothing, so 2
    // new and 2 total.
    ASSERT_EQ(testing::log_messages(*window_),
              QStringList{QStringLiteral("Dropped 1 folder(s): 2 new file(s), 2 total")});
    ASSERT_TRUE(testing::peek(*window_).files().front().is_absolute());
}

}  // namespace kelvora
