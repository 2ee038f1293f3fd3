// The window and its dialogs on a small screen: 2560x1440 at 200 % scaling, which leaves
// 1280x720 device-independent pixels. Real widgets on the offscreen platform, given that screen.

#include "gui_test_support.h"
#include "kelvora_gui/dialogs/duplicate_finder_dialog.h"
#include "kelvora_gui/dialogs/library_lookup_dialog.h"
#include "kelvora_gui/dialogs/settings_dialog.h"
#include "scripted_prompter.h"

#include <QDialog>
#include <QDir>
#include <QPushButton>
#include <QGuiApplication>
#include <QScreen>

#include <cstdio>
#include <unistd.h>
#include <fstream>

using namespace kelvora;
using namespace kelvora::gui;

class SmallScreenTest : public QObject {
    Q_OBJECT
    std::unique_ptr<testing::TempHome> home_;
    std::shared_ptr<testing::ScriptedPrompter> prompter_;

    static QRect outer(const QWidget& w) {
        return QRect(w.pos(), w.size() + QSize(DECORATION_WIDTH, DECORATION_HEIGHT));
    }

private slots:
    void init() {
        testing::apply_theme_once();
        home_ = std::make_unique<testing::TempHome>();
        prompter_ = std::make_shared<testing::ScriptedPrompter>();
    }
    void cleanup() { home_.reset(); }

    void the_screen_is_the_small_one() {
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1280, 720));
        QCOMPARE(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
    }

    void window_opens_whole_and_a_saved_position_stays_on_screen() {
        KelvoraGUI window(prompter_);
        const QRect free = window.screen()->availableGeometry();
        QVERIFY(free.contains(outer(window)));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Every button of the options row is inside the window.
        for (QPushButton* b : window.findChildren<QPushButton*>()) {
            if (!b->isVisible()) continue;
            const QRect r(b->mapTo(&window, QPoint(0, 0)), b->size());
            QVERIFY2(window.rect().contains(r), qPrintable(b->text()));
        }

        // A geometry saved on a larger screen, past this one's edges.
        std::ofstream(testing::peek(window).config_path()) << R"({"window_geometry": "1320x780+1500+900"})";
        testing::peek(window).load_config();
        QVERIFY2(free.contains(outer(window)), qPrintable(testing::peek(window).geometry_text()));
    }

    void dialogs_fit_over_the_window() {
        KelvoraGUI window(prompter_);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect free = window.screen()->availableGeometry();
        LibraryLookupDialog lookup(&window, *prompter_);
        DuplicateFinderDialog dupes(&window, *prompter_);
        SettingsValues values;
        SettingsHooks hooks;
        hooks.cache_path = [] { return std::filesystem::path("/nonexistent/tmdb_cache.json"); };
        hooks.install_tmdb_key = [](const std::string&) {};
        hooks.install_os_key = [](const std::string&) {};
        SettingsDialog settings(&window, *prompter_, values, hooks);
        for (QDialog* d : std::initializer_list<QDialog*>{&lookup, &dupes, &settings}) {
            d->show();
            QVERIFY2(free.contains(QRect(d->pos(), d->size())), qPrintable(d->windowTitle()));
            d->close();
        }
    }
};

int main(int argc, char** argv) {
    return kelvora::testing::run_on_offscreen_screen<SmallScreenTest>(1280, 720, 2.0, argc, argv);
}

#include "small_screen_test.moc"
