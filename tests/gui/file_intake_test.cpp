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

using namespace kelvora;
using namespace kelvora::gui;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) { testing::write_file(p, "x"); }

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// A drop of `paths` from a file manager, delivered to the window as Qt delivers it.
void drop_on(KelvoraGUI& window, const std::vector<fs::path>& paths) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const auto& p : paths) {
        // Percent-encoded bytes, as a file manager sends a name that is not UTF-8.
        urls << QUrl::fromEncoded("file://" + QByteArray::fromStdString(p.native()).toPercentEncoding("/"));
    }
    mime.setUrls(urls);
    const QPointF at(200, 200);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    QVERIFY(drop.isAccepted());
}

// Waits until the drops have been handled, with any folder scans they started.
void settle(KelvoraGUI& window) {
    while (testing::peek(window).intake_busy() || !testing::peek(window).drop_queue().empty()) {
        QSignalSpy finished(&window, &KelvoraGUI::intake_finished);
        QVERIFY(finished.wait(10000));
    }
}

}  // namespace

class FileIntakeTest : public QObject {
    Q_OBJECT
    std::unique_ptr<testing::TempHome> home_;
    std::unique_ptr<testing::TempDir> media_;
    std::shared_ptr<testing::ScriptedPrompter> prompter_;
    std::unique_ptr<KelvoraGUI> window_;

    fs::path m(const char* rel) { return media_->path() / rel; }

private slots:
    void init() {
        testing::apply_theme_once();
        home_ = std::make_unique<testing::TempHome>();
        media_ = std::make_unique<testing::TempDir>();
        for (const char* f : {"Show/Season 1/Show.S01E02.mkv", "Show/Season 1/Show.S01E01.mp4",
                              "Show/Season 1/Show.S01E01.en.srt", "Show/notes.txt", "Other/Show.S01E01.mp4",
                              "Other/Movie.2010.AVI", "loose.mkv", "loose.srt"}) {
            touch(m(f));
        }
        prompter_ = std::make_shared<testing::ScriptedPrompter>();
        window_ = std::make_unique<KelvoraGUI>(prompter_);
    }
    void cleanup() {
        window_.reset();
        media_.reset();
        home_.reset();
    }

    void browse_files_takes_the_choice_as_it_is() {
        prompter_->file_answers.push_back({q(m("Show/notes.txt")), q(m("loose.mkv")), q(m("loose.mkv"))});
        testing::click(*window_, "Browse Files");
        const auto& asked = prompter_->asked.back();
        QCOMPARE(asked.title, QStringLiteral("Select Video Files"));
        QCOMPARE(asked.text, QString());  // nothing remembered yet
        QCOMPARE(asked.filters, video_file_filters());
        QCOMPARE(testing::peek(*window_).files().size(), std::size_t(3));  // no extension check, no de-duplication
        QCOMPARE(testing::preview_column(*window_, 0).join(QLatin1Char('\n')), QStringLiteral("notes.txt\nloose.mkv\nloose.mkv"));
        QCOMPARE(testing::control<QLabel>(*window_, "fileCount")->text(), QStringLiteral("3 file(s)"));
        QCOMPARE(testing::log_messages(*window_), QStringList{QStringLiteral("Loaded 3 file(s)")});

        // The next chooser opens in the folder of the first file.
        QVERIFY(testing::peek(*window_).last_browse_dir().has_value());
        QCOMPARE(*testing::peek(*window_).last_browse_dir(), m("Show"));
        prompter_->file_answers.push_back({});  // cancelled: nothing changes
        testing::click(*window_, "Browse Files");
        QCOMPARE(prompter_->asked.back().text, q(m("Show")));
        QCOMPARE(testing::peek(*window_).files().size(), std::size_t(3));
        QCOMPARE(testing::log_messages(*window_).size(), 1);
    }

    // A folder deep in another file system is remembered itself, not as that file system's root.
    void a_chosen_folder_on_another_file_system_is_remembered_itself() {
        if (!fs_ops::is_file_system_root("/dev/shm")) QSKIP("/dev/shm is not a mount point here");
        testing::TempDir shm("/dev/shm");
        touch(shm / "deep/a.mkv");
        prompter_->folder_answers.push_back(q(shm / "deep"));
        testing::click(*window_, "Browse Folder");
        settle(*window_);
        QCOMPARE(*testing::peek(*window_).last_browse_dir(), shm / "deep");
        prompter_->folder_answers.push_back({});
        testing::click(*window_, "Browse Folder");
        QCOMPARE(prompter_->asked.back().text, q(shm / "deep"));
    }

    void browse_folder_scans_on_a_worker_with_controls_locked() {
        testing::peek(*window_).files() = {m("loose.mkv")};
        prompter_->folder_answers.push_back(q(m("Show")));
        QSignalSpy finished(window_.get(), &KelvoraGUI::intake_finished);
        testing::click(*window_, "Browse Folder");
        QCOMPARE(prompter_->asked.back().title, QStringLiteral("Select Folder to Scan"));
        QVERIFY(testing::peek(*window_).controls_locked());
        QVERIFY(finished.wait(10000));
        QVERIFY(!testing::peek(*window_).controls_locked());
        QCOMPARE(testing::peek(*window_).files(),
                 (std::vector<fs::path>{m("Show/Season 1/Show.S01E01.mp4"), m("Show/Season 1/Show.S01E02.mkv")}));
        QCOMPARE(testing::log_messages(*window_),
                 QStringList{QStringLiteral("Scanned %1: 2 file(s)").arg(q(m("Show")))});

        testing::peek(*window_).recursive_var().set(false);  // the Settings dialog's recursion switch
        prompter_->folder_answers.push_back(q(m("Show")));
        testing::click(*window_, "Browse Folder");
        QVERIFY(finished.wait(10000));
        QVERIFY(testing::peek(*window_).files().empty());
    }

