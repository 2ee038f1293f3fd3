// The three dialogs as real widgets on the offscreen platform, answered through the scripted
// prompter; the key checks against fake TMDb and OpenSubtitles servers on 127.0.0.1.

#include "kelvora_gui/dialogs/dialog_support.h"
#include "kelvora_gui/dialogs/duplicate_finder_dialog.h"
#include "kelvora_gui/dialogs/library_lookup_dialog.h"
#include "kelvora_gui/dialogs/settings_checks.h"
#include "kelvora_gui/dialogs/settings_dialog.h"
#include "kelvora_gui/settings_store.h"

#include "fakes/fake_http_server.h"
#include "fakes/fake_tmdb.h"
#include "fakes/log_capture.h"
#include "fakes/silent_server.h"
#include "fakes/temp_dir.h"
#include "gui/scripted_prompter.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/services/opensubtitles.h"
#include "kelvora/services/tmdb_client.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QWidget>
#include <algorithm>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using namespace kelvora;
using namespace kelvora::gui;
using namespace kelvora::testing;

namespace {

// Upper bound for each wait on a worker's result; the offline TMDb check further down allows 60
// seconds instead.
constexpr int WAIT_MS = 15000;

// The main window stand-in: a top-level widget at a known place and size.
std::unique_ptr<QWidget> main_window(int x = 100, int y = 50, int w = 1320, int h = 780) {
    auto window = std::make_unique<QWidget>();
    window->setGeometry(x, y, w, h);
    // Shown, so a dialog parented to it is placed from this geometry; the placement checks compute
    // their expected positions from these numbers.
    window->show();
    return window;
}

// The window's side of the settings dialog, recorded.
struct FakeWindow {
    SettingsValues values;
    fs::path cache_file;
    // Starts as a fresh cache; install_empty_cache swaps in a new object, so tests compare
    // pointers to see whether a replacement happened.
    std::shared_ptr<MetadataCache> cache = std::make_shared<MetadataCache>();
    int saves = 0;
    int applies = 0;
    std::vector<std::string> tmdb_keys, os_keys;

    // Each hook captures this, so the FakeWindow must outlive the dialog; with record_keys false
    // the two key hooks stay unset, for tests that watch the engine's own key instead.
    SettingsHooks hooks(bool record_keys = true) {
        SettingsHooks h;
        h.apply = [this](const SettingsValues& v) {
            values = v;
            ++applies;
        };
        h.cache_path = [this] { return cache_file; };
        h.install_empty_cache = [this] { cache = std::make_shared<MetadataCache>(); };
        h.save_config = [this] { ++saves; };
        if (record_keys) {
            h.install_tmdb_key = [this](const std::string& k) { tmdb_keys.push_back(k); };
            h.install_os_key = [this](const std::string& k) { os_keys.push_back(k); };
        }
        return h;
    }
};

bool wait_for_summary(SettingsDialog& d) {
    // The summary is computed off the UI thread and the label shows the placeholder until it
    // lands; this returns false if that takes longer than WAIT_MS.
    return QTest::qWaitFor([&] { return d.cache_label->text() != "Cache: calculating..."; }, WAIT_MS);
}

}  // namespace

// ---- Settings: cache summary without widgets ----

TEST(CacheSummary, CountsEntriesAndKilobytes) {
    TempDir tmp;
    // A missing cache file reads as empty, not as an error.
    EXPECT_EQ(cache_summary(tmp / "tmdb_cache.json"), "Cache: empty");

    std::string one = R"({"search_tv:x:": {"_data": {"results": []}, "_expires": 1}})";
    // Padding one entry with spaces to 2048 bytes makes the size exactly 2048 / 1024 = 2.0 KB.
    one.resize(2048, ' ');
    write_file(tmp / "one.json", one);
    EXPECT_EQ(cache_summary(tmp / "one.json"), "Cache: 1 entries, 2.0 KB");

    // The size is 1.25 KB, which the half-to-even rule rounds down to 1.2.
    write_file(tmp / "broken.json", std::string(1280, '{'));  // 1.25 KB: broken JSON counts 0 entries
    EXPECT_EQ(cache_summary(tmp / "broken.json"), "Cache: 0 entries, 1.2 KB");
    // Valid JSON that is not an object still counts 0 entries; 9 + 1527 bytes is 1536, or 1.5 KB.
    write_file(tmp / "array.json", "[1, 2, 3]" + std::string(1527, ' '));  // 1536 bytes
    EXPECT_EQ(cache_summary(tmp / "array.json"), "Cache: 0 entries, 1.5 KB");

    // A directory at the cache path cannot be read as a file, which gives the error text rather
    // than "empty".
    fs::create_directories(tmp / "dir.json");
    EXPECT_EQ(cache_summary(tmp / "dir.json"), "Cache: error reading");
}

