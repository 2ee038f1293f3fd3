/*
 * Lets the user pick one episode of a known show and turns it into a TV match record. The
 * constructor builds the widgets and starts `_load` on a timer. `_load` runs the requests as a
 * task, shows status lines as they arrive, and ends in `finish_loading`, which stores
 * `all_episodes_` and runs `_filter`. `_filter` fills `filtered_` with pointers into
 * `all_episodes_` and writes one view line per entry, so `all_episodes_` must not change unless
 * `_filter` runs again. `_select_line` and `eventFilter` keep `selected_` as an index into
 * `filtered_`. `_assign` reads that index, fills `matched_data` and accepts.
 */
#include "kelvora_gui/dialogs/assign_episode_dialog.h"

#include "kelvora/naming/plex_paths.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora_gui/dialogs/dialog_support.h"
#include "kelvora_gui/prompter.h"
#include "kelvora_gui/theme.h"
#include "kelvora_gui/worker.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <cmath>
#include <mutex>

namespace kelvora::gui {

namespace {

constexpr int DIALOG_WIDTH = 600;
constexpr int DIALOG_HEIGHT = 500;
// Loading starts this many milliseconds after construction, from a single-shot timer owned by the
// dialog.
constexpr int LOAD_DELAY_MS = 300;
// Caps the lines written to the view, and with them keyboard navigation. The status text in
// `_filter` spells out 500, so changing this means changing that text too.
constexpr std::size_t MAX_LISTED = 500;
// Seasons tried when the show reports zero seasons. `_load` also compares against this value to
// decide when a failed season ends the loop.
constexpr int FALLBACK_SEASONS = 30;
const QString DASH = QString::fromUtf8("\u2014");

// Gives an empty string when the record is not an object, the key is missing or the value is not a
// string, so an empty result cannot be told from a missing one.
QString text_member(const json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>());
}

// Tells a present string, even an empty one, from an absent key, which `text_member` cannot do.
bool has_text(const json& record, const char* key) {
    return record.is_object() && record.contains(key) && record[key].is_string();
}

// Only integer JSON numbers count: a float, a string or null gives nullopt.
std::optional<long long> int_member(const json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
}

// Zero-pads to a width of two, so 5 gives "05" and 123 stays "123".
QString two_digits(long long n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

// Wraps `widget` with margins (left, right, top, bottom).
QWidget* padded(QWidget* widget, int left, int right, int top, int bottom) {
    // `QBoxLayout::setContentsMargins` takes (left, top, right, bottom), so the arguments are
    // reordered here.
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(left, top, right, bottom);
    layout->addWidget(widget);
    return box;
}

// Floor division, as the centring takes it.
int floor_half(int value) { return static_cast<int>(std::floor(value / 2.0)); }

}  // namespace

// A missing number becomes 0: season 1, episode 5 gives "S01E05", and an episode without
// `_season_num` gives "S00E05".
QString episode_code(const json& episode) {
    return QStringLiteral("S%1E%2").arg(two_digits(int_member(episode, "_season_num").value_or(0)),
                                        two_digits(int_member(episode, "episode_number").value_or(0)));
}

// For example, "S01E05 — Pilot  (2010-01-01)". An episode without a name string reads "Episode 5",
// and the air date part is left out when it is missing or empty.
QString episode_line(const json& episode) {
    const long long number = int_member(episode, "episode_number").value_or(0);
    const QString name =
        has_text(episode, "name") ? text_member(episode, "name") : QStringLiteral("Episode %1").arg(number);
    QString line = episode_code(episode) + QLatin1Char(' ') + DASH + QLatin1Char(' ') + name;
    const QString air_date = text_member(episode, "air_date");
    if (!air_date.isEmpty()) line += QStringLiteral("  (%1)").arg(air_date);
    return line;
}

AssignEpisodeDialog::AssignEpisodeDialog(QWidget* main_window, Prompter& prompter, std::shared_ptr<MetadataCache> cache,
                                         std::filesystem::path cache_path, const QString& file_name,
                                         const json& search_result, EpisodeOrder order)
    : QDialog(main_window),
      prompter_(prompter),
      cache_(std::move(cache)),
      cache_path_(std::move(cache_path)),
      search_result_(search_result),
      order_(std::move(order)),
      main_window_(main_window),
      status_value_(std::make_unique<LatestValue<QString>>(this, [this](const QString& text) {
          // Status lines that arrive after loading has ended are dropped, so they cannot overwrite
          // the final status that `_load`'s completion and `_filter` set.
          if (loading_) set_status(text);
      })) {
    // The show ID is 0 when the search result has no integer "id". The name comes from "name",
    // else "title", else stays empty.
    show_id_ = int_member(search_result_, "id").value_or(0);
    QString show_name;
    if (has_text(search_result_, "name")) {
        show_name = text_member(search_result_, "name");
    } else if (has_text(search_result_, "title")) {
        show_name = text_member(search_result_, "title");
    }

    setWindowTitle(QStringLiteral("Assign Episode"));
    setModal(true);
    resize(DIALOG_WIDTH, DIALOG_HEIGHT);
    setSizeGripEnabled(true);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Long names and statuses are shortened on screen (whole in the tooltip), never widening the dialog.
    auto* file_label = new ElidingLabel(QStringLiteral("File: %1").arg(file_name));
    file_label->setFont(theme::default_font(11));
    theme::set_text_color(file_label, QStringLiteral("#888888"));
    file_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    root->addWidget(padded(file_label, 12, 12, 12, 2));

    auto* show_label = new ElidingLabel(QStringLiteral("Show: %1  (TMDb ID: %2)").arg(show_name).arg(show_id_));
    show_label->setFont(theme::default_font(12, true));
    show_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    root->addWidget(padded(show_label, 12, 12, 0, 8));

    auto* controls = new QWidget;
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(12, 0, 12, 4);
    row->setSpacing(0);
    auto* search_label = new QLabel(QStringLiteral("Search:"));
    row->addWidget(search_label);
    row->addSpacing(4);
    filter_entry = new QLineEdit;
    filter_entry->setFixedWidth(200);
    filter_entry->setPlaceholderText(QStringLiteral("Type to filter episodes..."));
    filter_entry->setAccessibleName(QStringLiteral("Filter"));
    filter_entry->installEventFilter(this);
    search_label->setBuddy(filter_entry);
    row->addWidget(filter_entry);
    row->addSpacing(8 + 8);
    auto* part_label = new QLabel(QStringLiteral("Part:"));
    row->addWidget(part_label);
    row->addSpacing(4);
    part_entry = new QLineEdit;
    part_entry->setFixedWidth(40);
    part_entry->setPlaceholderText(DASH);
    part_entry->setAccessibleName(QStringLiteral("Part"));
    part_label->setBuddy(part_entry);
    row->addWidget(part_entry);
    row->addSpacing(4 + 8);
    // Elides on the right, so a long error or progress line is cut at its end.
    status_label = new ElidingLabel(QStringLiteral("Loading..."), nullptr, Qt::ElideRight);
    status_label->setFont(theme::default_font(11));
    status_label->setObjectName(QStringLiteral("Status"));  // read out by its text, not a fixed name
    theme::set_text_color(status_label, QStringLiteral("#888888"));
    row->addWidget(status_label, 1);
    row->addSpacing(8);
    root->addWidget(controls);

    episode_view = new QTextEdit;
    episode_view->setReadOnly(true);
    episode_view->setLineWrapMode(QTextEdit::NoWrap);
    episode_view->setFont(theme::mono_font(11));
    episode_view->setAccessibleName(QStringLiteral("Episodes"));
    episode_view->setStyleSheet(QStringLiteral("QTextEdit { background: #1a1a2e; color: #cccccc; }"));
    episode_view->setPlainText(QStringLiteral("Loading episodes...\n"));
    // The filter is installed on the viewport, which receives mouse presses, and on the view,
    // which receives key presses; `eventFilter` tells the two apart.
    episode_view->viewport()->installEventFilter(this);
    episode_view->installEventFilter(this);
    episode_view->setTextInteractionFlags(Qt::TextSelectableByKeyboard);  // takes focus, no caret edits
    root->addWidget(padded(episode_view, 12, 12, 4, 4), 1);

    auto* buttons = new QWidget;
    auto* button_row = new QHBoxLayout(buttons);
    button_row->setContentsMargins(12, 4, 12, 12);
    button_row->setSpacing(0);
    assign_button = new QPushButton(QStringLiteral("&Assign"));
    assign_button->setFixedWidth(100);
    assign_button->setAccessibleName(QStringLiteral("Assign"));
    theme::set_button_colors(assign_button, QStringLiteral("#27ae60"), QStringLiteral("#229954"));
    cancel_button = new QPushButton(QStringLiteral("Cancel"));
    cancel_button->setFixedWidth(100);
    cancel_button->setAccessibleName(QStringLiteral("Cancel"));
    theme::set_button_colors(cancel_button, QStringLiteral("#555555"));
    button_row->addSpacing(4);
    button_row->addWidget(assign_button);
    button_row->addSpacing(8);
    button_row->addWidget(cancel_button);
    button_row->addStretch(1);
    root->addWidget(buttons);

    connect(filter_entry, &QLineEdit::textChanged, this, [this] {
        if (!loading_) _filter();  // typed while loading: the filter runs when loading ends
    });
    connect(assign_button, &QPushButton::clicked, this, [this] { _assign(); });
    connect(cancel_button, &QPushButton::clicked, this, [this] { reject(); });

    // Sized once, from the content as built (at least 600 x 500), and never again: the labels that
    // change while loading are shortened instead of widening it.
    resize(layout()->sizeHint().expandedTo(QSize(DIALOG_WIDTH, DIALOG_HEIGHT)));

    filter_entry->setFocus();
    // The timer is parented to the dialog, so `_load` does not run if the dialog is destroyed
    // before the delay ends.
    QTimer::singleShot(LOAD_DELAY_MS, this, [this] { _load(); });
}

AssignEpisodeDialog::~AssignEpisodeDialog() = default;

// Centres the dialog over the main window on its first show only, and keeps it from going past the
// screen's top-left. With a window at (100,100) sized 800x600 and a 600x500 dialog, it goes to
// (200,150). A 1001-wide dialog gives x = 100 - 101, clamped to 0.
void AssignEpisodeDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (centred_ || !main_window_) return;
    centred_ = true;
    const QPoint origin = main_window_->mapToGlobal(QPoint(0, 0));
    const int x = std::max(0, origin.x() + floor_half(main_window_->width() - width()));
    const int y = std::max(0, origin.y() + floor_half(main_window_->height() - height()));
    move(x, y);
}

