/*
 * Builds and runs the settings dialog: a grid of fields filled from SettingsValues, a cache
 * summary with Clear Cache and two key-check buttons, then Save and Cancel. Slow work, reading the
 * cache file and testing keys, goes through tasks_, and each result lambda re-enables the button
 * its start disabled. The engine and the main window are reached only through hooks_. The two key
 * setters in hooks_ default to the engine's own functions, so every path may call them. Save
 * collects field_values(), hands them to the window, installs both trimmed keys and asks for the
 * config to be written before closing with accept().
 */
#include "kelvora_gui/dialogs/settings_dialog.h"

#include "kelvora/services/opensubtitles.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora_gui/dialogs/settings_checks.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>

#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace kelvora::gui {

namespace {

// The TMDb hint takes its page from detail::TMDB_API_KEY_PAGE; this one is kept here and appended
// to the OpenSubtitles hint as Latin-1.
constexpr const char* OS_CONSUMER_PAGE = "https://www.opensubtitles.com/en/consumers";

// Small grey hint text under a field, 11 px, selectable by mouse so its text can be copied.
QLabel* hint_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: #888888;"));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// An option menu that shows whatever value it is given: a value that is not among the choices
// is shown as the current one (appended after them) and kept unless the user picks another.
QComboBox* option_menu(const QStringList& choices, const QString& current, const QString& name, QWidget* parent) {
    auto* menu = new QComboBox(parent);
    menu->addItems(choices);
    // Exact, case-sensitive match: with current "W500" no choice matches, so "W500" is appended at
    // index 5 and selected.
    int index = menu->findText(current, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        menu->addItem(current);
        index = menu->count() - 1;
    }
    menu->setCurrentIndex(index);
    menu->setFixedWidth(120);
    menu->setAccessibleName(name);
    return menu;
}

// Starts in Password echo mode; the Show box can switch only the TMDb field, and the OpenSubtitles
// field stays masked.
QLineEdit* masked_entry(const QString& name, QWidget* parent) {
    auto* entry = new QLineEdit(parent);
    entry->setEchoMode(QLineEdit::Password);
    entry->setAccessibleName(name);
    return entry;
}

}  // namespace

