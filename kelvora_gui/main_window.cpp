/*
 * Builds and drives the main window. The constructor lays out six rows in one grid and gives each
 * focusable control a rising tab index, so set_tab_order can chain Tab in layout order. start then
 * loads the config, cache and API key and arms the auto-save timer. Log lines from any thread go
 * into a shared LogInbox, which queues one drain_log call per burst, and drain_log appends them in
 * timed batches. The destructor detaches the inbox from the window, while fit_window and
 * fit_to_screen place the window on a screen's free area and the locking helpers switch every
 * button, entry and option menu on or off together.
 */
#include "kelvora_gui/main_window.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/log.h"
#include "kelvora_gui/gui_log.h"
#include "kelvora_gui/preview_view.h"
#include "kelvora_gui/theme.h"
#include "kelvora_gui/tooltip.h"
#include "kelvora_gui/worker.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace kelvora::gui {

QString window_title() { return QStringLiteral("%1 v%2").arg(QLatin1String(APP_NAME), QLatin1String(APP_VERSION)); }

// Each extension gets a leading '*' and the list is sorted, so the dialog's pattern order does not
// depend on the order of VIDEO_EXTENSIONS.
QStringList video_file_filters() {
    std::vector<std::string> patterns;
    for (auto ext : VIDEO_EXTENSIONS) patterns.push_back("*" + std::string(ext));
    std::sort(patterns.begin(), patterns.end());
    QStringList joined;
    for (const auto& p : patterns) joined << QString::fromStdString(p);
    return {QStringLiteral("Video files (%1)").arg(joined.join(QLatin1Char(' '))), QStringLiteral("All files (*.*)")};
}

QString action_button_label(const QString& operation) {
    // Access keys not used by the window's other buttons.
    static const std::pair<const char*, const char*> labels[] = {
        {"Rename", "&Rename"},
        {"Copy", "&Copy"},
        {"Hard Link", "&Hard Link"},
        {"Reflink", "Refl&ink"},
        {"Symbolic Link", "S&ymbolic Link"},
    };
    for (const auto& [name, label] : labels) {
        if (operation == QLatin1String(name)) return QString::fromLatin1(label);
    }
    // An unknown operation keeps its own text with no access key; an empty one falls back to the
    // Rename label.
    return operation.isEmpty() ? QStringLiteral("&Rename") : operation;
}

WindowFit fit_window(const QRect& available, QSize wanted, QSize minimum, std::optional<QPoint> position) {
    // The room left for the client area once the frame is taken off, never below 1 so boundedTo
    // cannot yield an empty size.
    const QSize room(std::max(1, available.width() - DECORATION_WIDTH),
                     std::max(1, available.height() - DECORATION_HEIGHT));
    const QSize size = wanted.boundedTo(room);
    // The outer size, frame included, is what must fit inside the free area when placing the
    // window.
    const QSize outer(size.width() + DECORATION_WIDTH, size.height() + DECORATION_HEIGHT);
    QPoint top_left;
    if (position) {
        // Kept inside the free area; a window larger than it starts at its top-left corner.
        top_left.setX(
            std::max(available.left(), std::min(position->x(), available.left() + available.width() - outer.width())));
        top_left.setY(
            std::max(available.top(), std::min(position->y(), available.top() + available.height() - outer.height())));
    } else {
        // With no saved position the window is centred; when it is larger than the area the offset
        // is clamped at 0.
        top_left = QPoint(available.left() + std::max(0, (available.width() - outer.width()) / 2),
                          available.top() + std::max(0, (available.height() - outer.height()) / 2));
    }
    // The minimum is bounded to the fitted size, so the caller can set it before resizing without
    // the minimum pushing the window back off the screen.
    return {QRect(top_left, size), minimum.boundedTo(size)};
}

// Lines posted by `_log` from any thread. The window appends them in batches, so a worker that
// writes many lines quickly cannot flood the event loop with one event per line.
struct KelvoraGUI::LogInbox {
    // Guards lines, drain_posted and window; post runs on worker threads while drain_log and the
    // destructor run on the window's side.
    std::mutex mutex;
    // Lines posted but not yet appended, oldest first.
    std::vector<QString> lines;
    // True from the moment a drain_log call is queued until a drain finds the inbox empty, so a
    // burst of posts queues only one call.
    bool drain_posted = false;
    KelvoraGUI* window = nullptr;  // null once the window is gone

