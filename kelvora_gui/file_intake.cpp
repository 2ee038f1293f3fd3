// File intake: the file and folder choosers, drops from the file manager, paths from the command
// line, the file list and its count. Folder scans run as tasks with the controls locked, so a
// large folder on a slow share never freezes the window; a drop that arrives during a scan waits
// in `_drop_queue` until the scans before it are done, so drops are handled in the order they came.

#include "kelvora/identification/extensions.h"
#include "kelvora/identification/media_scanner.h"
#include "kelvora/support/fs_ops.h"
#include "kelvora/support/path_text.h"
#include "kelvora_gui/gui_log.h"
#include "kelvora_gui/main_window.h"
#include "kelvora_gui/preview_view.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <set>

namespace fs = std::filesystem;

namespace kelvora::gui {

namespace {

// The file's canonical path (absolute, links resolved); for a path that cannot be resolved, its
// absolute, normalised form.
fs::path canonical_key(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (!ec) return c;
    c = fs::absolute(p, ec);
    return ec ? p.lexically_normal() : c.lexically_normal();
}

std::vector<fs::path> canonical_keys(const std::vector<fs::path>& paths) {
    std::vector<fs::path> keys;
    keys.reserve(paths.size());
    for (const auto& p : paths) keys.push_back(canonical_key(p));
    return keys;
}

fs::path from_qstring(const QString& s) { return fs::path(QFile::encodeName(s).toStdString()); }

QString shown(const fs::path& p) { return QString::fromStdString(path_text::display(p)); }

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_video_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && is_video_name(p.filename().native());
}

}  // namespace

// What a worker found for one folder choice or drop.
struct KelvoraGUI::ScanOutcome {
    std::vector<fs::path> folders;  // scanned, in order
    std::vector<fs::path> scanned;  // their files, folder after folder
    std::vector<fs::path> scanned_keys;
    std::vector<fs::path> loose_videos;  // dropped video files (drops only)
    std::vector<fs::path> loose_keys;
    std::vector<fs::path> snapshot;  // _files when the worker started
    std::vector<fs::path> snapshot_keys;
};

namespace {

// Appends each candidate whose key is neither among `keys` nor added before; returns how many.
int append_unique(std::vector<fs::path>& files, std::set<fs::path>& keys, const std::vector<fs::path>& candidates,
                  const std::vector<fs::path>& candidate_keys) {
    int added = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (keys.insert(candidate_keys[i]).second) {
            files.push_back(candidates[i]);
            ++added;
        }
    }
    return added;
}

}  // namespace

void KelvoraGUI::remember_browse_dir(const fs::path& chosen) {
    // The folder itself (for a file, the folder that holds it), as the user reached it: the next
    // chooser opens where the user was, not at the root of its file system.
    fs::path p = chosen;
    if (!is_folder(p)) p = p.parent_path();
    _last_browse_dir = p.empty() ? chosen : p;
}

void KelvoraGUI::scan_in_background(std::vector<fs::path> folders, std::function<void(ScanOutcome&)> done) {
    intake_busy_ = true;
    if (!controls_locked_) {
        _lock_controls();
        intake_locked_ = true;
    }
    auto outcome = std::make_shared<ScanOutcome>();
    outcome->folders = std::move(folders);
    outcome->snapshot = _files;
    const bool recursive = recursive_var.get();
    auto finish = [this, done = std::move(done)](Outcome<std::shared_ptr<ScanOutcome>> scanned) {
        intake_busy_ = false;
        std::shared_ptr<ScanOutcome> result = scanned.ok() ? *scanned.value : std::make_shared<ScanOutcome>();
        if (intake_locked_) {
            intake_locked_ = false;
            _unlock_controls();
        }
        if (_files != result->snapshot) {
            // The list changed meanwhile (a rename run ended and cleared it): key it afresh.
            result->snapshot = _files;
            result->snapshot_keys = canonical_keys(_files);
        }
        if (!scanned.ok()) gui_log().warn("Folder scan failed: {}", scanned.error);
        done(*result);
        emit intake_finished();
        drain_drops();  // the drops that came meanwhile
    };
    tasks_.run<std::shared_ptr<ScanOutcome>>(
        [outcome, recursive](const std::atomic<bool>&) {
            for (const auto& folder : outcome->folders) {
                auto files = scan_media_files(folder, recursive);
                outcome->scanned.insert(outcome->scanned.end(), files.begin(), files.end());
            }
            outcome->scanned_keys = canonical_keys(outcome->scanned);
            outcome->loose_keys = canonical_keys(outcome->loose_videos);
            outcome->snapshot_keys = canonical_keys(outcome->snapshot);
            return outcome;
        },
        std::move(finish));
}