QString AssignEpisodeDialog::status_text() const { return status_label->text(); }

QString AssignEpisodeDialog::view_text() const { return episode_view->toPlainText(); }

void AssignEpisodeDialog::set_status(const QString& text) { status_label->setText(text); }

namespace {
// What loading found: the episodes, and the status line it ended with.
struct Loaded {
    std::vector<json> episodes;
    // False when loading stopped before the season list, for example on an error fetching the
    // show's details. `finish_loading` then skips `_filter`, so the error status stays and the
    // view keeps "Loading episodes...".
    bool listed = false;  // got past the show's details
    QString status;
};
}  // namespace

// The task body copies what it needs into locals and never captures `this`; only the completion
// callback touches the dialog.
void AssignEpisodeDialog::_load() {
    // The requests run as a task so that the dialog keeps painting; its status lines reach the
    // dialog as they come, the episodes when it has ended.
    auto status = status_value_->setter();
    auto cache = cache_;
    const long long id = show_id_;
    const auto cache_path = cache_path_;
    const EpisodeOrder order = order_;
    tasks_.run<Loaded>(
        [status, cache, id, cache_path, order](const std::atomic<bool>& stop) {
            Loaded loaded;
            status(QStringLiteral("Loading show ID %1...").arg(id));
            json details;
            try {
                details = cached_get_tv_show(id, *cache);
            } catch (const std::exception& e) {
                loaded.status = QStringLiteral("Error: %1").arg(QString::fromUtf8(e.what()));
                return loaded;
            }
            const QString show_name =
                has_text(details, "name") ? text_member(details, "name") : QStringLiteral("Unknown");
            const long long reported = int_member(details, "number_of_seasons").value_or(0);
            status(QStringLiteral("%1: %2 season(s)").arg(show_name).arg(reported));
            // A reported count of zero falls back to seasons 0 through 30, which is 31 requests,
            // cut short by the rule in the TMDbError handler below.
            const long long count = reported == 0 ? FALLBACK_SEASONS : reported;

            // For any order other than aired, the group's seasons replace the per-season loop.
            // When `resolve_show_order` yields no group, control falls through to that loop.
            if (!order.aired()) {
                // The seasons and episodes of the chosen order's group, when the show has one.
                ShowOrder show_order;
                try {
                    std::shared_ptr<const EpisodeGroup> named;
                    if (order.kind == OrderKind::group) named = fetch_episode_group(order.group_id, *cache);
                    show_order = resolve_show_order(id, show_name.toStdString(), order, named, *cache);
                } catch (const std::exception& e) {
                    loaded.status = QStringLiteral("Error: %1").arg(QString::fromUtf8(e.what()));
                    return loaded;
                }
                status(QString::fromStdString(show_order.line).trimmed());
                if (show_order.group) {
                    for (const auto& [n, season] : show_order.group->seasons) {
                        if (const json* list = jget::array(*season, "episodes")) {
                            for (const json& episode : *list) {
                                json copy = episode;
                                // `_season_num` feeds `episode_code`, the filter and `_assign`.
                                // `_episode_group` travels with the episode so that `_assign` can
                                // record it.
                                copy["_season_num"] = n;
                                copy["_episode_group"] = show_order.group->id;
                                loaded.episodes.push_back(std::move(copy));
                            }
                        }
                    }
                    loaded.status = loaded.episodes.empty() ? QStringLiteral("No episodes loaded")
                                                            : QStringLiteral("%1 episodes loaded %2 type to filter")
                                                                  .arg(loaded.episodes.size())
                                                                  .arg(DASH);
                    save_cache(cache_path, *cache);
                    loaded.listed = true;
                    return loaded;
                }
            }
            // The bound is inclusive and starts at season 0, so a show with 3 seasons takes 4
            // requests. The stop flag is checked only between seasons.
            for (long long n = 0; n <= count && !stop; ++n) {
                status(QStringLiteral("Loading Season %1...").arg(n));
                try {
                    const json season = cached_get_tv_season(id, static_cast<int>(n), *cache);
                    if (season.is_object() && season.contains("episodes") && season["episodes"].is_array()) {
                        for (const json& episode : season["episodes"]) {
                            json copy = episode;
                            // Entries that are not objects are kept but carry no season tag, so
                            // their code reads "S00E00".
                            if (copy.is_object()) copy["_season_num"] = n;
                            loaded.episodes.push_back(std::move(copy));
                        }
                    }
                } catch (const TMDbError&) {
                    // With a real season count, a TMDbError skips only that season. With the
                    // fallback count, the first error after season 0 ends the loop, since the true
                    // count is unknown.
                    if (n > 0 && count == FALLBACK_SEASONS) break;
                } catch (const std::exception& e) {
                    status(QStringLiteral("Error on S%1: %2").arg(n).arg(QString::fromUtf8(e.what())));
                }
            }
            loaded.status =
                loaded.episodes.empty()
                    ? QStringLiteral("No episodes loaded")
                    : QStringLiteral("%1 episodes loaded %2 type to filter").arg(loaded.episodes.size()).arg(DASH);
            // The cache is saved even when some seasons failed, so the seasons that were fetched
            // are kept.
            save_cache(cache_path, *cache);
            loaded.listed = true;
            return loaded;
        },
        [this](Outcome<Loaded> outcome) {
            // A task that failed as a whole becomes an empty, unlisted result with its error as
            // the status.
            Loaded loaded =
                outcome.ok()
                    ? std::move(*outcome.value)
                    : Loaded{{}, false, QStringLiteral("Error: %1").arg(QString::fromStdString(outcome.error))};
            set_status(loaded.status);
            finish_loading(std::move(loaded.episodes), loaded.listed);
        });
}

