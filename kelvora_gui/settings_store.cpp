// The settings store: the base directory and the paths under it, the configuration file, the two
// API keys in the credential store, the auto-save and the close handler.

#include "kelvora_gui/settings_store.h"

#include "kelvora/support/app_home.h"

#include "kelvora/services/opensubtitles.h"
#include "kelvora/support/atomic_file.h"
#include "kelvora/support/credential_store.h"
#include "kelvora/support/fs_ops.h"
#include "kelvora/support/path_text.h"
#include "kelvora_gui/gui_log.h"
#include "kelvora_gui/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace kelvora::gui {

namespace settings {

fs::path base_directory() {
#ifdef _WIN32
    // A copy of the program in a writable folder of its own keeps its files there (app_home.h).
    return desktop_home_dir(QCoreApplication::applicationDirPath().toStdWString());
#else
    return desktop_home_dir();
#endif
}

json read_config(const fs::path& path, std::string& error) {
    error.clear();
    std::error_code ec;
    if (!fs::exists(path, ec)) return json::object();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path_text::display(path);
        return json::object();
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    try {
        json value = json::parse(buffer.str());
        return value.is_object() ? value : json::object();
    } catch (const std::exception& e) {
        error = e.what();
        return json::object();
    }
}

void write_config(const fs::path& path, const json& config) {
    std::error_code ec = fs_ops::create_directories(path.parent_path());
    if (ec) throw fs::filesystem_error("cannot create the folder", path.parent_path(), ec);
    write_file_atomically(path, json_text::settings(config));
}

}  // namespace settings

namespace {

QString text_value(const json& config, const char* key, const QString& fallback) {
    auto it = config.find(key);
    if (it == config.end()) return fallback;
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    if (it->is_null()) return fallback;
    // Taken as stored: a number or flag shows as its JSON text.
    return QString::fromStdString(it->dump());
}

bool flag_value(const json& config, const char* key, bool fallback) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return !it->get<std::string>().empty();
    return fallback;
}

std::string utf8(const QString& s) { return s.toStdString(); }

}  // namespace

fs::path KelvoraGUI::_persistent_dir() const { return settings::base_directory(); }

fs::path KelvoraGUI::_config_path() const { return _persistent_dir() / settings::CONFIG_FILE_NAME; }

fs::path KelvoraGUI::_cache_path() const {
    const QString log_dir = log_dir_var.get().trimmed();
    if (!log_dir.isEmpty()) return fs::path(log_dir.toStdString()) / settings::CACHE_FILE_NAME;
    return _persistent_dir() / settings::CACHE_FILE_NAME;
}

fs::path KelvoraGUI::_get_log_dir() const {
    const QString log_dir = log_dir_var.get().trimmed();
    fs::path dir = log_dir.isEmpty() ? _persistent_dir() / settings::LOGS_FOLDER_NAME : fs::path(log_dir.toStdString());
    fs_ops::create_directories(dir);
    return dir;
}

void KelvoraGUI::_load_config() {
    std::string error;
    const json config = settings::read_config(_config_path(), error);
    if (!error.empty()) gui_log().warn("Config load failed: {}", error);

    const auto stored_tmdb = credentials::read(settings::CREDENTIAL_SERVICE, settings::TMDB_KEY_USER);
    const auto stored_os = credentials::read(settings::CREDENTIAL_SERVICE, settings::OS_KEY_USER);
    // The store is written again only when a key changes; a key it did not deliver counts as
    // changed, so the first save puts it there.
    if (stored_tmdb && stored_os)
        stored_keys_ = {QString::fromStdString(*stored_tmdb), QString::fromStdString(*stored_os)};
    QString tmdb_key = QString::fromStdString(stored_tmdb.value_or(""));
    QString os_key = QString::fromStdString(stored_os.value_or(""));
    if (tmdb_key.isEmpty()) tmdb_key = text_value(config, settings::LEGACY_TMDB_KEY, QString());
    if (os_key.isEmpty()) os_key = text_value(config, settings::LEGACY_OS_KEY, QString());
    tmdb_api_key_var.set(tmdb_key);
    os_api_key_var.set(os_key);
    set_opensubtitles_api_key(utf8(os_key.trimmed()));

    dest_dir_var.set(text_value(config, "dest_dir", QString()));
    log_dir_var.set(text_value(config, "log_dir", QString()));
    mode_var.set(text_value(config, "mode", QStringLiteral("TV Shows")));
    operation_var.set(text_value(config, "operation", QStringLiteral("Rename")));
    conflict_var.set(text_value(config, "conflict", QStringLiteral("Skip")));
    subtitles_var.set(flag_value(config, "subtitles", true));
    artwork_var.set(flag_value(config, "artwork", true));
    nfo_var.set(flag_value(config, "nfo", true));
    artwork_size_var.set(text_value(config, "artwork_size", QStringLiteral("w500")));
    recursive_var.set(flag_value(config, "recursive", true));
    episode_order_var.set(text_value(config, "episode_order", QStringLiteral("Aired")));

    const QString geometry = text_value(config, "window_geometry", QString());
    if (!geometry.isEmpty()) apply_geometry(geometry);
}

