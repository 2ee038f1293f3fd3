// Rename and undo workflow: the rename run with its cancel, its completion, and undo.
//
// The rename worker drives the engine's run pipeline (plan, execution with its journal and
// clean-up, NFO files and artwork) as a task, on a copy of what the window held when the run
// started; it never touches a widget. Its progress reaches the bar as the latest value, at most
// one call waiting at a time, so a long plan cannot flood the event loop.

#include "kelvora_gui/main_window.h"

#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/rename_plan.h"
#include "kelvora/renaming/run_options.h"
#include "kelvora/renaming/undo.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/session/rename_session.h"
#include "kelvora_gui/gui_log.h"
#include "kelvora_gui/theme.h"

#include <QFile>
#include <QProgressBar>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <typeinfo>

namespace kelvora::gui {

namespace fs = std::filesystem;

namespace {

// Colours of the button while it offers a run; `_on_rename_complete` puts them back after every
// run.
constexpr const char* RENAME_COLOR = "#27ae60";
constexpr const char* RENAME_HOVER_COLOR = "#229954";
// Colours of the same button while it acts as Cancel during a run, set when the run starts.
constexpr const char* CANCEL_COLOR = "#c0392b";
constexpr const char* CANCEL_HOVER_COLOR = "#a93226";

// Goes through Qt's local file name encoding rather than plain UTF-8, so a name typed in the
// window reaches the file system in the encoding QFile itself would use.
fs::path path_of(const QString& text) { return fs::path(QFile::encodeName(text).toStdString()); }

// "rename" → "Rename".
QString capitalized(const QString& lower) { return lower.isEmpty() ? lower : lower.left(1).toUpper() + lower.mid(1); }

// Purely lexical: both paths are normalised and compared component by component, without touching
// the disk. Example: "/a/b/c.mkv" in "/a/b" matches "/", "a" and "b", then the file still has
// "c.mkv", so true; "/a/bc.mkv" stops at "bc.mkv" against "b", so false.
bool lies_inside(const fs::path& file, const fs::path& folder) {
    const fs::path f = file.lexically_normal(), d = folder.lexically_normal();
    auto fi = f.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
        // A folder written with a trailing separator normalises to an empty last component;
        // reaching it means every real component already matched, so the answer is true at once.
        if (di->empty() && std::next(di) == d.end()) return true;  // trailing separator
        if (fi == f.end() || *fi != *di) return false;
    }
    // Every folder component matched; the file lies inside only when it has at least one component
    // more, so a folder never lies inside itself.
    return fi != f.end();
}

// Everything the worker needs, taken on the main thread when the run starts.
struct RunRequest {
    // A copy, so matching or assigning in the window while the run goes on cannot change what the
    // worker renames.
    std::vector<MatchResult> matches;
    // Empty when the destination field is blank; the worker then passes an empty path to the plan.
    std::optional<fs::path> dest;
    bool subtitles = true;
    std::optional<Operation> operation;  // null: the menu held a text that is no operation
    std::string operation_text;          // lower case, as the menu's text
    // Stays `fail` unless the user answered yes to the second question about copying unlinkable
    // files.
    LinkFallback link_fallback = LinkFallback::fail;
    std::string link_notice;  // what the plan said about files that cannot be linked, for the log
    // Lower-cased menu text, parsed only in the worker, so an unknown rule fails the run there
    // with a logged error instead of on the main thread.
    std::string conflict;
    MediaType mode = MediaType::tv;
    SidecarOptions sidecars;
    fs::path log_dir;
    // When set, the worker throws it as soon as the plan is built, so the failure is logged
    // through the same catch as any other.
    std::string log_dir_error;  // the log folder could not be made
    // Folders the run may clean up, from `_cleanup_roots` at the moment the run starts.
    std::vector<fs::path> cleanup_roots;
};

}  // namespace

// Menu text of each operation. `rename` breaks out of the switch to the common return, so any
// value not listed also reads "Rename".
QString operation_label(Operation operation) {
    switch (operation) {
        case Operation::copy:
            return QStringLiteral("Copy");
        case Operation::hardlink:
            return QStringLiteral("Hard Link");
        case Operation::reflink:
            return QStringLiteral("Reflink");
        case Operation::symlink:
            return QStringLiteral("Symbolic Link");
        case Operation::rename:
            break;
    }
    return QStringLiteral("Rename");
}