// `loading_` is cleared before `_filter` runs, so a filter typed during loading is applied now.
// `loading_finished` is emitted whether or not anything was listed.
void AssignEpisodeDialog::finish_loading(std::vector<json> episodes, bool listed) {
    all_episodes_ = std::move(episodes);
    loading_ = false;
    if (listed) _filter();
    emit loading_finished();
}

// An empty query lists every episode. Otherwise an episode matches when the query is found in its
// lowercased name, its episode number's digits, "sNN" or "eNN". For example, "e05" matches episode
// 5 of any season, and "1" matches episodes 1, 10, 11 and so on.
void AssignEpisodeDialog::_filter() {
    const QString query = filter_entry->text().trimmed().toLower();
    filtered_.clear();
    for (const json& episode : all_episodes_) {
        if (query.isEmpty()) {
            filtered_.push_back(&episode);
            continue;
        }
        const auto number = int_member(episode, "episode_number");
        const bool passes =
            text_member(episode, "name").toLower().contains(query) ||
            (number && QString::number(*number).contains(query)) ||
            (QStringLiteral("s") + two_digits(int_member(episode, "_season_num").value_or(0))).contains(query) ||
            (QStringLiteral("e") + two_digits(number.value_or(0))).contains(query);
        if (passes) filtered_.push_back(&episode);
    }
    // The old index pointed into the previous `filtered_`, so the selection and its highlight are
    // dropped.
    selected_ = -1;
    episode_view->setExtraSelections({});

    QStringList lines;
    // Only the view is capped: `filtered_` keeps every match, and the match count in the status
    // uses its full size.
    const std::size_t listed = std::min(filtered_.size(), MAX_LISTED);
    lines.reserve(static_cast<qsizetype>(listed));
    for (std::size_t i = 0; i < listed; ++i) lines << episode_line(*filtered_[i]);
    episode_view->setPlainText(lines.join(QLatin1Char('\n')));

    const std::size_t total = all_episodes_.size();
    if (!query.isEmpty()) {
        if (!filtered_.empty()) {
            set_status(QStringLiteral("%1 match(es) for \"%2\"").arg(filtered_.size()).arg(query));
        } else {
            set_status(QStringLiteral("No matches for \"%1\"").arg(query));
        }
    } else if (total > 0) {
        QString text = QStringLiteral("%1 episodes loaded %2 click to select").arg(total).arg(DASH);
        if (filtered_.size() > MAX_LISTED) text += QStringLiteral(" (showing first 500)");
        set_status(text);
    }
}

