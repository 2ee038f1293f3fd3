// Search and match workflow: searching TMDb, the result radio buttons, automatic and manual
// matching on workers, and the preview of the new names.
//
// Each search and each match is a task of its own: its result comes back, when it has ended, to
// the code that started it, so two searches in flight, or a search during a match, each reach
// their own display and nothing else. Progress lines go through `_log`, whose lines keep their
// order with the window's own.

#include "kelvora/matching/manual_matching.h"
#include "kelvora/matching/movie_matcher.h"
#include "kelvora/matching/tv_matcher.h"
#include "kelvora/naming/plex_paths.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/session/rename_session.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora_gui/dialogs/assign_episode_dialog.h"
#include "kelvora_gui/dialogs/settings_checks.h"
#include "kelvora_gui/main_window.h"
#include "kelvora_gui/preview_view.h"
#include "kelvora_gui/settings_store.h"
#include "kelvora_gui/theme.h"

#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace kelvora::gui {

namespace fs = std::filesystem;

namespace {

// Search results beyond this count stay in `_search_results` but get no button, so they cannot be
// selected.
constexpr std::size_t MAX_RESULT_BUTTONS = 10;
// Shown in the warning when no TMDb key is set.
constexpr const char* TMDB_API_SETTINGS_ADDRESS = "https://www.themoviedb.org/settings/api";

QString trimmed(const BoundText& var) { return var.get().trimmed(); }

// The number a field holds when it consists of decimal digits only; nullopt otherwise (also when
// it is empty or too large to be a number of this kind).
std::optional<int> digits_value(const QString& text) {
    // Example: "2019" gives 2019; "", "20a9", "-5" and " 1" give nullopt, as does "2147483648",
    // which is more than an int holds.
    if (text.isEmpty()) return std::nullopt;
    long long value = 0;
    for (const QChar ch : text) {
        const int digit = ch.digitValue();
        if (!ch.isDigit() || digit < 0) return std::nullopt;
        value = value * 10 + digit;
        // Checked after each digit, so the long long never exceeds int max times ten plus nine and
        // cannot overflow itself.
        if (value > std::numeric_limits<int>::max()) return std::nullopt;
    }
    return static_cast<int>(value);
}

// Empty when the record is not an object, the key is missing or its value is not a string.
QString text_member(const json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>());
}

// "{name} ({year})  [pop: {popularity}]" of one search result.
QString result_line(const json& result, bool tv) {
    QString name = text_member(result, tv ? "name" : "title");
    // Only a missing or non-string name becomes "Unknown"; an empty string stays an empty name.
    if (!result.contains(tv ? "name" : "title") || !result[tv ? "name" : "title"].is_string()) {
        name = QStringLiteral("Unknown");
    }
    const QString date = text_member(result, tv ? "first_air_date" : "release_date");
    const QString year = date.isEmpty() ? QStringLiteral("????") : date.left(4);
    double popularity = 0;
    if (result.is_object()) {
        auto it = result.find("popularity");
        if (it != result.end() && it->is_number()) popularity = it->get<double>();
    }
    // The nearest whole number, exact halves to the even neighbour (the default rounding mode).
    const double rounded = std::nearbyint(popularity);
    // Example: a popularity of 12.5 shows as 12, 13.5 as 14, and a missing or non-numeric value as
    // 0.
    return QStringLiteral("%1 (%2)  [pop: %3]").arg(name, year, QString::number(static_cast<long long>(rounded)));
}

QString base_name_of(const fs::path& p) { return QString::fromStdString(path_text::display_name(p)); }

// Two decimal digits at least.
QString two_digits(long long n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

// Restored by `finish_match` after a cancellable match; the ampersand marks the Qt keyboard
// mnemonic.
constexpr const char* AUTO_MATCH_TEXT = "&Auto Match";
constexpr const char* CANCEL_COLOR = "#c0392b";
constexpr const char* CANCEL_HOVER_COLOR = "#a93226";

// The result of one match task: the matches, or why there are none.
struct MatchOutcome {
    std::vector<MatchResult> matches;
    // Set only when the match was started with `report_cancel`; otherwise a cancellation arrives
    // as `error`.
    bool cancelled = false;
    std::string error;         // the failure that ended the match
    std::string tmdb_failure;  // the first TMDb failure the matcher absorbed, if any
    int tmdb_failures = 0;
};

// One search's answer, or its failure.
struct SearchOutcome {
    // An empty array by default, so a failed search still holds a valid results value.
    json results = json::array();
    std::string error;
};

}  // namespace