SettingsDialog::SettingsDialog(QWidget* parent, Prompter& prompter, const SettingsValues& values, SettingsHooks hooks)
    : QDialog(parent), prompter_(prompter), hooks_(std::move(hooks)) {
    // An empty key hook falls back to the engine setter, so validate_tmdb_key and save call both
    // key hooks without testing them. apply, cache_path, install_empty_cache and save_config stay
    // optional and are tested at each use.
    if (!hooks_.install_tmdb_key) hooks_.install_tmdb_key = [](const std::string& key) { set_tmdb_api_key(key); };
    if (!hooks_.install_os_key) hooks_.install_os_key = [](const std::string& key) { set_opensubtitles_api_key(key); };

    setWindowTitle(QStringLiteral("Kelvora Settings"));
    // Application-modal: the rest of the application takes no input while the dialog is open.
    setWindowModality(Qt::ApplicationModal);
    // Both keys are masked with "*" (the mask character comes from the style).
    setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    // Only the field column stretches; the labels in column 0 and the Show and Browse controls in
    // column 2 keep their size.
    grid->setColumnStretch(1, 1);

    auto add_label = [&](int row, const QString& text, QWidget* buddy) {
        QLabel* label = bold_label(text, this);
        label->setBuddy(buddy);
        grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    };

    // Row 0-1: TMDb key.
    tmdb_entry = masked_entry(QStringLiteral("TMDb API Key"), this);
    show_check = new QCheckBox(QStringLiteral("Show"), this);
    show_check->setFixedWidth(60);
    add_label(0, QStringLiteral("TMDb API Key:"), tmdb_entry);
    grid->addWidget(tmdb_entry, 0, 1);
    grid->addWidget(show_check, 0, 2, Qt::AlignCenter);
    grid->addWidget(hint_label(QStringLiteral("Get a free key at ") +
                                   QLatin1String(detail::TMDB_API_KEY_PAGE.data(), detail::TMDB_API_KEY_PAGE.size()),
                               this),
                    1, 0, 1, 3);

    // Row 2-3: OpenSubtitles key (always masked).
    os_entry = masked_entry(QStringLiteral("OpenSubtitles Key"), this);
    add_label(2, QStringLiteral("OpenSubtitles Key:"), os_entry);
    grid->addWidget(os_entry, 2, 1);
    grid->addWidget(hint_label(QStringLiteral("Optional \u2014 enables hash-based file ID. Free at ") +
                                   QLatin1String(OS_CONSUMER_PAGE),
                               this),
                    3, 0, 1, 3);

    // Rows 4-5: folders.
    dest_entry = new QLineEdit(this);
    dest_entry->setAccessibleName(QStringLiteral("Default Destination"));
    dest_browse_btn = make_button(QStringLiteral("Browse"), 70, this);
    add_label(4, QStringLiteral("Default Destination:"), dest_entry);
    grid->addWidget(dest_entry, 4, 1);
    grid->addWidget(dest_browse_btn, 4, 2);

    log_entry = new QLineEdit(this);
    log_entry->setAccessibleName(QStringLiteral("Log Directory"));
    log_browse_btn = make_button(QStringLiteral("Browse"), 70, this);
    add_label(5, QStringLiteral("Log Directory:"), log_entry);
    grid->addWidget(log_entry, 5, 1);
    grid->addWidget(log_browse_btn, 5, 2);

    // Rows 6-8: options.
    artwork_menu = option_menu({"w185", "w342", "w500", "w780", "original"}, values.artwork_size_var,
                               QStringLiteral("Artwork Size"), this);
    add_label(6, QStringLiteral("Artwork Size:"), artwork_menu);
    grid->addWidget(artwork_menu, 6, 1, Qt::AlignLeft);
    // The named orders, or a TMDb episode group id typed in.
    episode_menu = option_menu({"Aired", "DVD", "Absolute", "Digital", "Production"}, values.episode_order_var,
                               QStringLiteral("Episode Order"), this);
    // Editable, so a typed episode group id becomes currentText(), which field_values() returns as
    // typed.
    episode_menu->setEditable(true);
    episode_menu->setFixedWidth(200);
    episode_menu->setToolTip(QStringLiteral("Aired, DVD, Absolute, Digital, Production, or a TMDb episode group id"));
    add_label(7, QStringLiteral("Episode Order:"), episode_menu);
    grid->addWidget(episode_menu, 7, 1, Qt::AlignLeft);
    recursive_check = new QCheckBox(QStringLiteral("Scan subdirectories recursively"), this);
    grid->addWidget(recursive_check, 8, 0, 1, 3);

    // Row 9: cache. The summary has a line of its own above the buttons, so a long one is not cut off.
    cache_label = new QLabel(QStringLiteral("Cache: calculating..."), this);
    cache_label->setObjectName(QStringLiteral("Cache"));
    // Word wrap lets a long summary take more lines instead of widening the fixed-width dialog.
    cache_label->setWordWrap(true);
    cache_label->setContentsMargins(0, 12, 0, 0);
    grid->addWidget(cache_label, 9, 0, 1, 3);
    auto* cache_row = new QFrame(this);
    auto* cache_layout = new QHBoxLayout(cache_row);
    cache_layout->setContentsMargins(0, 6, 0, 0);
    clear_cache_btn = make_button(QStringLiteral("Clear Cache"), 100, cache_row);
    validate_tmdb_btn = make_button(QStringLiteral("Validate TMDb Key"), 130, cache_row);
    validate_os_btn = make_button(QStringLiteral("Validate OS Key"), 130, cache_row);
    cache_layout->addWidget(clear_cache_btn);
    cache_layout->addSpacing(12);
    cache_layout->addWidget(validate_tmdb_btn);
    cache_layout->addSpacing(8);
    cache_layout->addWidget(validate_os_btn);
    cache_layout->addStretch(1);
    grid->addWidget(cache_row, 10, 0, 1, 3);

    // Row 11: Save / Cancel.
    auto* button_row = new QFrame(this);
    auto* button_layout = new QHBoxLayout(button_row);
    button_layout->setContentsMargins(0, 12, 0, 0);
    button_layout->setSpacing(12);
    save_btn = make_button(QStringLiteral("Save"), 100, button_row);
    cancel_btn = make_button(QStringLiteral("Cancel"), 100, button_row);
    // Return in any field saves, as the Save button does.
    save_btn->setAutoDefault(true);
    save_btn->setDefault(true);
    paint_button(cancel_btn, QStringLiteral("#555555"));
    button_layout->addStretch(1);
    button_layout->addWidget(save_btn);
    button_layout->addWidget(cancel_btn);
    button_layout->addStretch(1);
    grid->addWidget(button_row, 11, 0, 1, 3);
    // As wide as before, as high as the content: no empty lower part.
    setFixedWidth(dialog_width);
    // heightForWidth() gives -1 when the layout does not trade height for width; sizeHint() then
    // supplies the height.
    setFixedHeight(grid->heightForWidth(dialog_width) > 0 ? grid->heightForWidth(dialog_width)
                                                          : grid->sizeHint().height());

    // The fields take the window's values as they are.
    tmdb_entry->setText(values.tmdb_api_key_var);
    os_entry->setText(values.os_api_key_var);
    dest_entry->setText(values.dest_dir_var);
    log_entry->setText(values.log_dir_var);
    recursive_check->setChecked(values.recursive_var);

    // Only the TMDb field can be unmasked; unticking restores Password echo.
    connect(show_check, &QCheckBox::toggled, this,
            [this](bool on) { tmdb_entry->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    connect(dest_browse_btn, &QPushButton::clicked, this,
            [this] { browse(dest_entry, QStringLiteral("Default Destination")); });
    connect(log_browse_btn, &QPushButton::clicked, this,
            [this] { browse(log_entry, QStringLiteral("Log Directory")); });
    connect(clear_cache_btn, &QPushButton::clicked, this, &SettingsDialog::clear_cache);
    connect(validate_tmdb_btn, &QPushButton::clicked, this, &SettingsDialog::validate_tmdb_key);
    connect(validate_os_btn, &QPushButton::clicked, this, &SettingsDialog::validate_os_key);
    connect(save_btn, &QPushButton::clicked, this, &SettingsDialog::save);
    connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);

    // The first summary is started from the event loop 100 ms after construction, not inside the
    // constructor; until it arrives the label shows "calculating...".
    QTimer::singleShot(100, this, &SettingsDialog::refresh_cache_summary);
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // placed_ makes the positioning run on the first show only; later shows skip it.
    if (!placed_) {
        placed_ = true;
        place_over_parent(this, width(), height(), false);
    }
}

SettingsValues SettingsDialog::field_values() const {
    SettingsValues v;
    // Texts are taken untrimmed; each menu gives its appended or typed value when that one is
    // current.
    v.tmdb_api_key_var = tmdb_entry->text();
    v.os_api_key_var = os_entry->text();
    v.dest_dir_var = dest_entry->text();
    v.log_dir_var = log_entry->text();
    v.artwork_size_var = artwork_menu->currentText();
    v.episode_order_var = episode_menu->currentText();
    v.recursive_var = recursive_check->isChecked();
    return v;
}

void SettingsDialog::browse(QLineEdit* entry, const QString& title) {
    const QString chosen = prompter_.choose_folder(this, title, QString());
    // An empty result, as from a cancelled chooser, leaves the field unchanged; the chooser gets
    // no starting folder.
    if (!chosen.isEmpty()) entry->setText(chosen);
}

void SettingsDialog::refresh_cache_summary() {
    // Reading a large cache file takes a while: it is done on a worker, and Clear Cache (which
    // ends in another summary) waits until this one is shown.
    clear_cache_btn->setEnabled(false);
    // Without a cache_path hook the path is empty; cache_summary then finds no file and the label
    // reads "Cache: empty".
    const std::filesystem::path path = hooks_.cache_path ? hooks_.cache_path() : std::filesystem::path();
    tasks_.run<std::string>(
        [path](const std::atomic<bool>&) { return cache_summary(path); },
        [this](Outcome<std::string> summary) {
            // A result with no value shows the error text; in every case the button is enabled
            // again.
            cache_label->setText(QString::fromStdString(summary.value.value_or("Cache: error reading")));
            clear_cache_btn->setEnabled(true);
        });
}

void SettingsDialog::clear_cache() {
    const std::filesystem::path path = hooks_.cache_path ? hooks_.cache_path() : std::filesystem::path();
    std::error_code exists_ec;
    // symlink_status, not status: a dangling link still counts as present, and unlink removes the
    // link itself rather than its target. An empty path, or one not found, goes straight to
    // installing the empty cache.
    if (!path.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, exists_ec))) {
        if (::unlink(path.c_str()) != 0) {
            // errno is read right after the failing unlink, before another call can change it, and
            // turned into the system's message.
            const std::string error = std::error_code(errno, std::system_category()).message();
            prompter_.show_message(this, MessageKind::error, QStringLiteral("Error"),
                                   QStringLiteral("Failed to clear cache: ") + QString::fromStdString(error));
            return;
        }
    }
    // The window's cache object is replaced even when there was no file on disk.
    if (hooks_.install_empty_cache) hooks_.install_empty_cache();
    cache_label->setText(QStringLiteral("Cache: calculating..."));
    // refresh_cache_summary disables Clear Cache again until the new summary is shown.
    refresh_cache_summary();
    prompter_.show_message(this, MessageKind::info, QStringLiteral("Cache Cleared"),
                           QStringLiteral("TMDb cache has been cleared."));
}

