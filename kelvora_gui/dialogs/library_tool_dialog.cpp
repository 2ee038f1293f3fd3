/*
 * Implements the base shared by the library tools. The constructor sets up a modal window with one
 * zero-margin column, and subclasses fill it top to bottom through make_folder_panel, add_row and
 * add_report_rows. The folder list is changed only by add_folder and clear_folders. start_walk
 * gives a copy of that list to a TaskGroup task and keeps the dialog busy, with its trigger
 * disabled, until the result callback writes the report. showEvent places and focuses the dialog
 * on its first show only.
 */
#include "kelvora_gui/dialogs/library_tool_dialog.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace kelvora::gui {

LibraryToolDialog::LibraryToolDialog(QWidget* parent, Prompter& prompter, const QString& title, int width, int height)
    : QDialog(parent), prompter_(prompter), width_(width), height_(height) {
    setWindowTitle(title);
    resize(width, height);
    setWindowModality(Qt::ApplicationModal);

    column_ = new QVBoxLayout(this);
    // With no margins or spacing on the column, each row's own margins from add_row make every
    // gap.
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
}

LibraryToolDialog::~LibraryToolDialog() = default;

QFrame* LibraryToolDialog::make_folder_panel(const QString& label, int vertical_margin, QHBoxLayout*& buttons) {
    QFrame* frame = make_panel(this);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(8, vertical_margin, 8, vertical_margin);
    grid->setHorizontalSpacing(8);
    grid->setColumnStretch(1, 1);
    grid->addWidget(bold_label(label, frame), 0, 0, Qt::AlignLeft);
    // folder_label exists only after this call, so add_folder and clear_folders rely on the
    // subclass having built the panel.
    folder_label = grey_label(QStringLiteral("No folders selected"), frame);
    folder_label->setObjectName(QStringLiteral("Folders"));  // read out by its text, not a fixed name
    grid->addWidget(folder_label, 0, 1);
    // The row has no parent until addLayout below, after which the grid owns it. The caller can
    // still append buttons through `buttons`.
    buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    add_folder_btn = make_button(QStringLiteral("Add Folder"), 90, frame);
    clear_btn = make_button(QStringLiteral("Clear"), 60, frame);
    paint_button(clear_btn, QStringLiteral("#555555"));
    buttons->addWidget(add_folder_btn);
    buttons->addWidget(clear_btn);
    grid->addLayout(buttons, 0, 2);

    connect(add_folder_btn, &QPushButton::clicked, this, &LibraryToolDialog::add_folder);
    connect(clear_btn, &QPushButton::clicked, this, &LibraryToolDialog::clear_folders);
    return frame;
}

void LibraryToolDialog::add_row(QWidget* widget, int left, int top, int right, int bottom, int stretch) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(left, top, right, bottom);
    row->addWidget(widget);
    // A stretch of 0 keeps the row at its size hint, so the one row given 1 takes all resizing.
    column_->addLayout(row, stretch);
}

void LibraryToolDialog::add_report_rows() {
    // Made here, after the controls above them, so that the tab order follows the rows.
    status_label = grey_label(QString(), this);
    status_label->setObjectName(QStringLiteral("Status"));  // read out by its text, not a fixed name
    results_text = make_report_box(this);
    add_row(status_label, 16, 4, 16, 0);
    add_row(results_text, 16, 8, 16, 16, 1);
}

void LibraryToolDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Placement and focus happen once, so showing the dialog again keeps it where the user moved
    // it.
    if (placed_) return;
    placed_ = true;
    // Centres using the size given to the constructor, which is also the size passed to resize().
    place_over_parent(this, width_, height_, true);
    (first_focus_ ? first_focus_ : static_cast<QWidget*>(this))->setFocus(Qt::OtherFocusReason);
}

void LibraryToolDialog::add_folder() {
    const QString chosen = prompter_.choose_folder(this, QStringLiteral("Select Library Folder"), QString());
    // An empty choice leaves the list and the summary unchanged.
    if (chosen.isEmpty()) return;
    // The summary is rewritten only when add_library_folder reports that it appended the folder.
    if (add_library_folder(libraries_, chosen.toStdString()))
        folder_label->setText(QString::fromStdString(folder_summary(libraries_)));
}

void LibraryToolDialog::clear_folders() {
    libraries_.clear();
    folder_label->setText(QString::fromStdString(folder_summary(libraries_)));
}

bool LibraryToolDialog::have_folders(const QString& message) {
    if (!libraries_.empty()) return true;
    prompter_.show_message(this, MessageKind::warning, QStringLiteral("No Folders"), message);
    return false;
}

void LibraryToolDialog::start_walk(QPushButton* trigger, const QString& busy_text, Walk walk) {
    status_label->setText(busy_text);
    // busy_ is set before the task starts, so a second call to either tool's action returns at its
    // busy() check.
    busy_ = true;
    trigger->setEnabled(false);
    tasks_.run<LibraryReport>(
        [libraries = libraries_, walk = std::move(walk)](const std::atomic<bool>& stop) {
            return walk(libraries, stop);
        },
        [this, trigger](Outcome<LibraryReport> outcome) {
            // A failure of the walk itself ends it visibly too.
            const LibraryReport report = outcome.value.value_or(LibraryReport{"", "Error: " + outcome.error});
            // Read-only is lifted only around the replacement, so the user still cannot edit the
            // report.
            results_text->setReadOnly(false);
            results_text->setPlainText(QString::fromStdString(report.text));
            results_text->setReadOnly(true);
            status_label->setText(QString::fromStdString(report.status));
            // busy_ is cleared only here, after the report is shown, so a new walk cannot start
            // before the previous report lands.
            busy_ = false;
            trigger->setEnabled(true);
        });
}

}  // namespace kelvora::gui