// --- Search ---

void KelvoraGUI::_on_search() {
    const QString query = trimmed(search_var);
    // An empty query does nothing: no log line, no dialog.
    if (query.isEmpty()) return;
    if (trimmed(tmdb_api_key_var).isEmpty()) {
        prompter().show_message(
            this, MessageKind::warning, QStringLiteral("No API Key"),
            QStringLiteral("Please set your TMDb API key in Settings first.\n\nGet a free key at:\n") +
                QString::fromLatin1(TMDB_API_SETTINGS_ADDRESS));
        return;
    }
    // The year filter applies only when the field holds digits; anything else searches without a
    // year.
    const std::optional<int> year = digits_value(trimmed(year_filter_var));
    _log(QStringLiteral("Searching TMDb for: %1").arg(query));

    // The old buttons leave the list at once; Qt deletes them once control returns to the event
    // loop.
    for (QRadioButton* button : _result_widgets) button->deleteLater();
    _result_widgets.clear();
    _results_label->setText(QStringLiteral("Searching..."));
    theme::set_text_color(_results_label, QStringLiteral("#888888"));
    _results_label->show();

    // Read when the search starts, so switching modes afterwards does not change which kind of
    // search runs; "Auto" searches movies.
    const bool tv = mode_var.get() == QStringLiteral("TV Shows");
    const std::string text = query.toStdString();
    auto cache = _cache;
    tasks_.run<SearchOutcome>(
        [tv, text, year, cache](const std::atomic<bool>&) {
            SearchOutcome outcome;
            try {
                outcome.results = tv ? cached_search_tv(text, year, *cache) : cached_search_movie(text, year, *cache);
                if (!outcome.results.is_array()) outcome.results = json::array();
            } catch (const std::exception& e) {
                // A TMDbError, or anything else: the search ends visibly either way, never left
                // on "Searching...".
                outcome.error = output_text(e.what());
            }
            return outcome;
        },
        [this](Outcome<SearchOutcome> done) {
            // A failure outside the lambda's own catch becomes an outcome with that error, so both
            // kinds reach the same display.
            SearchOutcome outcome = done.ok() ? std::move(*done.value) : SearchOutcome{json::array(), done.error};
            if (!outcome.error.empty()) {
                const QString error = QString::fromStdString(outcome.error);
                _log(QStringLiteral("Search error: %1").arg(error));
                _results_label->setText(QStringLiteral("Error: %1").arg(error));
                theme::set_text_color(_results_label, QString::fromLatin1(ERROR_COLOR));
            } else if (outcome.results.empty()) {
                _results_label->setText(QStringLiteral("No results found."));
                theme::set_text_color(_results_label, QString::fromLatin1(UNMATCHED_COLOR));
                _log(QStringLiteral("No TMDb results"));
            } else {
                _display_search_results(outcome.results);
            }
        });
}

void KelvoraGUI::_display_search_results(const json& results) {
    _results_label->hide();
    for (QRadioButton* button : _result_widgets) button->deleteLater();
    _result_widgets.clear();
    // Stored whole, including results past the shown buttons; the selection index starts again at
    // 0, the first result.
    _search_results = results;
    _result_var.set(0);

    const bool tv = mode_var.get() == QStringLiteral("TV Shows");
    const std::size_t shown = std::min(results.size(), MAX_RESULT_BUTTONS);
    for (std::size_t i = 0; i < shown; ++i) {
        const QString line = result_line(results[i], tv);
        auto* button = new QRadioButton(line);
        button->setFont(theme::default_font(11));
        button->setAccessibleName(line);
        bind(_result_var, button, static_cast<int>(i));
        // Before the stretch that keeps the buttons at the top.
        _results_layout->insertWidget(_results_layout->count() - 1, button, 0, Qt::AlignLeft);
        _result_widgets.push_back(button);
    }
    // More results than buttons: say so, or the count reads as the number listed.
    if (results.size() > shown) {
        _log(QStringLiteral("Found %1 result(s), showing the first %2").arg(results.size()).arg(shown));
    } else {
        _log(QStringLiteral("Found %1 result(s)").arg(results.size()));
    }
    // The search may have filled the cache, so it is saved in the background.
    save_cache_in_background();
}

