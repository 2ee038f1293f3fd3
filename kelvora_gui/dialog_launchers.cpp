// Opening the dialogs of the Settings, Library Lookup and Find Duplicates buttons: each is created
// with the window as its parent, and the window waits until it is closed (its timers and log go
// on meanwhile).

#include "kelvora_gui/dialogs/duplicate_finder_dialog.h"
#include "kelvora_gui/dialogs/library_lookup_dialog.h"
#include "kelvora_gui/dialogs/settings_dialog.h"
#include "kelvora_gui/main_window.h"

namespace kelvora::gui {

void KelvoraGUI::_show_settings() {
    SettingsValues values;
    values.tmdb_api_key_var = tmdb_api_key_var.get();
    values.os_api_key_var = os_api_key_var.get();
    values.dest_dir_var = dest_dir_var.get();
    values.log_dir_var = log_dir_var.get();
    values.artwork_size_var = artwork_size_var.get();
    values.episode_order_var = episode_order_var.get();
    values.recursive_var = recursive_var.get();

    SettingsHooks hooks;
    hooks.apply = [this](const SettingsValues& v) {
        tmdb_api_key_var.set(v.tmdb_api_key_var);
        os_api_key_var.set(v.os_api_key_var);
        dest_dir_var.set(v.dest_dir_var);
        log_dir_var.set(v.log_dir_var);
        artwork_size_var.set(v.artwork_size_var);
        episode_order_var.set(v.episode_order_var);
        recursive_var.set(v.recursive_var);
    };
    hooks.cache_path = [this] { return _cache_path(); };
    // A new object: a search still running keeps the one it was given.
    hooks.install_empty_cache = [this] { _cache = std::make_shared<MetadataCache>(); };
    hooks.save_config = [this] { _save_config(); };

    SettingsDialog dialog(this, prompter(), values, std::move(hooks));
    dialog.exec();
}

void KelvoraGUI::_show_library_lookup() {
    LibraryLookupDialog dialog(this, prompter());
    dialog.exec();
}

void KelvoraGUI::_show_duplicate_finder() {
    DuplicateFinderDialog dialog(this, prompter());
    dialog.exec();
}

}  // namespace kelvora::gui