    // The line as the log may show it: keys taken out, control characters replaced (engine
    // status lines carry names and messages from the services). Line breaks stay.
    // A task that outlives the window keeps calling: its lines go to the diagnostic log, at
    // debug level, and nowhere else.
    void post(const std::string& line) {
        // Filtering happens before the lock is taken, so the slow part never holds up other
        // posters or drain_log.
        QString shown = QString::fromStdString(output_text(line, true));
        std::unique_lock lock(mutex);
        if (!window) {
            // Released before logging, so the logger is never called while the inbox mutex is
            // held.
            lock.unlock();
            gui_log().debug("Log line after the window closed: {}", shown.toStdString());
            return;
        }
        lines.push_back(std::move(shown));
        // Only the first post of a burst queues a drain; later ones just add to lines.
        if (!drain_posted) {
            drain_posted = true;
            // The pointer is copied while the lock is still held, since the destructor clears
            // window under the same lock.
            KelvoraGUI* w = window;
            post_to_main_thread(w, [w] { w->drain_log(); });
        }
    }
};

namespace {

// Lines appended per turn of the event loop; more wait for the next turn so that input and
// paint events get through between batches.
constexpr std::size_t LOG_BATCH = 250;
// Time budget of one drain_log call in milliseconds; once spent, the remaining lines wait for a
// queued call.
constexpr qint64 LOG_TURN_MS = 15;

// Wraps `widget` with spacing (left, right, top, bottom) around it.
QWidget* pad(QWidget* widget, int left, int right, int top, int bottom) {
    // A transparent box, so the panel's colour shows around the padded widget.
    auto* box = new QWidget;
    box->setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QHBoxLayout(box);
    // Qt takes margins as left, top, right, bottom, while pad takes left, right, top, bottom.
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    layout->addWidget(widget);
    return box;
}

// A label and its control side by side in one box, `gap` apart, with spacing around the pair. They
// share a parent, so assistive technology finds the label as the control's name.
QWidget* pair(QLabel* lbl, QWidget* control, int left, int gap, int right, int top, int bottom) {
    auto* box = new QWidget;
    box->setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(gap);
    layout->addWidget(lbl);
    // A stretch of 1 gives the control all the width the label does not need.
    layout->addWidget(control, 1);
    lbl->setBuddy(control);
    return box;
}

QLabel* label(const QString& text, QWidget* parent = nullptr) {
    auto* l = new QLabel(text, parent);
    // Plain text, so a name with markup characters shows as typed.
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Marks a control as the next stop of the Tab order; the window's controls are made in layout order
// (left to right, top to bottom), so the marks follow the layout.
int next_tab_index() {
    static int next = 0;  // one count for every kind of control
    // The counter is shared by every window built in the process; only the relative order of the
    // marks matters to set_tab_order.
    return next++;
}

template <typename W>
W* tab_stop(W* widget) {
    // set_tab_order reads this property; widgets without it are left out of the chain.
    widget->setProperty("kelvoraTabIndex", next_tab_index());
    return widget;
}

// `text` marks the access key with "&"; the accessible name is the text without it.
QPushButton* button(const QString& text, int width) {
    auto* b = new QPushButton(text);
    b->setFixedSize(width, 28);
    // Example: "Refl&ink" gives the accessible name "Reflink".
    b->setAccessibleName(QString(text).remove(QLatin1Char('&')));
    b->setCursor(Qt::PointingHandCursor);
    return tab_stop(b);
}

QLineEdit* entry(int width, const QString& placeholder, const QString& name) {
    auto* e = new QLineEdit;
    // A width of 0 leaves the entry free to stretch with its layout.
    if (width > 0) e->setMinimumWidth(width);
    if (width > 0) e->setFixedWidth(width);
    e->setFixedHeight(28);
    e->setPlaceholderText(placeholder);
    e->setAccessibleName(name);
    e->setAcceptDrops(false);  // files dropped on an entry go to the window, not into the text
    return tab_stop(e);
}

QComboBox* option_menu(const QStringList& choices, int width, const QString& name) {
    auto* m = new QComboBox;
    m->addItems(choices);
    m->setFixedSize(width, 28);
    m->setAccessibleName(name);
    return tab_stop(m);
}

}  // namespace

KelvoraGUI::KelvoraGUI(std::shared_ptr<Prompter> prompter, QWidget* parent)
    : QMainWindow(parent),
      prompter_(prompter ? std::move(prompter) : std::make_shared<DialogPrompter>()),
      log_inbox_(std::make_shared<LogInbox>()) {
    // From here on, post delivers lines to this window instead of the diagnostic log.
    log_inbox_->window = this;
    setWindowTitle(window_title());
    // No saved position yet, so the window is centred on its screen; start may refit it from the
    // settings.
    fit_to_screen(QSize(INITIAL_WIDTH, INITIAL_HEIGHT), std::nullopt);
    setAcceptDrops(true);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("kelvoraCentral"));
    auto* root = new QGridLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->setColumnStretch(0, 1);
    // The rows are built top to bottom, so the tab indices given out in construction order follow
    // the layout.
    build_row0(root);
    build_row1(root);
    build_row2(root);
    build_row3(root);
    build_row4(root);
    build_row5(root);
    // Only the preview row grows when the window is resized.
    root->setRowStretch(1, 1);
    setCentralWidget(central);
    // Runs after every row exists; the chain includes only controls made so far.
    set_tab_order();
    // Typing starts in the search box.
    _search_entry->setFocus(Qt::OtherFocusReason);
}

