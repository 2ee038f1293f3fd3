// Identification of a batch of tiny Matroska files with title tags (1,000 unless
// KELVORA_BENCH_FILES says otherwise), no OpenSubtitles key: the title tags read in-process
// against one ffprobe run per file, side by side. Both must give the same records and the same
// log lines. Needs ffmpeg and ffprobe on PATH.

#include "kelvora/identification/batch_identification.h"
#include "kelvora/identification/enhanced_identification.h"
#include "kelvora/services/opensubtitles.h"
#include "kelvora/support/log.h"
#include "kelvora/support/process.h"

#include <spdlog/sinks/ostream_sink.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace kelvora;

namespace {

// `count` tiny Matroska files with episode title tags, made by a few ffmpeg runs of many outputs.
std::vector<fs::path> make_batch(const fs::path& folder, int count) {
    fs::create_directories(folder);
    fs::path tpl = folder / "template.mkv";
    auto made = process::run(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.1", "-y", tpl.string()}, 60);
    if (!made.ok()) throw std::runtime_error("ffmpeg failed: " + made.err);
    std::vector<fs::path> files;
    for (int first = 1; first <= count; first += 100) {
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", tpl.string()};
        for (int i = first; i < first + 100 && i <= count; ++i) {
            fs::path f = folder / ("video" + std::to_string(i) + ".mkv");
            for (std::string a : {"-map", "0", "-c", "copy", "-metadata"}) argv.push_back(a);
            argv.push_back("title=Some.Show.S01E" + std::to_string(i));
            argv.push_back("-y");
            argv.push_back(f.string());
            files.push_back(f);
        }
        auto r = process::run(argv, 300);
        if (!r.ok()) throw std::runtime_error("ffmpeg failed: " + r.err);
    }
    return files;
}

// CPU seconds of this process and of its ended children.
double cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
    }
    return total;
}

struct Timed {
    std::vector<ParsedMedia> records;
    std::string log;
    double seconds;
    double cpu;
};

// Identification of the batch as identify_files does it, with the title tags read by ffprobe:
// the path every title read took before the in-process reader.
std::vector<ParsedMedia> identify_with_ffprobe(const std::vector<fs::path>& files, unsigned parallelism) {
    std::vector<std::optional<std::string>> titles(files.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t k = next++; k < files.size(); k = next++)
            titles[k] = detail::read_media_title_ffprobe(files[k], detail::FFPROBE_TIMEOUT);
    };
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < parallelism; ++t) pool.emplace_back(worker);
    }
    std::vector<ParsedMedia> out;
    for (std::size_t i = 0; i < files.size(); ++i)
        out.push_back(detail::enhanced_parse_with(files[i], identify_by_hash(files[i]), [&] { return titles[i]; }));
    return out;
}

template <typename Run>
Timed timed_run(Run&& run) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    sink->set_pattern("%l %v");
    log_ptr()->sinks().push_back(sink);
    const double cpu_start = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto records = run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    log_ptr()->sinks().pop_back();
    return {records, captured.str(), seconds, cpu};
}

}  // namespace

int main() {
    char pattern[] = "/tmp/kelvora-identification-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    const char* count_env = std::getenv("KELVORA_BENCH_FILES");
    const int count = count_env ? std::atoi(count_env) : 1000;
    std::cout << "Making " << count << " tagged files..." << std::endl;
    auto files = make_batch(folder, count);
    log_ptr()->sinks().clear();     // keep the console quiet; each run captures its own lines
    set_opensubtitles_api_key("");  // no hash look-ups: the title tags decide

    const unsigned parallel = default_identification_parallelism();
    timed_run([&] { return identify_files(files, parallel); });  // warm the page cache and load the library
    Timed in_process = timed_run([&] { return identify_files(files, parallel); });
    Timed by_ffprobe = timed_run([&] { return identify_with_ffprobe(files, parallel); });
    bool same = in_process.records == by_ffprobe.records && in_process.log == by_ffprobe.log;
    for (std::size_t i = 0; i < files.size() && !same; ++i) {
        if (!(in_process.records[i] == by_ffprobe.records[i])) {
            std::printf("first difference at %zu: %s | %s\n", i, to_json(in_process.records[i]).dump().c_str(),
                        to_json(by_ffprobe.records[i]).dump().c_str());
            break;
        }
    }
    std::size_t from_tags = 0;
    for (const auto& r : in_process.records) from_tags += r._source == IdentificationSource::metadata;
    std::printf("%zu files, %zu identified from their title tags, %u reads at a time\n", files.size(), from_tags,
                parallel);
    std::printf("in-process (libavformat): %8.3f s wall, %8.3f s CPU (%.3f ms/file)\n", in_process.seconds,
                in_process.cpu, 1000 * in_process.seconds / files.size());
    std::printf("ffprobe per file:         %8.3f s wall, %8.3f s CPU (%.3f ms/file)\n", by_ffprobe.seconds,
                by_ffprobe.cpu, 1000 * by_ffprobe.seconds / files.size());
    std::printf("speed-up: %.0fx wall, %.0fx CPU; identical records and log lines: %s\n",
                by_ffprobe.seconds / in_process.seconds, by_ffprobe.cpu / in_process.cpu, same ? "yes" : "NO");
    fs::remove_all(folder);
    return same ? 0 : 1;
}
