#pragma once
// Helpers for the window's tests: a private KELVORA_HOME, finding controls the way a screen reader
// does (by accessible name), and waiting for posted log lines.

#include "fakes/temp_dir.h"
#include "kelvora_gui/main_window.h"
#include "kelvora_gui/preview_view.h"
#include "kelvora_gui/theme.h"

#include <QApplication>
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

// Lets posted log lines reach the log box.
inline void flush_log(gui::KelvoraGUI& window) {
    for (int i = 0; i < 1000 && window.pending_log_lines() > 0; ++i) QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// The log's lines without their "[HH:MM:SS] " stamps.
inline QStringList log_messages(gui::KelvoraGUI& window) {
    flush_log(window);
    QStringList out;
    for (const QString& line : window._log_text->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        out << (line.size() > 11 && line.startsWith(QLatin1Char('[')) ? line.mid(11) : line);
    }
    return out;
}

// The preview's texts in one column: 0 the loaded file names, 1 the planned names.
inline QStringList preview_column(gui::KelvoraGUI& window, int column) {
    return window._preview->column_lines(column);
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