void KelvoraGUI::_browse_files() {
    const QString start = _last_browse_dir ? shown(*_last_browse_dir) : QString();
    const QStringList chosen =
        prompter().choose_files(this, QStringLiteral("Select Video Files"), start, video_file_filters());
    if (chosen.isEmpty()) return;
    _files.clear();
    _loaded_folders.clear();
    for (const QString& c : chosen) _files.push_back(from_qstring(c));
    remember_browse_dir(_files.front());
    _update_file_list();
    _log(QStringLiteral("Loaded %1 file(s)").arg(_files.size()));
}

void KelvoraGUI::_browse_folder() {
    const QString start = _last_browse_dir ? shown(*_last_browse_dir) : QString();
    const QString folder = prompter().choose_folder(this, QStringLiteral("Select Folder to Scan"), start);
    if (folder.isEmpty()) return;
    remember_browse_dir(from_qstring(folder));
    scan_in_background({from_qstring(folder)}, [this, folder](ScanOutcome& o) {
        _files = o.scanned;
        _loaded_folders = {from_qstring(folder)};
        _update_file_list();
        _log(QStringLiteral("Scanned %1: %2 file(s)").arg(folder).arg(o.scanned.size()));
    });
}

void KelvoraGUI::_add_folder() {
    const QString start = _last_browse_dir ? shown(*_last_browse_dir) : QString();
    const QString folder = prompter().choose_folder(this, QStringLiteral("Select Additional Folder to Scan"), start);
    if (folder.isEmpty()) return;
    remember_browse_dir(from_qstring(folder));
    scan_in_background({from_qstring(folder)}, [this, folder](ScanOutcome& o) {
        std::set<fs::path> keys(o.snapshot_keys.begin(), o.snapshot_keys.end());
        const int added = append_unique(_files, keys, o.scanned, o.scanned_keys);
        _loaded_folders.push_back(from_qstring(folder));
        _update_file_list();
        _log(QStringLiteral("Added %1: %2 new file(s), %3 total").arg(folder).arg(added).arg(_files.size()));
    });
}

void KelvoraGUI::_browse_dest() {
    const QString start = _last_browse_dir ? shown(*_last_browse_dir) : QString();
    const QString folder = prompter().choose_folder(this, QStringLiteral("Select Destination Directory"), start);
    if (folder.isEmpty()) return;
    dest_dir_var.set(folder);
    remember_browse_dir(from_qstring(folder));
}

void KelvoraGUI::_clear_files() {
    _files.clear();
    _loaded_folders.clear();
    _matches.clear();
    season_var.set(QString());
    ep_start_var.set(QString());
    _update_file_list();
    _log(QStringLiteral("Cleared all files"));
}

void KelvoraGUI::keep_unmatched_files() {
    // After a run the matched files have gone to their new places; the unmatched ones are still
    // where they were and stay listed, so the user can assign or match them next.
    std::vector<fs::path> files;
    std::vector<MatchResult> matches;
    if (_matches.size() == _files.size()) {
        for (std::size_t i = 0; i < _files.size(); ++i) {
            std::error_code ec;
            if (!_matches[i].matched && fs::exists(_files[i], ec)) {
                files.push_back(_files[i]);
                matches.push_back(_matches[i]);
            }
        }
    }
    if (files.empty()) {
        _clear_files();
        return;
    }
    _files = std::move(files);
    _matches = std::move(matches);
    _update_file_list();
    _log(QStringLiteral("Kept %1 unmatched file(s) in the list").arg(_files.size()));
}

void KelvoraGUI::list_restored_files(const std::vector<fs::path>& files) {
    std::vector<fs::path> present;
    for (const fs::path& f : files)
        if (is_video_file(f)) present.push_back(f);
    if (present.empty()) return;
    std::set<fs::path> keys;
    for (const auto& f : _files) keys.insert(canonical_key(f));
    const int added = append_unique(_files, keys, present, canonical_keys(present));
    _update_file_list();
    _log(QStringLiteral("Listed %1 restored file(s), %2 total").arg(added).arg(_files.size()));
}

