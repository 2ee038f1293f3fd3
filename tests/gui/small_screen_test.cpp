// The window and its dialogs on a small screen: 2560x1440 at 200 % scaling, which leaves
// 1280x720 device-independent pixels. Real widgets on the offscreen platform, given that screen.

#include "gui_test_support.h"
#include "kelvora_gui/dialogs/duplicate_finder_dialog.h"
#include "kelvora_gui/dialogs/library_lookup_dialog.h"
#include "kelvora_gui/dialogs/settings_dialog.h"
#include "scripted_prompter.h"

#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

#include <unistd.h>
#include <cstdio>
#include <fstream>

// Inside the namespace, `testing::` names our test helpers, not GoogleTest.
namespace kelvora {

using namespace kelvora::gui;

class SmallScreenTest : public ::testing::Test {
protected:
    std::unique_ptr<testing::TempHome> home_;
    std::shared_ptr<testing::ScriptedPrompter> prompter_;

    static QRect outer(const QWidget& w) {
        return QRect(w.pos(), w.size() + QSize(DECORATION_WIDTH, DECORATION_HEIGHT));
    }

    void SetUp() override {
        testing::apply_theme_once();
        home_ = std::make_unique<testing::TempHome>();
        prompter_ = std::make_shared<testing::ScriptedPrompter>();
    }
    void TearDown() override { home_.reset(); }
};

TEST_F(SmallScreenTest, TheScreenIsTheSmallOne) {
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1280, 720));
    ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
}

TEST_F(SmallScreenTest, WindowOpensWholeAndASavedPositionStaysOnScreen) {
    KelvoraGUI window(prompter_);
    const QRect free = window.screen()->availableGeometry();
    ASSERT_TRUE(free.contains(outer(window)));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Every button of the options row is inside the window.
    for (QPushButton* b : window.findChildren<QPushButton*>()) {
        if (!b->isVisible()) continue;
        const QRect r(b->mapTo(&window, QPoint(0, 0)), b->size());
        ASSERT_TRUE(window.rect().contains(r)) << qPrintable(b->text());
    }

    // A geometry saved on a larger screen, past this one's edges.
    std::ofstream(testing::peek(window).config_path()) << R"({"window_geometry": "1320x780+1500+900"})";
    testing::peek(window).load_config();
    ASSERT_TRUE(free.contains(outer(window))) << qPrintable(testing::peek(window).geometry_text());
}

TEST_F(SmallScreenTest, DialogsFitOverTheWindow) {
    KelvoraGUI window(prompter_);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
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
        ASSERT_TRUE(free.contains(QRect(d->pos(), d->size()))) << qPrintable(d->windowTitle());
        d->close();
    }
}

}  // namespace kelvora