void KelvoraGUI::set_tab_order() {
    // Tab follows the layout: left to right, top to bottom. The result radio buttons, made by each
    // search, take their place after Manual Match (see order_result_radios).
    std::vector<QWidget*> chain;
    for (QWidget* w : findChildren<QWidget*>()) {
        // Only widgets that accept Tab focus and carry a tab index join the chain.
        if (w->focusPolicy() & Qt::TabFocus && w->property("kelvoraTabIndex").isValid()) chain.push_back(w);
    }
    // stable_sort keeps widgets with the same index in findChildren order.
    std::stable_sort(chain.begin(), chain.end(), [](QWidget* a, QWidget* b) {
        return a->property("kelvoraTabIndex").toInt() < b->property("kelvoraTabIndex").toInt();
    });
    // Each pair links one stop to the next; fewer than two widgets leaves the order untouched.
    for (std::size_t i = 1; i < chain.size(); ++i) setTabOrder(chain[i - 1], chain[i]);
}

void KelvoraGUI::order_result_radios() {
    QWidget* before = _manual_match_btn;
    for (QRadioButton* radio : _result_widgets) {
        // Empty entries in _result_widgets are skipped.
        if (!radio) continue;
        setTabOrder(before, radio);
        before = radio;
    }
    // With at least one result, the last radio leads on to the preview, closing the inserted run;
    // with none, nothing is changed.
    if (before != _manual_match_btn) setTabOrder(before, _preview);
}

bool KelvoraGUI::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ChildAdded && watched->objectName() == QLatin1String("kelvoraResultsBody")) {
        // New result buttons arrive one by one: order them once all are in.
        QTimer::singleShot(0, this, [this] { order_result_radios(); });
    }
    return QMainWindow::eventFilter(watched, event);
}

KelvoraGUI::~KelvoraGUI() {
    // Taken under the inbox lock, so a post running now either finishes delivering or sees null
    // and logs at debug level.
    std::lock_guard lock(log_inbox_->mutex);
    log_inbox_->window = nullptr;
}

void KelvoraGUI::start() {
    // The config comes first: the cache path and API key read below come from it.
    _load_config();
    _cache = std::make_shared<MetadataCache>(load_cache(_cache_path()));
    set_tmdb_api_key(tmdb_api_key_var.get().trimmed().toStdString());
    auto_save_timer_ = new QTimer(this);
    // The timer fires once, AUTO_SAVE_MS after start; any later save depends on what
    // _auto_save_config does.
    auto_save_timer_->setSingleShot(true);
    connect(auto_save_timer_, &QTimer::timeout, this, &KelvoraGUI::_auto_save_config);
    auto_save_timer_->start(AUTO_SAVE_MS);
    // The close request reaches _on_close through closeEvent.
    _setup_drag_drop();
}