void KelvoraGUI::_update_file_list() {
    QStringList names;
    names.reserve(static_cast<qsizetype>(_files.size()));
    for (const auto& f : _files) names << QString::fromStdString(path_text::display_name(f));
    _preview->preview().set_originals(std::move(names));
    _file_count_label->setText(QStringLiteral("%1 file(s)").arg(_files.size()));
    _update_preview();
}

void KelvoraGUI::_on_drop_paths(const std::vector<std::string>& raw_paths) {
    if (raw_paths.empty()) return;
    // Paths keep their bytes; they are decoded (invalid UTF-8 as U+FFFD) only to be shown.
    std::vector<fs::path> folders, videos;
    for (const auto& raw : raw_paths) {
        fs::path p(raw);
        if (is_folder(p)) {
            folders.push_back(p);
        } else if (is_video_file(p)) {
            videos.push_back(p);
        }
    }
    if (!folders.empty()) {
        remember_browse_dir(folders.front());
        const int folder_count = static_cast<int>(folders.size());
        scan_in_background(folders, [this, folder_count, folders](ScanOutcome& o) {
            std::set<fs::path> keys(o.snapshot_keys.begin(), o.snapshot_keys.end());
            const int added = append_unique(_files, keys, o.scanned, o.scanned_keys);
            _loaded_folders.insert(_loaded_folders.end(), folders.begin(), folders.end());
            _update_file_list();
            _log(QStringLiteral("Dropped %1 folder(s): %2 new file(s), %3 total")
                     .arg(folder_count)
                     .arg(added)
                     .arg(_files.size()));
        });
        return;
    }
    if (videos.empty()) return;
    // Loose files: few, and already checked to exist, so keyed here.
    std::set<fs::path> keys;
    for (const auto& f : _files) keys.insert(canonical_key(f));
    const int added = append_unique(_files, keys, videos, canonical_keys(videos));
    remember_browse_dir(videos.front());
    _update_file_list();
    _log(QStringLiteral("Dropped %1 new file(s), %2 total").arg(added).arg(_files.size()));
    emit intake_finished();
}

void KelvoraGUI::open_paths(const QStringList& paths) {
    std::vector<std::string> raw;
    for (const QString& p : paths) {
        std::error_code ec;
        fs::path abs = fs::absolute(from_qstring(p), ec);
        raw.push_back((ec ? from_qstring(p) : abs.lexically_normal()).native());
    }
    if (raw.empty()) return;
    _drop_queue.push_back(std::move(raw));
    drain_drops();
}

void KelvoraGUI::_setup_drag_drop() {
    // Qt delivers drops on every platform, on the main thread: each is handled when it arrives,
    // or when the folder scan before it is done.
    setAcceptDrops(true);
    gui_log().info("Drag-and-drop enabled (Qt)");
}

void KelvoraGUI::drain_drops() {
    // One drop at a time: a drop whose folders are still being scanned holds back the next, so
    // the list grows in the order of the drops.
    while (!intake_busy_ && !_drop_queue.empty()) {
        const std::vector<std::string> paths = std::move(_drop_queue.front());
        _drop_queue.pop_front();
        try {
            _on_drop_paths(paths);
        } catch (const std::exception& e) {
            gui_log().debug("Drop handling failed: {}", e.what());
            return;
        }
    }
}

namespace {
std::vector<std::string> local_paths(const QMimeData* mime) {
    std::vector<std::string> paths;
    if (!mime || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile()) continue;
        // The percent-encoded form keeps a name's bytes even when they are not UTF-8.
        const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
        if (!bytes.isEmpty()) paths.push_back(bytes.toStdString());
    }
    return paths;
}
}  // namespace

void KelvoraGUI::dragEnterEvent(QDragEnterEvent* event) {
    if (!local_paths(event->mimeData()).empty()) event->acceptProposedAction();
}

void KelvoraGUI::dragMoveEvent(QDragMoveEvent* event) {
    if (!local_paths(event->mimeData()).empty()) event->acceptProposedAction();
}

void KelvoraGUI::dropEvent(QDropEvent* event) {
    auto paths = local_paths(event->mimeData());
    if (paths.empty()) return;
    event->acceptProposedAction();
    _drop_queue.push_back(std::move(paths));
    drain_drops();
}

}  // namespace kelvora::gui