TEST(CacheSummary, KilobytesHaveOneDecimalWithHalvesToEven) {
    // 1280 bytes is 1.25 KB and 3840 is 3.75 KB, both exact halves that go to the even digit (1.2,
    // 3.8); 1331 is 1.2998 and rounds to 1.3; 102 and 51 show the 0.05 boundary; 1024000 shows
    // there is no thousands separator.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0.0"},    {1536, "1.5"}, {1280, "1.2"}, {3840, "3.8"},
        {1331, "1.3"}, {102, "0.1"},  {51, "0.0"},   {1024000, "1000.0"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(kilobytes_text(bytes), text) << bytes;
}

// ---- Settings dialog ----

TEST(SettingsDialogTest, LoadsAsTypedSavesAsTypedAndHandsTheEngineTrimmedKeys) {
    TempDir tmp;
    auto window = main_window();
    ScriptedPrompter prompter;
    FakeWindow host;
    host.cache_file = tmp / "tmdb_cache.json";
    // Fields in order: TMDb key, OpenSubtitles key, destination, log folder, artwork size, episode
    // order, recursive; the padding checks that the stored text is not trimmed.
    host.values = {"  tmdb key  ", " os key\t", "/dest", "  /logs ", "w9999", "Weekly", false};
    SettingsDialog dialog(window.get(), prompter, host.values, host.hooks());
    dialog.show();

    EXPECT_EQ(dialog.windowTitle(), "Kelvora Settings");
    // As high as its content: the Save button sits at the bottom, no empty part below it.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    const int save_bottom = dialog.save_btn->mapTo(&dialog, QPoint(0, dialog.save_btn->height())).y();
    EXPECT_LE(dialog.height() - save_bottom, 24) << dialog.height() << " high, Save ends at " << save_bottom;
    // Centred on the window: (1320 − 550) / 2 = 385 for a 550-wide dialog, which is also the 25 in
    // the cancel test's 600-wide window, and y is centred the same way.
    EXPECT_EQ(dialog.pos(), QPoint(100 + 385, 50 + (780 - dialog.height()) / 2));
    // The cache summary is read out by its text.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog.cache_label)->text(QAccessible::Name),
              dialog.cache_label->text());
    EXPECT_EQ(dialog.tmdb_entry->text(), "  tmdb key  ");
    EXPECT_EQ(dialog.tmdb_entry->echoMode(), QLineEdit::Password);
    // One asterisk per character, spaces included: "  tmdb key  " is 12 characters and " os key\t"
    // is 8.
    EXPECT_EQ(dialog.tmdb_entry->displayText(), QString(12, '*'));
    EXPECT_EQ(dialog.os_entry->displayText(), QString(8, '*'));
    // "w9999" is not one of the menu's items but is still shown as the current text.
    EXPECT_EQ(dialog.artwork_menu->currentText(), "w9999");  // not a choice, shown all the same
    EXPECT_EQ(dialog.episode_menu->currentText(), "Weekly");
    EXPECT_FALSE(dialog.recursive_check->isChecked());
    EXPECT_EQ(dialog.cache_label->text(), "Cache: calculating...");

    // Accessible names: entries and menus by the label before them.
    EXPECT_EQ(dialog.tmdb_entry->accessibleName(), "TMDb API Key");
    EXPECT_EQ(dialog.os_entry->accessibleName(), "OpenSubtitles Key");
    EXPECT_EQ(dialog.dest_entry->accessibleName(), "Default Destination");
    EXPECT_EQ(dialog.log_entry->accessibleName(), "Log Directory");
    EXPECT_EQ(dialog.artwork_menu->accessibleName(), "Artwork Size");
    EXPECT_EQ(dialog.episode_menu->accessibleName(), "Episode Order");

    // The show toggle switches the echo mode in both directions, so the plain text appears and
    // then is masked again.
    dialog.show_check->setChecked(true);
    EXPECT_EQ(dialog.tmdb_entry->displayText(), "  tmdb key  ");
    dialog.show_check->setChecked(false);
    EXPECT_EQ(dialog.tmdb_entry->displayText(), QString(12, '*'));

    // Browse: a chosen folder replaces the text, a cancelled chooser leaves it.
    prompter.folder_answers = {"/chosen/dest", ""};
    QTest::mouseClick(dialog.dest_browse_btn, Qt::LeftButton);
    QTest::mouseClick(dialog.log_browse_btn, Qt::LeftButton);
    ASSERT_EQ(prompter.choosers().size(), 2u);
    EXPECT_EQ(prompter.choosers()[0].title, "Default Destination");
    EXPECT_EQ(prompter.choosers()[1].title, "Log Directory");
    EXPECT_EQ(prompter.choosers()[0].text, "");
    EXPECT_EQ(prompter.choosers()[0].parent, &dialog);
    EXPECT_EQ(dialog.dest_entry->text(), "/chosen/dest");
    EXPECT_EQ(dialog.log_entry->text(), "  /logs ");

    dialog.episode_menu->setCurrentText("DVD");
    QTest::mouseClick(dialog.save_btn, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(host.applies, 1);
    // The values go back exactly as typed, while the key hooks get trimmed copies: "  tmdb key  "
    // becomes "tmdb key" and " os key\t" becomes "os key".
    EXPECT_EQ(host.values.tmdb_api_key_var, "  tmdb key  ");
    EXPECT_EQ(host.values.os_api_key_var, " os key\t");
    EXPECT_EQ(host.values.dest_dir_var, "/chosen/dest");
    EXPECT_EQ(host.values.log_dir_var, "  /logs ");
    EXPECT_EQ(host.values.artwork_size_var, "w9999");
    EXPECT_EQ(host.values.episode_order_var, "DVD");
    EXPECT_FALSE(host.values.recursive_var);
    EXPECT_EQ(host.tmdb_keys, std::vector<std::string>{"tmdb key"});
    EXPECT_EQ(host.os_keys, std::vector<std::string>{"os key"});
    // One Save applies, installs and saves once each and shows no message.
    EXPECT_EQ(host.saves, 1);
    EXPECT_TRUE(prompter.messages().empty());
}

TEST(SettingsDialogTest, EpisodeOrderOffersTheNamedOrdersAndTakesATypedGroupId) {
    TempDir tmp;
    auto window = main_window();
    ScriptedPrompter prompter;
    FakeWindow host;
    host.cache_file = tmp / "tmdb_cache.json";
    host.values = {"k", "", "", "", "w500", "Aired", true};
    SettingsDialog dialog(window.get(), prompter, host.values, host.hooks());
    QStringList items;
    for (int i = 0; i < dialog.episode_menu->count(); ++i) items << dialog.episode_menu->itemText(i);
    EXPECT_EQ(items, QStringList({"Aired", "DVD", "Absolute", "Digital", "Production"}));
    EXPECT_TRUE(dialog.episode_menu->isEditable());
    // The menu is editable, so text that is not an item is kept as typed and saved.
    dialog.episode_menu->setEditText("5ad2557a0e0a266c25015a52");
    QTest::mouseClick(dialog.save_btn, Qt::LeftButton);
    EXPECT_EQ(host.values.episode_order_var, "5ad2557a0e0a266c25015a52");

    // What a run makes of the stored value: any letter case; anything else is aired order.
    struct Case {
        const char* setting;
        EpisodeOrder order;
    };
    // Names match in any letter case; "Weekly" and an empty value give a default EpisodeOrder,
    // while the typed id becomes a group order that carries the id.
    const Case cases[] = {{"DVD", {OrderKind::dvd, ""}},
                          {"absolute", {OrderKind::absolute, ""}},
                          {"Production", {OrderKind::production, ""}},
                          {"Aired", {}},
                          {"Weekly", {}},
                          {"", {}},
                          {"5ad2557a0e0a266c25015a52", {OrderKind::group, "5ad2557a0e0a266c25015a52"}}};
    for (const auto& c : cases) EXPECT_EQ(settings::episode_order_of(c.setting), c.order) << c.setting;
}

// Return in a field saves, as Save does; the window is answered through the same hooks.
TEST(SettingsDialogTest, ReturnInAFieldSaves) {
    auto window = main_window();
    ScriptedPrompter prompter;
    FakeWindow host;
    SettingsDialog dialog(window.get(), prompter, host.values, host.hooks());
    dialog.show();
    // The dialog has to be the active window for key clicks to reach the focused entry.
    QApplication::setActiveWindow(&dialog);
    dialog.log_entry->setFocus();
    dialog.log_entry->setText("/typed/logs");
    QTest::keyClick(dialog.log_entry, Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(host.applies, 1);
    EXPECT_EQ(host.values.log_dir_var, "/typed/logs");
}

TEST(SettingsDialogTest, CancelWritesNothingBackAndPlacementIsNotClamped) {
    // The window is only 200 high, shorter than the dialog, so centring gives a negative y offset.
    auto window = main_window(10, 10, 600, 200);
    ScriptedPrompter prompter;
    FakeWindow host;
    host.values.tmdb_api_key_var = "old";
    SettingsDialog dialog(window.get(), prompter, host.values, host.hooks());
    dialog.show();
    ASSERT_GT(dialog.height(), 220);  // taller than the window: centring gives a negative y
    // floor, not truncation: a 301-high dialog gives (200 − 301) / 2 = −50.5, floor −51, so y =
    // −41, where truncation would give −40; there is no clamping here.
    EXPECT_EQ(dialog.pos(), QPoint(10 + 25, 10 + static_cast<int>(std::floor((200 - dialog.height()) / 2.0))));
    dialog.tmdb_entry->setText("new");
    // Cancel leaves the typed "new" unused: no apply, no save, no key install.
    QTest::mouseClick(dialog.cancel_btn, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(host.applies, 0);
    EXPECT_EQ(host.saves, 0);
    EXPECT_TRUE(host.tmdb_keys.empty());
}

TEST(SettingsDialogTest, CacheSummaryAndClearCacheReplaceTheCacheObject) {
    TempDir tmp;
    auto window = main_window();
    ScriptedPrompter prompter;
    FakeWindow host;
    host.cache_file = tmp / "tmdb_cache.json";
    // One entry that expires far in the future, padded to 2048 bytes, so the summary reads 1 entry
    // and 2.0 KB.
    std::string one = R"({"movie:1": {"_data": {"id": 1}, "_expires": 99999999999}})";
    one.resize(2048, ' ');
    write_file(host.cache_file, one);
    host.cache = std::make_shared<MetadataCache>(load_cache(host.cache_file));
    // Holding this copy of the pointer shows whether clearing changes the object in place or
    // installs another one.
    const std::shared_ptr<MetadataCache> given_to_search = host.cache;  // a search under way holds this

    SettingsDialog dialog(window.get(), prompter, host.values, host.hooks());
    dialog.show();
    ASSERT_TRUE(wait_for_summary(dialog));
    EXPECT_EQ(dialog.cache_label->text(), "Cache: 1 entries, 2.0 KB");

    QTest::mouseClick(dialog.clear_cache_btn, Qt::LeftButton);
    // Clearing deletes the file and installs a new empty cache, while the object already handed
    // out keeps its single entry.
    EXPECT_FALSE(fs::exists(host.cache_file));
    EXPECT_NE(host.cache, given_to_search);
    EXPECT_TRUE(host.cache->empty());
    EXPECT_EQ(given_to_search->size(), 1u);  // the old object is left as it was
    EXPECT_EQ(prompter.last(), "info|Cache Cleared|TMDb cache has been cleared.");
    // The button stays disabled while the summary for the cleared cache is being worked out.
    EXPECT_FALSE(dialog.clear_cache_btn->isEnabled());  // its summary is being computed
    ASSERT_TRUE(wait_for_summary(dialog));
    EXPECT_EQ(dialog.cache_label->text(), "Cache: empty");
    EXPECT_TRUE(dialog.clear_cache_btn->isEnabled());

    // With no file, clearing still installs a new cache and says so.
    const auto before = host.cache;
    // The file is already gone; the clear still replaces the cache and shows a second message.
    QTest::mouseClick(dialog.clear_cache_btn, Qt::LeftButton);
    EXPECT_NE(host.cache, before);
    EXPECT_EQ(prompter.messages().size(), 2u);
    // Waits for the summary after this clear to finish before the dialog goes away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.clear_cache_btn->isEnabled(); }, WAIT_MS));
}

TEST(SettingsDialogTest, SummaryFollowsTheWindowsCachePathNotTheTypedLogFolder) {
    TempDir tmp;
    auto window = main_window();
    ScriptedPrompter prompter;
    FakeWindow host;
    host.cache_file = tmp / "saved" / "tmdb_cache.json";
    write_file(tmp / "typed" / "tmdb_cache.json", R"({"a": {}})");
    SettingsDialog dialog(window.get(), prompter, host.values, host.hooks());
    // The typed folder holds a cache file with one entry, but the summary reads the path from the
    // cache_path hook, so it reports empty.
    dialog.log_entry->setText(QString::fromStdString((tmp / "typed").string()));
    ASSERT_TRUE(wait_for_summary(dialog));
    EXPECT_EQ(dialog.cache_label->text(), "Cache: empty");
}

TEST(SettingsDialogTest, AFailedDeleteReportsTheSystemsErrorAndKeepsTheCache) {
    TempDir tmp;
    auto window = main_window();
    ScriptedPrompter prompter;
    FakeWindow host;
    host.cache_file = tmp / "tmdb_cache.json";
    write_file(host.cache_file, "{}");
    // An immutable file cannot be deleted, which gives the system's "Operation not permitted";
    // chattr needs privileges and filesystem support, so without it the test is skipped.
    if (std::system(("chattr +i '" + host.cache_file.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr +i is not available on " << tmp.path();
    const auto before = host.cache;
    SettingsDialog dialog(window.get(), prompter, host.values, host.hooks());
    ASSERT_TRUE(wait_for_summary(dialog));
    QTest::mouseClick(dialog.clear_cache_btn, Qt::LeftButton);
    // The flag is removed before the checks, so the temporary folder can be deleted even if a
    // check fails.
    std::system(("chattr -i '" + host.cache_file.string() + "'").c_str());
    EXPECT_EQ(prompter.last(), "error|Error|Failed to clear cache: Operation not permitted");
    EXPECT_EQ(host.cache, before);
    // The cache pointer is unchanged, and the two-byte "{}" file summarises as 0 entries and 0.0
    // KB.
    EXPECT_EQ(dialog.cache_label->text(), "Cache: 0 entries, 0.0 KB");
}

TEST(SettingsDialogTest, ValidateTmdbKeyInstallsTheTypedKeyWhateverTheAnswer) {
    FakeHttpServer server;
    // Points TMDb requests at the fake server; the route accepts only the exact key "good-key".
    ScopedEnv root("KELVORA_TMDB_API_ROOT", server.root() + "/3");
    server.on("/3/configuration", [](const LoggedRequest& r) {
        if (query_param(r.query, "api_key") == "good-key")
            return Reply{200, read_fixture("tmdb/configuration.json"), {}};
        return Reply{401, read_fixture("tmdb/error_401_invalid_api_key.json"), {}};
    });
    // Resets the shared rate limiter, so requests from earlier tests cannot delay these.
    detail::reset_tmdb_rate_limiter();
    // A known engine key shows whether the blank-field case touches it.
    set_tmdb_api_key("engine-key");
    LogCapture log;
    auto window = main_window();
    ScriptedPrompter prompter;
    FakeWindow host;
    host.values.tmdb_api_key_var = "window-key";
    SettingsDialog dialog(window.get(), prompter, host.values, host.hooks(/*record_keys=*/false));

    // A blank field warns and leaves the engine's key alone.
    dialog.tmdb_entry->setText("   ");
    QTest::mouseClick(dialog.validate_tmdb_btn, Qt::LeftButton);
    EXPECT_EQ(prompter.last(), "warning|No Key|Please enter a TMDb API key.");
    EXPECT_EQ(get_tmdb_api_key(), "engine-key");

    // The server accepts only "good-key", so a valid answer here shows the padded text is trimmed
    // before it is sent.
    dialog.tmdb_entry->setText("  good-key ");
    QTest::mouseClick(dialog.validate_tmdb_btn, Qt::LeftButton);
    // The button stays disabled until the answer arrives.
    EXPECT_FALSE(dialog.validate_tmdb_btn->isEnabled());  // until the answer is in
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompter.messages().size() == 2; }, WAIT_MS));
    EXPECT_EQ(prompter.last(), "info|Valid|TMDb API key is valid!");
    EXPECT_TRUE(dialog.validate_tmdb_btn->isEnabled());

    dialog.tmdb_entry->setText("bad-key");
    QTest::mouseClick(dialog.validate_tmdb_btn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompter.messages().size() == 3; }, WAIT_MS));
    EXPECT_EQ(prompter.last(), "error|Invalid|TMDb API key is invalid.");

    // Offline: what failed, not a verdict on the key.
    {
        // An address where the request is expected to fail; the longer 60-second wait covers a
        // slow connection failure, and the scope restores the variable afterwards.
        ScopedEnv offline("KELVORA_TMDB_API_ROOT", "http://127.0.0.1:1/3");
        QTest::mouseClick(dialog.validate_tmdb_btn, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return prompter.messages().size() == 4; }, 60000));
    }
    // rfind with position 0 checks only the prefix; the rest of the message carries what failed.
    EXPECT_EQ(prompter.last().rfind("error|Error|TMDb could not be reached: ", 0), 0u) << prompter.last();

    // Cancel: the engine keeps the validated key, the window's field its old one.
    QTest::mouseClick(dialog.cancel_btn, Qt::LeftButton);
    // The engine's key is the last one checked, not the window's field; the offline check sent
    // "bad-key" again.
    EXPECT_EQ(get_tmdb_api_key(), "bad-key");
    EXPECT_EQ(host.values.tmdb_api_key_var, "window-key");
    // Neither checked key appears in the captured log.
    EXPECT_FALSE(log.contains("good-key"));
    EXPECT_FALSE(log.contains("bad-key"));
    // Clears the process-wide key so later tests start without one.
    set_tmdb_api_key("");
}