void KelvoraGUI::build_row0(QGridLayout* root) {
    auto* panel = new QFrame;
    theme::make_panel(panel);
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    // Column 3 holds the right half of the search field, so the search entry takes the spare
    // width.
    grid->setColumnStretch(3, 1);

    // First line.
    auto* mode_label = label(QStringLiteral("Mode:"));
    mode_label->setFont(theme::default_font(QApplication::font().pointSize(), true));
    // Each label names its control for assistive technology (and moves focus to it).
    auto* mode_menu = option_menu({QStringLiteral("TV Shows"), QStringLiteral("Movies"), QStringLiteral("Auto")}, 120,
                                  QStringLiteral("Mode"));
    bind(mode_var, mode_menu);
    // activated fires only on a user's choice, so matches are cleared only when the user switches
    // mode.
    connect(mode_menu, &QComboBox::activated, this,
            [this, mode_menu](int index) { _on_mode_change(mode_menu->itemText(index)); });
    grid->addWidget(pair(mode_label, mode_menu, 12, 4, 0, 6, 6), 0, 0, 1, 2);
    auto* search_label = label(QStringLiteral("Search:"));
    _search_entry = entry(0, QStringLiteral("Show or movie name..."), QStringLiteral("Search"));
    bind(search_var, _search_entry);
    // Enter in the search field or the year field starts the same search as the button.
    connect(_search_entry, &QLineEdit::returnPressed, this, &KelvoraGUI::_on_search);
    grid->addWidget(pair(search_label, _search_entry, 16, 4, 6, 6, 6), 0, 2, 1, 2);
    auto* search_btn = button(QStringLiteral("&Search"), 80);
    connect(search_btn, &QPushButton::clicked, this, &KelvoraGUI::_on_search);
    grid->addWidget(pad(search_btn, 0, 0, 6, 6), 0, 4);
    auto* year_label = label(QStringLiteral("Year:"));
    auto* year = entry(55, QStringLiteral("opt."), QStringLiteral("Year"));
    bind(year_filter_var, year);
    connect(year, &QLineEdit::returnPressed, this, &KelvoraGUI::_on_search);
    grid->addWidget(pair(year_label, year, 8, 4, 6, 6, 6), 0, 5, 1, 2);
    _info_icon(panel, grid, QStringLiteral("Filter search results by year (optional)"), 0, 7, 0, 12);

    // Second line: a plain row across all eight columns.
    auto* line2 = new QFrame;
    theme::make_plain(line2);
    auto* row = new QHBoxLayout(line2);
    row->setContentsMargins(8, 0, 8, 2);
    row->setSpacing(6);
    auto* season_label = label(QStringLiteral("Season:"));
    row->addWidget(season_label);
    auto* season = entry(50, QStringLiteral("All"), QStringLiteral("Season"));
    season_label->setBuddy(season);
    bind(season_var, season);
    row->addWidget(season);
    row->addSpacing(4);
    auto* ep_label = label(QStringLiteral("Start Ep:"));
    row->addWidget(ep_label);
    auto* ep = entry(45, QStringLiteral("#"), QStringLiteral("Start Ep"));
    ep_label->setBuddy(ep);
    bind(ep_start_var, ep);
    row->addWidget(ep);
    row->addSpacing(4);
    _auto_match_btn = button(QStringLiteral("&Auto Match"), 100);
    connect(_auto_match_btn, &QPushButton::clicked, this, &KelvoraGUI::_on_auto_match);
    row->addWidget(_auto_match_btn);
    _manual_match_btn = button(QStringLiteral("&Manual Match"), 110);
    connect(_manual_match_btn, &QPushButton::clicked, this, &KelvoraGUI::_on_manual_match);
    row->addWidget(_manual_match_btn);
    row->addSpacing(2);
    row->addWidget(
        make_info_icon(line2, QStringLiteral("Enter a season number for sequential matching, or leave blank to "
                                             "auto-detect season and episode from filenames (S01E01 format). "
                                             "Blank = all seasons.")));
    row->addStretch(1);
    // The second line spans all eight columns of the first line's grid.
    grid->addWidget(line2, 1, 0, 1, 8);

    // Third line: the results area.
    _results_frame = new QScrollArea;
    _results_frame->setWidgetResizable(true);
    // Fixed height, so a long result list scrolls instead of pushing the rows below down.
    _results_frame->setFixedHeight(90);
    _results_frame->setAccessibleName(QStringLiteral("Search results"));
    _results_frame->setStyleSheet(QStringLiteral("QScrollArea { background: %1; border-radius: 6px; }")
                                      .arg(QLatin1String(theme::NESTED_PANEL_BG)));
    auto* results_body = new QWidget;
    results_body->setObjectName(QStringLiteral("kelvoraResultsBody"));
    // The window watches this body for added children, to put new result buttons into the Tab
    // order.
    results_body->installEventFilter(this);
    _results_frame->setFocusPolicy(Qt::NoFocus);  // Tab goes to the result buttons, not their frame
    _results_layout = new QVBoxLayout(results_body);
    _results_layout->setContentsMargins(4, 4, 4, 4);
    _results_layout->setSpacing(2);
    _results_label = label(QStringLiteral("Search TMDb or load files to begin."));
    _results_label->setObjectName(QStringLiteral("resultsLabel"));
    theme::set_text_color(_results_label, QStringLiteral("#888888"));
    _results_layout->addWidget(_results_label, 0, Qt::AlignLeft);
    // The stretch keeps the label and results at the top of the area.
    _results_layout->addStretch(1);
    _results_frame->setWidget(results_body);
    grid->addWidget(pad(_results_frame, 8, 8, 2, 8), 2, 0, 1, 8);

    root->addWidget(pad(panel, 8, 8, 8, 4), 0, 0);
}