// `line` is both the block number in the view and the index into `filtered_`. The two agree
// because `_filter` writes one line per entry, in order. An out-of-range line is ignored.
void AssignEpisodeDialog::_select_line(int line) {
    if (line < 0 || static_cast<std::size_t>(line) >= filtered_.size()) return;
    selected_ = line;
    QTextEdit::ExtraSelection highlight;
    highlight.cursor = QTextCursor(episode_view->document()->findBlockByNumber(line));
    highlight.cursor.select(QTextCursor::LineUnderCursor);
    highlight.format.setBackground(QColor(QStringLiteral("#27ae60")));
    highlight.format.setForeground(QColor(QStringLiteral("#ffffff")));
    highlight.format.setFont(theme::mono_font(11));
    highlight.format.setFontWeight(QFont::Bold);
    highlight.format.setProperty(QTextFormat::FullWidthSelection, true);
    // The highlight only changes how the line looks; `_assign` uses `selected_`.
    episode_view->setExtraSelections({highlight});
    const json& episode = *filtered_[static_cast<std::size_t>(line)];
    set_status(QStringLiteral("Selected: %1 %2 %3").arg(episode_code(episode), DASH, text_member(episode, "name")));
}

bool AssignEpisodeDialog::eventFilter(QObject* watched, QEvent* event) {
    if (!episode_view) return QDialog::eventFilter(watched, event);  // still being built
    // The keyboard works the list from the filter entry and from the list itself: Up and Down (and
    // Page Up/Down, Home/End in the list) move the selection, Return assigns it.
    if ((watched == filter_entry || watched == episode_view) && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // A key with any modifier other than the keypad one passes through, so shortcuts such as
        // Ctrl+A keep their usual meaning.
        if (key->modifiers() & ~Qt::KeypadModifier) return QDialog::eventFilter(watched, event);
        const int count = static_cast<int>(std::min(filtered_.size(), MAX_LISTED));
        // A page is the number of visible lines minus one, and at least 1. A 300-pixel viewport
        // with 15-pixel lines gives 19.
        const int page = std::max(
            1, episode_view->viewport()->height() / std::max(1, episode_view->fontMetrics().lineSpacing()) - 1);
        int target = -2;
        switch (key->key()) {
            case Qt::Key_Down:
                target = selected_ < 0 ? 0 : selected_ + 1;
                break;
            case Qt::Key_Up:
                target = selected_ < 0 ? 0 : selected_ - 1;
                break;
            case Qt::Key_PageDown:
                target = selected_ < 0 ? 0 : selected_ + page;
                break;
            case Qt::Key_PageUp:
                target = selected_ < 0 ? 0 : selected_ - page;
                break;
            case Qt::Key_Home:
                if (watched == episode_view) target = 0;
                break;
            case Qt::Key_End:
                if (watched == episode_view) target = count - 1;
                break;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                // Return is consumed even while loading, so it neither closes the dialog nor
                // reaches the entry.
                if (!loading_) _assign();
                return true;
            default:
                break;
        }
        if (target == -2) return QDialog::eventFilter(watched, event);
        // Handled keys are consumed even when nothing can be selected yet.
        if (!loading_ && count > 0) {
            _select_line(std::clamp(target, 0, count - 1));
            episode_view->setTextCursor(QTextCursor(episode_view->document()->findBlockByNumber(selected_)));
            episode_view->ensureCursorVisible();
        }
        return true;
    }
    if (watched == episode_view->viewport() && event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && !loading_) {
            // The line at the point; below the last line that is the last line.
            _select_line(episode_view->cursorForPosition(mouse->position().toPoint()).block().blockNumber());
        }
        // Every mouse press on the viewport is consumed. Only a left press after loading selects a
        // line.
        return true;  // the view stays as it is: no caret, no text selection
    }
    return QDialog::eventFilter(watched, event);
}

