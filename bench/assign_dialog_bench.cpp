// The assign-episode dialog over a long-running show (40 seasons, 1,000 episodes) served by the
// fake TMDb on 127.0.0.1 with a small delay per request: how long loading takes, the longest time
// the window's event loop was blocked meanwhile, and the time of one filter keystroke with the
// view's redraw.

#include "fakes/fake_tmdb.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora_gui/dialogs/assign_episode_dialog.h"
#include "kelvora_gui/prompter.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTextEdit>
#include <QTimer>

#include <cstdlib>
#include <memory>

using namespace kelvora;
using namespace kelvora::gui;

namespace {

// Forty seasons of 25 episodes give the 1,000 episodes that the check after each load requires.
constexpr int SEASONS = 40;
constexpr int EPISODES_PER_SEASON = 25;

std::unique_ptr<testing::FakeTmdb> make_show() {
    auto tmdb = std::make_unique<testing::FakeTmdb>();
    // The show record's number_of_seasons is set to 40, matching the seasons added below, so a
    // complete load covers every season.
    tmdb->add_show(1, "Long Runner", "1980-01-01")["number_of_seasons"] = SEASONS;
    for (int s = 1; s <= SEASONS; ++s) tmdb->add_season(1, s, 1, EPISODES_PER_SEASON);
    // Every fake request waits 5 ms, so the load lasts long enough for the heartbeat below to
    // catch any stall of the event loop.
    tmdb->delay(std::chrono::milliseconds(5));
    return tmdb;
}

void BM_LoadWithoutBlocking(benchmark::State& state) {
    auto tmdb = make_show();
    DialogPrompter prompter;
    QWidget window;
    double worst_stall_ms = 0;
    for (auto _ : state) {
        auto cache = std::make_shared<MetadataCache>();  // cold: every season over the socket
        AssignEpisodeDialog dialog(&window, prompter, cache, "/dev/null", "x.mkv",
                                   json{{"id", 1}, {"name", "Long Runner"}});
        dialog.show();
        QElapsedTimer gap;
        gap.start();
        QTimer tick;
        tick.setInterval(1);
        // The timer asks for a tick every 1 ms, so the gap between two ticks is how long the event
        // loop could not serve timers; the worst gap is kept across all three iterations.
        QObject::connect(&tick, &QTimer::timeout, [&] {
            worst_stall_ms = std::max(worst_stall_ms, gap.nsecsElapsed() / 1e6);
            gap.restart();
        });
        tick.start();
        while (dialog.loading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        tick.stop();
        // 40 × 25 = 1,000; any other count fails the run instead of reporting a fast but partial
        // load.
        if (dialog.all_episodes().size() != SEASONS * EPISODES_PER_SEASON)
            state.SkipWithError("not every episode loaded");
    }
    state.counters["worst_event_loop_stall_ms"] = worst_stall_ms;
}
// Three iterations, each with a new empty cache, so each iteration is a cold load.
BENCHMARK(BM_LoadWithoutBlocking)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FilterKeystroke(benchmark::State& state) {
    auto tmdb = make_show();
    DialogPrompter prompter;
    QWidget window;
    auto cache = std::make_shared<MetadataCache>();
    AssignEpisodeDialog dialog(&window, prompter, cache, "/dev/null", "x.mkv",
                               json{{"id", 1}, {"name", "Long Runner"}});
    // The full load finishes before the timed loop, so only filtering and redrawing are measured.
    dialog.show();
    while (dialog.loading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The ten texts type a filter letter by letter and then erase it; the final empty text
    // restores the full list before the cycle repeats.
    const QStringList keystrokes = {"t", "ti", "tit", "titl", "title", "title ", "title 1", "title 1", "title ", ""};
    double worst_ms = 0;
    int i = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // The index wraps around the list: iteration 12 uses 12 % 10 = 2, "tit".
        dialog.filter_entry->setText(keystrokes[i++ % keystrokes.size()]);
        // repaint() paints at once, unlike update(), so the redraw falls inside the timed span.
        dialog.episode_view->viewport()->repaint();
        worst_ms = std::max(worst_ms, timer.nsecsElapsed() / 1e6);
    }
    state.counters["worst_keystroke_ms"] = worst_ms;
}
BENCHMARK(BM_FilterKeystroke)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
