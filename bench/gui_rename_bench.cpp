// A 2,000-file move run started from the window's Rename button, against the same run through
// the engine's run pipeline on one thread as the command line drives it (plan, then execute_run),
// on a fresh copy of the same tree each time. The window's figure runs from the click to the
// completion step; "max_stall_ms" is the largest gap of a 5 ms heartbeat timer on the window's
// event loop meanwhile (the window keeps painting when it stays small).

#include "../tests/gui/window_access.h"
#include "kelvora/renaming/rename_plan.h"
#include "kelvora/session/rename_session.h"
#include "kelvora_gui/main_window.h"
#include "kelvora_gui/prompter.h"
#include "kelvora_gui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kelvora;
using namespace kelvora::gui;
namespace fs = std::filesystem;

namespace {

// The last file, S01E1999, is the one checked after the window run.
constexpr int FILES = 2000;

// This prompter answers yes to every question and returns empty choices, so no dialog stops the
// timed run.
class YesPrompter final : public Prompter {
public:
    void show_message(QWidget*, MessageKind, const QString&, const QString&) override {}
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return true; }
    QStringList choose_files(QWidget*, const QString&, const QString&, const QStringList&) override { return {}; }
    QString choose_folder(QWidget*, const QString&, const QString&) override { return {}; }
};

// The process id in the folder name keeps two runs at once from sharing a tree.
fs::path bench_root() { return fs::temp_directory_path() / ("kelvora-rename-bench-" + std::to_string(::getpid())); }

// A fresh tree of FILES small videos and their matches.
std::vector<MatchResult> make_tree(const fs::path& root) {
    // Any leftover tree is removed first, so each iteration starts from the same 2,000 fresh
    // sources.
    fs::remove_all(root);
    fs::create_directories(root / "downloads");
    std::vector<MatchResult> matches;
    for (int i = 0; i < FILES; ++i) {
        MatchResult m;
        m.source = root / "downloads" / ("Show.S01E" + std::to_string(i) + ".mkv");
        std::ofstream(m.source) << "v";
        // new_path is relative: the window places it under its Destination entry and the pipeline
        // under root/"Library".
        m.new_path = fs::path("Show (2020)/Season 01") / ("Show - S01E" + std::to_string(i) + ".mkv");
        m.matched = true;
        m.season = 1;
        matches.push_back(std::move(m));
    }
    return matches;
}

void BM_Move2000_Window(benchmark::State& state) {
    for (auto _ : state) {
        // Building the tree and setting up the window stay out of the figure; with manual time the
        // reported time comes only from the clock started below.
        state.PauseTiming();
        const fs::path root = bench_root();
        auto matches = make_tree(root);
        KelvoraGUI window(std::make_shared<YesPrompter>());
        window.show();
        KelvoraGUI::TestAccess access(window);
        // The NFO Files and Artwork boxes are found by accessible name and turned off, so the
        // window run leaves those extras out.
        for (QCheckBox* box : window.findChildren<QCheckBox*>())
            if (box->accessibleName() == "NFO Files" || box->accessibleName() == "Artwork") box->setChecked(false);
        for (QLineEdit* entry : window.findChildren<QLineEdit*>())
            if (entry->accessibleName() == "Destination")
                entry->setText(QString::fromStdString((root / "Library").string()));
        access.log_dir_var().set(QString::fromStdString((root / "logs").string()));
        // The file list and matches are filled in directly, skipping the window's own scan and
        // matching.
        access.files().clear();
        for (const auto& m : matches) access.files().push_back(m.source);
        access.matches() = matches;
        // Events queued by the setup are handled here so they do not land in the timed span.
        QCoreApplication::processEvents();
        state.ResumeTiming();

        QElapsedTimer clock;
        qint64 last_tick = 0, max_gap = 0;
        QTimer heartbeat;
        // Each timeout records the largest gap since the previous one; a gap well above 5 ms means
        // the loop was busy elsewhere.
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            max_gap = std::max(max_gap, now - last_tick);
            last_tick = now;
        });
        clock.start();
        heartbeat.start(5);
        // The button is found by object name; clicking it starts the move run.
        window.findChild<QPushButton*>("actionButton")->click();
        // The run counts as done only once the controls unlock and no log line is still waiting to
        // be shown. WaitForMoreEvents sleeps between events, and the 5 ms heartbeat keeps waking
        // it.
        while (access.controls_locked() || access.pending_log_lines() > 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const qint64 total = clock.elapsed();
        heartbeat.stop();
        state.SetIterationTime(static_cast<double>(total) / 1000.0);
        state.counters["max_stall_ms"] = static_cast<double>(max_gap);
        // Checking the last destination confirms the run really moved files before its time is
        // trusted.
        if (!fs::exists(root / "Library/Show (2020)/Season 01/Show - S01E1999.mkv")) state.SkipWithError("not moved");
        // The tree is removed inside the iteration, and the window is destroyed at the end of the
        // loop body.
        fs::remove_all(root);
    }
}

void BM_Move2000_Pipeline(benchmark::State& state) {
    for (auto _ : state) {
        const fs::path root = bench_root();
        auto matches = make_tree(root);
        QElapsedTimer clock;
        clock.start();
        // The plan uses the same library folder the window was given, so both runs move the same
        // files to the same places.
        const auto plan = build_rename_plan(matches, root / "Library", true);
        ExecuteOptions options;
        options.log_dir = root / "logs";
        options.cleanup_roots = {root / "downloads"};
        std::size_t lines = 0;
        // The callback adds up the lengths of the log lines so they are consumed as the window's
        // would be; DoNotOptimize keeps that sum from being optimized out.
        execute_run(plan, options, RunCallbacks{[&](const std::string& l) { lines += l.size(); }, {}, {}});
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        benchmark::DoNotOptimize(lines);
        fs::remove_all(root);
    }
}

}  // namespace

// One iteration per repetition, three repetitions: each timed run gets its own fresh tree.
BENCHMARK(BM_Move2000_Pipeline)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Move2000_Window)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The offscreen platform is set only when the caller has chosen none.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // KELVORA_HOME points at a per-process temporary folder, so anything the app keeps there lands
    // in a throwaway place that is removed after the benchmarks.
    const auto home = fs::temp_directory_path() / ("kelvora-bench-" + std::to_string(::getpid()));
    ::setenv("KELVORA_HOME", home.c_str(), 1);
    QApplication app(argc, argv);
    // The theme is applied as in the application, so painting during the run costs what it
    // normally does.
    theme::apply(app);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
