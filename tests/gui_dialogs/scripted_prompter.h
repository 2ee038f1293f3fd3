/*
 * Records each message box and file or folder chooser that GUI code asks a Prompter for, and
 * answers from queues the test fills instead of showing anything. Messages and chooser calls are
 * appended in call order to two public vectors that tests inspect afterwards, and last() formats
 * the newest message for short assertions. Folder choices and yes/no answers are taken front-first
 * from their deques; once a queue is empty the answer is an empty folder or "no".
 */
#pragma once
// A Prompter for tests: records every message box and chooser it is asked for and answers from a
// script instead of showing anything.

#include "kelvora_gui/prompter.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <string>
#include <vector>

namespace kelvora::testing {

class ScriptedPrompter final : public gui::Prompter {
public:
    struct Message {
        gui::MessageKind kind;
        QString title;
        QString text;
    };
    struct Chooser {
        QString title;
        QString start_dir;
        QWidget* parent;
    };

    std::vector<Message> messages;
    std::vector<Chooser> choosers;
    std::deque<QString> folder_answers;  // next answers of choose_folder; empty text = cancelled
    std::deque<bool> yes_no_answers;

    void show_message(QWidget*, gui::MessageKind kind, const QString& title, const QString& text) override {
        messages.push_back({kind, title, text});
    }
    // A yes/no question is also logged as an info message, so messages and last() show it
    // alongside ordinary boxes.
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
        messages.push_back({gui::MessageKind::info, title, text});
        if (yes_no_answers.empty()) return false;
        const bool answer = yes_no_answers.front();
        yes_no_answers.pop_front();
        return answer;
    }
    // No files are ever chosen: the request is recorded and an empty list is returned.
    QStringList choose_files(QWidget* parent, const QString& title, const QString& start_dir,
                             const QStringList&) override {
        choosers.push_back({title, start_dir, parent});
        return {};
    }
    QString choose_folder(QWidget* parent, const QString& title, const QString& start_dir) override {
        choosers.push_back({title, start_dir, parent});
        if (folder_answers.empty()) return {};
        QString answer = folder_answers.front();
        folder_answers.pop_front();
        return answer;
    }

    // "kind|title|text" of the last message, "" when none.
    std::string last() const {
        if (messages.empty()) return "";
        const Message& m = messages.back();
        const char* kind = m.kind == gui::MessageKind::info ? "info" : m.kind == gui::MessageKind::warning ? "warning" : "error";
        return std::string(kind) + "|" + m.title.toStdString() + "|" + m.text.toStdString();
    }
};

}  // namespace kelvora::testing