TEST(SettingsDialogTest, ValidateOsKeyShowsTheThreeOutcomesAndLeavesTheEnginesKey) {
    FakeHttpServer server;
    // A server that never answers, used for the time-out case.
    SilentServer silent;
    set_opensubtitles_api_key("engine-os-key");
    auto window = main_window();
    ScriptedPrompter prompter;
    FakeWindow host;
    SettingsDialog dialog(window.get(), prompter, host.values, host.hooks(false));
    // A 0.3-second limit keeps the silent-server case short.
    dialog.set_os_check_timeout(0.3);

    dialog.os_entry->setText(" \t ");
    QTest::mouseClick(dialog.validate_os_btn, Qt::LeftButton);
    EXPECT_EQ(prompter.last(), "warning|No Key|Please enter an OpenSubtitles API key.");

    // Only 200 and 401 give a verdict on the key; 403, 429 and a time-out all get the generic
    // connection message.
    const std::string failed = "error|Error|Could not validate OpenSubtitles key. Check your internet connection.";
    struct Case {
        std::string root;
        int status;
        std::string expected;
    };
    const Case cases[] = {
        {server.root(), 200, "info|Valid|OpenSubtitles API key is valid!"},
        {server.root(), 401, "error|Invalid|OpenSubtitles API key is invalid."},
        {server.root(), 403, failed},
        {server.root(), 429, failed},
        {silent.root(), 0, failed},  // time-out
    };
    dialog.os_entry->setText("  typed-os-key ");
    for (const Case& c : cases) {
        // Each case points OpenSubtitles requests at its own server; the silent case never reaches
        // the route, so its status of 0 is not used.
        ScopedEnv root("KELVORA_OPENSUBTITLES_API_ROOT", c.root + "/api/v1");
        server.on("/api/v1/infos/formats", Reply{c.status, "{}", {}});
        const std::size_t before = prompter.messages().size();
        QTest::mouseClick(dialog.validate_os_btn, Qt::LeftButton);
        EXPECT_FALSE(dialog.validate_os_btn->isEnabled());
        ASSERT_TRUE(QTest::qWaitFor([&] { return prompter.messages().size() == before + 1; }, WAIT_MS));
        EXPECT_EQ(prompter.last(), c.expected) << c.status;
        EXPECT_TRUE(dialog.validate_os_btn->isEnabled());
        // Routes are cleared so the next case's reply is the only one in place.
        server.reset_routes();
    }
    // The key is sent trimmed in the Api-Key header, and checking it never changes the engine's
    // key or puts the key into a message.
    EXPECT_EQ(server.requests().front().header("Api-Key"), "typed-os-key");
    EXPECT_EQ(get_opensubtitles_api_key(), "engine-os-key");
    for (const auto& m : prompter.messages()) EXPECT_FALSE(m.text.contains("typed-os-key"));
    set_opensubtitles_api_key("");
}

