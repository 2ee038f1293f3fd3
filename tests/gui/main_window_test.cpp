// The main window: its controls and texts, bound values, the log, locking, the mode switch and
// the hover tooltips, on real widgets offscreen.

#include "gui_test_support.h"
#include "kelvora_gui/preview_view.h"
#include "kelvora_gui/tooltip.h"
#include "scripted_prompter.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <fstream>
#include <thread>

// Inside the namespace, `testing::` names our test helpers, not GoogleTest.
namespace kelvora {

using namespace kelvora::gui;
using kelvora::testing::named;
using kelvora::testing::named_all;

class MainWindowTest : public ::testing::Test {
protected:
    std::unique_ptr<testing::TempHome> home_;
    std::shared_ptr<testing::ScriptedPrompter> prompter_;
    std::unique_ptr<KelvoraGUI> window_;

    void SetUp() override {
        testing::apply_theme_once();
        home_ = std::make_unique<testing::TempHome>();
        prompter_ = std::make_shared<testing::ScriptedPrompter>();
        window_ = std::make_unique<KelvoraGUI>(prompter_);
    }
    void TearDown() override {
        testing::end_window(window_);
        home_.reset();
    }
};

TEST_F(MainWindowTest, ConstantsAndWindow) {
    ASSERT_EQ(window_->windowTitle(), QStringLiteral("Kelvora v1.0.0"));
    // The window fits the screen it opens on (offscreen: a small one) and keeps the wanted size
    // where the screen allows.
    const QRect free = window_->screen()->availableGeometry();
    const WindowFit fit = fit_window(free, QSize(1320, 780), QSize(1150, 640), std::nullopt);
    ASSERT_EQ(window_->size(), fit.geometry.size());
    ASSERT_EQ(window_->minimumSize(), fit.minimum);
    ASSERT_TRUE(free.contains(QRect(window_->pos(), window_->size() + QSize(DECORATION_WIDTH, DECORATION_HEIGHT))));
    ASSERT_EQ(video_file_filters(),
              QStringList({QStringLiteral("Video files (*.3gp *.asf *.avi *.divx *.flv *.m2ts *.m4v *.mkv *.mov "
                                          "*.mp4 *.mpeg *.mpg *.ogm *.rm *.rmvb *.ts *.vob *.webm *.wmv)"),
                           QStringLiteral("All files (*.*)")}));
}

// Free areas of real set-ups (in device-independent pixels: 2560x1440 at 200 % is 1280x720).
TEST_F(MainWindowTest, WindowFitsTheFreeAreaOfTheScreen) {
    struct Case {
        const char* what;
        QRect free;
        std::optional<QPoint> saved;
        QRect expected;
        QSize minimum;
    };
    const QSize deco(DECORATION_WIDTH, DECORATION_HEIGHT);
    const Case cases[] = {
        {"large screen: wanted size, centred", QRect(0, 0, 1920, 1080), std::nullopt,
         QRect(QPoint((1920 - 1320 - deco.width()) / 2, (1080 - 780 - deco.height()) / 2), QSize(1320, 780)),
         QSize(1150, 640)},
        {"1280x720 (or 2560x1440 at 200 %)", QRect(0, 0, 1280, 720), std::nullopt,
         QRect(0, 0, 1280 - deco.width(), 720 - deco.height()), QSize(1150, 640)},
        {"with a 32 px panel at the top", QRect(0, 32, 1280, 688), std::nullopt,
         QRect(0, 32, 1280 - deco.width(), 688 - deco.height()), QSize(1150, 640)},
        {"saved position kept", QRect(0, 0, 1920, 1080), QPoint(100, 80), QRect(100, 80, 1320, 780), QSize(1150, 640)},
        {"saved past the right and bottom edges", QRect(0, 0, 1920, 1080), QPoint(1800, 1000),
         QRect(QPoint(1920 - 1320 - deco.width(), 1080 - 780 - deco.height()), QSize(1320, 780)), QSize(1150, 640)},
        {"saved on a second screen to the left", QRect(0, 0, 1920, 1080), QPoint(-1500, -20), QRect(0, 0, 1320, 780),
         QSize(1150, 640)},
        {"screen smaller than the minimum", QRect(0, 0, 1024, 600), QPoint(50, 50),
         QRect(0, 0, 1024 - deco.width(), 600 - deco.height()), QSize(1024 - deco.width(), 600 - deco.height())},
    };
    for (const Case& c : cases) {
        const WindowFit fit = fit_window(c.free, QSize(1320, 780), QSize(1150, 640), c.saved);
        ASSERT_TRUE(fit.geometry == c.expected) << qPrintable(QStringLiteral("%1: %2,%3 %4x%5")
                                                                  .arg(QLatin1String(c.what))
                                                                  .arg(fit.geometry.x())
                                                                  .arg(fit.geometry.y())
                                                                  .arg(fit.geometry.width())
                                                                  .arg(fit.geometry.height()));
        ASSERT_TRUE(fit.minimum == c.minimum.boundedTo(fit.geometry.size())) << c.what;
        ASSERT_TRUE(c.free.contains(QRect(fit.geometry.topLeft(), fit.geometry.size() + deco))) << c.what;
    }
    // A saved geometry from a larger screen comes back whole on this one.
    ASSERT_TRUE(testing::peek(*window_).apply_geometry(QStringLiteral("1900x1200+5000+4000")));
    const QRect free = window_->screen()->availableGeometry();
    ASSERT_TRUE(free.contains(QRect(window_->pos(), window_->size() + deco)));
}

TEST_F(MainWindowTest, EveryControlIsFoundByItsAccessibleName) {
    QWidget* w = window_.get();
    for (const char* text :
         {"Search", "Auto Match", "Manual Match", "Browse Files", "Browse Folder", "Clear", "+ Add Folder", "Browse",
          "Rename", "Undo Last", "Library Lookup", "Find Duplicates", "Settings"}) {
        // The text carries the access key's "&"; the name is what a screen reader says.
        ASSERT_EQ(named<QPushButton>(w, QString::fromUtf8(text))->text().remove(QLatin1Char('&')),
                  QString::fromUtf8(text));
    }
    for (const char* text : {"Subtitles", "Artwork", "NFO Files"}) {
        ASSERT_TRUE(named<QCheckBox>(w, QString::fromUtf8(text))->isChecked());
    }
    struct EntryCase {
        const char* name;
        const char* placeholder;
    };
    for (const EntryCase& c :
         {EntryCase{"Search", "Show or movie name..."}, EntryCase{"Year", "opt."}, EntryCase{"Season", "All"},
          EntryCase{"Start Ep", "#"}, EntryCase{"Destination", "(rename in place)"}}) {
        auto* e = named<QLineEdit>(w, QString::fromUtf8(c.name));
        ASSERT_EQ(e->placeholderText(), QString::fromUtf8(c.placeholder));
    }
    struct MenuCase {
        const char* name;
        QStringList items;
        QString current;
    };
    for (const MenuCase& c :
         {MenuCase{"Mode", {"TV Shows", "Movies", "Auto"}, "TV Shows"},
          MenuCase{"Conflict", {"Skip", "Overwrite", "Suffix"}, "Skip"},
          MenuCase{"Operation", {"Rename", "Copy", "Hard Link", "Reflink", "Symbolic Link"}, "Rename"}}) {
        auto* m = named<QComboBox>(w, QString::fromUtf8(c.name));
        QStringList items;
        for (int i = 0; i < m->count(); ++i) items << m->itemText(i);
        ASSERT_EQ(items, c.items);
        ASSERT_EQ(m->currentText(), c.current);
        // The longest choice is shown whole.
        for (const QString& item : c.items)
            ASSERT_TRUE(m->fontMetrics().horizontalAdvance(item) < m->width()) << qPrintable(item);
    }
    ASSERT_EQ(named<PreviewView>(w, "Preview"), testing::control<PreviewView>(*window_, "Preview"));
    ASSERT_EQ(testing::control<PreviewView>(*window_, "Preview")->model()->headerData(0, Qt::Horizontal),
              QVariant(QStringLiteral("Original Files")));
    ASSERT_EQ(testing::control<PreviewView>(*window_, "Preview")->model()->headerData(1, Qt::Horizontal),
              QVariant(QStringLiteral("New Names (Plex Format)")));
    ASSERT_EQ(named<QPlainTextEdit>(w, "Log"), testing::control<QPlainTextEdit>(*window_, "Log"));
    ASSERT_EQ(named<QProgressBar>(w, "Progress")->value(), 0);
    ASSERT_TRUE(testing::control<QPlainTextEdit>(*window_, "Log")->isReadOnly());
    ASSERT_EQ(testing::control<PreviewView>(*window_, "Preview")->editTriggers(), QAbstractItemView::NoEditTriggers);
    // The two info icons, named by their tooltip texts.
    ASSERT_EQ(named<QLabel>(w, "Filter search results by year (optional)")->text(), QStringLiteral("?"));
    ASSERT_EQ(named<QLabel>(w,
                            "Enter a season number for sequential matching, or leave blank to auto-detect "
                            "season and episode from filenames (S01E01 format). Blank = all seasons.")
                  ->text(),
              QStringLiteral("?"));
    ASSERT_EQ(testing::control<QLabel>(*window_, "fileCount")->text(), QStringLiteral("0 files"));
    ASSERT_EQ(testing::control<QLabel>(*window_, "resultsLabel")->text(),
              QStringLiteral("Search TMDb or load files to begin."));
}

// Values set by the settings store show in their controls (a stored menu value outside the
// choices too, until another is chosen), and what the user changes is what is saved.
TEST_F(MainWindowTest, BoundValuesFollowBothWays) {
    std::ofstream(testing::peek(*window_).config_path())
        << R"({"dest_dir": "/media/tv", "subtitles": false, "mode": "Anime"})";
    testing::peek(*window_).load_config();
    auto* dest = named<QLineEdit>(window_.get(), "Destination");
    auto* subs = named<QCheckBox>(window_.get(), "Subtitles");
    auto* mode = named<QComboBox>(window_.get(), "Mode");
    ASSERT_EQ(dest->text(), QStringLiteral("/media/tv"));
    ASSERT_TRUE(!subs->isChecked());
    ASSERT_EQ(mode->currentText(), QStringLiteral("Anime"));

    dest->clear();
    QTest::keyClicks(dest, "/srv/new");
    subs->click();
    mode->setFocus();
    QTest::keyClick(mode, Qt::Key_Up);  // the user's choice: the stored value goes
    ASSERT_EQ(mode->count(), 3);
    QTest::keyClick(named<QComboBox>(window_.get(), "Operation"), Qt::Key_Down);
    testing::peek(*window_).save_config();
    std::ifstream in(testing::peek(*window_).config_path());
    const json saved = json::parse(in);
    ASSERT_EQ(saved.value("dest_dir", ""), std::string("/srv/new"));
    ASSERT_EQ(saved.value("subtitles", false), true);
    ASSERT_EQ(saved.value("mode", ""), mode->currentText().toStdString());
    ASSERT_TRUE(saved.value("mode", "") != "Anime");
    ASSERT_EQ(saved.value("operation", ""), std::string("Copy"));
}

TEST_F(MainWindowTest, LogLinesFromAnyThreadArriveInOrderStamped) {
    std::thread worker([this] {
        auto status = testing::peek(*window_).status_callback();
        for (int i = 0; i < 5000; ++i) status("line " + std::to_string(i));
    });
    worker.join();
    testing::peek(*window_).log(QStringLiteral("two\nlines"));
    const QStringList messages = testing::log_messages(*window_);
    ASSERT_EQ(messages.size(), 5002);
    ASSERT_EQ(messages.first(), QStringLiteral("line 0"));
    ASSERT_EQ(messages.at(4999), QStringLiteral("line 4999"));
    ASSERT_EQ(messages.at(5000), QStringLiteral("two"));
    ASSERT_EQ(messages.at(5001), QStringLiteral("lines"));  // one stamp for a message with a break
    const QString first =
        testing::control<QPlainTextEdit>(*window_, "Log")->toPlainText().section(QLatin1Char('\n'), 0, 0);
    ASSERT_TRUE(QRegularExpression(QStringLiteral(R"(^\[\d\d:\d\d:\d\d\] line 0$)")).match(first).hasMatch())
        << qPrintable(first);
    auto* bar = testing::control<QPlainTextEdit>(*window_, "Log")->verticalScrollBar();
    ASSERT_EQ(bar->value(), bar->maximum());  // follows the newest line
}

// A task keeps the window's StatusCallback after the window is gone: what it logs while the
// window is destroyed and afterwards reaches no window, not even the next one, and is reported as
// dropped in the diagnostic log; nothing freed is touched (which the sanitizer builds would report).
TEST_F(MainWindowTest, AWorkerThatOutlivesTheWindowLogsIntoNothing) {
    testing::GuiLogCapture diagnostics;
    auto status = testing::peek(*window_).status_callback();
    std::atomic<bool> window_gone{false};
    std::atomic<int> logged{0};
    std::thread worker([status, &window_gone, &logged] {
        while (!window_gone.load()) status("while closing " + std::to_string(logged++));
        for (int i = 0; i < 100; ++i) status("after the window");
    });
    while (logged.load() < 100) QCoreApplication::processEvents();  // lines on their way to the log
    window_.reset();
    window_gone = true;
    worker.join();
    status("after the window");
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();  // calls posted to the old window

    window_ = std::make_unique<KelvoraGUI>(prompter_);
    const QStringList lines = testing::log_messages(*window_);
    ASSERT_EQ(testing::peek(*window_).pending_log_lines(), std::size_t(0));
    ASSERT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    const QString dropped = QString::fromStdString(diagnostics.text());
    ASSERT_EQ(dropped.count(QStringLiteral("debug: Log line after the window closed: after the window\n")), 101);
}

TEST_F(MainWindowTest, LockingCoversControlsAndOpenDialogsOnly) {
    auto* dialog = new QDialog(window_.get());
    auto* dialog_button = new QPushButton(QStringLiteral("OK"), dialog);
    testing::peek(*window_).lock_controls();
    for (QWidget* w : {static_cast<QWidget*>(named<QPushButton>(window_.get(), "Search")),
                       static_cast<QWidget*>(named<QLineEdit>(window_.get(), "Year")),
                       static_cast<QWidget*>(named<QComboBox>(window_.get(), "Conflict")),
                       static_cast<QWidget*>(named<QCheckBox>(window_.get(), "NFO Files")),
                       static_cast<QWidget*>(testing::control<QPushButton>(*window_, "actionButton")),
                       static_cast<QWidget*>(dialog_button)}) {
        ASSERT_TRUE(!w->isEnabled()) << qPrintable(w->accessibleName());
    }
    for (QWidget* w : {static_cast<QWidget*>(testing::control<QPlainTextEdit>(*window_, "Log")),
                       static_cast<QWidget*>(testing::control<PreviewView>(*window_, "Preview")),
                       static_cast<QWidget*>(testing::control<QProgressBar>(*window_, "Progress"))}) {
        ASSERT_TRUE(w->isEnabled());
    }
    // A search result that arrives during a run is usable until the next lock.
    testing::peek(*window_).display_search_results(
        json::array({{{"id", 1}, {"name", "Show"}, {"first_air_date", "2008-01-20"}}}));
    ASSERT_EQ(testing::peek(*window_).result_buttons().size(), std::size_t(1));
    ASSERT_TRUE(testing::peek(*window_).result_buttons()[0]->isEnabled());
    testing::peek(*window_).unlock_controls();
    ASSERT_TRUE(named<QPushButton>(window_.get(), "Search")->isEnabled());
    ASSERT_TRUE(dialog_button->isEnabled());
}

TEST_F(MainWindowTest, ModeSwitchOnlyOnTheUsersChoice) {
    testing::peek(*window_).files() = {"/x/a.mkv"};
    testing::peek(*window_).matches().resize(1);
    testing::set_text(*window_, "Season", QStringLiteral("2"));
    testing::set_text(*window_, "Mode", QStringLiteral("Movies"));  // as loading the settings does
    ASSERT_EQ(testing::control<QLineEdit>(*window_, "Search")->placeholderText(),
              QStringLiteral("Show or movie name..."));
    ASSERT_EQ(testing::peek(*window_).matches().size(), std::size_t(1));

    auto* mode = named<QComboBox>(window_.get(), "Mode");
    QTest::keyClick(mode, Qt::Key_Up);  // the user picks "TV Shows"
    ASSERT_EQ(testing::text_of(*window_, "Mode"), QStringLiteral("TV Shows"));
    ASSERT_EQ(testing::control<QLineEdit>(*window_, "Search")->placeholderText(), QStringLiteral("Show name..."));
    ASSERT_TRUE(testing::peek(*window_).matches().empty());
    ASSERT_EQ(testing::peek(*window_).files().size(), std::size_t(1));
    ASSERT_EQ(testing::text_of(*window_, "Season"), QStringLiteral("2"));
    QTest::keyClick(mode, Qt::Key_Down);
    ASSERT_EQ(testing::control<QLineEdit>(*window_, "Search")->placeholderText(), QStringLiteral("Movie title..."));
    QTest::keyClick(mode, Qt::Key_Down);
    ASSERT_EQ(testing::text_of(*window_, "Mode"), QStringLiteral("Auto"));
    ASSERT_EQ(testing::control<QLineEdit>(*window_, "Search")->placeholderText(),
              QStringLiteral("Show or movie name..."));
}

TEST_F(MainWindowTest, TooltipSchedulesShowsOnceAndCancels) {
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    auto* icon = named<QLabel>(window_.get(), "Filter search results by year (optional)");
    auto* tip = icon->findChild<ToolTip*>();
    ASSERT_TRUE(tip);
    ASSERT_EQ(icon->findChildren<ToolTip*>().size(), 1);

    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(icon, &enter);
    ASSERT_TRUE(tip->pending_timer());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(icon, &leave);  // left within the delay: nothing shows
    ASSERT_TRUE(!tip->pending_timer());
    ASSERT_TRUE(!tip->tip_window());

    tip->show_tip();
    tip->show_tip();  // never two
    QLabel* shown = tip->tip_window();
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->text(), QStringLiteral("Filter search results by year (optional)"));
    const QPoint origin = icon->mapToGlobal(QPoint(0, 0));
    ASSERT_TRUE(shown->pos().y() >= origin.y() + icon->height());  // below the icon, not over it
    ASSERT_TRUE(shown->windowFlags() & Qt::FramelessWindowHint);

    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), icon->mapToGlobal(QPointF(5, 5)), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(icon, &press);
    ASSERT_TRUE(!tip->tip_window());

    // A tip that shows after its delay.
    ToolTip quick(icon, QStringLiteral("quick"), 0);
    QCoreApplication::sendEvent(icon, &enter);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(quick.tip_window()); }));
    QCoreApplication::sendEvent(icon, &leave);
    ASSERT_FALSE(quick.tip_window());
}