void KelvoraGUI::build_row1(QGridLayout* root) {
    auto* panel = new QFrame;
    theme::make_panel(panel);
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    // The preview spans rows 0 and 1, so row 1's stretch lets it take the panel's spare height.
    grid->setRowStretch(1, 1);

    // One list with two columns; its header carries the two headings, so the original and the new
    // name of a file always sit on the same row.
    _preview = tab_stop(new PreviewView);
    connect(_preview, &PreviewView::row_menu_requested, this, &KelvoraGUI::show_row_menu);
    grid->addWidget(pad(_preview, 8, 8, 8, 4), 0, 0, 2, 2);

    auto* left_row = new QFrame;
    theme::make_plain(left_row);
    auto* lr = new QHBoxLayout(left_row);
    lr->setContentsMargins(8, 0, 4, 8);
    lr->setSpacing(4);
    auto* browse_files = button(QStringLiteral("Browse &Files"), 100);
    connect(browse_files, &QPushButton::clicked, this, &KelvoraGUI::_browse_files);
    auto* browse_folder = button(QStringLiteral("Browse F&older"), 110);
    connect(browse_folder, &QPushButton::clicked, this, &KelvoraGUI::_browse_folder);
    auto* clear = button(QStringLiteral("C&lear"), 60);
    theme::set_button_colors(clear, QStringLiteral("#555555"));
    connect(clear, &QPushButton::clicked, this, &KelvoraGUI::_clear_files);
    auto* add_folder = button(QStringLiteral("+ A&dd Folder"), 100);
    theme::set_button_colors(add_folder, QStringLiteral("#444444"));
    connect(add_folder, &QPushButton::clicked, this, &KelvoraGUI::_add_folder);
    // Added in the order they were made, which is also their Tab order.
    for (auto* b : {browse_files, browse_folder, clear, add_folder}) lr->addWidget(b);
    _file_count_label = label(QStringLiteral("0 files"));
    _file_count_label->setObjectName(QStringLiteral("fileCount"));
    theme::set_text_color(_file_count_label, QStringLiteral("#888888"));
    lr->addSpacing(8);
    lr->addWidget(_file_count_label);
    lr->addStretch(1);
    // The file buttons and the destination share the width equally, columns 0 and 1 having the
    // same stretch.
    grid->addWidget(left_row, 2, 0);

    auto* right_row = new QFrame;
    theme::make_plain(right_row);
    auto* rr = new QHBoxLayout(right_row);
    rr->setContentsMargins(4, 0, 8, 8);
    rr->setSpacing(6);
    auto* dest_label = label(QStringLiteral("Destination:"));
    rr->addWidget(dest_label);
    auto* dest = entry(0, QStringLiteral("(rename in place)"), QStringLiteral("Destination"));
    dest_label->setBuddy(dest);
    dest->setMinimumWidth(250);
    bind(dest_dir_var, dest);
    rr->addWidget(dest, 1);
    auto* browse_dest = button(QStringLiteral("Brows&e"), 70);
    connect(browse_dest, &QPushButton::clicked, this, &KelvoraGUI::_browse_dest);
    rr->addWidget(browse_dest);
    grid->addWidget(right_row, 2, 1);

    root->addWidget(pad(panel, 8, 8, 4, 4), 1, 0);
}