void KelvoraGUI::_save_config() {
    // Only keys that changed since the store last received them are written (the store may ask
    // the user to unlock it, or be slow). A store that fails keeps the keys in memory for this
    // run only, and the next save tries again.
    const std::pair<QString, QString> keys{tmdb_api_key_var.get(), os_api_key_var.get()};
    if (stored_keys_ != keys) {
        const bool tmdb_written =
            credentials::write(settings::CREDENTIAL_SERVICE, settings::TMDB_KEY_USER, utf8(keys.first));
        const bool os_written =
            credentials::write(settings::CREDENTIAL_SERVICE, settings::OS_KEY_USER, utf8(keys.second));
        if (tmdb_written && os_written)
            stored_keys_ = keys;
        else
            stored_keys_.reset();
    }

    json config = json::object();
    config["dest_dir"] = utf8(dest_dir_var.get());
    config["log_dir"] = utf8(log_dir_var.get());
    config["mode"] = utf8(mode_var.get());
    config["operation"] = utf8(operation_var.get());
    config["conflict"] = utf8(conflict_var.get());
    config["subtitles"] = subtitles_var.get();
    config["artwork"] = artwork_var.get();
    config["nfo"] = nfo_var.get();
    config["artwork_size"] = utf8(artwork_size_var.get());
    config["recursive"] = recursive_var.get();
    config["episode_order"] = utf8(episode_order_var.get());
    config["window_geometry"] = utf8(geometry_text());

    const fs::path path = _config_path();
    try {
        settings::write_config(path, config);
        gui_log().info("Config saved to: {}", path_text::display(path));
    } catch (const std::exception& e) {
        gui_log().warn("Config save failed ({}): {}", path_text::display(path), e.what());
    }
}

void KelvoraGUI::_auto_save_config() {
    _save_config();
    if (auto_save_timer_) auto_save_timer_->start(AUTO_SAVE_MS);
}

QString KelvoraGUI::geometry_text() const {
    const QPoint p = pos();
    return QStringLiteral("%1x%2+%3+%4").arg(width()).arg(height()).arg(p.x()).arg(p.y());
}

bool KelvoraGUI::apply_geometry(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*(\d+)x(\d+)(?:\+(-?\d+)\+(-?\d+))?\s*$)"));
    const auto m = pattern.match(text);
    if (!m.hasMatch()) return false;
    bool ok_w = false, ok_h = false;
    const int w = m.captured(1).toInt(&ok_w);
    const int h = m.captured(2).toInt(&ok_h);
    if (!ok_w || !ok_h || w <= 0 || h <= 0) return false;
    std::optional<QPoint> position;
    if (m.capturedLength(3) > 0) position = QPoint(m.captured(3).toInt(), m.captured(4).toInt());
    // Saved on another screen or another resolution: the window still opens whole on this one.
    fit_to_screen(QSize(std::max(w, MIN_WIDTH), std::max(h, MIN_HEIGHT)), position);
    return true;
}

bool KelvoraGUI::_on_close() {
    // A rename run or an undo: the question first.
    if (_running.load() || _undo_running.load()) {
        if (!prompter().ask_yes_no(this, QStringLiteral("Operation Running"),
                                   QStringLiteral("An operation is in progress. Cancel and exit?"))) {
            return false;
        }
    }
    // Every task of the program is asked to stop (a rename or a match at its next file or group,
    // a dialog's scan at once) and waited for, together, at most `close_wait`. A task still
    // running then (a network answer within its deadline, an undo) ends with the program.
    if (running_tasks() > 0) {
        _cancel_requested = true;
        stop_all_tasks();
        wait_for_tasks(close_wait);
    }
    _save_config();
    // The cache takes its own lock only while it copies its entries, never across a worker's network
    // wait, so this save does not hang on a running operation and never writes a half-made entry.
    save_cache(_cache_path(), *_cache);
    closing_ = true;
    return true;
}

void KelvoraGUI::closeEvent(QCloseEvent* event) {
    if (closing_ || _on_close()) {
        if (auto_save_timer_) auto_save_timer_->stop();
        event->accept();
    } else {
        event->ignore();
    }
}

EpisodeOrder settings::episode_order_of(const std::string& setting) {
    return parse_episode_order(setting).value_or(EpisodeOrder{});
}

}  // namespace kelvora::gui
