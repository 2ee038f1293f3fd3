#pragma once
// A Prompter for tests: answers from a script and records every question, showing nothing.

#include "kelvora_gui/prompter.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <stdexcept>
#include <vector>

namespace kelvora::testing {

class ScriptedPrompter final : public gui::Prompter {
public:
    struct Asked {
        QString what;   // "message", "yes_no", "files", "folder"
        QString title;
        QString text;   // the message text, or the chooser's start folder
        QStringList filters;
        gui::MessageKind kind = gui::MessageKind::info;
    };

    std::deque<bool> yes_no_answers;
    std::deque<QStringList> file_answers;
    std::deque<QString> folder_answers;
    std::vector<Asked> asked;

    void show_message(QWidget*, gui::MessageKind kind, const QString& title, const QString& text) override {
        asked.push_back({QStringLiteral("message"), title, text, {}, kind});
    }
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
        asked.push_back({QStringLiteral("yes_no"), title, text, {}, {}});
        return take(yes_no_answers, "yes/no");
    }
    QStringList choose_files(QWidget*, const QString& title, const QString& start_dir,
                             const QStringList& filters) override {
        asked.push_back({QStringLiteral("files"), title, start_dir, filters, {}});
        return take(file_answers, "file chooser");
    }
    QString choose_folder(QWidget*, const QString& title, const QString& start_dir) override {
        asked.push_back({QStringLiteral("folder"), title, start_dir, {}, {}});
        return take(folder_answers, "folder chooser");
    }

private:
    template <typename T>
    static T take(std::deque<T>& answers, const char* what) {
        if (answers.empty()) throw std::logic_error(std::string("unscripted ") + what);
        T answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
};

}  // namespace kelvora::testing
