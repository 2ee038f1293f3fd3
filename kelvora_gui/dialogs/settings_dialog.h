#pragma once
// The "Kelvora Settings" dialog: the two API keys, the default destination, the log folder, the
// artwork size, the episode order and recursive scanning; the cache file's summary and clearing;
// a test of each key against its service.
//
// The dialog knows the main window only through SettingsValues (the window's bound values, read
// when the dialog opens and written back by Save, exactly as typed) and SettingsHooks (what it
// asks the window and the engine to do). Open it with exec(); it returns no value.

#include "kelvora_gui/dialogs/dialog_support.h"
#include "kelvora_gui/prompter.h"

#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kelvora::gui {

// The seven bound values of the main window that the dialog edits.
struct SettingsValues {
    QString tmdb_api_key_var;
    QString os_api_key_var;
    QString dest_dir_var;
    QString log_dir_var;
    QString artwork_size_var = QStringLiteral("w500");
    QString episode_order_var = QStringLiteral("Aired");
    bool recursive_var = true;
};

struct SettingsHooks {
    // Save: set the window's bound values to these, as typed.
    std::function<void(const SettingsValues&)> apply;
    // The window's _cache_path(): where the cache file lies now, following the saved log folder.
    std::function<std::filesystem::path()> cache_path;
    // Clear Cache: make the window's _cache a new, empty MetadataCache. The old object must be
    // replaced, not emptied: a search already running finishes on the object it was given, so the
    // window keeps it alive (a shared pointer) until that search ends.
    std::function<void()> install_empty_cache;
    // The window's _save_config().
    std::function<void()> save_config;
    // Hand a trimmed key to the engine. Empty: set_tmdb_api_key / set_opensubtitles_api_key.
    std::function<void(const std::string&)> install_tmdb_key;
    std::function<void(const std::string&)> install_os_key;
};

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int dialog_width = 550;
    static constexpr int dialog_height = 540;

    SettingsDialog(QWidget* parent, Prompter& prompter, const SettingsValues& values, SettingsHooks hooks);
    ~SettingsDialog() override;

    // Seconds the OpenSubtitles key test waits for each network step (10 by default).
    void set_os_check_timeout(double seconds) { os_timeout_ = seconds; }

    // The controls, by what they edit.
    QLineEdit* tmdb_entry = nullptr;
    QCheckBox* show_check = nullptr;
    QLineEdit* os_entry = nullptr;
    QLineEdit* dest_entry = nullptr;
    QPushButton* dest_browse_btn = nullptr;
    QLineEdit* log_entry = nullptr;
    QPushButton* log_browse_btn = nullptr;
    QComboBox* artwork_menu = nullptr;
    QComboBox* episode_menu = nullptr;
    QCheckBox* recursive_check = nullptr;
    QLabel* cache_label = nullptr;
    QPushButton* clear_cache_btn = nullptr;
    QPushButton* validate_tmdb_btn = nullptr;
    QPushButton* validate_os_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QPushButton* cancel_btn = nullptr;

    // The values the fields hold now, as typed.
    SettingsValues field_values() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh_cache_summary();
    void clear_cache();
    void validate_tmdb_key();
    void validate_os_key();
    void save();
    void browse(QLineEdit* entry, const QString& title);

    Prompter& prompter_;
    SettingsHooks hooks_;
    double os_timeout_ = 10.0;
    bool placed_ = false;
    // Last: goes first, so that no task delivers to a dialog whose members are gone.
    TaskGroup tasks_;
};

}  // namespace kelvora::gui