// ---- Library lookup dialog ----

// Long folder lists and statuses are shortened on screen, whole in the text and the tooltip: both
// library dialogs keep their size, and the Scan button stays inside the dialog.
TEST(LibraryDialogsTest, LongLabelsElideAndTheDialogsKeepTheirSize) {
    TempDir tmp;
    auto window = main_window();
    ScriptedPrompter prompter;
    QStringList folders;
    for (int i = 0; i < 6; ++i) {
        const fs::path folder = tmp / ("a-library-folder-with-a-rather-long-name-number-" + std::to_string(i));
        fs::create_directories(folder);
        folders << QString::fromStdString(folder.string());
    }
    LibraryLookupDialog lookup(window.get(), prompter);
    DuplicateFinderDialog dupes(window.get(), prompter);
    struct Case {
        QDialog* dialog;
        QLabel* folder_label;
        std::function<void()> add_folder;
    };
    for (const Case& c : {Case{&lookup, lookup.folder_label, [&] { lookup.add_folder(); }},
                          Case{&dupes, dupes.folder_label, [&] { dupes.add_folder(); }}}) {
        c.dialog->show();
        const QSize opened = c.dialog->size();
        // One answer per folder, used in order by the add_folder calls below.
        prompter.folder_answers = {folders.begin(), folders.end()};
        for (int i = 0; i < folders.size(); ++i) c.add_folder();
        QCoreApplication::processEvents();
        // Pending events and a layout pass run first, so the size comparison sees the layout after
        // the label changed.
        c.dialog->layout()->activate();
        EXPECT_EQ(c.dialog->size(), opened) << c.dialog->windowTitle().toStdString();
        // The label's text keeps the whole list, ending with the last folder added.
        EXPECT_TRUE(c.folder_label->text().endsWith("number-5")) << c.folder_label->text().toStdString();
        auto* label = dynamic_cast<ElidingLabel*>(c.folder_label);
        ASSERT_NE(label, nullptr);
        c.folder_label->repaint();
        // What is painted is shortened with an ellipsis (U+2026), and the tooltip carries the full
        // text.
        EXPECT_NE(label->shown_text(), c.folder_label->text());
        EXPECT_TRUE(label->shown_text().contains(QChar(0x2026)));
        EXPECT_EQ(c.folder_label->toolTip(), c.folder_label->text());
        c.dialog->close();
    }
    // Every button of the duplicate finder lies inside it, and shows its whole text.
    for (QPushButton* b : {dupes.add_folder_btn, dupes.clear_btn, dupes.scan_btn}) {
        const QRect r(b->mapTo(&dupes, QPoint(0, 0)), b->size());
        EXPECT_TRUE(dupes.rect().contains(r)) << b->text().toStdString();
        // Each button is at least as wide as its text, so no label is cut.
        EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text())) << b->text().toStdString();
    }
}

