#pragma once
// Helpers for the window's tests: a private KELVORA_HOME, finding controls the way a screen reader
// does (by accessible name), and waiting for posted log lines.

#include "fakes/temp_dir.h"
#include "kelvora_gui/main_window.h"
#include "kelvora_gui/preview_view.h"
#include "kelvora_gui/theme.h"
#include "window_access.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <memory>
#include <stdexcept>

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
inline bool is_checked(gui::KelvoraGUI& window, const QString& name) { return named<QCheckBox>(&window, name)->isChecked(); }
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
    for (const QString& line : control<QPlainTextEdit>(window, "Log")->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        out << (line.size() > 11 && line.startsWith(QLatin1Char('[')) ? line.mid(11) : line);
    }
    return out;
}

// The preview's texts in one column: 0 the loaded file names, 1 the planned names.
inline QStringList preview_column(gui::KelvoraGUI& window, int column) {
    return control<gui::PreviewView>(window, "Preview")->column_lines(column);
}

// Sets KELVORA_HOME to a fresh folder for the life of the object.
class TempHome {
public:
    TempHome() { ::setenv("KELVORA_HOME", dir_.path().c_str(), 1); }
    ~TempHome() { ::unsetenv("KELVORA_HOME"); }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

// Runs the Qt Test object `T` on the offscreen platform with one screen of the given size (in
// device-independent pixels) and device pixel ratio; the platform reads its screens from a file.
template <typename T>
int run_on_offscreen_screen(int width, int height, double dpr, int argc, char** argv) {
    const std::string config = (std::filesystem::temp_directory_path() /
                                ("kelvora-screen-" + std::to_string(::getpid()) + ".json")).string();
    std::ofstream(config) << R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": )" << width
                          << R"(, "height": )" << height << R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": )"
                          << dpr << "}]}";
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QByteArray::fromStdString(config));
    int result = 0;
    {
        QApplication app(argc, argv);
        T test;
        result = QTest::qExec(&test, argc, argv);
    }
    std::filesystem::remove(config);
    return result;
}

// The theme once per test program, as main() does.
inline void apply_theme_once() {
    static bool done = false;
    if (!done) {
        gui::theme::apply(*qApp);
        done = true;
    }
}

}  // namespace kelvora::testing
