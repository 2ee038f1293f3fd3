#include "kelvora/renaming/plan_executor.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/renaming/file_operation.h"
#include "kelvora/renaming/run_record.h"
#include "kelvora/renaming/source_cleanup.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"

#include <algorithm>
#include <optional>
#include <system_error>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// A subtitle's destination once its video went to `final_video` instead of `planned_video` (a
// numbered name): the video's final stem, then the subtitle's own tail (".en.srt").
fs::path follow_video(const fs::path& subtitle, const fs::path& planned_video, const fs::path& final_video) {
    const std::string planned_name = planned_video.filename().native();
    const std::string final_name = final_video.filename().native();
    if (planned_name == final_name) return subtitle;
    const std::string_view planned_stem = file_stem(planned_name);
    const std::string name = subtitle.filename().native();
    if (name.compare(0, planned_stem.size(), planned_stem) != 0) return subtitle;
    return subtitle.parent_path() / (std::string(file_stem(final_name)) + name.substr(planned_stem.size()));
}

}  // namespace

RunStats execute_rename_plan(const std::vector<PlanEntry>& plan, Operation mode, ConflictStrategy conflict,
                             const CancelCheck& cancel_check, const StatusCallback& status_callback,
                             const fs::path& log_dir, const std::vector<fs::path>& cleanup_roots,
                             LinkFallback link_fallback) {
    RunStats stats;
    stats.total = static_cast<int>(plan.size());
    std::vector<FileOpResult> results;
    results.reserve(plan.size());

    // Recording starts before the first file is touched: a run that cannot be recorded does not
    // start.
    std::optional<detail::RunJournal> journal;
    if (!log_dir.empty()) journal.emplace(log_dir, mode);

    detail::RunContext run;
    run.journal = journal ? &*journal : nullptr;
    if (conflict == ConflictStrategy::overwrite) {
        for (const PlanEntry& entry : plan) {
            if (auto id = fs_ops::file_id(entry.source)) run.plan_sources.insert(*id);
            for (const SubtitleMove& sub : entry.subtitles)
                if (auto id = fs_ops::file_id(sub.source)) run.plan_sources.insert(*id);
        }
    }
    // The record holds absolute paths without "." or ".." parts, so that an undo started anywhere
    // finds the files (and accepts the record). ".." is resolved through the real folders, as the
    // file system would; the file's own name is kept, also when it is a link.
    std::error_code cwd_ec;
    const fs::path cwd = fs::current_path(cwd_ec);
    auto absolute = [&](const fs::path& p) {
        if (cwd_ec && !p.is_absolute()) return p;
        fs::path a = p.is_absolute() ? p : cwd / p;
        // The usual case, an absolute path without "." or ".." parts, as it is.
        const std::string& text = a.native();
        if (text.find("/.") == std::string::npos && text.find("//") == std::string::npos) return a;
        std::error_code ec;
        if (std::none_of(a.begin(), a.end(), [](const fs::path& part) { return part == ".."; }))
            return a.lexically_normal();
        fs::path folder = fs::weakly_canonical(a.parent_path(), ec);
        return ec ? a : folder / a.filename();
    };
    auto operate = [&](const fs::path& source, const fs::path& dest) {
        FileOpResult r =
            detail::rename_file_in_run(absolute(source), absolute(dest), mode, conflict, &run, link_fallback);
        // A file replaced under "overwrite" went to the trash first: its own element, before this
        // one (the journal has it already).
        if (r.replaced_to_trash) results.push_back(trash_result(r.destination, *r.replaced_to_trash));
        if (journal) journal->result(r);
        results.push_back(r);
        return r;
    };

    // What the clean-up looks at: the entries whose video this run moved.
    std::vector<PlanEntry> moved;
    const bool link_run = is_link_operation(mode);
    // The subtitles of an entry whose video went to `video`, with the same operation; those done
    // are added to `done` when given.
    auto subtitles_of = [&](const PlanEntry& entry, const fs::path& video, PlanEntry* done) {
        for (const SubtitleMove& sub : entry.subtitles) {
            const FileOpResult s = operate(sub.source, follow_video(sub.destination, entry.destination, video));
            if (s.success) {
                report(status_callback, "  Subtitle: " + path_text::display_name(sub.source));
                if (done) done->subtitles.push_back(sub);
            } else if (s.action != "skipped") {
                ++stats.errors;
                report(status_callback,
                       "  ERROR: Subtitle " + path_text::display_name(sub.source) + ": " + s.error.value_or(""));
            }
        }
    };
    const std::string count = std::to_string(plan.size());
    try {
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const PlanEntry& entry = plan[i];
            if (cancel_check && cancel_check()) {
                report(status_callback, "Operation cancelled");
                throw RenameCancelled();
            }
            const FileOpResult r = operate(entry.source, entry.destination);
            // Named after the operation: "suffix" may have numbered the destination.
            if (status_callback) {
                std::string line = "[" + std::to_string(i + 1) + "/" + count + "] " +
                                   path_text::display_name(entry.source) + " \u2192 " +
                                   path_text::display_name(r.destination);
                // A link run says what each file became (a fallback copy says "copy").
                if (link_run)
                    line += " (" + std::string(operation_words(r.action == "copy" ? Operation::copy : mode)) + ")";
                report(status_callback, line);
            }
            if (r.in_place) {
                // Nothing to do for the video; its subtitles may still need their links.
                ++stats.skipped;
                report(status_callback, "  Already in place: " + path_text::display_name(r.destination));
                subtitles_of(entry, r.destination, nullptr);
            } else if (r.action == "skipped") {
                ++stats.skipped;
                if (r.error) report(status_callback, "  Skipped: " + *r.error);
            } else if (r.success) {
                ++stats.completed;
                stats.completed_entries.push_back(i);
                stats.completed_destinations.push_back(r.destination);
                if (mode == Operation::rename) {
                    PlanEntry done;
                    done.source = entry.source;
                    done.destination = r.destination;
                    subtitles_of(entry, r.destination, &done);
                    moved.push_back(std::move(done));
                } else {
                    subtitles_of(entry, r.destination, nullptr);
                }
            } else {
                ++stats.errors;
                report(status_callback, "  ERROR: " + r.error.value_or(""));
            }
        }

        if (mode == Operation::rename && stats.completed > 0) {
            report(status_callback, "Cleaning up source folders...");
            const int deleted =
                _cleanup_residual_files(moved, status_callback, cleanup_roots, [&](const FileOpResult& t) {
                    if (journal) {
                        journal->result(t);
                        journal->flush();
                    }
                    results.push_back(t);
                });
            stats.residual_files_deleted = deleted;
            report(status_callback, "  Moved " + std::to_string(deleted) + " residual file(s) to trash");
            const int removed = _cleanup_empty_folders(moved, status_callback, cleanup_roots);
            stats.empty_folders_removed = removed;
            report(status_callback, "  Removed " + std::to_string(removed) + " empty folder(s)");
        }
    } catch (...) {
        // A run that ends early still leaves the manifest of what it did; failing that, the
        // journal stays as its record.
        if (journal) {
            try {
                journal->finish(results);
            } catch (const std::exception& e) {
                log().warn("Manifest not written, the undo journal stays: {}", e.what());
            }
        }
        throw;
    }
    if (journal) stats.manifest_path = journal->finish(results);
    return stats;
}

}  // namespace kelvora