TEST(LibraryLookupDialogTest, SearchesOnAWorkerAndShowsTheReport) {
    TempDir tmp;
    write_file(tmp / "library-folder" / "Northern Lights (2012)" / "e.mkv", "");
    // The window sits mostly off screen at negative coordinates, so placement is clamped to (0,
    // 0).
    auto window = main_window(-500, -300, 600, 400);
    ScriptedPrompter prompter;
    LibraryLookupDialog dialog(window.get(), prompter);
    dialog.show();
    QApplication::setActiveWindow(&dialog);

    EXPECT_EQ(dialog.windowTitle(), "Library Lookup");
    EXPECT_NE(dialog.minimumSize(), dialog.maximumSize());  // resizable
    EXPECT_EQ(dialog.pos(), QPoint(0, 0));                  // clamped at 0
    EXPECT_EQ(dialog.search_entry->accessibleName(), "Search");
    EXPECT_EQ(dialog.results_text->accessibleName(), "Results");
    EXPECT_TRUE(dialog.results_text->isReadOnly());
    EXPECT_EQ(dialog.search_entry->placeholderText(), "Show name, movie title, or IMDb ID (tt1234567)...");
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.search_entry->hasFocus(); }, WAIT_MS));
    EXPECT_EQ(dialog.folder_label->text(), "No folders selected");

    // An empty query does nothing at all; a query without folders warns.
    QTest::mouseClick(dialog.search_btn, Qt::LeftButton);
    EXPECT_TRUE(prompter.messages().empty());
    dialog.search_entry->setText("northern");
    QTest::mouseClick(dialog.search_btn, Qt::LeftButton);
    EXPECT_EQ(prompter.last(), "warning|No Folders|Add at least one library folder to search in.");
    EXPECT_EQ(dialog.status_label->text(), "");

    const QString lib = QString::fromStdString((tmp / "library-folder").string());
    // The same folder with a trailing slash is not added again, and the empty answer cancels, so
    // three clicks leave one folder.
    prompter.folder_answers = {lib, lib + "/", ""};
    for (int i = 0; i < 3; ++i) QTest::mouseClick(dialog.add_folder_btn, Qt::LeftButton);
    EXPECT_EQ(prompter.choosers()[0].title, "Select Library Folder");
    EXPECT_EQ(dialog.library_folders().size(), 1u);
    EXPECT_EQ(dialog.folder_label->text(), "1 folder(s): library-folder");  // longer than 30 characters

    // Return in the entry starts the search; the button waits until it ends.
    QTest::keyClick(dialog.search_entry, Qt::Key_Return);
    EXPECT_EQ(dialog.status_label->text(), "Searching...");
    EXPECT_FALSE(dialog.search_btn->isEnabled());
    // The report and the re-enabled button come only once the worker has finished.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.searching(); }, WAIT_MS));
    EXPECT_TRUE(dialog.search_btn->isEnabled());
    EXPECT_EQ(dialog.status_label->text(), "1 result(s) across 1 library folder(s)");
    // The status and the folder summary are read out by their text, not a fixed name.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog.status_label)->text(QAccessible::Name),
              "1 result(s) across 1 library folder(s)");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog.folder_label)->text(QAccessible::Name),
              "1 folder(s): library-folder");
    EXPECT_TRUE(dialog.results_text->toPlainText().startsWith("Found 1 match(es) for \"northern\"\n"));
    EXPECT_TRUE(dialog.results_text->isReadOnly());

    // Clear empties the folders and keeps the report.
    QTest::mouseClick(dialog.clear_btn, Qt::LeftButton);
    EXPECT_EQ(dialog.folder_label->text(), "No folders selected");
    EXPECT_TRUE(dialog.results_text->toPlainText().startsWith("Found 1"));
}

