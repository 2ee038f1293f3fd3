#pragma once
// The one way the window and its dialogs talk to the user through modal message boxes and the
// system's file and folder choosers. The application uses DialogPrompter; tests install a
// scripted implementation that records what was asked and answers without showing anything.

#include <QString>
#include <QStringList>

class QWidget;

namespace kelvora::gui {

enum class MessageKind { info, warning, error };

class Prompter {
public:
    virtual ~Prompter() = default;

    // An information, warning or error box with one OK button, modal over `parent`.
    virtual void show_message(QWidget* parent, MessageKind kind, const QString& title, const QString& text) = 0;
    // A yes/no question; true for yes.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
    // Several existing files; `filters` are Qt name filters such as "Video files (*.mkv *.mp4)".
    // An empty list means the user cancelled.
    virtual QStringList choose_files(QWidget* parent, const QString& title, const QString& start_dir,
                                     const QStringList& filters) = 0;
    // One existing folder; an empty text means the user cancelled.
    virtual QString choose_folder(QWidget* parent, const QString& title, const QString& start_dir) = 0;
};

// The real thing: QMessageBox and QFileDialog.
class DialogPrompter final : public Prompter {
public:
    void show_message(QWidget* parent, MessageKind kind, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    QStringList choose_files(QWidget* parent, const QString& title, const QString& start_dir,
                             const QStringList& filters) override;
    QString choose_folder(QWidget* parent, const QString& title, const QString& start_dir) override;
};

}  // namespace kelvora::gui
