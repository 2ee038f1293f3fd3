// Identification of a batch of 200 tiny Matroska files with title tags: the title-tag reads
// (one ffprobe run per file) one at a time against a few at a time. Both runs must give the same
// records and the same log lines. Needs ffmpeg and ffprobe on PATH.

#include "kelvora/identification/batch_identification.h"
#include "kelvora/support/log.h"
#include "kelvora/support/process.h"

#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using namespace kelvora;

namespace {

std::vector<fs::path> make_batch(const fs::path& folder, int count) {
    fs::create_directories(folder);
    fs::path tpl = folder / "template.mkv";
    auto made = process::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.1", "-y",
                              tpl.string()}, 60);
    if (!made.ok()) throw std::runtime_error("ffmpeg failed: " + made.err);
    std::vector<fs::path> files;
    for (int i = 1; i <= count; ++i) {
        fs::path f = folder / ("video" + std::to_string(i) + ".mkv");
        std::string title = "Some.Show.S01E" + std::to_string(i);
        auto r = process::run({"ffmpeg", "-v", "error", "-i", tpl.string(), "-c", "copy", "-metadata", "title=" + title,
                               "-y", f.string()}, 60);
        if (!r.ok()) throw std::runtime_error("ffmpeg failed: " + r.err);
        files.push_back(f);
    }
    return files;
}

struct Timed {
    std::vector<ParsedMedia> records;
    std::string log;
    double seconds;
};

Timed timed_run(const std::vector<fs::path>& files, unsigned parallelism) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    sink->set_pattern("%l %v");
    log_ptr()->sinks().push_back(sink);
    auto start = std::chrono::steady_clock::now();
    auto records = identify_files(files, parallelism);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log_ptr()->sinks().pop_back();
    return {records, captured.str(), seconds};
}

}  // namespace

int main() {
    fs::path folder = fs::temp_directory_path() / "kelvora-identification-bench";
    fs::remove_all(folder);
    std::cout << "Making " << (std::getenv("KELVORA_BENCH_FILES") ? std::getenv("KELVORA_BENCH_FILES") : "200") << " tagged files..." << std::endl;
    const char* count_env = std::getenv("KELVORA_BENCH_FILES");
    auto files = make_batch(folder, count_env ? std::atoi(count_env) : 200);
    log_ptr()->sinks().clear();  // keep the console quiet; each run captures its own lines
    timed_run(files, 1);         // warm the page cache and ffprobe's own files

    const unsigned parallel = default_identification_parallelism();
    Timed one = timed_run(files, 1);
    Timed many = timed_run(files, parallel);
    bool same = one.records == many.records && one.log == many.log;
    for (std::size_t i = 0; i < files.size() && !same; ++i) {
        if (!(one.records[i] == many.records[i])) {
            std::printf("first difference at %zu: %s | %s\n", i, to_json(one.records[i]).dump().c_str(),
                        to_json(many.records[i]).dump().c_str());
            break;
        }
    }
    if (one.log != many.log) std::printf("log lines differ:\n%s\n---\n%s\n", one.log.substr(0, 300).c_str(), many.log.substr(0, 300).c_str());
    std::printf("title-tag reads one at a time: %.2f s (%.1f ms/file)\n", one.seconds, 1000 * one.seconds / files.size());
    std::printf("title-tag reads %u at a time:  %.2f s (%.1f ms/file)\n", parallel, many.seconds,
                1000 * many.seconds / files.size());
    std::printf("speed-up: %.2fx; identical records and log lines: %s\n", one.seconds / many.seconds, same ? "yes" : "NO");
    fs::remove_all(folder);
    return same ? 0 : 1;
}