TEST(TaskGroupTest, AResultArrivesOnTheOwnersThreadWithItsEndAndIsDroppedOnceTheOwnerIsGone) {
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    std::vector<Outcome<int>> delivered;
    Qt::HANDLE delivered_on = nullptr;
    auto group = std::make_unique<TaskGroup>();
    // Spins until it is released or told to stop, and counts each run that ends normally.
    auto task = [&](const std::atomic<bool>& stop) {
        while (!release && !stop) std::this_thread::yield();
        ++finished;
        return 7;
    };
    auto keep = [&](Outcome<int> outcome) {
        delivered.push_back(outcome);
        delivered_on = QThread::currentThreadId();
    };
    // The process-wide task count is taken as a baseline, since tasks from other tests may still
    // be counted.
    const int before = running_tasks();
    group->run<int>(task, keep);
    // A failure that escapes the work arrives as the outcome's error, never as silence.
    group->run<int>([](const std::atomic<bool>&) -> int { throw std::runtime_error("disk gone"); }, keep);
    EXPECT_EQ(group->running(), 2u);
    release = true;
    // Results are delivered through the event loop that qWaitFor runs, on this thread, in no set
    // order, so they are looked up by ok().
    ASSERT_TRUE(QTest::qWaitFor([&] { return delivered.size() == 2; }, WAIT_MS));
    EXPECT_EQ(delivered_on, QThread::currentThreadId());
    const auto value = std::find_if(delivered.begin(), delivered.end(), [](const auto& o) { return o.ok(); });
    const auto error = std::find_if(delivered.begin(), delivered.end(), [](const auto& o) { return !o.ok(); });
    ASSERT_NE(value, delivered.end());
    ASSERT_NE(error, delivered.end());
    EXPECT_EQ(*value->value, 7);
    EXPECT_EQ(error->error, "disk gone");
    EXPECT_EQ(group->running(), 0u);
    // wait_for_tasks returns true once the process-wide count has gone back down.
    EXPECT_TRUE(wait_for_tasks(std::chrono::milliseconds(WAIT_MS)));
    EXPECT_EQ(running_tasks(), before);

    // The owner goes away while the work runs: the work is told to stop, the program still counts
    // it until it has ended, and its result never arrives.
    release = false;
    group->run<int>(task, keep);
    EXPECT_EQ(running_tasks(), before + 1);
    // Destroying the group sets stop, so the spinning task ends without being released.
    group.reset();
    EXPECT_TRUE(wait_for_tasks(std::chrono::milliseconds(WAIT_MS)));
    // Two normal ends: the first task and this one; the throwing task never reaches the increment.
    EXPECT_EQ(finished, 2);
    QCoreApplication::processEvents();
    // Flushes any posted delivery; the count is still 2, so nothing came through for the destroyed
    // group.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(delivered.size(), 2u);
}

