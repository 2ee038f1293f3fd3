// 100,000 log lines written by a worker thread into the window's log, on real widgets offscreen.
// Measures how long until every line is in the log box, and the longest time the event loop was
// kept from other work meanwhile (a 5 ms heartbeat timer's largest gap): the window freezes when
// that gap is large. Compared with the plain way of posting one call per line to `_append_log`.

#include "../tests/gui/window_access.h"
#include "kelvora_gui/main_window.h"
#include "kelvora_gui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace kelvora::gui;

namespace {

constexpr int LINES = 100000;

void run(benchmark::State& state, bool batched) {
    for (auto _ : state) {
        KelvoraGUI window;
        window.show();
        QCoreApplication::processEvents();
        KelvoraGUI::TestAccess access(window);
        QPlainTextEdit* log = window.findChild<QPlainTextEdit*>();
        const int blocks_before = log->document()->blockCount();

        QElapsedTimer clock;
        qint64 last_tick = 0, max_gap = 0;
        QTimer heartbeat;
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            max_gap = std::max(max_gap, now - last_tick);
            last_tick = now;
        });
        clock.start();
        heartbeat.start(5);

        std::thread worker([&window, &access, batched] {
            auto status = access.status_callback();
            for (int i = 0; i < LINES; ++i) {
                std::string line = "  Moving: Show.S01E" + std::to_string(i) + ".mkv \xE2\x86\x92 Show - S01E" +
                                   std::to_string(i) + " - Title.mkv";
                if (batched) {
                    status(line);
                } else {
                    QString text = QString::fromStdString(line);
                    QMetaObject::invokeMethod(
                        &window, [&access, text] { access.append_log(text); }, Qt::QueuedConnection);
                }
            }
        });
        while (log->document()->blockCount() - blocks_before < LINES) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        const qint64 total = clock.elapsed();
        worker.join();
        heartbeat.stop();
        state.SetIterationTime(static_cast<double>(total) / 1000.0);
        state.counters["total_ms"] = static_cast<double>(total);
        state.counters["max_stall_ms"] = static_cast<double>(max_gap);
    }
}

void BM_LogFromWorker_Batched(benchmark::State& state) { run(state, true); }
void BM_LogFromWorker_OneCallPerLine(benchmark::State& state) { run(state, false); }

}  // namespace

BENCHMARK(BM_LogFromWorker_Batched)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogFromWorker_OneCallPerLine)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const auto home = std::filesystem::temp_directory_path() / ("kelvora-bench-" + std::to_string(::getpid()));
    ::setenv("KELVORA_HOME", home.c_str(), 1);
    QApplication app(argc, argv);
    theme::apply(app);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