void KelvoraGUI::build_row2(QGridLayout* root) {
    auto* panel = new QFrame;
    theme::make_panel(panel);
    auto* outer = new QHBoxLayout(panel);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* row_frame = new QFrame;
    theme::make_plain(row_frame);
    auto* row = new QHBoxLayout(row_frame);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(0);
    outer->addWidget(row_frame);

    // Captures row by reference, so it is valid only while this function runs.
    auto check = [&](const QString& text, BoundFlag& var, int pad_right) {
        auto* box = tab_stop(new QCheckBox(text));
        box->setAccessibleName(text);
        bind(var, box);
        row->addWidget(box);
        row->addSpacing(pad_right);
    };
    check(QStringLiteral("Subtitles"), subtitles_var, 12);
    check(QStringLiteral("Artwork"), artwork_var, 12);
    check(QStringLiteral("NFO Files"), nfo_var, 24);

    auto* conflict_label = label(QStringLiteral("Conflict:"));
    row->addWidget(conflict_label);
    row->addSpacing(6);
    auto* conflict = option_menu({QStringLiteral("Skip"), QStringLiteral("Overwrite"), QStringLiteral("Suffix")}, 100,
                                 QStringLiteral("Conflict"));
    conflict_label->setBuddy(conflict);
    bind(conflict_var, conflict);
    row->addWidget(conflict);
    row->addSpacing(12);
    auto* operation_caption = label(QStringLiteral("Operation:"));
    row->addWidget(operation_caption);
    row->addSpacing(6);
    QStringList operations;
    for (Operation op : ALL_OPERATIONS) operations.push_back(operation_label(op));
    auto* operation = option_menu(operations, 120, QStringLiteral("Operation"));
    operation_caption->setBuddy(operation);
    bind(operation_var, operation);
    row->addWidget(operation);

    row->addSpacing(12);
    // Starts with the operation chosen in the loaded settings.
    _rename_btn = button(action_button_label(operation_var.get()), 100);
    _rename_btn->setObjectName(QStringLiteral("actionButton"));  // its name follows the operation
    _rename_btn->setFont(theme::default_font(13, true));
    {
        // Wide enough for every text it shows, "Cancelling..." the longest.
        const QFontMetrics metrics(_rename_btn->font());
        // Example: if the widest of these texts is 110 pixels, the button is 134 wide; narrow
        // texts still get at least 100.
        int widest = metrics.horizontalAdvance(QStringLiteral("Cancelling..."));
        for (Operation op : ALL_OPERATIONS) {
            widest = std::max(widest, metrics.horizontalAdvance(action_button_label(operation_label(op)).remove('&')));
        }
        _rename_btn->setFixedWidth(std::max(100, widest + 24));
    }
    // The button names the chosen operation, except while it serves as a run's Cancel.
    operation_var.subscribe(
        [this](const QString& op) {
            // During a run the button keeps its cancel text; the operation's label is not put back
            // here.
            if (_running.load()) return;
            _rename_btn->setText(action_button_label(op));
            _rename_btn->setAccessibleName(action_button_label(op).remove(QLatin1Char('&')));
        },
        _rename_btn);
    theme::set_button_colors(_rename_btn, QStringLiteral("#27ae60"), QStringLiteral("#229954"));
    connect(_rename_btn, &QPushButton::clicked, this, &KelvoraGUI::_on_rename);
    row->addWidget(_rename_btn);
    row->addSpacing(4);

    _undo_btn = button(QStringLiteral("&Undo Last"), 90);
    theme::set_button_colors(_undo_btn, QStringLiteral("#8e44ad"), QStringLiteral("#7d3c98"));
    connect(_undo_btn, &QPushButton::clicked, this, &KelvoraGUI::_on_undo);
    row->addWidget(_undo_btn);
    row->addSpacing(6);

    auto* lookup = button(QStringLiteral("Li&brary Lookup"), 110);
    theme::set_button_colors(lookup, QStringLiteral("#2980b9"), QStringLiteral("#2471a3"));
    connect(lookup, &QPushButton::clicked, this, &KelvoraGUI::_show_library_lookup);
    row->addWidget(lookup);
    row->addSpacing(6);
    auto* dupes = button(QStringLiteral("Find Du&plicates"), 110);
    theme::set_button_colors(dupes, QStringLiteral("#d35400"), QStringLiteral("#ba4a00"));
    connect(dupes, &QPushButton::clicked, this, &KelvoraGUI::_show_duplicate_finder);
    row->addWidget(dupes);
    row->addSpacing(6);
    auto* settings = button(QStringLiteral("Se&ttings"), 80);
    theme::set_button_colors(settings, QStringLiteral("#555555"));
    connect(settings, &QPushButton::clicked, this, &KelvoraGUI::_show_settings);
    row->addWidget(settings);
    row->addStretch(1);

    root->addWidget(pad(panel, 8, 8, 4, 4), 2, 0);
}

