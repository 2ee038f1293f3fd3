// Search and match workflow: searching TMDb, the result radio buttons, automatic and manual
// matching on workers, and the preview of the new names.

#include "kelvora_gui/main_window.h"

#include <QTextEdit>

namespace kelvora::gui {

void KelvoraGUI::_on_search() { _log(QStringLiteral("Search is not available yet")); }

void KelvoraGUI::_poll_search() {}

void KelvoraGUI::_display_search_results(const json&) {}

std::optional<json> KelvoraGUI::_get_selected_result() const {
    if (_search_results.is_array() && _result_var.get() >= 0 &&
        static_cast<std::size_t>(_result_var.get()) < _search_results.size()) {
        return _search_results[static_cast<std::size_t>(_result_var.get())];
    }
    return std::nullopt;
}

void KelvoraGUI::_on_auto_match() { _log(QStringLiteral("Auto Match is not available yet")); }

void KelvoraGUI::_on_manual_match() { _log(QStringLiteral("Manual Match is not available yet")); }

void KelvoraGUI::_poll_match() {}

void KelvoraGUI::_update_preview() {
    // Until matching exists the preview only empties itself when there is nothing to show.
    if (_matches.empty()) _right_text->clear();
}

void KelvoraGUI::_on_right_click(const QPoint&) {}

void KelvoraGUI::_assign_episode(int) { _log(QStringLiteral("Assign Episode is not available yet")); }

}  // namespace kelvora::gui