    void add_folder_skips_files_already_loaded_through_another_path() {
        fs::create_directory_symlink(m("Show"), m("ShowLink"));
        prompter_->folder_answers.push_back(q(m("Show")));
        testing::click(*window_, "Browse Folder");
        settle(*window_);
        QSignalSpy finished(window_.get(), &KelvoraGUI::intake_finished);
        prompter_->folder_answers.push_back(q(m("ShowLink")));
        testing::click(*window_, "+ Add Folder");
        QCOMPARE(prompter_->asked.back().title, QStringLiteral("Select Additional Folder to Scan"));
        QVERIFY(finished.wait(10000));
        prompter_->folder_answers.push_back(q(m("Other")));
        testing::click(*window_, "+ Add Folder");
        QVERIFY(finished.wait(10000));
        QCOMPARE(testing::peek(*window_).files().size(), std::size_t(4));
        // Two files of the same name in two folders show as two lines.
        QCOMPARE(testing::preview_column(*window_, 0).join(QLatin1Char('\n')),
                 QStringLiteral("Show.S01E01.mp4\nShow.S01E02.mkv\nMovie.2010.AVI\nShow.S01E01.mp4"));
        const QStringList log = testing::log_messages(*window_);
        QCOMPARE(log.at(1), QStringLiteral("Added %1: 0 new file(s), 2 total").arg(q(m("ShowLink"))));
        QCOMPARE(log.at(2), QStringLiteral("Added %1: 2 new file(s), 4 total").arg(q(m("Other"))));
    }

    void destination_and_clear() {
        prompter_->folder_answers.push_back(q(m("Other")));
        testing::click(*window_, "Browse");
        QCOMPARE(prompter_->asked.back().title, QStringLiteral("Select Destination Directory"));
        QCOMPARE(testing::text_of(*window_, "Destination"), q(m("Other")));
        prompter_->folder_answers.push_back(QString());
        testing::click(*window_, "Browse");  // cancelled
        QCOMPARE(testing::text_of(*window_, "Destination"), q(m("Other")));

        testing::peek(*window_).files() = {m("loose.mkv")};
        testing::peek(*window_).matches().resize(1);
        testing::set_text(*window_, "Season", QStringLiteral("1"));
        testing::set_text(*window_, "Start Ep", QStringLiteral("4"));
        testing::peek(*window_).search_results() = json::array({json::object({{"id", 1}})});
        testing::click(*window_, "Clear");
        QVERIFY(testing::peek(*window_).files().empty() && testing::peek(*window_).matches().empty());
        QVERIFY(testing::text_of(*window_, "Season").isEmpty() && testing::text_of(*window_, "Start Ep").isEmpty());
        QCOMPARE(testing::peek(*window_).search_results().size(), std::size_t(1));
        QCOMPARE(testing::control<QLabel>(*window_, "fileCount")->text(), QStringLiteral("0 file(s)"));
        QCOMPARE(testing::log_messages(*window_), QStringList{QStringLiteral("Cleared all files")});
    }

    void drops_follow_the_rules_in_order() {
        // Folder with a loose video: only the folder's videos.
        drop_on(*window_, {m("loose.mkv"), m("Other")});
        // The same folder again: nothing new.
        drop_on(*window_, {m("Other")});
        // Only subtitles and text: nothing, not even a line.
        drop_on(*window_, {m("loose.srt"), m("Show/notes.txt"), m("gone.mkv")});
        // Loose videos, one already present through its folder.
        drop_on(*window_, {m("loose.mkv"), m("Other/Show.S01E01.mp4")});
        settle(*window_);
        QCOMPARE(testing::log_messages(*window_),
                 QStringList({QStringLiteral("Dropped 1 folder(s): 2 new file(s), 2 total"),
                              QStringLiteral("Dropped 1 folder(s): 0 new file(s), 2 total"),
                              QStringLiteral("Dropped 1 new file(s), 3 total")}));
        QCOMPARE(testing::peek(*window_).files().back(), m("loose.mkv"));
    }

    void a_name_that_is_not_utf8_is_shown_replaced_and_kept_as_bytes() {
        const fs::path odd = media_->path() / "Bad" / std::string("Caf\xE9.S01E01.mkv");
        touch(odd);
        drop_on(*window_, {odd});
        settle(*window_);
        QCOMPARE(testing::peek(*window_).files(), std::vector<fs::path>{odd});
        QCOMPARE(testing::preview_column(*window_, 0).join(QLatin1Char('\n')), QStringLiteral("Caf\uFFFD.S01E01.mkv"));
        // A folder drop holding it keeps the bytes as well.
        testing::peek(*window_).files().clear();
        drop_on(*window_, {odd.parent_path()});
        settle(*window_);
        QCOMPARE(testing::peek(*window_).files(), std::vector<fs::path>{odd});
    }

    void command_line_paths_load_as_one_drop() {
        const fs::path cwd = fs::current_path();
        fs::current_path(media_->path());
        window_->open_paths({QStringLiteral("Show"), QStringLiteral("loose.mkv")});  // relative, as typed
        fs::current_path(cwd);
        settle(*window_);
        QCOMPARE(testing::log_messages(*window_),
                 QStringList{QStringLiteral("Dropped 1 folder(s): 2 new file(s), 2 total")});
        QVERIFY(testing::peek(*window_).files().front().is_absolute());
    }
};

QTEST_MAIN(FileIntakeTest)
#include "file_intake_test.moc"
