#include "kelvora/support/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace kelvora {

std::shared_ptr<spdlog::logger> log_ptr() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!spdlog::get("kelvora")) {
            auto logger = std::make_shared<spdlog::logger>("kelvora", std::make_shared<spdlog::sinks::stderr_sink_mt>());
            logger->set_pattern("%v");
            logger->set_level(spdlog::level::info);
            spdlog::register_logger(logger);
        }
    });
    return spdlog::get("kelvora");
}

spdlog::logger& log() {
    static std::shared_ptr<spdlog::logger> logger = log_ptr();
    return *logger;
}

void init_cli_logging(bool verbose) {
    auto logger = log_ptr();
    logger->sinks().clear();
    logger->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%v");
    logger->set_level(verbose ? spdlog::level::debug : spdlog::level::info);
    logger->flush_on(spdlog::level::debug);
}

}  // namespace kelvora
