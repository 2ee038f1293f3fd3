#include "kelvora_gui/dialogs/duplicate_finder_dialog.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace kelvora::gui {

DuplicateFinderDialog::DuplicateFinderDialog(QWidget* parent, Prompter& prompter)
    : QDialog(parent), prompter_(prompter) {
    setWindowTitle(QStringLiteral("Find Duplicates"));
    resize(dialog_width, dialog_height);
    setWindowModality(Qt::ApplicationModal);
    // No control takes the keyboard focus when the dialog opens: it stays on the dialog itself.
    setFocusPolicy(Qt::StrongFocus);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Row 0: the library folders and the scan button.
    QFrame* folder_frame = make_panel(this);
    auto* folder_grid = new QGridLayout(folder_frame);
    folder_grid->setContentsMargins(8, 8, 8, 8);
    folder_grid->setHorizontalSpacing(8);
    folder_grid->setColumnStretch(1, 1);
    folder_grid->addWidget(bold_label(QStringLiteral("Libraries:"), folder_frame), 0, 0, Qt::AlignLeft);
    folder_label = grey_label(QStringLiteral("No folders selected"), folder_frame);
    folder_label->setAccessibleName(QStringLiteral("Libraries"));
    folder_grid->addWidget(folder_label, 0, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    add_folder_btn = make_button(QStringLiteral("Add Folder"), 90, folder_frame);
    clear_btn = make_button(QStringLiteral("Clear"), 60, folder_frame);
    paint_button(clear_btn, QStringLiteral("#555555"));
    scan_btn = make_button(QStringLiteral("Scan for Duplicates"), 140, folder_frame);
    paint_button(scan_btn, QStringLiteral("#d35400"), QStringLiteral("#ba4a00"), true);
    buttons->addWidget(add_folder_btn);
    buttons->addWidget(clear_btn);
    buttons->addSpacing(8);
    buttons->addWidget(scan_btn);
    folder_grid->addLayout(buttons, 0, 2);

    status_label = grey_label(QString(), this);
    status_label->setAccessibleName(QStringLiteral("Status"));
    results_text = make_report_box(this);

    for (QWidget* w : std::initializer_list<QWidget*>{add_folder_btn, clear_btn, scan_btn, results_text})
        w->setFocusPolicy(w == results_text ? Qt::ClickFocus : Qt::TabFocus);

    auto wrap = [&](QWidget* w, int left, int top, int right, int bottom, int stretch) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(left, top, right, bottom);
        row->addWidget(w);
        column->addLayout(row, stretch);
    };
    wrap(folder_frame, 12, 12, 12, 4, 0);
    wrap(status_label, 16, 4, 16, 0, 0);
    wrap(results_text, 16, 8, 16, 16, 1);

    connect(add_folder_btn, &QPushButton::clicked, this, &DuplicateFinderDialog::add_folder);
    connect(clear_btn, &QPushButton::clicked, this, &DuplicateFinderDialog::clear_folders);
    connect(scan_btn, &QPushButton::clicked, this, &DuplicateFinderDialog::scan);
}

DuplicateFinderDialog::~DuplicateFinderDialog() = default;

void DuplicateFinderDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!placed_) {
        placed_ = true;
        place_over_parent(this, dialog_width, dialog_height, true);
        setFocus(Qt::OtherFocusReason);
    }
}

void DuplicateFinderDialog::add_folder() {
    const QString chosen = prompter_.choose_folder(this, QStringLiteral("Select Library Folder"), QString());
    if (chosen.isEmpty()) return;
    if (add_library_folder(libraries_, chosen.toStdString()))
        folder_label->setText(QString::fromStdString(folder_summary(libraries_)));
}

void DuplicateFinderDialog::clear_folders() {
    libraries_.clear();
    folder_label->setText(QString::fromStdString(folder_summary(libraries_)));
}

void DuplicateFinderDialog::scan() {
    if (scanning_) return;
    if (libraries_.empty()) {
        prompter_.show_message(this, MessageKind::warning, QStringLiteral("No Folders"),
                               QStringLiteral("Add at least one library folder to scan."));
        return;
    }
    status_label->setText(QStringLiteral("Scanning..."));
    scanning_ = true;
    scan_btn->setEnabled(false);
    const std::vector<LibraryFolder> libraries = libraries_;
    tasks_.run<Report>(
        [libraries](const std::atomic<bool>& stop) {
            return duplicate_report(scan_duplicates(libraries, &stop), libraries.size());
        },
        [this](Outcome<Report> outcome) {
            // A failure of the scan itself ends it visibly too.
            const Report report = outcome.value.value_or(Report{"", "Error: " + outcome.error});
            results_text->setReadOnly(false);
            results_text->setPlainText(QString::fromStdString(report.text));
            results_text->setReadOnly(true);
            status_label->setText(QString::fromStdString(report.status));
            scanning_ = false;
            scan_btn->setEnabled(true);
        });
}

}  // namespace kelvora::gui
