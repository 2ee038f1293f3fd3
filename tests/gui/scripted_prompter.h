/*
 * Stands in for the window's Prompter in tests and shows nothing. Every message, yes/no question
 * and file or folder chooser is appended to `asked` with its kind, title, text, filters and
 * parent. Questions and choosers take their answer from the front of their own queue, so a test
 * queues answers before the action that asks. A missing answer throws std::logic_error, so no
 * question gets a silent default. messages() and choosers() split the record in its original
 * order, and last() formats the newest message for comparisons.
 */
#pragma once
// A Prompter for tests: answers from a script and records every question, showing nothing.

#include "kelvora_gui/prompter.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvora::testing {

class ScriptedPrompter final : public gui::Prompter {
public:
    struct Asked {
        QString what;  // "message", "yes_no", "files", "folder"
        QString title;
        QString text;  // the message text, or the chooser's start folder
        QStringList filters;
        gui::MessageKind kind = gui::MessageKind::info;
        QWidget* parent = nullptr;
    };

    // One queue per kind of question, used front first. Each question takes exactly one answer
    // from its queue.
    std::deque<bool> yes_no_answers;
    std::deque<QStringList> file_answers;
    std::deque<QString> folder_answers;
    std::vector<Asked> asked;

    void show_message(QWidget* parent, gui::MessageKind kind, const QString& title, const QString& text) override {
        asked.push_back({QStringLiteral("message"), title, text, {}, kind, parent});
    }
    // The question is recorded before its answer is taken, so even an unscripted one that throws
    // shows up in asked.
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
        asked.push_back({QStringLiteral("yes_no"), title, text, {}, {}, parent});
        return take(yes_no_answers, "yes/no");
    }
    QStringList choose_files(QWidget* parent, const QString& title, const QString& start_dir,
                             const QStringList& filters) override {
        asked.push_back({QStringLiteral("files"), title, start_dir, filters, {}, parent});
        return take(file_answers, "file chooser");
    }
    QString choose_folder(QWidget* parent, const QString& title, const QString& start_dir) override {
        asked.push_back({QStringLiteral("folder"), title, start_dir, {}, {}, parent});
        return take(folder_answers, "folder chooser");
    }

    // The message boxes and questions asked so far, and the choosers opened so far, in order.
    std::vector<Asked> messages() const { return only(false); }
    std::vector<Asked> choosers() const { return only(true); }

    // "kind|title|text" of the last message box, "" when none was shown.
    std::string last() const {
        const std::vector<Asked> shown = messages();
        if (shown.empty()) return "";
        const Asked& m = shown.back();
        // Any kind other than info or warning prints as "error".
        const char* kind = m.kind == gui::MessageKind::info      ? "info"
                           : m.kind == gui::MessageKind::warning ? "warning"
                                                                 : "error";
        return std::string(kind) + "|" + m.title.toStdString() + "|" + m.text.toStdString();
    }

private:
    // Keeps the order of asked. Yes/no questions count as messages, and file and folder choosers
    // count as choosers.
    std::vector<Asked> only(bool choosers) const {
        std::vector<Asked> picked;
        for (const Asked& a : asked) {
            const bool is_chooser = a.what == QLatin1String("files") || a.what == QLatin1String("folder");
            if (is_chooser == choosers) picked.push_back(a);
        }
        return picked;
    }

    template <typename T>
    static T take(std::deque<T>& answers, const char* what) {
        // An empty queue throws std::logic_error naming the kind of question, e.g. "unscripted
        // yes/no", instead of returning a default.
        if (answers.empty()) throw std::logic_error(std::string("unscripted ") + what);
        T answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
};

}  // namespace kelvora::testing