// Forty files, far more than the box shows: each original and its new name share one row,
// wherever the list is scrolled, and a long new name is shown whole (wrapped within its column,
// its row taller) and in the tooltip.
TEST_F(MainWindowTest, PreviewRowsStayLevelAndLongNamesStayReadable) {
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    const QString long_title = QStringLiteral("A Very Long Episode Title That Does Not Fit In Half The Window");
    for (int i = 0; i < 40; ++i) {
        const auto file = std::filesystem::path("/media") / ("Show.S01E" + std::to_string(100 + i) + ".mkv");
        testing::peek(*window_).files().push_back(file);
        MatchResult m;
        m.source = file;
        m.matched = i % 3 != 0;
        m.new_path =
            "Show (2001)/Season 01/Show - S01E" + std::to_string(100 + i) + " - " + long_title.toStdString() + ".mkv";
        testing::peek(*window_).matches().push_back(m);
    }
    testing::peek(*window_).update_preview();
    PreviewView* view = testing::control<PreviewView>(*window_, "Preview");
    const QAbstractItemModel* model = view->model();
    ASSERT_EQ(model->rowCount(), 40);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return bool(view->verticalScrollBar()->maximum() > 0); }));  // the list does scroll
    for (bool bottom : {false, true}) {
        if (bottom) view->scrollToBottom();
        for (int row = 0; row < 40; ++row) {
            ASSERT_EQ(view->visualRect(model->index(row, 0)).top(), view->visualRect(model->index(row, 1)).top());
        }
    }
    // After sorting, row r pairs file r with match r.
    for (int row = 0; row < 40; ++row) {
        ASSERT_EQ(model->index(row, 0).data().toString(),
                  QString::fromStdString(testing::peek(*window_).files()[std::size_t(row)].filename().string()));
        const MatchResult& m = testing::peek(*window_).matches()[std::size_t(row)];
        ASSERT_EQ(model->index(row, 1).data().toString(),
                  m.matched ? QString::fromStdString(m.new_path.string()) : QStringLiteral("[UNMATCHED]"));
    }
    // The last row is matched and too long for its column: it takes two lines or more, while an
    // "[UNMATCHED]" row (row 0) takes one.
    const QModelIndex last = model->index(39, 1);
    const QString full = last.data().toString();
    ASSERT_TRUE(view->fontMetrics().horizontalAdvance(full) > view->columnWidth(1));
    const int one_line = view->visualRect(model->index(0, 1)).height();
    ASSERT_TRUE(view->visualRect(last).height() >= one_line + view->fontMetrics().height())
        << qPrintable(QStringLiteral("%1 vs %2").arg(view->visualRect(last).height()).arg(one_line));
    ASSERT_EQ(last.data(Qt::ToolTipRole).toString(), full);
    ASSERT_EQ(view->horizontalScrollBar()->isVisible(), false);
    ASSERT_EQ(view->columnWidth(0), view->columnWidth(1));
}