// Exact, case-sensitive match against each label, so a lower-cased menu text such as "copy" gives
// nullopt; the caller passes the menu text as it stands for that reason.
std::optional<Operation> operation_of_label(const QString& label) {
    for (Operation op :
         {Operation::rename, Operation::copy, Operation::hardlink, Operation::reflink, Operation::symlink})
        if (label == operation_label(op)) return op;
    return std::nullopt;
}

// The loaded folders first, in their order, then one root per file lying outside all of them, from
// `cleanup_root_of`. Example: folders {/tv}, files /tv/a.mkv and /dl/x/b.mkv give [/tv,
// cleanup_root_of(/dl/x/b.mkv)].
std::vector<fs::path> KelvoraGUI::_cleanup_roots() const {
    std::vector<fs::path> roots = _loaded_folders;
    // Seeded with the loaded folders, so a file's own root equal to one of them, or shared by
    // several files, is added only once.
    std::set<fs::path> seen(roots.begin(), roots.end());
    for (const fs::path& file : _files) {
        const bool covered = std::any_of(_loaded_folders.begin(), _loaded_folders.end(),
                                         [&](const fs::path& folder) { return lies_inside(file, folder); });
        if (covered) continue;
        const fs::path own = cleanup_root_of(file);
        if (seen.insert(own).second) roots.push_back(own);
    }
    return roots;
}

