// Shows one dialog in the dark look over an empty stand-in main window, for looking at it under
// Xvfb: dialog_preview settings|lookup|duplicates [QUERY] [LIBRARY...]. With libraries the lookup
// searches for QUERY and the duplicate finder scans at once. `dialog_preview window` shows the main
// window itself with forty matched and unmatched files in its preview. Quits after 20 seconds.
#include "gui/scripted_prompter.h"
#include "gui/window_access.h"
#include "kelvora_gui/dialogs/dialog_support.h"
#include "kelvora_gui/dialogs/duplicate_finder_dialog.h"
#include "kelvora_gui/dialogs/library_lookup_dialog.h"
#include "kelvora_gui/dialogs/settings_dialog.h"
#include "kelvora_gui/main_window.h"
#include "kelvora_gui/theme.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <cstring>

using namespace kelvora::gui;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    kelvora::gui::theme::apply(app);
    // The first argument picks what to show, and with none it is the settings dialog; any word
    // other than window, settings or lookup falls through to the duplicate finder at the end.
    const std::string which = argc > 1 ? argv[1] : "settings";
    if (which == "window") {
        // The quit timer is armed before the window is built, so this branch ends after 20 seconds
        // just like the dialog previews below.
        QTimer::singleShot(20000, &app, &QApplication::quit);
        KelvoraGUI gui(std::make_shared<kelvora::testing::ScriptedPrompter>());
        KelvoraGUI::TestAccess access(gui);
        for (int i = 1; i <= 40; ++i) {
            // Pads the episode number to two digits, so 7 gives "07" and 12 gives "12".
            const std::string ep = (i < 10 ? "0" : "") + std::to_string(i);
            const auto file =
                std::filesystem::path("/media/incoming") /
                ("Some.Really.Long.Show.Name.S01E" + ep + ".The.Episode.Title.1080p.WEB-DL.x264-GROUP.mkv");
            // One file and one match are pushed per pass, so entry i of both lists describes the
            // same file.
            access.files().push_back(file);
            kelvora::MatchResult m;
            m.source = file;
            // Every seventh file (7, 14, 21, 28, 35) is left unmatched, so five of the forty rows
            // show the unmatched case.
            m.matched = i % 7 != 0;
            m.new_path = "Some Really Long Show Name (2019)/Season 01/Some Really Long Show Name - S01E" + ep +
                         " - The Episode Title Is Long Too.mkv";
            access.matches().push_back(m);
        }
        // The preview is rebuilt from the two lists only on request, so this comes after both are
        // filled and before the window is shown.
        access.update_preview();
        gui.show();
        return app.exec();
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("Kelvora v1.0.0"));
    window.setGeometry(40, 40, 1320, 780);
    window.show();
    kelvora::testing::ScriptedPrompter prompter;
    // Library paths start at the fourth argument and are queued as folder answers in order, one
    // for each add_folder call below.
    for (int i = 3; i < argc; ++i) prompter.folder_answers.push_back(QString::fromLocal8Bit(argv[i]));
    QTimer::singleShot(20000, &app, &QApplication::quit);

    if (which == "settings") {
        SettingsValues values;
        values.tmdb_api_key_var = QStringLiteral("0123456789abcdef");
        values.dest_dir_var = QStringLiteral("/media/library");
        SettingsHooks hooks;
        hooks.cache_path = [] { return std::filesystem::path("/nonexistent/tmdb_cache.json"); };
        hooks.install_tmdb_key = [](const std::string&) {};
        hooks.install_os_key = [](const std::string&) {};
        SettingsDialog dialog(&window, prompter, values, hooks);
        dialog.show();
        // With PREVIEW_PRINT set, the key field's displayed text is printed and the program
        // returns without entering the event loop.
        if (qEnvironmentVariableIsSet("PREVIEW_PRINT")) {
            std::printf("%s\n", dialog.tmdb_entry->displayText().toStdString().c_str());
            return 0;
        }
        return app.exec();
    }
    if (which == "lookup") {
        LibraryLookupDialog dialog(&window, prompter);
        dialog.show();
        for (int i = 3; i < argc; ++i) dialog.add_folder();
        // argv[2] is the query; the search starts only when libraries were given too, so a query
        // alone just fills the entry.
        if (argc > 2) {
            dialog.search_entry->setText(QString::fromLocal8Bit(argv[2]));
            if (argc > 3) dialog.search();
        }
        return app.exec();
    }
    DuplicateFinderDialog dialog(&window, prompter);
    dialog.show();
    for (int i = 3; i < argc; ++i) dialog.add_folder();
    // argv[2] is not read here, but libraries still begin at argv[3], so a placeholder second
    // argument must come before them.
    if (argc > 3) dialog.scan();
    return app.exec();
}
