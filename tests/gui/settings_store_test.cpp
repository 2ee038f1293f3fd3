// The settings store with the real Secret Service of a private D-Bus session (tests/support/
// with-keyring): the file's exact bytes, legacy keys, the store winning, failed saves that keep
// the old file whole, the derived paths, geometry and the auto-save timer.

#include "gui_test_support.h"
#include "kelvora/services/opensubtitles.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/credential_store.h"
#include "kelvora_gui/gui_log.h"
#include "kelvora_gui/settings_store.h"
#include "scripted_prompter.h"

#include <QTimer>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <sys/mount.h>

using namespace kelvora;
using namespace kelvora::gui;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Captures what the window's diagnostic log writes while it lives.
class GuiLogCapture {
public:
    GuiLogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l: %v");
        gui_log().sinks().push_back(sink_);
    }
    ~GuiLogCapture() {
        auto& sinks = gui_log().sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

void store_keys(const char* tmdb, const char* os) {
    for (auto [user, value] : {std::pair{settings::TMDB_KEY_USER, tmdb}, std::pair{settings::OS_KEY_USER, os}}) {
        if (value) {
            QVERIFY(credentials::write("Kelvora", user, value));
        } else {
            credentials::erase("Kelvora", user);
        }
    }
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

class SettingsStoreTest : public QObject {
    Q_OBJECT
    std::unique_ptr<testing::TempHome> home_;
    std::shared_ptr<testing::ScriptedPrompter> prompter_;

    std::unique_ptr<KelvoraGUI> window() { return std::make_unique<KelvoraGUI>(prompter_); }
    fs::path config() const { return home_->path() / "kelvora_config.json"; }

private slots:
    void initTestCase() {
        if (!std::getenv("KELVORA_KEYRING_SESSION")) QSKIP("needs the keyring session of tests/support/with-keyring");
        QVERIFY2(credentials::write("Kelvora", "probe", "x"), "the Secret Service of this session does not answer");
        credentials::erase("Kelvora", "probe");
    }
    void init() {
        testing::apply_theme_once();
        home_ = std::make_unique<testing::TempHome>();
        prompter_ = std::make_shared<testing::ScriptedPrompter>();
        store_keys(nullptr, nullptr);
    }
    void cleanup() { home_.reset(); }

    void first_start_gives_defaults_and_saves_the_exact_file() {
        auto w = window();
        testing::peek(*w).load_config();
        QCOMPARE(testing::text_of(*w, "Mode"), QStringLiteral("TV Shows"));
        QVERIFY(testing::peek(*w).tmdb_api_key_var().get().isEmpty() && testing::peek(*w).os_api_key_var().get().isEmpty());
        QVERIFY(testing::is_checked(*w, "Subtitles") && testing::peek(*w).recursive_var().get());
        w->move(10, 20);
        testing::set_text(*w, "Destination", QString::fromUtf8("/media/S\u00e9ries/\U0001F600"));
        testing::peek(*w).tmdb_api_key_var().set(QStringLiteral(" secret-tmdb "));
        testing::peek(*w).save_config();
        QCOMPARE(read_all(config()), std::string(R"({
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
        QCOMPARE(credentials::read("Kelvora", "tmdb_api_key").value_or("?"), std::string(" secret-tmdb "));
        QCOMPARE(credentials::read("Kelvora", "opensubtitles_api_key").value_or("?"), std::string());

        auto again = window();
        testing::peek(*again).load_config();
        QCOMPARE(testing::text_of(*again, "Destination"), QString::fromUtf8("/media/S\u00e9ries/\U0001F600"));
        QCOMPARE(testing::peek(*again).tmdb_api_key_var().get(), QStringLiteral(" secret-tmdb "));
        QCOMPARE(again->pos(), QPoint(10, 20));
    }

    void legacy_keys_are_used_then_moved_to_the_store() {
        testing::write_file(config(), R"({"mode": "Anime", "tmdb_api_key": "file-tmdb", "os_api_key": " file-os ",
                                          "recursive": false, "window_geometry": "1200x700+30+40"})");
        auto w = window();
        testing::peek(*w).load_config();
        QCOMPARE(testing::peek(*w).tmdb_api_key_var().get(), QStringLiteral("file-tmdb"));
        QCOMPARE(testing::peek(*w).os_api_key_var().get(), QStringLiteral(" file-os "));
        QCOMPARE(QString::fromStdString(get_opensubtitles_api_key()), QStringLiteral("file-os"));
        QCOMPARE(testing::text_of(*w, "Mode"), QStringLiteral("Anime"));  // taken as stored
        QVERIFY(!testing::peek(*w).recursive_var().get());
        QCOMPARE(w->size(), QSize(1200, 700));
        testing::peek(*w).save_config();
        const std::string text = read_all(config());
        QVERIFY(text.find("api_key") == std::string::npos);
        QVERIFY(text.find("file-") == std::string::npos);
        QCOMPARE(credentials::read("Kelvora", "tmdb_api_key").value_or(""), std::string("file-tmdb"));
        QCOMPARE(credentials::read("Kelvora", "opensubtitles_api_key").value_or(""), std::string(" file-os "));
    }

    void the_store_wins_over_the_file() {
        store_keys("store-tmdb", nullptr);
        testing::write_file(config(), R"({"tmdb_api_key": "file-tmdb", "os_api_key": "file-os"})");
        auto w = window();
        w->start();
        QCOMPARE(testing::peek(*w).tmdb_api_key_var().get(), QStringLiteral("store-tmdb"));
        QCOMPARE(testing::peek(*w).os_api_key_var().get(), QStringLiteral("file-os"));
        QCOMPARE(QString::fromStdString(get_tmdb_api_key()), QStringLiteral("store-tmdb"));
    }

    void unreadable_configurations_give_defaults() {
        struct Case { const char* content; bool warns; };
        for (const Case& c : {Case{"not json at all", true}, Case{"[1, 2]", false}, Case{"\"text\"", false},
                              Case{"{\"mode\": \"Movies\"", true}}) {
            testing::write_file(config(), c.content);
            GuiLogCapture log;
            auto w = window();
            testing::peek(*w).load_config();
            QCOMPARE(testing::text_of(*w, "Mode"), QStringLiteral("TV Shows"));
            QCOMPARE(log.text().find("warning: Config load failed: ") != std::string::npos, c.warns);
        }
    }

    void a_failed_save_keeps_the_old_file_whole() {
        auto w = window();
        testing::peek(*w).save_config();
        const std::string before = read_all(config());
        testing::set_text(*w, "Destination", QString(200000, QLatin1Char('d')));  // a much longer file

        // A folder that refuses new files (immutable), and a disk that is full.
        const fs::path base = home_->path();
        if (run("chattr +i '" + base.string() + "'")) {
            GuiLogCapture log;
            testing::peek(*w).save_config();
            run("chattr -i '" + base.string() + "'");
            QCOMPARE(read_all(config()), before);
            QVERIFY2(log.text().find("warning: Config save failed (" + config().string() + "): ") != std::string::npos,
                     log.text().c_str());
        } else {
            qWarning("chattr +i is not possible here; the immutable-folder case is skipped");
        }

        testing::TempDir mount_point;
        if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
            QSKIP("cannot mount a small tmpfs here (needs root); the full-disk case is skipped");
        }
        ::setenv("KELVORA_HOME", mount_point.path().c_str(), 1);
        auto small = window();
        testing::peek(*small).save_config();
        const std::string small_before = read_all(mount_point / "kelvora_config.json");
        testing::write_file(mount_point / "filler", std::string(60 * 1024, 'f'));
        testing::set_text(*small, "Destination", QString(20000, QLatin1Char('d')));
        GuiLogCapture log;
        testing::peek(*small).save_config();
        const std::string after = read_all(mount_point / "kelvora_config.json");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(mount_point.path())) left.push_back(e.path().filename().string());
        ::umount(mount_point.path().c_str());
        QCOMPARE(after, small_before);
        QCOMPARE(left.size(), std::size_t(2));  // the config and the filler: no temporary file left
        QVERIFY(log.text().find("warning: Config save failed (") != std::string::npos);
    }

    void derived_paths_follow_the_log_folder() {
        auto w = window();
        testing::peek(*w).log_dir_var().set(QStringLiteral("   "));  // only white space counts as empty
        QCOMPARE(testing::peek(*w).cache_path(), home_->path() / "tmdb_cache.json");
        QCOMPARE(testing::peek(*w).log_dir(), home_->path() / "logs");
        QVERIFY(fs::is_directory(home_->path() / "logs"));
        const fs::path mine = home_->path() / "mine" / "deeper";
        testing::peek(*w).log_dir_var().set(QStringLiteral(" %1 ").arg(QString::fromStdString(mine.string())));
        QCOMPARE(testing::peek(*w).cache_path(), mine / "tmdb_cache.json");
        QCOMPARE(testing::peek(*w).log_dir(), mine);
        QVERIFY(fs::is_directory(mine));
        QCOMPARE(testing::peek(*w).config_path(), home_->path() / "kelvora_config.json");
    }

    void saves_write_the_store_only_when_a_key_changed() {
        store_keys("old-tmdb", "old-os");
        auto w = window();
        w->start();
        // Something else changes the stored key meanwhile: a save with unchanged keys leaves it.
        store_keys("changed-elsewhere", "old-os");
        testing::peek(*w).auto_save_config();
        QCOMPARE(credentials::read("Kelvora", "tmdb_api_key").value_or("?"), std::string("changed-elsewhere"));
        // A key the user changed is written, and then both are the window's again.
        testing::peek(*w).os_api_key_var().set(QStringLiteral("new-os"));
        testing::peek(*w).save_config();
        QCOMPARE(credentials::read("Kelvora", "tmdb_api_key").value_or("?"), std::string("old-tmdb"));
        QCOMPARE(credentials::read("Kelvora", "opensubtitles_api_key").value_or("?"), std::string("new-os"));
    }

    void auto_save_rearms_every_thirty_seconds() {
        auto w = window();
        w->start();
        QTimer* timer = nullptr;
        for (QTimer* t : w->findChildren<QTimer*>()) {
            if (t->interval() == 30000) timer = t;
        }
        QVERIFY(timer && timer->isActive() && timer->isSingleShot());
        QVERIFY(!fs::exists(config()));
        testing::peek(*w).auto_save_config();
        QVERIFY(fs::exists(config()));
        QVERIFY(timer->isActive());
        QVERIFY(timer->remainingTime() > 29000);
        testing::peek(*w).apply_geometry(QStringLiteral("not a geometry"));  // refused, ignored
        QCOMPARE(w->size(), QSize(1320, 780));
    }
};

// Saved geometries are checked as they are: on a screen large enough to hold them.
int main(int argc, char** argv) {
    return kelvora::testing::run_on_offscreen_screen<SettingsStoreTest>(1920, 1080, 1.0, argc, argv);
}
#include "settings_store_test.moc"