// Valid only while the index lies within the stored results; before any search, or with a
// non-array value, there is no selection.
std::optional<json> KelvoraGUI::_get_selected_result() const {
    if (_search_results.is_array() && _result_var.get() >= 0 &&
        static_cast<std::size_t>(_result_var.get()) < _search_results.size()) {
        return _search_results[static_cast<std::size_t>(_result_var.get())];
    }
    return std::nullopt;
}

// --- Matching ---

namespace {

// Only an integer id counts; a missing, fractional or text id gives nullopt, and a manual match
// then uses 0.
std::optional<long long> result_id(const json& result) {
    if (!result.is_object()) return std::nullopt;
    auto it = result.find("id");
    if (it == result.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
}

}  // namespace

// At most one save runs at a time: a request during a save only marks `cache_save_again_`, and the
// save's completion starts one more. Any number of requests during one save therefore lead to a
// single follow-up save.
void KelvoraGUI::save_cache_in_background() {
    if (cache_saving_) {
        cache_save_again_ = true;
        return;
    }
    cache_saving_ = true;
    cache_save_again_ = false;
    tasks_.run<bool>(
        [path = _cache_path(), cache = _cache](const std::atomic<bool>&) {
            save_run_cache(path, *cache);
            return true;
        },
        [this](Outcome<bool>) {
            cache_saving_ = false;
            if (cache_save_again_) save_cache_in_background();
        });
}

// `report_cancel` chooses whether a cancellation reads as "Matching cancelled" or as a match
// error; `cancellable` chooses whether the Auto Match button becomes Cancel for the match's
// duration.
void KelvoraGUI::start_match_task(MatchWork match, bool report_cancel, bool cancellable) {
    _matching = true;
    _lock_controls();
    if (cancellable) {
        // The Auto Match button cancels the match, as the Rename button cancels a run.
        _auto_match_btn->setText(QStringLiteral("Cancel"));
        theme::set_button_colors(_auto_match_btn, QString::fromLatin1(CANCEL_COLOR),
                                 QString::fromLatin1(CANCEL_HOVER_COLOR));
        _auto_match_btn->setEnabled(true);
    }
    _progress->setValue(0);
    auto status = status_callback();
    auto cancel = cancel_check();
    auto percent = progress_value_->setter();
    auto progress = [percent](std::size_t done, std::size_t total) {
        percent(total ? static_cast<int>(done * 100 / total) : 0);
    };
    tasks_.run<MatchOutcome>(
        [match = std::move(match), report_cancel, status, cancel, progress](const std::atomic<bool>& stop) {
            MatchOutcome outcome;
            // Constructed inside the worker around the match call and read after it, whether the
            // match returned or threw.
            TmdbFailureTally tally;
            // Closing the window stops a match as the Cancel button does.
            const CancelCheck cancelled = [cancel, &stop] { return stop.load() || cancel(); };
            try {
                outcome.matches = match(status, cancelled, progress);
            } catch (const RenameCancelled& e) {
                if (report_cancel)
                    outcome.cancelled = true;
                else
                    outcome.error = e.what();
            } catch (const std::exception& e) {
                outcome.error = output_text(e.what());
            }
            outcome.tmdb_failures = tally.count();
            outcome.tmdb_failure = output_text(tally.first_message());
            return outcome;
        },
        [this, cancellable](Outcome<MatchOutcome> done) {
            // Runs first in every case, so the controls are unlocked even when the task itself
            // failed.
            finish_match(cancellable);
            if (!done.ok()) {
                _log(QStringLiteral("Match error: %1").arg(QString::fromStdString(done.error)));
                return;
            }
            MatchOutcome& outcome = *done.value;
            // Reported even when the match otherwise succeeded, since some files may be unmatched
            // only because TMDb failed.
            if (outcome.tmdb_failures > 0) {
                // Files left unmatched because TMDb failed, not because it found nothing.
                const QString text = QString::fromStdString(tmdb_failure_text(outcome.tmdb_failure));
                _log(text);
                _results_label->setText(text);
                theme::set_text_color(_results_label, QString::fromLatin1(ERROR_COLOR));
                _results_label->show();
            }
            if (outcome.cancelled) {
                _log(QStringLiteral("Matching cancelled"));
            } else if (!outcome.error.empty()) {
                _log(QStringLiteral("Match error: %1").arg(QString::fromStdString(outcome.error)));
            } else {
                // The matches are replaced only on success; a cancelled or failed match keeps the
                // previous ones.
                _matches = std::move(outcome.matches);
                _update_preview();
                const auto matched =
                    std::count_if(_matches.begin(), _matches.end(), [](const MatchResult& m) { return m.matched; });
                _log(QStringLiteral("Matched %1/%2 files").arg(matched).arg(_matches.size()));
                save_cache_in_background();
            }
        });
}

void KelvoraGUI::finish_match(bool cancellable) {
    _matching = false;
    _unlock_controls();
    _progress->setValue(0);
    if (cancellable) {
        _auto_match_btn->setText(QString::fromLatin1(AUTO_MATCH_TEXT));
        // Only a match that turned the button into Cancel restores it; an empty style sheet drops
        // the cancel colours.
        _auto_match_btn->setStyleSheet(QString());  // the theme's own button colours again
    }
}

void KelvoraGUI::_on_auto_match() {
    if (_files.empty()) {
        prompter().show_message(this, MessageKind::warning, QStringLiteral("No Files"),
                                QStringLiteral("Please load some files first."));
        return;
    }
    if (trimmed(tmdb_api_key_var).isEmpty()) {
        prompter().show_message(this, MessageKind::warning, QStringLiteral("No API Key"),
                                QStringLiteral("Please set your TMDb API key in Settings."));
        return;
    }
    // Checked after the file and key checks; while a match runs, a click on the button is a cancel
    // request and starts nothing new.
    if (_matching) {
        // The button is the match's Cancel meanwhile.
        _cancel_requested = true;
        _auto_match_btn->setText(QStringLiteral("Cancelling..."));
        _auto_match_btn->setEnabled(false);
        return;
    }
    _log(QStringLiteral("Starting auto-match..."));
    _cancel_requested = false;
    const bool tv = mode_var.get() == QStringLiteral("TV Shows");
    // Auto: each file is TV or a movie by its name and its folder, and both matchers run.
    const bool by_file = mode_var.get() == QStringLiteral("Auto");
    // Copies for the worker, so loading files during the match does not change what it matches.
    auto files = _files;
    auto cache = _cache;
    const EpisodeOrder order = settings::episode_order_of(episode_order_var.get().toStdString());
    start_match_task(
        [tv, by_file, files, cache, order](const StatusCallback& status, const CancelCheck& cancel,
                                           const ProgressCallback& progress) {
            if (by_file)
                return match_files(files, detect_media_types(files), *cache, RunCallbacks{status, cancel, progress},
                                   order);
            return tv ? auto_match_tv(files, *cache, status, cancel, order, progress)
                      : auto_match_movies(files, *cache, status, cancel, progress);
        },
        true, true);
}

void KelvoraGUI::_on_manual_match() {
    const std::optional<json> chosen = _get_selected_result();
    if (!chosen) {
        prompter().show_message(this, MessageKind::warning, QStringLiteral("No Selection"),
                                QStringLiteral("Search and select a show/movie first."));
        return;
    }
    if (_files.empty()) {
        prompter().show_message(this, MessageKind::warning, QStringLiteral("No Files"),
                                QStringLiteral("Please load some files first."));
        return;
    }
    const long long id = result_id(*chosen).value_or(0);
    auto files = _files;
    auto cache = _cache;
    const EpisodeOrder order = settings::episode_order_of(episode_order_var.get().toStdString());

    if (mode_var.get() == QStringLiteral("TV Shows")) {
        // Digits in the season field give one fixed season; an empty or non-numeric field lets the
        // seasons be detected from the file names.
        const std::optional<int> season = digits_value(trimmed(season_var));
        if (season) {
            // Example: season "2" with an empty start field matches from S02E01; a start of "5"
            // begins at episode 5.
            const int first = digits_value(trimmed(ep_start_var)).value_or(1);
            _log(QStringLiteral("Manual match: Season %1, starting episode %2").arg(*season).arg(first));
            start_match_task(
                [files, id, season = *season, first, cache, order](const StatusCallback&, const CancelCheck&,
                                                                   const ProgressCallback&) {
                    return manual_match_tv(files, id, season, first, *cache, order);
                },
                false, false);
        } else {
            _log(QStringLiteral("Manual match: all seasons (detecting from filenames)"));
            start_match_task(
                [files, id, cache, order](const StatusCallback& status, const CancelCheck&, const ProgressCallback&) {
                    return manual_match_tv_auto_season(files, id, *cache, status, order);
                },
                false, false);
        }
        return;
    }

    // Movies: every file gets the chosen movie. The movie's details come from TMDb, so this runs
    // as a task too, with the controls locked until its result is shown.
    start_match_task(
        [files, id, cache](const StatusCallback&, const CancelCheck&, const ProgressCallback& progress) {
            std::vector<MatchResult> results;
            results.reserve(files.size());
            for (const auto& file : files) {
                // Called before each file, so the bar shows 0 of n up to n−1 of n and never 100 in
                // this task; `finish_match` resets it anyway.
                progress(results.size(), files.size());
                results.push_back(manual_match_movie(file, id, *cache));
            }
            return results;
        },
        false, false);
}

// --- Preview ---

void KelvoraGUI::_update_preview() {
    // No matches clear the new-name column and leave the file order alone.
    if (_matches.empty()) {
        _preview->preview().set_new_names({});
        return;
    }

    // Files are reordered only when the two lists have equal sizes; otherwise only the names are
    // rebuilt, in `_matches` order.
    if (_files.size() == _matches.size()) {
        // Pair each file with its match: by the source text, then by base name, then none.
        std::map<std::string, std::size_t> by_source;
        // For equal source texts a later match overwrites an earlier one, so the last index wins
        // here, unlike the base-name lookup.
        for (std::size_t i = 0; i < _matches.size(); ++i) by_source[_matches[i].source.native()] = i;
        std::multimap<std::string, std::size_t> by_name;
        for (std::size_t i = 0; i < _matches.size(); ++i) by_name.emplace(_matches[i].source.filename().native(), i);

        struct Pair {
            fs::path file;
            MatchResult match;
            QString sort_name;
        };
        std::vector<Pair> pairs;
        pairs.reserve(_files.size());
        for (const auto& file : _files) {
            // Lower-cased display name, so the sort below ignores letter case.
            Pair pair{file, {}, base_name_of(file).toLower()};
            if (auto it = by_source.find(file.native()); it != by_source.end()) {
                pair.match = _matches[it->second];
            } else if (auto named = by_name.lower_bound(file.filename().native());
                       named != by_name.end() && named->first == file.filename().native()) {
                // Equal keys keep their insertion order: this is the first in `_matches` order.
                pair.match = _matches[named->second];
            } else {
                // A file with no match gets a placeholder record, so it still shows a row marked
                // unmatched.
                pair.match.source = file;
                pair.match.matched = false;
            }
            pairs.push_back(std::move(pair));
        }
        // Unmatched files first, then by lower-cased name; being stable, files with equal names
        // keep their previous order.
        std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
            if (a.match.matched != b.match.matched) return !a.match.matched;
            return a.sort_name < b.sort_name;
        });
        // Both lists are rebuilt from the same pairs, so index i of `_files`, `_matches` and the
        // original names always refers to the same file.
        _files.clear();
        _matches.clear();
        QStringList names;
        for (auto& pair : pairs) {
            names << base_name_of(pair.file);
            _files.push_back(std::move(pair.file));
            _matches.push_back(std::move(pair.match));
        }
        _preview->preview().set_originals(std::move(names));
        _file_count_label->setText(QStringLiteral("%1 file(s)").arg(_files.size()));
    }

    std::vector<PreviewName> rows;
    rows.reserve(_matches.size());
    for (const MatchResult& m : _matches) {
        // A match without a new path is shown as unmatched as well.
        if (m.matched && !m.new_path.empty()) {
            QString text = QString::fromStdString(path_text::display(m.new_path));
            // An episode handed out in name order was not read from the name: say so on its row.
            if (m.episode_in_order) text += QStringLiteral("  (episode assigned in order)");
            rows.push_back({std::move(text), true});
        } else {
            rows.push_back({QStringLiteral("[UNMATCHED]"), false});
        }
    }
    _preview->preview().set_new_names(std::move(rows));
}