// The menu key opens the assignment menu on the current row, as a right click does.
TEST_F(MainWindowTest, PreviewMenuByKeyboard) {
    window_->show();
    testing::peek(*window_).files() = {"/media/a.mkv", "/media/b.mkv"};
    testing::peek(*window_).matches() = {MatchResult{}, MatchResult{}};
    testing::peek(*window_).matches()[0].source = testing::peek(*window_).files()[0];
    testing::peek(*window_).matches()[1].source = testing::peek(*window_).files()[1];
    testing::peek(*window_).update_preview();
    PreviewView* view = testing::control<PreviewView>(*window_, "Preview");
    int asked_row = -2;
    QObject::connect(view, &PreviewView::row_menu_requested, view, [&](int row, const QPoint&) { asked_row = row; });
    view->setFocus();
    view->setCurrentIndex(view->model()->index(1, 0));
    QContextMenuEvent by_key(QContextMenuEvent::Keyboard, QPoint(0, 0), view->mapToGlobal(QPoint(0, 0)));
    QCoreApplication::sendEvent(view, &by_key);
    ASSERT_EQ(asked_row, 1);
    auto menus = view->findChildren<QMenu*>();
    ASSERT_EQ(menus.size(), 1);
    menus[0]->close();
}

// Focus starts in the search box; Tab follows the layout, result buttons after Manual Match;
// access keys press their buttons; Return in Year searches like Return in the search box.
TEST_F(MainWindowTest, KeyboardFocusTabOrderAccessKeysAndReturn) {
    window_->show();
    QApplication::setActiveWindow(window_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return (QApplication::focusWidget()) ==
               (static_cast<QWidget*>(testing::control<QLineEdit>(*window_, "Search")));
    })) << "waited for QApplication::focusWidget()";

    testing::peek(*window_).display_search_results(
        json::array({{{"id", 1}, {"name", "One"}, {"first_air_date", "2001"}},
                     {{"id", 2}, {"name", "Two"}, {"first_air_date", "2002"}}}));
    QCoreApplication::processEvents();
    auto* mode = named<QComboBox>(window_.get(), "Mode");
    mode->setFocus();
    QStringList visited;
    for (int i = 0; i < 30; ++i) {
        QWidget* f = QApplication::focusWidget();
        const QString name =
            f->accessibleName().isEmpty() ? QString::fromLatin1(f->metaObject()->className()) : f->accessibleName();
        visited << (qobject_cast<QRadioButton*>(f) ? qobject_cast<QRadioButton*>(f)->text().left(3) : name);
        QTest::keyClick(f, Qt::Key_Tab);
    }
    const QStringList expected = {"Mode",
                                  "Search",
                                  "Search",
                                  "Year",
                                  "Season",
                                  "Start Ep",
                                  "Auto Match",
                                  "Manual Match",
                                  "One",
                                  "Preview",
                                  "Browse Files",
                                  "Browse Folder",
                                  "Clear",
                                  "+ Add Folder",
                                  "Destination",
                                  "Browse",
                                  "Subtitles",
                                  "Artwork",
                                  "NFO Files",
                                  "Conflict",
                                  "Operation",
                                  "Rename",
                                  "Undo Last",
                                  "Library Lookup",
                                  "Find Duplicates",
                                  "Settings",
                                  "Log",
                                  "Mode",
                                  "Search",
                                  "Search"};
    ASSERT_EQ(visited, expected);
    // The results are one stop (the chosen one); the arrow keys choose among them.
    testing::peek(*window_).result_buttons()[0]->setFocus();
    QTest::keyClick(testing::peek(*window_).result_buttons()[0], Qt::Key_Down);
    ASSERT_EQ(testing::peek(*window_).chosen_result(), 1);

    // Alt+F is Browse Files: the chooser is asked for.
    prompter_->file_answers.push_back({});
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::AltModifier);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return bool(!prompter_->asked.empty()); }));  // the access key clicks a moment later
    ASSERT_EQ(prompter_->asked.back().title, QStringLiteral("Select Video Files"));

    // Return in Year starts the search (without a key: its warning).
    testing::set_text(*window_, "Search", QStringLiteral("one"));
    QTest::keyClick(named<QLineEdit>(window_.get(), "Year"), Qt::Key_Return);
    ASSERT_EQ(prompter_->asked.size(), std::size_t(2));
    ASSERT_EQ(prompter_->asked.back().title, QStringLiteral("No API Key"));
}