void KelvoraGUI::_on_rename() {
    // While a run is going, the button is its Cancel: this only raises the flag and disables the
    // button, so a second click cannot repeat the request; the run ends later through its
    // completion handler.
    if (_running.load()) {
        _cancel_requested = true;
        _rename_btn->setText(QStringLiteral("Cancelling..."));
        _rename_btn->setEnabled(false);
        return;
    }
    if (_matches.empty()) {
        prompter().show_message(this, MessageKind::warning, QStringLiteral("No Matches"),
                                QStringLiteral("Match files first (Auto Match or Manual Match)."));
        return;
    }
    const auto matched =
        std::count_if(_matches.begin(), _matches.end(), [](const MatchResult& m) { return m.matched; });
    if (matched == 0) {
        prompter().show_message(this, MessageKind::warning, QStringLiteral("No Matched Files"),
                                QStringLiteral("No files were matched. Try searching or adjusting your query."));
        return;
    }
    // Lower-cased for the question and the log, while `chosen` below is parsed from the menu text
    // as shown, since the labels compare case-sensitively.
    const QString operation = operation_var.get().toLower();
    const std::optional<Operation> chosen = operation_of_label(operation_var.get());
    QString question = QStringLiteral("%1 %2 file(s)?\n\nOperation: %3\nConflict: %4")
                           .arg(capitalized(operation))
                           .arg(matched)
                           .arg(operation, conflict_var.get());
    if (!dest_dir_var.get().isEmpty()) question += QStringLiteral("\nDestination: ") + dest_dir_var.get();
    // The question shows the destination as typed; the path used for the plan and the run is the
    // trimmed text.
    const QString dest = dest_dir_var.get().trimmed();
    // A hard link or reflink that cannot be made where it is planned is told before anything
    // runs, and the user chooses: copy those files, or let them fail.
    std::size_t unlinkable = 0;
    std::string reason;
    // Only hard links and reflinks are checked in advance; this plan is built for that check alone
    // and is thrown away.
    if (chosen == Operation::hardlink || chosen == Operation::reflink) {
        const std::vector<PlanEntry> plan =
            build_rename_plan(_matches, dest.isEmpty() ? fs::path() : path_of(dest), false);
        const std::vector<LinkObstacle> obstacles = find_link_obstacles(plan, *chosen);
        unlinkable = obstacles.size();
        if (unlinkable > 0) {
            // Only the first obstacle's reason is shown and logged, even when several files are
            // blocked for different reasons.
            reason = obstacles.front().reason;
            question += QString::fromStdString(
                fmt::format("\n\n{} file(s) cannot get a {}: {}.", unlinkable, operation_words(*chosen), reason));
        }
    }
    // Answering no leaves everything as it was: no flags are set and no task starts.
    if (!prompter().ask_yes_no(this, QStringLiteral("Confirm"), question)) return;
    LinkFallback fallback = LinkFallback::fail;
    if (unlinkable > 0) {
        // `operation_words` yields a view with data and size, turned into a QString as UTF-8 for
        // the fallback question.
        const QString words =
            QString::fromUtf8(operation_words(*chosen).data(), static_cast<int>(operation_words(*chosen).size()));
        if (prompter().ask_yes_no(this, QStringLiteral("Link Fallback"),
                                  QStringLiteral("Copy the %1 file(s) that cannot get a %2?\n\n"
                                                 "No: those files fail and nothing is left of them.")
                                      .arg(unlinkable)
                                      .arg(words)))
            fallback = LinkFallback::copy;
    }

    // Shared, so the worker lambda and every copy of it read one request that outlives this call.
    auto request = std::make_shared<RunRequest>();
    request->matches = _matches;
    if (!dest.isEmpty()) request->dest = path_of(dest);
    request->subtitles = subtitles_var.get();
    request->operation = chosen;
    request->operation_text = operation.toStdString();
    request->link_fallback = fallback;
    if (unlinkable > 0)
        request->link_notice = fmt::format("{} file(s) cannot get a {} ({}): {}", unlinkable, operation_words(*chosen),
                                           reason, fallback == LinkFallback::copy ? "copied instead" : "they fail");
    request->conflict = conflict_var.get().toLower().toStdString();
    // Any mode but "TV Shows" starts as movie; "Auto" then replaces it with the kind the matches
    // give.
    request->mode = mode_var.get() == QStringLiteral("TV Shows") ? MediaType::tv : MediaType::movie;
    if (mode_var.get() == QStringLiteral("Auto")) {
        // The matches say what each file is: TV, movie, or a batch of both (unknown).
        std::vector<MediaType> kinds;
        for (const MatchResult& m : _matches) kinds.push_back(m.is_tv() ? MediaType::tv : MediaType::movie);
        request->mode = batch_media_type(kinds);
    }
    request->sidecars.nfo = nfo_var.get();
    request->sidecars.artwork = artwork_var.get();
    request->sidecars.artwork_size = artwork_size_var.get().toStdString();
    request->sidecars.artwork_count_per_show = true;
    // A log folder that cannot be made does not stop the run from starting here; its message
    // travels to the worker, which fails the run with it.
    try {
        request->log_dir = _get_log_dir();
    } catch (const std::exception& e) {
        request->log_dir_error = e.what();
    }
    request->cleanup_roots = _cleanup_roots();

    _running = true;
    // Cleared here, so a cancel left over from an earlier run or match cannot stop this one.
    _cancel_requested = false;
    _rename_btn->setText(QStringLiteral("Cancel"));
    theme::set_button_colors(_rename_btn, QString::fromLatin1(CANCEL_COLOR), QString::fromLatin1(CANCEL_HOVER_COLOR));
    _lock_controls();
    // Enabled again after the lock so that it stays clickable as Cancel throughout the run.
    _rename_btn->setEnabled(true);

    // Taken on the main thread and captured by value; the worker uses only these, the request and
    // the shared cache, never the window.
    auto percent = progress_value_->setter();
    const StatusCallback log = status_callback();
    const CancelCheck cancelled = cancel_check();
    const std::shared_ptr<MetadataCache> cache = _cache;
    tasks_.run<bool>(
        [request, percent, log, cancelled, cache](const std::atomic<bool>&) {
            try {
                const std::vector<PlanEntry> plan =
                    build_rename_plan(request->matches, request->dest.value_or(fs::path()), request->subtitles);
                if (!request->log_dir_error.empty()) throw std::runtime_error(request->log_dir_error);
                ExecuteOptions options;
                const auto conflict = parse_conflict_strategy(request->conflict);
                if (!conflict) throw std::invalid_argument("Unknown conflict rule: " + request->conflict);
                if (!request->operation) throw std::invalid_argument("Unknown operation: " + request->operation_text);
                options.operation = *request->operation;
                options.link_fallback = request->link_fallback;
                options.conflict = *conflict;
                if (is_link_operation(options.operation)) {
                    log("Operation: " + std::string(operation_words(options.operation)));
                    if (!request->link_notice.empty()) log(request->link_notice);
                }
                options.log_dir = request->log_dir;
                options.cleanup_roots = request->cleanup_roots;
                // Integer percentage: 3 of 8 done gives 300 / 8 = 37; a total of 0 gives 0 instead
                // of a division by zero.
                RunCallbacks callbacks{log, cancelled, [percent](std::size_t done, std::size_t total) {
                                           percent(total ? static_cast<int>(done * 100 / total) : 0);
                                       }};
                const PlanRun run = run_plan(plan, options, request->mode, *cache, request->sidecars, callbacks);
                log(fmt::format("Done: {} completed, {} skipped, {} errors", run.stats.completed, run.stats.skipped,
                                run.errors));
            } catch (const RenameCancelled&) {
                log("Operation cancelled");
            } catch (const std::exception& e) {
                log(std::string("ERROR: ") + e.what());
                gui_log().error("Rename failed\n{}: {}", typeid(e).name(), e.what());
            }
            // Always true, so the task's outcome fails only when what escapes the lambda is not a
            // std::exception.
            return true;
        },
        [this](Outcome<bool> done) {
            if (!done.ok()) {
                // Only a failure that is not an exception class ends up here.
                _log(QStringLiteral("ERROR: %1").arg(QString::fromStdString(done.error)));
                gui_log().error("Rename failed\n{}", done.error);
            }
            // Cleared before the completion step, so the button works as Rename again as soon as
            // it is re-enabled.
            _running = false;
            // `_on_rename_complete` compares this count with the file list to decide whether to
            // keep the unmatched files.
            _rename_file_count = static_cast<int>(_files.size());
            _on_rename_complete();
        });
}

