#include "kelvora_gui/dialogs/library_lookup_dialog.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace kelvora::gui {

LibraryLookupDialog::LibraryLookupDialog(QWidget* parent, Prompter& prompter)
    : QDialog(parent), prompter_(prompter) {
    setWindowTitle(QStringLiteral("Library Lookup"));
    resize(dialog_width, dialog_height);
    setWindowModality(Qt::ApplicationModal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Row 0: the search.
    QFrame* search_frame = make_panel(this);
    auto* search_grid = new QGridLayout(search_frame);
    search_grid->setContentsMargins(8, 8, 8, 8);
    search_grid->setHorizontalSpacing(8);
    search_grid->setColumnStretch(1, 1);
    QLabel* search_label = bold_label(QStringLiteral("Search:"), search_frame);
    search_entry = new QLineEdit(search_frame);
    search_entry->setPlaceholderText(QStringLiteral("Show name, movie title, or IMDb ID (tt1234567)..."));
    search_entry->setAccessibleName(QStringLiteral("Search"));
    search_label->setBuddy(search_entry);
    search_btn = make_button(QStringLiteral("Search"), 80, search_frame);
    search_grid->addWidget(search_label, 0, 0);
    search_grid->addWidget(search_entry, 0, 1);
    search_grid->addWidget(search_btn, 0, 2);

    // Row 1: the library folders.
    QFrame* folder_frame = make_panel(this);
    auto* folder_grid = new QGridLayout(folder_frame);
    folder_grid->setContentsMargins(8, 6, 8, 6);
    folder_grid->setHorizontalSpacing(8);
    folder_grid->setColumnStretch(1, 1);
    folder_grid->addWidget(bold_label(QStringLiteral("Search in:"), folder_frame), 0, 0, Qt::AlignLeft);
    folder_label = grey_label(QStringLiteral("No folders selected"), folder_frame);
    folder_label->setAccessibleName(QStringLiteral("Search in"));
    folder_grid->addWidget(folder_label, 0, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    add_folder_btn = make_button(QStringLiteral("Add Folder"), 90, folder_frame);
    clear_btn = make_button(QStringLiteral("Clear"), 60, folder_frame);
    paint_button(clear_btn, QStringLiteral("#555555"));
    buttons->addWidget(add_folder_btn);
    buttons->addWidget(clear_btn);
    folder_grid->addLayout(buttons, 0, 2);

    // Row 2: status; row 3: the report.
    status_label = grey_label(QString(), this);
    status_label->setAccessibleName(QStringLiteral("Status"));
    results_text = make_report_box(this);

    auto wrap = [&](QWidget* w, int left, int top, int right, int bottom, int stretch) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(left, top, right, bottom);
        row->addWidget(w);
        column->addLayout(row, stretch);
    };
    wrap(search_frame, 12, 12, 12, 4, 0);
    wrap(folder_frame, 12, 4, 12, 4, 0);
    wrap(status_label, 16, 4, 16, 0, 0);
    wrap(results_text, 16, 8, 16, 16, 1);

    connect(search_btn, &QPushButton::clicked, this, &LibraryLookupDialog::search);
    connect(search_entry, &QLineEdit::returnPressed, this, &LibraryLookupDialog::search);
    connect(add_folder_btn, &QPushButton::clicked, this, &LibraryLookupDialog::add_folder);
    connect(clear_btn, &QPushButton::clicked, this, &LibraryLookupDialog::clear_folders);
}

LibraryLookupDialog::~LibraryLookupDialog() = default;

void LibraryLookupDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!placed_) {
        placed_ = true;
        place_over_parent(this, dialog_width, dialog_height, true);
        search_entry->setFocus(Qt::OtherFocusReason);
    }
}

void LibraryLookupDialog::add_folder() {
    const QString chosen = prompter_.choose_folder(this, QStringLiteral("Select Library Folder"), QString());
    if (chosen.isEmpty()) return;
    if (add_library_folder(libraries_, chosen.toStdString()))
        folder_label->setText(QString::fromStdString(folder_summary(libraries_)));
}

void LibraryLookupDialog::clear_folders() {
    libraries_.clear();
    folder_label->setText(QString::fromStdString(folder_summary(libraries_)));
}

void LibraryLookupDialog::search() {
    if (searching_) return;
    const std::optional<LookupQuery> query = parse_lookup_query(search_entry->text().toStdString());
    if (!query) return;
    if (libraries_.empty()) {
        prompter_.show_message(this, MessageKind::warning, QStringLiteral("No Folders"),
                               QStringLiteral("Add at least one library folder to search in."));
        return;
    }
    status_label->setText(QStringLiteral("Searching..."));
    searching_ = true;
    search_btn->setEnabled(false);
    const std::vector<LibraryFolder> libraries = libraries_;
    const LookupQuery q = *query;
    tasks_.run<Report>(
        [libraries, q](const std::atomic<bool>& stop) {
            return lookup_report(q, libraries.size(), library_lookup(libraries, q, &stop));
        },
        [this](Outcome<Report> outcome) {
            // A failure of the walk itself ends the search visibly too.
            const Report report = outcome.value.value_or(Report{"", "Error: " + outcome.error});
            results_text->setReadOnly(false);
            results_text->setPlainText(QString::fromStdString(report.text));
            results_text->setReadOnly(true);
            status_label->setText(QString::fromStdString(report.status));
            searching_ = false;
            search_btn->setEnabled(true);
        });
}

}  // namespace kelvora::gui
