// kelvora-gui [PATH...]: the desktop window. Paths named on the command line (files or folders,
// as a file manager's "Open With" passes them) are loaded as one drop once the window is up.

#include "kelvora/support/log.h"
#include "kelvora_gui/gui_log.h"
#include "kelvora_gui/main_window.h"
#include "kelvora_gui/theme.h"
#include "kelvora_gui/worker.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    using namespace kelvora::gui;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QLatin1String(APP_NAME));
    QApplication::setApplicationVersion(QLatin1String(APP_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("kelvora"));
    theme::apply(app);
    init_gui_logging();

    auto* window = new KelvoraGUI();
    window->start();
    window->show();
    window->open_paths(QApplication::arguments().mid(1));
    QApplication::setQuitOnLastWindowClosed(true);
    const int status = QApplication::exec();

    if (Worker::running_count() > 0) {
        // A rename the user chose to abandon is still going: its journal already records every
        // step it took, so the process ends here, without tearing down what the worker uses.
        gui_log().info("Exiting with a background operation still running");
        gui_log().flush();
        kelvora::log().flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    delete window;
    return status;
}