// Tips wrap at 350 px of text: the short Year tip is one line, the long Season tip fills 350 px
// in a few lines (not a narrow column of many).
TEST_F(MainWindowTest, TooltipsWrapAt350Pixels) {
    const int frame = 2 * 8 + 2;
    auto tip_of = [&](const char* name) {
        ToolTip* tip = named<QLabel>(window_.get(), QString::fromUtf8(name))->findChild<ToolTip*>();
        tip->show_tip();
        return tip;
    };
    ToolTip* year = tip_of("Filter search results by year (optional)");
    const QSize one_line = year->tip_window()->size();
    const QFontMetrics metrics = year->tip_window()->fontMetrics();
    ASSERT_TRUE(one_line.width() < 350 + frame);
    ASSERT_TRUE(one_line.height() - frame < 2 * metrics.lineSpacing());
    year->hide_tip();

    ToolTip* season = tip_of(
        "Enter a season number for sequential matching, or leave blank to auto-detect "
        "season and episode from filenames (S01E01 format). Blank = all seasons.");
    const QSize wrapped = season->tip_window()->size();
    ASSERT_EQ(wrapped.width(), 350 + frame);
    const int lines = 1 + (wrapped.height() - one_line.height() + metrics.lineSpacing() / 2) / metrics.lineSpacing();
    const int needed = (metrics.horizontalAdvance(season->text()) + 349) / 350;
    ASSERT_TRUE(lines >= needed && lines <= needed + 1)
        << qPrintable(QStringLiteral("%1 lines for %2").arg(lines).arg(needed));
    season->hide_tip();
}

