/*
 * Builds the lookup dialog on top of LibraryToolDialog: a search row above the folder panel, then
 * the shared status and report rows, with focus starting in the search entry. The Search button
 * and Return in the entry both call search(). search() parses the text into a LookupQuery,
 * requires at least one folder, and runs library_lookup and lookup_report on a worker through
 * start_walk.
 */
#include "kelvora_gui/dialogs/library_lookup_dialog.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace kelvora::gui {

LibraryLookupDialog::LibraryLookupDialog(QWidget* parent, Prompter& prompter)
    : LibraryToolDialog(parent, prompter, QStringLiteral("Library Lookup"), dialog_width, dialog_height) {
    // Row 0: the search.
    QFrame* search_frame = make_panel(this);
    auto* search_grid = new QGridLayout(search_frame);
    search_grid->setContentsMargins(8, 8, 8, 8);
    search_grid->setHorizontalSpacing(8);
    // Column 1, the entry, takes all the extra width of the row.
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

    // Row 1: the library folders; rows 2 and 3: status and report.
    QHBoxLayout* buttons = nullptr;
    QFrame* folder_frame = make_folder_panel(QStringLiteral("Search in:"), 6, buttons);
    // Rows are added only now that both panels exist, search first. The folder row's top margin of
    // 4 keeps it close under the search row.
    add_row(search_frame, 12, 12, 12, 4);
    add_row(folder_frame, 12, 4, 12, 4);
    add_report_rows();
    set_first_focus(search_entry);

    connect(search_btn, &QPushButton::clicked, this, &LibraryLookupDialog::search);
    // No button here is ever default, so Return in the entry runs search() once and does not also
    // press a button.
    connect(search_entry, &QLineEdit::returnPressed, this, &LibraryLookupDialog::search);
}

LibraryLookupDialog::~LibraryLookupDialog() = default;

void LibraryLookupDialog::search() {
    if (busy()) return;
    const std::optional<LookupQuery> query = parse_lookup_query(search_entry->text().toStdString());
    // Text that parse_lookup_query rejects ends the call quietly, with no message and no walk.
    if (!query) return;
    if (!have_folders(QStringLiteral("Add at least one library folder to search in."))) return;
    start_walk(search_btn, QStringLiteral("Searching..."),
               [q = *query](const std::vector<LibraryFolder>& libraries, const std::atomic<bool>& stop) {
                   return lookup_report(q, libraries.size(), library_lookup(libraries, q, &stop));
               });
}

}  // namespace kelvora::gui
