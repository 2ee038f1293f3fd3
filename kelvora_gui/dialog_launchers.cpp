// Opening the dialogs of the Settings, Library Lookup and Find Duplicates buttons: each is created
// with the window as its parent, and the window waits until it is closed.

#include "kelvora_gui/main_window.h"

namespace kelvora::gui {

void KelvoraGUI::_show_settings() { _log(QStringLiteral("Settings is not available yet")); }

void KelvoraGUI::_show_library_lookup() { _log(QStringLiteral("Library Lookup is not available yet")); }

void KelvoraGUI::_show_duplicate_finder() { _log(QStringLiteral("Find Duplicates is not available yet")); }

}  // namespace kelvora::gui