// ---- Duplicate finder dialog ----

TEST(DuplicateFinderDialogTest, ScansOnAWorkerAndNeverCountsOneLibraryTwice) {
    TempDir tmp;
    write_file(tmp / "library-a" / "Movie (2000)" / "m.mkv", "");
    write_file(tmp / "library-b" / "Movie (2000)" / "m.mkv", "");
    // A symlink to library-a, added below to check that the same library is not counted twice.
    fs::create_directory_symlink(tmp / "library-a", tmp / "library-link");
    auto window = main_window(-500, 100, 600, 400);
    ScriptedPrompter prompter;
    DuplicateFinderDialog dialog(window.get(), prompter);
    dialog.show();

    EXPECT_EQ(dialog.windowTitle(), "Find Duplicates");
    // x is clamped to 0 because the window starts off screen; y sits 90 above the window's top.
    EXPECT_EQ(dialog.pos(), QPoint(0, 100 - 90));
    EXPECT_EQ(dialog.results_text->accessibleName(), "Results");
    EXPECT_EQ(dialog.scan_btn->text(), "Scan for Duplicates");

    QTest::mouseClick(dialog.scan_btn, Qt::LeftButton);
    EXPECT_EQ(prompter.last(), "warning|No Folders|Add at least one library folder to scan.");

    const QString a = QString::fromStdString((tmp / "library-a").string());
    // a, a with a slash, and the link all name library-a, so four answers leave two folders.
    prompter.folder_answers = {a, a + "/", QString::fromStdString((tmp / "library-link").string()),
                               QString::fromStdString((tmp / "library-b").string())};
    for (int i = 0; i < 4; ++i) QTest::mouseClick(dialog.add_folder_btn, Qt::LeftButton);
    EXPECT_EQ(dialog.library_folders().size(), 2u);
    EXPECT_EQ(dialog.folder_label->text(), "2 folder(s): library-a; library-b");

    QTest::mouseClick(dialog.scan_btn, Qt::LeftButton);
    EXPECT_EQ(dialog.status_label->text(), "Scanning...");
    EXPECT_FALSE(dialog.scan_btn->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.scanning(); }, WAIT_MS));
    EXPECT_TRUE(dialog.scan_btn->isEnabled());
    // Both copies are empty files, so the recoverable space rounds to ~0 MB.
    EXPECT_EQ(dialog.status_label->text(),
              "1 duplicate group(s), 2 copies, ~0 MB recoverable \u2014 2 folders scanned");
    // Each copy is listed under a KEEP? mark with its full path, followed by its video count and
    // size.
    EXPECT_TRUE(dialog.results_text->toPlainText().contains("  [KEEP?] " + a + "/Movie (2000)\n"));
    EXPECT_TRUE(dialog.results_text->toPlainText().contains("           1 video(s), empty\n"));
}