void SettingsDialog::validate_tmdb_key() {
    // Trimmed before the empty test, so a key of spaces alone counts as missing and nothing is
    // installed in the engine.
    const std::string key = tmdb_entry->text().trimmed().toStdString();
    if (key.empty()) {
        prompter_.show_message(this, MessageKind::warning, QStringLiteral("No Key"),
                               QStringLiteral("Please enter a TMDb API key."));
        return;
    }
    // From here on the typed key is the engine's, whatever the answer, until the next Save.
    hooks_.install_tmdb_key(key);
    validate_tmdb_btn->setEnabled(false);
    // check_tmdb_key takes no key: it tests the one installed just above, which is why the install
    // comes first.
    tasks_.run<TmdbKeyCheck>([](const std::atomic<bool>&) { return check_tmdb_key(); },
                             [this](Outcome<TmdbKeyCheck> outcome) {
                                 validate_tmdb_btn->setEnabled(true);
                                 // With no value, the task's error becomes the failure text: a
                                 // non-empty error is shown under "Error", and an empty one falls
                                 // through to "Invalid".
                                 const TmdbKeyCheck check = outcome.value.value_or(TmdbKeyCheck{false, outcome.error});
                                 if (check.valid) {
                                     prompter_.show_message(this, MessageKind::info, QStringLiteral("Valid"),
                                                            QStringLiteral("TMDb API key is valid!"));
                                 } else if (!check.failure.empty()) {
                                     // Not an answer about the key: say what failed instead.
                                     prompter_.show_message(this, MessageKind::error, QStringLiteral("Error"),
                                                            QString::fromStdString(check.failure));
                                 } else {
                                     prompter_.show_message(this, MessageKind::error, QStringLiteral("Invalid"),
                                                            QStringLiteral("TMDb API key is invalid."));
                                 }
                             });
}