void KelvoraGUI::build_row3(QGridLayout* root) {
    _progress = new QProgressBar;
    _progress->setFixedHeight(8);
    // The range is 0 to 100, so the values posted through progress_value_ are percentages.
    _progress->setRange(0, 100);
    _progress->setValue(0);
    _progress->setTextVisible(false);
    _progress->setAccessibleName(QStringLiteral("Progress"));
    progress_value_ =
        std::make_unique<LatestValue<int>>(this, [this](const int& percent) { _progress->setValue(percent); });
    root->addWidget(pad(_progress, 12, 12, 2, 2), 3, 0);
}

void KelvoraGUI::build_row4(QGridLayout* root) {
    auto* panel = new QFrame;
    theme::make_panel(panel);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(4, 4, 4, 4);
    _log_text = tab_stop(new QPlainTextEdit);
    _log_text->setReadOnly(true);
    // Fixed height; a long log scrolls inside the box.
    _log_text->setFixedHeight(120);
    _log_text->setFont(theme::mono_font(11));
    _log_text->setAccessibleName(QStringLiteral("Log"));
    _log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Drops on the log go to the window, like drops on the entries.
    _log_text->setAcceptDrops(false);
    layout->addWidget(_log_text);
    root->addWidget(pad(panel, 8, 8, 4, 4), 4, 0);
}

void KelvoraGUI::build_row5(QGridLayout* root) {
    auto* row_frame = new QFrame;
    theme::make_plain(row_frame);
    row_frame->setFixedHeight(28);
    auto* row = new QHBoxLayout(row_frame);
    row->setContentsMargins(0, 0, 0, 0);
    auto* left = label(QStringLiteral("Media data provided by TMDb (%1)").arg(QLatin1String(TMDB_ADDRESS)));
    auto* right = label(QStringLiteral("%1 %2").arg(window_title(), QLatin1String(AUTHOR_CREDIT)));
    for (auto* l : {left, right}) {
        l->setFont(theme::default_font(10));
        theme::set_text_color(l, QStringLiteral("#666666"));
    }
    row->addWidget(left);
    row->addStretch(1);
    row->addWidget(right);
    root->addWidget(pad(row_frame, 8, 8, 0, 6), 5, 0);
}

void KelvoraGUI::fit_to_screen(QSize wanted, std::optional<QPoint> position) {
    // The screen under the saved position; a position on no screen (a monitor since unplugged)
    // comes back onto the window's own screen.
    QScreen* target = position ? QGuiApplication::screenAt(*position) : nullptr;
    if (!target) target = screen() ? screen() : QGuiApplication::primaryScreen();
    // With no screen at all, the size is only held at or above the minimum and the position is
    // used unchecked.
    if (!target) {
        setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
        resize(wanted.expandedTo(minimumSize()));
        if (position) move(*position);
        return;
    }
    const WindowFit fit = fit_window(target->availableGeometry(), wanted, QSize(MIN_WIDTH, MIN_HEIGHT), position);
    // The minimum is set before the resize; fit_window keeps it no larger than the fitted size.
    setMinimumSize(fit.minimum);
    resize(fit.geometry.size());
    move(fit.geometry.topLeft());
}

QLabel* KelvoraGUI::_info_icon(QWidget* parent, QGridLayout* grid, const QString& text, int row, int column,
                               int pad_left, int pad_right) {
    QLabel* icon = make_info_icon(parent, text);
    // Padded on the sides only and centred vertically in its grid cell.
    grid->addWidget(pad(icon, pad_left, pad_right, 0, 0), row, column, Qt::AlignVCenter);
    return icon;
}

// --- Log ---

void KelvoraGUI::_log(const QString& message) { log_inbox_->post(message.toStdString()); }

// Both overloads go through the inbox, so any thread may call them.
void KelvoraGUI::_log(const std::string& message) { log_inbox_->post(message); }

StatusCallback KelvoraGUI::status_callback() {
    // Holds the inbox, not the window: a worker that outlives the window logs into nothing.
    return [inbox = log_inbox_](const std::string& line) { inbox->post(line); };
}