// Assistive tools name each menu by its label; text set into an entry by code or by such a
// tool reaches its bound value, and so does a menu choice made that way.
TEST_F(MainWindowTest, MenusAreLabelledAndValuesFollowAnyChange) {
    for (const char* name : {"Mode", "Conflict", "Operation", "Search", "Year", "Season", "Start Ep", "Destination"}) {
        QWidget* control = named_all<QComboBox>(window_.get(), QString::fromUtf8(name)).size() == 1
                               ? static_cast<QWidget*>(named<QComboBox>(window_.get(), QString::fromUtf8(name)))
                               : named<QLineEdit>(window_.get(), QString::fromUtf8(name));
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control);
        ASSERT_TRUE(iface);
        const auto labelled_by = iface->relations(QAccessible::Label);  // the labels of this control
        ASSERT_TRUE(labelled_by.size() == 1) << name;
        ASSERT_EQ(labelled_by.front().first->text(QAccessible::Name).remove(QLatin1Char(':')), QString::fromUtf8(name));
    }

    // Dictated into the empty search box: Search acts on it (without a key, by asking for one).
    auto* search = named<QLineEdit>(window_.get(), "Search");
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(search);
    iface->editableTextInterface()->replaceText(0, 0, QStringLiteral("dictated show"));
    testing::click(*window_, "Search");
    ASSERT_EQ(prompter_->asked.size(), std::size_t(1));
    ASSERT_EQ(prompter_->asked[0].title, QStringLiteral("No API Key"));
    // Set by code: the saved settings hold it.
    named<QLineEdit>(window_.get(), "Destination")->setText(QStringLiteral("/srv/x"));
    named<QComboBox>(window_.get(), "Conflict")->setCurrentIndex(2);
    testing::peek(*window_).save_config();
    std::ifstream in(testing::peek(*window_).config_path());
    const json saved = json::parse(in);
    ASSERT_EQ(saved.value("dest_dir", ""), std::string("/srv/x"));
    ASSERT_EQ(saved.value("conflict", ""), std::string("Suffix"));
}