void KelvoraGUI::_on_rename_complete() {
    _unlock_controls();
    // The label follows the operation menu as it is now, which may differ from the one the run
    // used.
    _rename_btn->setText(action_button_label(operation_var.get()));
    theme::set_button_colors(_rename_btn, QString::fromLatin1(RENAME_COLOR), QString::fromLatin1(RENAME_HOVER_COLOR));
    _rename_btn->setEnabled(true);
    _progress->setValue(0);
    save_cache_in_background();
    if (static_cast<int>(_files.size()) == _rename_file_count.load()) keep_unmatched_files();
}

// The newest manifest comes first from `get_undo_manifests`; only that one is offered and undone.
void KelvoraGUI::_on_undo() {
    fs::path log_dir;
    std::vector<fs::path> manifests;
    try {
        log_dir = _get_log_dir();
        manifests = get_undo_manifests(log_dir);
    } catch (const std::exception& e) {
        // A log folder or manifest list that cannot be read ends the undo with a log line and no
        // dialog.
        _log(std::string("Undo error: ") + e.what());
        return;
    }
    if (manifests.empty()) {
        prompter().show_message(this, MessageKind::info, QStringLiteral("Nothing to Undo"),
                                QStringLiteral("No rename operations to undo."));
        return;
    }
    const QString name = QString::fromStdString(manifests.front().filename().string());
    if (!prompter().ask_yes_no(this, QStringLiteral("Confirm Undo"),
                               QStringLiteral("Undo the last operation?\n\n") + name)) {
        return;
    }
    _log(QStringLiteral("Undoing last operation..."));
    _lock_controls();
    // Closing the window asks first during an undo, as during a rename run, and waits for it.
    _undo_running = true;
    const StatusCallback log = status_callback();
    // The task hands back the videos that came back to their places, to be listed again.
    tasks_.run<std::vector<fs::path>>(
        [log_dir, log](const std::atomic<bool>&) {
            std::vector<fs::path> restored;
            try {
                UndoStats stats = undo_last_operation(log_dir, log);
                log(fmt::format("Undo complete: {} restored, {} errors", stats.restored, stats.errors));
                // Filled only when the undo returns; an exception leaves the list empty, so
                // nothing is listed again.
                restored = std::move(stats.restored_files);
            } catch (const std::exception& e) {
                log(std::string("Undo error: ") + e.what());
            }
            return restored;
        },
        [this](Outcome<std::vector<fs::path>> done) {
            // The controls are unlocked whatever the outcome; restored files are listed only when
            // the task produced a value.
            if (!done.ok()) _log(QStringLiteral("Undo error: %1").arg(QString::fromStdString(done.error)));
            _undo_running = false;
            _unlock_controls();
            if (done.ok()) list_restored_files(*done.value);
        });
}

}  // namespace kelvora::gui
