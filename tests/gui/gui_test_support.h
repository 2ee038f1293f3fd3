#pragma once
// Helpers for the window's tests (GoogleTest over real widgets offscreen, run by
// gui_test_main.cpp): a private KELVORA_HOME, finding and using controls the way a user or a
// screen reader does (by accessible name), waiting for posted log lines, and readable failure
// messages for Qt's texts.

#include "fakes/temp_dir.h"
#include "kelvora_gui/gui_log.h"
#include "kelvora_gui/main_window.h"
#include "kelvora_gui/preview_view.h"
#include "kelvora_gui/theme.h"
#include "kelvora_gui/worker.h"
#include "window_access.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

// GoogleTest shows Qt's texts as text (lists of them element by element).
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace kelvora::testing {

// Every control of `root` (and of windows over it) whose accessible name is `name`.
template <typename T = QWidget>
QList<T*> named_all(QWidget* root, const QString& name) {
    QList<T*> found;
    for (T* w : root->findChildren<T*>()) {
        if (w->accessibleName() == name) found << w;
    }
    return found;
}

// The one control named `name`; fails the calling test when there is not exactly one.
template <typename T = QWidget>
T* named(QWidget* root, const QString& name) {
    auto all = named_all<T>(root, name);
    if (all.size() != 1) {
        throw std::runtime_error("expected one control named '" + name.toStdString() + "', found " +
                                 std::to_string(all.size()));
    }
    return all.front();
}

// Ends a test's window the way the program ends: the window goes, then every task still running
// (a cache save after a search or a run, a search within its deadline) is asked to stop and waited
// for. No task then reaches into the next test, its fake server or its folders, or runs on while
// the program's globals are torn down.
inline void end_window(std::unique_ptr<gui::KelvoraGUI>& window) {
    window.reset();
    gui::stop_all_tasks();
    EXPECT_TRUE(gui::wait_for_tasks(std::chrono::seconds(60))) << "a task outlived its window by a minute";
}

// What a test reaches of the window that a user cannot (window_access.h).
inline gui::KelvoraGUI::TestAccess peek(gui::KelvoraGUI& window) { return gui::KelvoraGUI::TestAccess(window); }

// The one control of the window (or of windows over it) with this accessible name or, for the
// few whose name changes with their text, this object name ("actionButton", "resultsLabel",
// "fileCount").
template <typename T = QWidget>
T* control(gui::KelvoraGUI& window, const QString& name) {
    if (T* by_object = window.findChild<T*>(name)) return by_object;
    return named<T>(&window, name);
}

// Presses a button as the user does.
inline void click(gui::KelvoraGUI& window, const QString& name) { control<QPushButton>(window, name)->click(); }

// The text of an entry or option menu, and setting it as the user or an assistive tool does.
inline QString text_of(gui::KelvoraGUI& window, const QString& name) {
    if (!named_all<QComboBox>(&window, name).isEmpty()) return named<QComboBox>(&window, name)->currentText();
    return named<QLineEdit>(&window, name)->text();
}
inline void set_text(gui::KelvoraGUI& window, const QString& name, const QString& text) {
    if (!named_all<QComboBox>(&window, name).isEmpty()) {
        auto* menu = named<QComboBox>(&window, name);
        const int index = menu->findText(text);
        if (index < 0) throw std::runtime_error("no choice '" + text.toStdString() + "' in " + name.toStdString());
        menu->setCurrentIndex(index);
        return;
    }
    named<QLineEdit>(&window, name)->setText(text);
}

// A check box's state, and ticking or clearing it.
inline bool is_checked(gui::KelvoraGUI& window, const QString& name) {
    return named<QCheckBox>(&window, name)->isChecked();
}
inline void set_checked(gui::KelvoraGUI& window, const QString& name, bool on) {
    named<QCheckBox>(&window, name)->setChecked(on);
}

// Lets posted log lines reach the log box.
inline void flush_log(gui::KelvoraGUI& window) {
    for (int i = 0; i < 1000 && peek(window).pending_log_lines() > 0; ++i) QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// The log's lines without their "[HH:MM:SS] " stamps.
inline QStringList log_messages(gui::KelvoraGUI& window) {
    flush_log(window);
    QStringList out;
    for (const QString& line :
         control<QPlainTextEdit>(window, "Log")->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        out << (line.size() > 11 && line.startsWith(QLatin1Char('[')) ? line.mid(11) : line);
    }
    return out;
}

// The preview's texts in one column: 0 the loaded file names, 1 the planned names.
inline QStringList preview_column(gui::KelvoraGUI& window, int column) {
    return control<gui::PreviewView>(window, "Preview")->column_lines(column);
}

// Sets KELVORA_HOME to a fresh folder for the life of the object, then back to the program's own.
class TempHome {
public:
    TempHome() : before_(std::getenv("KELVORA_HOME") ? std::getenv("KELVORA_HOME") : "") {
        ::setenv("KELVORA_HOME", dir_.path().c_str(), 1);
    }
    ~TempHome() {
        if (before_.empty()) {
            ::unsetenv("KELVORA_HOME");
        } else {
            ::setenv("KELVORA_HOME", before_.c_str(), 1);
        }
    }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    std::string before_;
    TempDir dir_;
};

// Captures what the window's diagnostic log writes while it lives, debug lines included.
class GuiLogCapture {
public:
    GuiLogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)), level_(gui::gui_log().level()) {
        sink_->set_pattern("%l: %v");
        gui::gui_log().sinks().push_back(sink_);
        gui::gui_log().set_level(spdlog::level::debug);
    }
    ~GuiLogCapture() {
        gui::gui_log().set_level(level_);
        auto& sinks = gui::gui_log().sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    GuiLogCapture(const GuiLogCapture&) = delete;
    GuiLogCapture& operator=(const GuiLogCapture&) = delete;
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum level_;
};

// The theme once per test program, as main() does.
inline void apply_theme_once() {
    static bool done = false;
    if (!done) {
        gui::theme::apply(*qApp);
        done = true;
    }
}

}  // namespace kelvora::testing
