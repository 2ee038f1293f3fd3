#pragma once
// Pins one video file to any episode of the chosen show: loads every season through the cache on
// a task, lists the episodes in a filterable view, and on Assign leaves a ready MatchResult in
// `matched_data` for the opener (which fills in the file's path and its real extension).

#include "kelvora/matching/episode_order.h"
#include "kelvora/matching/match_result.h"
#include "kelvora/support/json_text.h"
#include "kelvora_gui/worker.h"

#include <QDialog>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

namespace kelvora {
class MetadataCache;
}

namespace kelvora::gui {

class Prompter;

class AssignEpisodeDialog : public QDialog {
    Q_OBJECT
public:
    // `cache` is the window's own cache object (shared, not copied) and `cache_path` where it is
    // saved; `search_result` is the chosen TMDb search result. Loading starts 300 ms after this.
    // In an episode group's order (`order`, from the settings) the dialog lists the group's seasons
    // and episodes, numbered the group's way; a show without such a group is listed in aired order.
    AssignEpisodeDialog(QWidget* main_window, Prompter& prompter, std::shared_ptr<MetadataCache> cache,
                        std::filesystem::path cache_path, const QString& file_name, const json& search_result,
                        EpisodeOrder order = {});
    ~AssignEpisodeDialog() override;

    // The result for the opener: none until Assign succeeds.
    std::optional<MatchResult> matched_data;

    // State, read by tests.
    const std::vector<json>& all_episodes() const { return all_episodes_; }
    std::size_t filtered_count() const { return filtered_.size(); }
    int selected_index() const { return selected_; }
    bool loading() const { return loading_; }
    QString status_text() const;
    QString view_text() const;

    // The filter over the current filter text; the click on a line of the view; Assign.
    void _filter();
    void _select_line(int line);
    void _assign();

    QLineEdit* filter_entry = nullptr;
    QLineEdit* part_entry = nullptr;
    QLabel* status_label = nullptr;
    QTextEdit* episode_view = nullptr;
    QPushButton* assign_button = nullptr;
    QPushButton* cancel_button = nullptr;

signals:
    // Loading has ended (whatever it met) and the view shows the filtered episodes.
    void loading_finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void _load();
    void set_status(const QString& text);
    void finish_loading(std::vector<json> episodes, bool listed);

    Prompter& prompter_;
    std::shared_ptr<MetadataCache> cache_;
    std::filesystem::path cache_path_;
    json search_result_;
    long long show_id_ = 0;
    EpisodeOrder order_;
    QWidget* main_window_ = nullptr;
    bool centred_ = false;
    bool loading_ = true;
    std::vector<json> all_episodes_;
    std::vector<const json*> filtered_;
    int selected_ = -1;
    // The loading task's latest status line.
    std::unique_ptr<LatestValue<QString>> status_value_;
    // Last: goes first, so that no task delivers to a dialog whose members are gone.
    TaskGroup tasks_;
};

// One line of the episode view: "S01E02 — Name  (2020-01-01)".
QString episode_line(const json& episode);
// "S{season}E{episode}" with two digits at least each.
QString episode_code(const json& episode);

}  // namespace kelvora::gui
