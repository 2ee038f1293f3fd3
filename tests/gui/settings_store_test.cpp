// The settings store with the real Secret Service of a private D-Bus session (tests/support/
// with-keyring): the file's exact bytes, legacy keys, the store winning, failed saves that keep
// the old file whole, the derived paths, geometry and the auto-save timer.

#include "kelvora_gui/settings_store.h"
#include "gui_test_support.h"
#include "kelvora/services/opensubtitles.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/credential_store.h"
#include "kelvora_gui/gui_log.h"
#include "scripted_prompter.h"

#include <QTimer>

#include <sys/mount.h>
#include <sstream>

// Inside the namespace, `testing::` names our test helpers, not GoogleTest.
namespace kelvora {

using namespace kelvora::gui;
namespace fs = std::filesystem;

namespace {

// Reads the file as raw bytes, so comparisons see the exact text on disk, escapes and newlines
// included. A missing file gives an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets both keys in the credential store at once. A non-null value is written, and that write must
// succeed; a null value erases the entry. Each test can then start from a known store.
void store_keys(const char* tmdb, const char* os) {
    for (auto [user, value] : {std::pair{settings::TMDB_KEY_USER, tmdb}, std::pair{settings::OS_KEY_USER, os}}) {
        if (value) {
            ASSERT_TRUE(credentials::write("Kelvora", user, value));
        } else {
            credentials::erase("Kelvora", user);
        }
    }
}

// Runs a shell command with its output silenced and reports whether it exited with status zero.
// The tools it calls may be refused or unavailable.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

// Each test gets a fresh temporary home and a scripted prompter. Every test is skipped unless the
// keyring session variable is set.
class SettingsStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<testing::TempHome> home_;
    std::shared_ptr<testing::ScriptedPrompter> prompter_;

    // Gives a new window on each call, sharing the fixture's prompter. A second window can then
    // reload what a first one saved.
    std::unique_ptr<KelvoraGUI> window() { return std::make_unique<KelvoraGUI>(prompter_); }
    fs::path config() const { return home_->path() / "kelvora_config.json"; }

    void SetUp() override {
        if (!std::getenv("KELVORA_KEYRING_SESSION"))
            GTEST_SKIP() << "needs the keyring session of tests/support/with-keyring";
        // A probe write and erase proves the Secret Service answers before any test depends on it.
        ASSERT_TRUE(credentials::write("Kelvora", "probe", "x"))
            << "the Secret Service of this session does not answer";
        credentials::erase("Kelvora", "probe");
        testing::apply_theme_once();
        home_ = std::make_unique<testing::TempHome>();
        prompter_ = std::make_shared<testing::ScriptedPrompter>();
        // Clearing both keys keeps entries left by an earlier test from leaking into this one.
        store_keys(nullptr, nullptr);
    }
    // Resetting the home removes the temporary folder after each test.
    void TearDown() override { home_.reset(); }
};

TEST_F(SettingsStoreTest, FirstStartGivesDefaultsAndSavesTheExactFile) {
    auto w = window();
    // With no file present, loading yields the defaults.
    testing::peek(*w).load_config();
    ASSERT_EQ(testing::text_of(*w, "Mode"), QStringLiteral("TV Shows"));
    ASSERT_TRUE(testing::peek(*w).tmdb_api_key_var().get().isEmpty() &&
                testing::peek(*w).os_api_key_var().get().isEmpty());
    ASSERT_TRUE(testing::is_checked(*w, "Subtitles") && testing::peek(*w).recursive_var().get());
    // The position 10,20 and the default size 1320x780 appear together in the saved geometry as
    // "1320x780+10+20".
    w->move(10, 20);
    testing::set_text(*w, "Destination", QString::fromUtf8("/media/S\u00e9ries/\U0001F600"));
    // The spaces are kept on purpose: the store must receive the key untrimmed.
    testing::peek(*w).tmdb_api_key_var().set(QStringLiteral(" secret-tmdb "));
    testing::peek(*w).save_config();
    // The expected text pins the two-space indentation, the field order and the absence of a
    // trailing newline. It also contains no key fields.
    ASSERT_EQ(read_all(config()), std::string(R"({
  "dest_dir": "/media/S\u00e9ries/\ud83d\ude00",
  "log_dir": "",
  "mode": "TV Shows",
  "operation": "Rename",
  "conflict": "Skip",
  "subtitles": true,
  "artwork": true,
  "nfo": true,
  "artwork_size": "w500",
  "recursive": true,
  "episode_order": "Aired",
  "window_geometry": "1320x780+10+20"
})"));
    // The keys went to the credential store as the values hold them, and nowhere else.
    ASSERT_EQ(credentials::read("Kelvora", "tmdb_api_key").value_or("?"), std::string(" secret-tmdb "));
    // Reading "" rather than "?" shows that the empty OpenSubtitles key is stored as an empty
    // entry, not left absent.
    ASSERT_EQ(credentials::read("Kelvora", "opensubtitles_api_key").value_or("?"), std::string());

    // A second window reading the same file and store must restore the destination, the key with
    // its spaces, and the position.
    auto again = window();
    testing::peek(*again).load_config();
    ASSERT_EQ(testing::text_of(*again, "Destination"), QString::fromUtf8("/media/S\u00e9ries/\U0001F600"));
    ASSERT_EQ(testing::peek(*again).tmdb_api_key_var().get(), QStringLiteral(" secret-tmdb "));
    ASSERT_EQ(again->pos(), QPoint(10, 20));
}

TEST_F(SettingsStoreTest, LegacyKeysAreUsedThenMovedToTheStore) {
    testing::write_file(config(), R"({"mode": "Anime", "tmdb_api_key": "file-tmdb", "os_api_key": " file-os ",
                                      "recursive": false, "window_geometry": "1200x700+30+40"})");
    auto w = window();
    testing::peek(*w).load_config();
    ASSERT_EQ(testing::peek(*w).tmdb_api_key_var().get(), QStringLiteral("file-tmdb"));
    ASSERT_EQ(testing::peek(*w).os_api_key_var().get(), QStringLiteral(" file-os "));
    // The service getter returns the key trimmed, while the window variable keeps the surrounding
    // spaces.
    ASSERT_EQ(QString::fromStdString(get_opensubtitles_api_key()), QStringLiteral("file-os"));
    ASSERT_EQ(testing::text_of(*w, "Mode"), QStringLiteral("Anime"));  // taken as stored
    ASSERT_FALSE(testing::peek(*w).recursive_var().get());
    // The size comes from the "1200x700" part of the legacy geometry string.
    ASSERT_EQ(w->size(), QSize(1200, 700));
    testing::peek(*w).save_config();
    const std::string text = read_all(config());
    // After a save, neither the key names nor their values remain in the file; the keys now live
    // only in the store.
    ASSERT_TRUE(text.find("api_key") == std::string::npos);
    ASSERT_TRUE(text.find("file-") == std::string::npos);
    ASSERT_EQ(credentials::read("Kelvora", "tmdb_api_key").value_or(""), std::string("file-tmdb"));
    ASSERT_EQ(credentials::read("Kelvora", "opensubtitles_api_key").value_or(""), std::string(" file-os "));
}