CancelCheck KelvoraGUI::cancel_check() {
    // Captures the shared flag, not the window, so a worker can keep checking it after the window
    // is gone.
    return [flag = _cancel_requested.shared()] { return flag->load(); };
}

std::size_t KelvoraGUI::pending_log_lines() const {
    std::lock_guard lock(log_inbox_->mutex);
    // Counts lines posted but not yet appended to the log view.
    return log_inbox_->lines.size();
}

void KelvoraGUI::drain_log() {
    // Appends waiting lines in small batches for at most LOG_TURN_MS, then lets other events in
    // and comes back for the rest.
    QElapsedTimer turn;
    turn.start();
    bool appended = false;
    for (;;) {
        std::vector<QString> batch;
        bool more = false;
        bool yield_turn = false;
        {
            std::lock_guard lock(log_inbox_->mutex);
            auto& lines = log_inbox_->lines;
            // Takes at most LOG_BATCH lines per pass; example: with 600 waiting and time to spare,
            // passes take 250, 250 and 100.
            const std::size_t n = std::min(lines.size(), LOG_BATCH);
            batch.assign(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.begin() + n));
            lines.erase(lines.begin(), lines.begin() + n);
            more = !lines.empty();
            // Cleared under the same lock posters use, so a line posted after this queues a fresh
            // drain.
            if (!more)
                log_inbox_->drain_posted = false;
            else if (turn.elapsed() >= LOG_TURN_MS) {
                yield_turn = true;
                QMetaObject::invokeMethod(
                    this, [this] { drain_log(); }, Qt::QueuedConnection);
            }
        }
        if (!batch.empty()) {
            // One time stamp for the whole batch.
            const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
            QString text;
            for (const QString& line : batch) {
                // Built into one string, so the document takes a single insertion per batch.
                text += QLatin1Char('[') + stamp + QStringLiteral("] ") + line + QLatin1Char('\n');
            }
            QTextCursor cursor(_log_text->document());
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(text);
            appended = true;
        }
        if (!more || yield_turn) break;
    }
    // Scrolls to the newest line only when something was added.
    if (appended) _log_text->verticalScrollBar()->setValue(_log_text->verticalScrollBar()->maximum());
}

// Appends straight to the view, skipping the inbox and its batching, so it must run on the thread
// that owns the widget.
void KelvoraGUI::_append_log(const QString& message) {
    const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    QTextCursor cursor(_log_text->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QLatin1Char('[') + stamp + QStringLiteral("] ") + message + QLatin1Char('\n'));
    _log_text->verticalScrollBar()->setValue(_log_text->verticalScrollBar()->maximum());
}

// --- Locking ---

namespace {
bool is_lockable(QWidget* w) {
    // Buttons of every kind, check boxes and radios among them, line edits and option menus;
    // labels, lists and the log view are left alone.
    return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w);
}

void set_controls_enabled(QWidget* top, bool enabled) {
    // Depth first over the window and every window open over it (dialogs are its children).
    std::vector<QWidget*> stack{top};
    while (!stack.empty()) {
        QWidget* w = stack.back();
        stack.pop_back();
        // The window itself is skipped: disabling it would disable everything under it, including
        // the controls left alone.
        if (w != top && is_lockable(w)) {
            // A line edit inside an option menu follows its menu.
            if (!(qobject_cast<QLineEdit*>(w) && qobject_cast<QComboBox*>(w->parentWidget()))) w->setEnabled(enabled);
        }
        const auto children = w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        // Children are pushed in reverse, so they are visited in their own order.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
}
}  // namespace

void KelvoraGUI::_lock_controls() {
    // The flag is set before the controls change.
    controls_locked_ = true;
    set_controls_enabled(this, false);
}

void KelvoraGUI::_unlock_controls() {
    controls_locked_ = false;
    // Enables every lockable control, whatever its state before the lock.
    set_controls_enabled(this, true);
}

// --- Mode switch ---

void KelvoraGUI::_on_mode_change(const QString& value) {
    // Any value other than TV Shows or Auto gets the movie placeholder.
    _search_entry->setPlaceholderText(value == QStringLiteral("TV Shows") ? QStringLiteral("Show name...")
                                      : value == QStringLiteral("Auto")   ? QStringLiteral("Show or movie name...")
                                                                          : QStringLiteral("Movie title..."));
    // Clearing the matches and rebuilding the preview leaves no match from the previous mode on
    // show.
    _matches.clear();
    _update_preview();
}

}  // namespace kelvora::gui