void AssignEpisodeDialog::_assign() {
    if (selected_ < 0 || static_cast<std::size_t>(selected_) >= filtered_.size()) {
        prompter_.show_message(this, MessageKind::warning, QStringLiteral("No Episode"),
                               QStringLiteral("Click an episode to select it first."));
        return;
    }
    // Copied, because `filtered_` points into `all_episodes_` and the record keeps its own copy.
    const json episode = *filtered_[static_cast<std::size_t>(selected_)];
    const int season = static_cast<int>(int_member(episode, "_season_num").value_or(0));
    const int number = static_cast<int>(int_member(episode, "episode_number").value_or(0));
    const std::string title =
        has_text(episode, "name") ? episode["name"].get<std::string>() : "Episode " + std::to_string(number);
    json details;
    // The show's name and first-air year come from the details fetched again through the cache. A
    // failure leaves the dialog open with the reason in the status line.
    try {
        details = cached_get_tv_show(show_id_, *cache_);
    } catch (const std::exception& e) {
        set_status(QStringLiteral("Could not load the show's details: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    const std::string show_name = has_text(details, "name") ? details["name"].get<std::string>() : "Unknown";
    const std::optional<int> year = year_of_date_member(details, "first_air_date");

    std::optional<int> part;
    const QString part_text = part_entry->text().trimmed();
    // A part is set only when the trimmed text consists solely of digits. `QChar::isDigit` also
    // accepts digits of other scripts, and `digitValue` gives their value. The value stops at
    // INT_MAX, so "99999999999" gives 2147483647, while "" or "2a" gives no part.
    bool all_digits = !part_text.isEmpty();
    long long part_value = 0;
    for (const QChar ch : part_text) {
        if (!ch.isDigit() || ch.digitValue() < 0) {
            all_digits = false;
            break;
        }
        part_value = std::min<long long>(part_value * 10 + ch.digitValue(), std::numeric_limits<int>::max());
    }
    if (all_digits) part = static_cast<int>(part_value);

    MatchResult record;
    record.kind = MatchKind::tv;
    // The path is built with a fixed ".mkv" extension, a single episode number and the part, if
    // any.
    record.new_path = format_tv_path(show_name, year, season, {number}, title, ".mkv", part);
    record.matched = true;
    record.show_name = show_name;
    record.show_id = show_id_;
    record.season = season;
    record.episodes = {number};
    record.episode_title = title;
    record.year = year;
    record.part = part;
    record.episode_data = episode;
    if (has_text(episode, "_episode_group")) record.episode_group = episode["_episode_group"].get<std::string>();
    // `matched_data` is filled before `accept`, so the caller can read it once the dialog's `exec`
    // returns.
    matched_data = std::move(record);
    accept();
}

}  // namespace kelvora::gui