// The store holds a TMDB key but no OpenSubtitles key. Each key is therefore chosen separately:
// the store's TMDB key, and the file's OpenSubtitles key.
TEST_F(SettingsStoreTest, TheStoreWinsOverTheFile) {
    store_keys("store-tmdb", nullptr);
    testing::write_file(config(), R"({"tmdb_api_key": "file-tmdb", "os_api_key": "file-os"})");
    auto w = window();
    // start() is used here instead of load_config(), and it must load the keys as well.
    w->start();
    ASSERT_EQ(testing::peek(*w).tmdb_api_key_var().get(), QStringLiteral("store-tmdb"));
    ASSERT_EQ(testing::peek(*w).os_api_key_var().get(), QStringLiteral("file-os"));
    ASSERT_EQ(QString::fromStdString(get_tmdb_api_key()), QStringLiteral("store-tmdb"));
}

TEST_F(SettingsStoreTest, UnreadableConfigurationsGiveDefaults) {
    struct Case {
        const char* content;
        bool warns;
    };
    // Broken JSON and an unclosed object should log a warning. Valid JSON that is not an object,
    // such as an array or a string, falls back to defaults silently.
    for (const Case& c : {Case{"not json at all", true}, Case{"[1, 2]", false}, Case{"\"text\"", false},
                          Case{"{\"mode\": \"Movies\"", true}}) {
        testing::write_file(config(), c.content);
        testing::GuiLogCapture log;
        auto w = window();
        testing::peek(*w).load_config();
        ASSERT_EQ(testing::text_of(*w, "Mode"), QStringLiteral("TV Shows"));
        ASSERT_EQ(log.text().find("warning: Config load failed: ") != std::string::npos, c.warns);
    }
}

