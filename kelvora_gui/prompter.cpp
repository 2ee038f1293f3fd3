/*
 * DialogPrompter answers the window's prompts with Qt's standard modal dialogs: message boxes by
 * kind, a yes/no question, and file and folder choosers. Each call blocks until the user closes
 * the dialog.
 */
#include "kelvora_gui/prompter.h"

#include <QFileDialog>
#include <QMessageBox>

namespace kelvora::gui {

void DialogPrompter::show_message(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
    switch (kind) {
        case MessageKind::info:
            QMessageBox::information(parent, title, text);
            break;
        case MessageKind::warning:
            QMessageBox::warning(parent, title, text);
            break;
        case MessageKind::error:
            QMessageBox::critical(parent, title, text);
            break;
    }
}

bool DialogPrompter::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    // Any answer but Yes, including closing the box, gives false.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

QStringList DialogPrompter::choose_files(QWidget* parent, const QString& title, const QString& start_dir,
                                         const QStringList& filters) {
    // QFileDialog takes its filters as one ";;"-separated string; a cancelled chooser gives an
    // empty list.
    return QFileDialog::getOpenFileNames(parent, title, start_dir, filters.join(QStringLiteral(";;")));
}

QString DialogPrompter::choose_folder(QWidget* parent, const QString& title, const QString& start_dir) {
    // A cancelled chooser gives an empty string.
    return QFileDialog::getExistingDirectory(parent, title, start_dir);
}

}  // namespace kelvora::gui
