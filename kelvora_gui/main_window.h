#pragma once
// The desktop window: the whole renaming workflow in one window.
//
// The member functions are spread over several files by workflow:
//   main_window.cpp       layout, state, log, locking, mode switch
//   settings_store.cpp    base directory, configuration file, credential store, auto-save, close
//   file_intake.cpp       choosers, drops, folder scans, the file list
//   search_match.cpp      search, auto and manual matching, the preview
//   rename_undo.cpp       rename runs and undo
//   dialog_launchers.cpp  the Settings, Library Lookup and Find Duplicates dialogs
//
// Threads. The main thread owns every widget, every bound value (`*_var`), `_files` and
// `_matches`. Work that can take long runs as a task of `tasks_` (see worker.h): the task returns
// its result as a value, and the window receives it on the main thread when the task has ended,
// in the `done` given when it was started. A task never touches a widget or the window; what it
// needs it takes by value when it starts. Progress on the way goes through `_log(text)` (also as
// `status_callback()`), from any thread, or a LatestValue (the progress bar).
// The cancel request `_cancel_requested` is an atomic flag; hand `cancel_check()` to the engine.
// `_cache` is used by the main thread and by tasks: the cache serialises its lookups, stores and
// saves itself (MetadataCache::lock() for anything else). A task keeps the object it started
// with, so installing a new cache never pulls one from under a running search.

#include "kelvora/matching/match_result.h"
#include "kelvora/renaming/run_options.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/progress.h"
#include "kelvora_gui/bound_value.h"
#include "kelvora_gui/prompter.h"
#include "kelvora_gui/worker.h"

#include <QMainWindow>
#include <QRect>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace kelvora::gui {

class PreviewView;

// Application constants.
inline constexpr const char* APP_NAME = "Kelvora";
inline constexpr const char* APP_VERSION = KELVORA_VERSION;
inline constexpr int INITIAL_WIDTH = 1320;
inline constexpr int INITIAL_HEIGHT = 780;
inline constexpr int MIN_WIDTH = 1150;
inline constexpr int MIN_HEIGHT = 640;
inline constexpr const char* MATCHED_COLOR = "#2ecc71";
inline constexpr const char* UNMATCHED_COLOR = "#e67e22";
inline constexpr const char* ERROR_COLOR = "#e74c3c";
inline constexpr const char* SCROLLBAR_BUTTON_COLOR = "#555555";
inline constexpr const char* SCROLLBAR_BUTTON_HOVER_COLOR = "#777777";
inline constexpr const char* TMDB_ADDRESS = "https://www.themoviedb.org";
inline constexpr const char* AUTHOR_CREDIT = "by the Kelvora developers";
inline constexpr int AUTO_SAVE_MS = 30000;

// "Kelvora v1.0.0".
QString window_title();
// The file chooser's two choices: "Video files (*.3gp ... *.wmv)" and "All files (*.*)".
QStringList video_file_filters();

// Every operation, in the order the Operation menu lists them.
inline constexpr Operation ALL_OPERATIONS[] = {Operation::rename, Operation::copy, Operation::hardlink,
                                               Operation::reflink, Operation::symlink};
// The Operation menu's text for each operation: "Rename", "Copy", "Hard Link", "Reflink",
// "Symbolic Link".
QString operation_label(Operation operation);
// The operation a menu text stands for; null for any other text.
std::optional<Operation> operation_of_label(const QString& label);

// Room kept free around the window's content for the title bar and borders that the desktop adds.
inline constexpr int DECORATION_WIDTH = 16;
inline constexpr int DECORATION_HEIGHT = 40;

// Where a window goes on a screen whose free area (without panels and docks) is `available`:
// `wanted` shrunk to fit with its decoration, and placed with its frame's top-left at `position`
// moved back inside the free area, or centred when there is no position. `minimum` shrinks too, so
// it never exceeds the fitted size.
struct WindowFit {
    QRect geometry;  // content size; top-left of the frame
    QSize minimum;
};
WindowFit fit_window(const QRect& available, QSize wanted, QSize minimum, std::optional<QPoint> position);

// The text of the big action button for an operation ("Rename" -> "&Rename", "Copy" -> "&Copy"),
// with its access key; an operation without a label of its own shows as it is named.
QString action_button_label(const QString& operation);

