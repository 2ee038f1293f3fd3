// kelvora-gui [PATH...]: the desktop window. Paths named on the command line (files or folders,
// as a file manager's "Open With" passes them) are loaded as one drop once the window is up.
// SIGTERM and SIGINT close the window through its close handler, as the window's own close
// button does, so a session that ends keeps the settings.

#include "kelvora/support/log.h"
#include "kelvora_gui/gui_log.h"
#include "kelvora_gui/main_window.h"
#include "kelvora_gui/theme.h"
#include "kelvora_gui/worker.h"

#include <QApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {
int g_signal_fds[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_signal_fds[0], &byte, 1);
}
}  // namespace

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

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fds) == 0) {
        auto* notifier = new QSocketNotifier(g_signal_fds[1], QSocketNotifier::Read, window);
        QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
            char byte;
            [[maybe_unused]] auto n = ::read(g_signal_fds[1], &byte, 1);
            window->close();
        });
        std::signal(SIGTERM, on_signal);
        std::signal(SIGINT, on_signal);
    }

    const QStringList paths = QApplication::arguments().mid(1);
    if (!paths.isEmpty()) {
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(window, &KelvoraGUI::intake_finished, window, [window, connection] {
            gui_log().info("Loaded from the command line: {} file(s)", window->file_count());
            QObject::disconnect(*connection);
        });
        window->open_paths(paths);
    }
    window->show();
    QApplication::setQuitOnLastWindowClosed(true);
    const int status = QApplication::exec();

    if (running_tasks() > 0) {
        // A task outlived the close's wait (a rename the user chose to abandon, a network answer
        // within its deadline): a run's journal already records every step it took, so the
        // process ends here, without tearing down what the task uses.
        gui_log().info("Exiting with a background operation still running");
        gui_log().flush();
        kelvora::log().flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    delete window;
    return status;
}
