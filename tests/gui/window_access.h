#pragma once
// What the window tests and benchmarks reach that a user cannot: the file and match lists, the
// settings that only the Settings dialog edits, the settings store's files, and the few internal
// steps a test must drive or time directly. Everything a user can do goes through the controls
// (see gui_test_support.h).

#include "kelvora_gui/main_window.h"

#include <QPoint>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::gui {

class KelvoraGUI::TestAccess {
public:
    explicit TestAccess(KelvoraGUI& window) : w_(window) {}

    // The lists behind the preview, for set-up and checks.
    std::vector<std::filesystem::path>& files() { return w_._files; }
    std::vector<MatchResult>& matches() { return w_._matches; }
    std::vector<std::filesystem::path>& loaded_folders() { return w_._loaded_folders; }
    std::optional<std::filesystem::path>& last_browse_dir() { return w_._last_browse_dir; }
    std::deque<std::vector<std::string>>& drop_queue() { return w_._drop_queue; }
    json& search_results() { return w_._search_results; }
    const std::vector<QRadioButton*>& result_buttons() const { return w_._result_widgets; }
    int chosen_result() const { return w_._result_var.get(); }
    std::shared_ptr<MetadataCache>& cache() { return w_._cache; }
    std::atomic<bool>& running() { return w_._running; }
    SharedFlag& cancel_requested() { return w_._cancel_requested; }

    // Settings edited in the Settings dialog, not in the window.
    BoundText& tmdb_api_key_var() { return w_.tmdb_api_key_var; }
    BoundText& os_api_key_var() { return w_.os_api_key_var; }
    BoundText& log_dir_var() { return w_.log_dir_var; }
    BoundText& artwork_size_var() { return w_.artwork_size_var; }
    BoundText& episode_order_var() { return w_.episode_order_var; }
    BoundFlag& recursive_var() { return w_.recursive_var; }

    // The settings store.
    std::filesystem::path config_path() const { return w_._config_path(); }
    std::filesystem::path cache_path() const { return w_._cache_path(); }
    std::filesystem::path log_dir() const { return w_._get_log_dir(); }
    void load_config() { w_._load_config(); }
    void save_config() { w_._save_config(); }
    void auto_save_config() { w_._auto_save_config(); }
    QString geometry_text() const { return w_.geometry_text(); }
    bool apply_geometry(const QString& text) { return w_.apply_geometry(text); }
    std::chrono::milliseconds& close_wait() { return w_.close_wait; }

    // The log and the window's threads.
    void log(const QString& message) { w_._log(message); }
    void append_log(const QString& message) { w_._append_log(message); }
    StatusCallback status_callback() { return w_.status_callback(); }
    CancelCheck cancel_check() { return w_.cancel_check(); }
    std::size_t pending_log_lines() const { return w_.pending_log_lines(); }
    std::size_t running_task_count() const { return w_.running_task_count(); }
    bool controls_locked() const { return w_.controls_locked(); }
    bool intake_busy() const { return w_.intake_busy(); }
    void lock_controls() { w_._lock_controls(); }
    void unlock_controls() { w_._unlock_controls(); }

    // Steps of the workflows that tests drive directly.
    void update_preview() { w_._update_preview(); }
    void display_search_results(const json& results) { w_._display_search_results(results); }
    std::optional<json> selected_result() const { return w_._get_selected_result(); }
    int preview_row_at(const QPoint& pos) const { return w_.preview_row_at(pos); }
    void right_click(const QPoint& pos) { w_._on_right_click(pos); }
    void assign_episode(int row) { w_._assign_episode(row); }

private:
    KelvoraGUI& w_;
};

}  // namespace kelvora::gui