// A thread-safe flag whose state a task can keep (`shared()`), also after its owner is gone.
class SharedFlag {
public:
    SharedFlag& operator=(bool value) {
        flag_->store(value);
        return *this;
    }
    operator bool() const { return flag_->load(); }
    bool load() const { return flag_->load(); }
    std::shared_ptr<const std::atomic<bool>> shared() const { return flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

class KelvoraGUI : public QMainWindow {
    Q_OBJECT
public:
    // Builds the window with default state (start-up step 3). `prompter` answers every message
    // box and chooser; null means the real dialogs.
    explicit KelvoraGUI(std::shared_ptr<Prompter> prompter = nullptr, QWidget* parent = nullptr);
    ~KelvoraGUI() override;

    // Start-up steps 4 to 9: settings, cache, keys, auto-save, close handler, drops.
    void start();

    // The number of files in the list.
    std::size_t file_count() const { return _files.size(); }
    // Paths named on the command line, loaded as one drop.
    void open_paths(const QStringList& paths);

    // The one way in for tests and benchmarks: they drive the window through its controls (found
    // by accessible name) and reach what a user cannot through this peer, defined beside the
    // window tests (tests/gui/window_access.h).
    class TestAccess;

signals:
    // Emitted on the main thread after a folder choice or a drop has been added to the list.
    void intake_finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    Prompter& prompter() { return *prompter_; }

    // --- Bound values (main thread) ---
    BoundText mode_var{QStringLiteral("TV Shows")};
    BoundText search_var;
    BoundText year_filter_var;
    BoundText season_var;
    BoundText ep_start_var;
    BoundText dest_dir_var;
    BoundText operation_var{QStringLiteral("Rename")};
    BoundText conflict_var{QStringLiteral("Skip")};
    BoundFlag subtitles_var{true};
    BoundFlag artwork_var{true};
    BoundFlag nfo_var{true};
    BoundText artwork_size_var{QStringLiteral("w500")};
    BoundFlag recursive_var{true};
    BoundText episode_order_var{QStringLiteral("Aired")};
    BoundText tmdb_api_key_var;
    BoundText os_api_key_var;
    BoundText log_dir_var;
    BoundNumber _result_var{0};

    // --- Working state ---
    std::vector<std::filesystem::path> _files;  // main thread
    std::vector<MatchResult> _matches;          // main thread
    std::shared_ptr<MetadataCache> _cache = std::make_shared<MetadataCache>();
    json _search_results = json::array();
    std::vector<QRadioButton*> _result_widgets;
    std::atomic<bool> _running{false};
    // An undo is in progress: from Undo Last until its completion step has run on the main thread.
    std::atomic<bool> _undo_running{false};
    // Shared with the tasks that test it, so that a task outliving the window still can.
    SharedFlag _cancel_requested;
    // An Auto Match or a manual TV match is running (its result not yet shown).
    bool _matching = false;
    std::optional<std::filesystem::path> _last_browse_dir;
    // Drops that wait for the folder scan before them: the raw paths of each (file-system bytes).
    std::deque<std::vector<std::string>> _drop_queue;
    std::atomic<int> _rename_file_count{-1};  // -1: not set

    // --- Named controls ---
    QLineEdit* _search_entry = nullptr;
    QPushButton* _auto_match_btn = nullptr;
    QPushButton* _manual_match_btn = nullptr;
    QScrollArea* _results_frame = nullptr;
    QVBoxLayout* _results_layout = nullptr;  // where result radio buttons go
    QLabel* _results_label = nullptr;
    // The preview: loaded file names (column 0) beside their planned names (column 1), a row per
    // file in one scrolling list.
    PreviewView* _preview = nullptr;
    QLabel* _file_count_label = nullptr;
    QPushButton* _rename_btn = nullptr;
    QPushButton* _undo_btn = nullptr;
    QProgressBar* _progress = nullptr;
    QPlainTextEdit* _log_text = nullptr;

    // --- Log and threads (main_window.cpp) ---
    // Any thread: the line reaches the log on the main thread, in call order.
    void _log(const QString& message);
    void _log(const std::string& message);
    // `_log` as the engine's StatusCallback, and the cancel flag's test as its CancelCheck.
    StatusCallback status_callback();
    CancelCheck cancel_check();
    // Main thread: appends "[HH:MM:SS] message" and shows the end of the log.
    void _append_log(const QString& message);
    // Lines posted by `_log` and not yet in the log box.
    std::size_t pending_log_lines() const;
    // The window's tasks (searches, matches, runs, scans, cache saves) that have not delivered.
    std::size_t running_task_count() const { return tasks_.running(); }

    void _lock_controls();
    void _unlock_controls();
    bool controls_locked() const { return controls_locked_; }
    void _on_mode_change(const QString& value);
    // Creates the "?" icon in `grid` at (row, column) with the left and right spacing.
    QLabel* _info_icon(QWidget* parent, QGridLayout* grid, const QString& text, int row, int column, int pad_left,
                       int pad_right);

    // --- Dialogs (dialog_launchers.cpp) ---
    void _show_settings();
    void _show_library_lookup();
    void _show_duplicate_finder();

    // --- Settings store (settings_store.cpp) ---
    std::filesystem::path _persistent_dir() const;
    std::filesystem::path _config_path() const;
    std::filesystem::path _cache_path() const;
    std::filesystem::path _get_log_dir() const;
    void _load_config();
    void _save_config();
    void _auto_save_config();
    // The close request; true when the window may close.
    bool _on_close();
    // "WxH+X+Y" of the window, and applying such a text (false when refused).
    QString geometry_text() const;
    bool apply_geometry(const QString& text);
    // Sizes the window to `wanted` as far as the screen allows and keeps it on the screen: at
    // `position` (the frame's top-left) moved back inside, or centred.
    void fit_to_screen(QSize wanted, std::optional<QPoint> position);
    // Longest wait for the running tasks on close (2 s; tests shorten it).
    std::chrono::milliseconds close_wait{2000};

    // --- File intake (file_intake.cpp) ---
    void _browse_files();
    void _browse_folder();
    void _add_folder();
    void _browse_dest();
    void _clear_files();
    void _update_file_list();
    // After a run: the files that were not matched stay listed (the others are cleared).
    void keep_unmatched_files();
    // After an undo: the videos back at their places join the list as a drop of them would
    // (existing files only, each once, in the given order).
    void list_restored_files(const std::vector<std::filesystem::path>& files);
    // One drop: raw paths (file-system bytes) in the drop's order.
    void _on_drop_paths(const std::vector<std::string>& paths);
    // A folder scan or drop is being handled by a task.
    bool intake_busy() const { return intake_busy_; }
    // Hands the waiting drops to `_on_drop_paths`, in order, until one starts a folder scan.
    void drain_drops();

    // --- Search and match (search_match.cpp) ---
    void _on_search();
    void _display_search_results(const json& results);
    std::optional<json> _get_selected_result() const;
    void _on_auto_match();
    void _on_manual_match();
    void _update_preview();
    // Saves `_cache` to `_cache_path()` on a task; saves asked for meanwhile follow as one more.
    void save_cache_in_background();
    void _on_right_click(const QPoint& pos);
    // The assignment menu for one preview row, at `pos` in the preview's viewport.
    void show_row_menu(int row, const QPoint& pos);
    void _assign_episode(int row);
    // The preview row (from 0) nearest to `pos` in `_preview`'s viewport.
    int preview_row_at(const QPoint& pos) const;

    // --- Rename and undo (rename_undo.cpp) ---
    void _on_rename();
    void _on_rename_complete();
    void _on_undo();
    // The folders the user loaded (Browse Folder, Add Folder, dropped folders), kept by the file
    // intake with `_files`; the clean-up after a move stays inside them.
    std::vector<std::filesystem::path> _loaded_folders;
    // The clean-up roots of a run over `_files`: the loaded folders, and the own folder of each
    // file that lies outside all of them (files loaded one by one).
    std::vector<std::filesystem::path> _cleanup_roots() const;

    void build_row0(QGridLayout* root);
    void build_row1(QGridLayout* root);
    void build_row2(QGridLayout* root);
    void build_row3(QGridLayout* root);
    void build_row4(QGridLayout* root);
    void build_row5(QGridLayout* root);
    // The Tab order of the fixed controls, and of the result buttons of the last search.
    void set_tab_order();
    void order_result_radios();
    void drain_log();
    void _setup_drag_drop();
    void remember_browse_dir(const std::filesystem::path& chosen);
    // Scans on a worker with the controls locked, then calls `done` on the main thread with the
    // scanned files and the canonical paths of the scanned and of the snapshot's files.
    struct ScanOutcome;
    // Runs `match` as a task with the controls locked and shows its result when it ends. A cancel
    // is shown as "Matching cancelled" when `report_cancel`, else as an error like any other
    // failure. `cancellable`: the Auto Match button turns into its Cancel meanwhile.
    using MatchWork = std::function<std::vector<MatchResult>(const StatusCallback&, const CancelCheck&,
                                                             const std::function<void(std::size_t, std::size_t)>&)>;
    void start_match_task(MatchWork match, bool report_cancel, bool cancellable);
    void finish_match(bool cancellable);
    void scan_in_background(std::vector<std::filesystem::path> folders, std::function<void(ScanOutcome&)> done);

    std::shared_ptr<Prompter> prompter_;
    bool controls_locked_ = false;
    bool intake_busy_ = false;
    bool intake_locked_ = false;
    bool closing_ = false;
    QTimer* auto_save_timer_ = nullptr;
    // Log lines posted by tasks, appended by the main thread in batches.
    struct LogInbox;
    std::shared_ptr<LogInbox> log_inbox_;
    // The progress bar's value, as a running task reports it.
    std::unique_ptr<LatestValue<int>> progress_value_;
    // A cache save is running, and another was asked for meanwhile.
    bool cache_saving_ = false;
    bool cache_save_again_ = false;
    // The keys as the credential store last received them (written again only when they change).
    std::optional<std::pair<QString, QString>> stored_keys_;
    // Last: goes first, so that no task delivers to a window whose members are gone.
    TaskGroup tasks_;
};

}  // namespace kelvora::gui