// --- Right click and assignment ---

int KelvoraGUI::preview_row_at(const QPoint& pos) const { return _preview->row_at(pos); }

void KelvoraGUI::_on_right_click(const QPoint& pos) { show_row_menu(preview_row_at(pos), pos); }

void KelvoraGUI::show_row_menu(int row, const QPoint& pos) {
    // A click outside the rows or past the matches opens no menu.
    if (row < 0 || static_cast<std::size_t>(row) >= _matches.size()) return;
    // Owned by the preview and deleted when it closes; `popup` returns at once, so the row is
    // captured now for the action.
    auto* menu = new QMenu(_preview);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setTearOffEnabled(false);
    menu->setAccessibleName(QStringLiteral("Preview menu"));
    QAction* assign = menu->addAction(QStringLiteral("Assign Episode..."));
    connect(assign, &QAction::triggered, this, [this, row] { _assign_episode(row); });
    menu->popup(_preview->viewport()->mapToGlobal(pos));
}

void KelvoraGUI::_assign_episode(int row) {
    const std::optional<json> chosen = _get_selected_result();
    if (!chosen) {
        prompter().show_message(this, MessageKind::warning, QStringLiteral("No Show Selected"),
                                QStringLiteral("Search and select a show first."));
        return;
    }
    // Checked against `_files`, since the file is taken from there before the dialog opens.
    if (row < 0 || static_cast<std::size_t>(row) >= _files.size()) return;
    // A copy, since the file list may be rebuilt while the modal dialog runs.
    const fs::path file = _files[static_cast<std::size_t>(row)];

    AssignEpisodeDialog dialog(this, prompter(), _cache, _cache_path(), base_name_of(file), *chosen,
                               settings::episode_order_of(episode_order_var.get().toStdString()));
    dialog.exec();
    // A dialog closed without a result changes nothing.
    if (!dialog.matched_data) return;

    MatchResult record = *dialog.matched_data;
    record.source = file;
    // The dialog's record gives the show, season, episodes and title; a missing season becomes 0
    // in the path.
    record.new_path = format_tv_path(record.show_name, record.year, record.season.value_or(0), record.episodes,
                                     record.episode_title, file.extension().string(), record.part);
    // The row may have moved while the dialog was open (a match finished meanwhile).
    if (static_cast<std::size_t>(row) >= _matches.size()) return;
    _matches[static_cast<std::size_t>(row)] = record;
    _update_preview();
    // With no episode listed the log shows E00.
    const int episode = record.episodes.empty() ? 0 : record.episodes.front();
    _log(QStringLiteral("Assigned: %1 → S%2E%3 - %4")
             .arg(base_name_of(file), two_digits(record.season.value_or(0)), two_digits(episode),
                  QString::fromStdString(record.episode_title)));
}

}  // namespace kelvora::gui