TEST_F(SettingsStoreTest, AFailedSaveKeepsTheOldFileWhole) {
    auto w = window();
    testing::peek(*w).save_config();
    const std::string before = read_all(config());
    // A 200000-character destination makes the new file far longer than the old one, so a partial
    // write would show up as a changed file.
    testing::set_text(*w, "Destination", QString(200000, QLatin1Char('d')));  // a much longer file

    // A folder that refuses new files (immutable), and a disk that is full.
    const fs::path base = home_->path();
    // Making the home folder immutable stops new files from being created in it. Where chattr is
    // refused, this case is skipped instead of failing.
    if (run("chattr +i '" + base.string() + "'")) {
        testing::GuiLogCapture log;
        testing::peek(*w).save_config();
        // The flag is removed before asserting, so a failing assertion cannot leave behind a
        // folder that TearDown is unable to delete.
        run("chattr -i '" + base.string() + "'");
        ASSERT_EQ(read_all(config()), before);
        ASSERT_TRUE(log.text().find("warning: Config save failed (" + config().string() + "): ") != std::string::npos)
            << log.text().c_str();
    } else {
        qWarning("chattr +i is not possible here; the immutable-folder case is skipped");
    }

    testing::TempDir mount_point;
    // A 64 KiB tmpfs stands in for a full disk. Mounting needs privileges, and GTEST_SKIP returns,
    // so the rest of the test does not run.
    if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root); the full-disk case is skipped";
    }
    ::setenv("KELVORA_HOME", mount_point.path().c_str(), 1);
    auto small = window();
    testing::peek(*small).save_config();
    const std::string small_before = read_all(mount_point / "kelvora_config.json");
    // The 60 KiB filler leaves only a few KiB free, too little for a 20000-character destination.
    testing::write_file(mount_point / "filler", std::string(60 * 1024, 'f'));
    testing::set_text(*small, "Destination", QString(20000, QLatin1Char('d')));
    testing::GuiLogCapture log;
    testing::peek(*small).save_config();
    const std::string after = read_all(mount_point / "kelvora_config.json");
    std::vector<std::string> left;
    // The directory is listed before unmounting, because afterwards the mount point shows the
    // empty folder underneath.
    for (const auto& e : fs::directory_iterator(mount_point.path())) left.push_back(e.path().filename().string());
    ::umount(mount_point.path().c_str());
    ASSERT_EQ(after, small_before);
    ASSERT_EQ(left.size(), std::size_t(2));  // the config and the filler: no temporary file left
    ASSERT_TRUE(log.text().find("warning: Config save failed (") != std::string::npos);
}

TEST_F(SettingsStoreTest, DerivedPathsFollowTheLogFolder) {
    auto w = window();
    // A value of only blanks counts as unset, so the cache and the logs fall back to the home.
    testing::peek(*w).log_dir_var().set(QStringLiteral("   "));  // only white space counts as empty
    ASSERT_EQ(testing::peek(*w).cache_path(), home_->path() / "tmdb_cache.json");
    ASSERT_EQ(testing::peek(*w).log_dir(), home_->path() / "logs");
    // log_dir() creates the folder as well as returning its path.
    ASSERT_TRUE(fs::is_directory(home_->path() / "logs"));
    const fs::path mine = home_->path() / "mine" / "deeper";
    // Surrounding spaces are trimmed, and the nested folder is created along with its missing
    // parent.
    testing::peek(*w).log_dir_var().set(QStringLiteral(" %1 ").arg(QString::fromStdString(mine.string())));
    ASSERT_EQ(testing::peek(*w).cache_path(), mine / "tmdb_cache.json");
    ASSERT_EQ(testing::peek(*w).log_dir(), mine);
    ASSERT_TRUE(fs::is_directory(mine));
    // The config path stays in the home, whatever the log folder is.
    ASSERT_EQ(testing::peek(*w).config_path(), home_->path() / "kelvora_config.json");
}

TEST_F(SettingsStoreTest, SavesWriteTheStoreOnlyWhenAKeyChanged) {
    store_keys("old-tmdb", "old-os");
    auto w = window();
    w->start();
    // Something else changes the stored key meanwhile: a save with unchanged keys leaves it.
    store_keys("changed-elsewhere", "old-os");
    // Both keys are unchanged since start, so the auto-save leaves the store alone and the value
    // written elsewhere survives.
    testing::peek(*w).auto_save_config();
    ASSERT_EQ(credentials::read("Kelvora", "tmdb_api_key").value_or("?"), std::string("changed-elsewhere"));
    // A key the user changed is written, and then both are the window's again.
    testing::peek(*w).os_api_key_var().set(QStringLiteral("new-os"));
    // Once the OpenSubtitles key has changed, the save writes both of the window's keys. The TMDB
    // entry therefore returns to "old-tmdb".
    testing::peek(*w).save_config();
    ASSERT_EQ(credentials::read("Kelvora", "tmdb_api_key").value_or("?"), std::string("old-tmdb"));
    ASSERT_EQ(credentials::read("Kelvora", "opensubtitles_api_key").value_or("?"), std::string("new-os"));
}

TEST_F(SettingsStoreTest, AutoSaveRearmsEveryThirtySeconds) {
    auto w = window();
    w->start();
    QTimer* timer = nullptr;
    // The timer is found among the window's children by its 30000 ms interval; the last match
    // wins.
    for (QTimer* t : w->findChildren<QTimer*>()) {
        if (t->interval() == 30000) timer = t;
    }
    ASSERT_TRUE(timer && timer->isActive() && timer->isSingleShot());
    // Starting the window arms the timer but does not write the file.
    ASSERT_FALSE(fs::exists(config()));
    testing::peek(*w).auto_save_config();
    ASSERT_TRUE(fs::exists(config()));
    ASSERT_TRUE(timer->isActive());
    // More than 29000 ms remaining shows that the auto-save restarted the timer at 30 seconds
    // rather than letting it run down.
    ASSERT_TRUE(timer->remainingTime() > 29000);
    // An unparsable geometry string leaves the window at the default 1320x780.
    testing::peek(*w).apply_geometry(QStringLiteral("not a geometry"));  // refused, ignored
    ASSERT_EQ(w->size(), QSize(1320, 780));
}

}  // namespace kelvora