void SettingsDialog::validate_os_key() {
    // Unlike the TMDb test, this one passes the key straight to the check and leaves the engine's
    // OpenSubtitles key alone until Save.
    const std::string key = os_entry->text().trimmed().toStdString();
    if (key.empty()) {
        prompter_.show_message(this, MessageKind::warning, QStringLiteral("No Key"),
                               QStringLiteral("Please enter an OpenSubtitles API key."));
        return;
    }
    validate_os_btn->setEnabled(false);
    // The timeout is copied so the worker holds its own value instead of reading the dialog's
    // member.
    const double timeout = os_timeout_;
    tasks_.run<OsKeyCheck>(
        [key, timeout](const std::atomic<bool>&) { return check_opensubtitles_key(key, timeout); },
        [this](Outcome<OsKeyCheck> checked) {
            validate_os_btn->setEnabled(true);
            // A missing value is treated as failed, which gives the connection message.
            switch (checked.value.value_or(OsKeyCheck::failed)) {
                case OsKeyCheck::valid:
                    prompter_.show_message(this, MessageKind::info, QStringLiteral("Valid"),
                                           QStringLiteral("OpenSubtitles API key is valid!"));
                    break;
                case OsKeyCheck::invalid:
                    prompter_.show_message(this, MessageKind::error, QStringLiteral("Invalid"),
                                           QStringLiteral("OpenSubtitles API key is invalid."));
                    break;
                case OsKeyCheck::failed:
                    prompter_.show_message(
                        this, MessageKind::error, QStringLiteral("Error"),
                        QStringLiteral("Could not validate OpenSubtitles key. Check your internet connection."));
                    break;
            }
        });
}

void SettingsDialog::save() {
    // apply receives the values untrimmed, as typed; only the keys handed to the engine are
    // trimmed, and an empty key is installed as an empty string.
    const SettingsValues values = field_values();
    if (hooks_.apply) hooks_.apply(values);
    hooks_.install_tmdb_key(values.tmdb_api_key_var.trimmed().toStdString());
    hooks_.install_os_key(values.os_api_key_var.trimmed().toStdString());
    // save_config runs after apply and the key installs, then accept() closes the dialog; Cancel
    // rejects without doing any of these.
    if (hooks_.save_config) hooks_.save_config();
    accept();
}

}  // namespace kelvora::gui
