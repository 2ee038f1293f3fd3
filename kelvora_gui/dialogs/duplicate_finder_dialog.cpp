/*
 * Builds the duplicate finder on top of LibraryToolDialog. It adds a bold orange scan button to
 * the folder panel, then the shared status and report rows. A click on scan checks that no walk is
 * running and that folders are listed, then hands scan_duplicates and duplicate_report to
 * start_walk for the worker.
 */
#include "kelvora_gui/dialogs/duplicate_finder_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>

namespace kelvora::gui {

DuplicateFinderDialog::DuplicateFinderDialog(QWidget* parent, Prompter& prompter)
    : LibraryToolDialog(parent, prompter, QStringLiteral("Find Duplicates"), dialog_width, dialog_height) {
    // No control takes the keyboard focus when the dialog opens: it stays on the dialog itself.
    setFocusPolicy(Qt::StrongFocus);

    // Row 0: the library folders and the scan button; rows 1 and 2: status and report.
    QHBoxLayout* buttons = nullptr;
    QFrame* folder_frame = make_folder_panel(QStringLiteral("Libraries:"), 8, buttons);
    scan_btn = make_button(QStringLiteral("Scan for Duplicates"), 140, folder_frame);
    paint_button(scan_btn, QStringLiteral("#d35400"), QStringLiteral("#ba4a00"), true);
    buttons->addSpacing(8);
    buttons->addWidget(scan_btn);
    add_row(folder_frame, 12, 12, 12, 4);
    add_report_rows();

    // Tab reaches only the three buttons. The report box takes focus only by a click, so tabbing
    // never stops inside the text.
    for (QWidget* w : std::initializer_list<QWidget*>{add_folder_btn, clear_btn, scan_btn, results_text})
        w->setFocusPolicy(w == results_text ? Qt::ClickFocus : Qt::TabFocus);

    connect(scan_btn, &QPushButton::clicked, this, &DuplicateFinderDialog::scan);
}

DuplicateFinderDialog::~DuplicateFinderDialog() = default;

void DuplicateFinderDialog::scan() {
    // scan() is public, so it also guards against a walk already running, not just the disabled
    // button.
    if (busy()) return;
    if (!have_folders(QStringLiteral("Add at least one library folder to scan."))) return;
    start_walk(scan_btn, QStringLiteral("Scanning..."),
               [](const std::vector<LibraryFolder>& libraries, const std::atomic<bool>& stop) {
                   // The folder count goes into the report with the groups found, and `stop` is
                   // passed on to the scan.
                   return duplicate_report(scan_duplicates(libraries, &stop), libraries.size());
               });
}

}  // namespace kelvora::gui
