/*
 * Sets up two spdlog loggers, the engine's and the window's "kelvora.gui", to write through one
 * shared standard-error sink, using a pattern whose %* flag prints the level in capitals.
 * gui_logger creates and registers the window logger once, even when several threads ask at the
 * same time. init_gui_logging then replaces both loggers' sinks, formatter, level and flush
 * threshold. gui_log hands out a reference to the registered logger, which it keeps in a function
 * static from its first call.
 */
#include "kelvora_gui/gui_log.h"

#include "kelvora/support/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace kelvora::gui {

namespace {

// The level's name in capitals: DEBUG, INFO, WARNING, ERROR, CRITICAL.
class UpperLevel final : public spdlog::custom_flag_formatter {
public:
    // Maps the message level to its name; any level outside these six, such as off, prints as
    // NOTSET.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "CRITICAL";
                break;
            default:
                name = "NOTSET";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<UpperLevel>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %v");
    return formatter;
}

void configure(const std::shared_ptr<spdlog::logger>& logger, const std::shared_ptr<spdlog::sinks::sink>& sink) {
    // Clearing first drops the sink the logger was made with, so each line is written once, to the
    // shared sink.
    logger->sinks().clear();
    logger->sinks().push_back(sink);
    logger->set_formatter(make_formatter());
    logger->set_level(spdlog::level::info);
    // Flushes after every line at info or above, so lines reach standard error even if the process
    // ends abruptly.
    logger->flush_on(spdlog::level::info);
}

std::shared_ptr<spdlog::logger> gui_logger() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!spdlog::get("kelvora.gui")) {
            auto logger = kelvora::make_logger("kelvora.gui", std::make_shared<spdlog::sinks::stderr_sink_mt>());
            logger->set_formatter(make_formatter());
            logger->set_level(spdlog::level::info);
            spdlog::register_logger(logger);
        }
    });
    return spdlog::get("kelvora.gui");
}

}  // namespace

void init_gui_logging() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    configure(kelvora::log_ptr(), sink);
    configure(gui_logger(), sink);
}

spdlog::logger& gui_log() {
    // Looked up only on the first call; later calls reuse the pointer instead of searching the
    // registry.
    static std::shared_ptr<spdlog::logger> logger = gui_logger();
    return *logger;
}

}  // namespace kelvora::gui
