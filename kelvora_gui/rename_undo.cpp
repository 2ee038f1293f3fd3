// Rename and undo workflow: the rename run with its cancel, its completion, and undo.

#include "kelvora_gui/main_window.h"

namespace kelvora::gui {

void KelvoraGUI::_on_rename() { _log(QStringLiteral("Rename is not available yet")); }

void KelvoraGUI::_on_rename_complete() {}

void KelvoraGUI::_on_undo() { _log(QStringLiteral("Undo is not available yet")); }

}  // namespace kelvora::gui