// The big button names the chosen operation and has room for its longest text.
TEST_F(MainWindowTest, ActionButtonNamesTheOperation) {
    ASSERT_EQ(testing::control<QPushButton>(*window_, "actionButton")->text(), QStringLiteral("&Rename"));
    testing::set_text(*window_, "Operation", QStringLiteral("Copy"));
    ASSERT_EQ(testing::control<QPushButton>(*window_, "actionButton")->text(), QStringLiteral("&Copy"));
    QTest::keyClick(named<QComboBox>(window_.get(), "Operation"), Qt::Key_Up);  // the user's choice
    ASSERT_EQ(testing::control<QPushButton>(*window_, "actionButton")->text(), QStringLiteral("&Rename"));
    ASSERT_EQ(action_button_label(QStringLiteral("Symbolic Link")).remove('&'), QStringLiteral("Symbolic Link"));
    for (const char* text : {"Cancelling...", "Rename", "Copy", "Hard Link", "Reflink", "Symbolic Link"}) {
        ASSERT_TRUE(testing::control<QPushButton>(*window_, "actionButton")
                            ->fontMetrics()
                            .horizontalAdvance(QString::fromUtf8(text)) +
                        16 <=
                    testing::control<QPushButton>(*window_, "actionButton")->width())
            << text;
    }
}

// Locked controls look locked: a coloured button turns grey, an entry darker.
TEST_F(MainWindowTest, LockedControlsAreDimmed) {
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    auto colour_of = [](QWidget* w) { return w->grab().toImage().pixelColor(4, w->height() / 2); };
    QPushButton* lookup = named<QPushButton>(window_.get(), "Library Lookup");
    QLineEdit* year = named<QLineEdit>(window_.get(), "Year");
    const QColor lookup_on = colour_of(lookup), year_on = colour_of(year);
    testing::peek(*window_).lock_controls();
    ASSERT_TRUE(colour_of(lookup) != lookup_on);
    ASSERT_TRUE(colour_of(year) != year_on);
    testing::peek(*window_).unlock_controls();
    ASSERT_EQ(colour_of(lookup), lookup_on);
}

}  // namespace kelvora
