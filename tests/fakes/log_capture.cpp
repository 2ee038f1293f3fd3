/*
 * Captures what the logger writes while the object lives by adding an extra sink to the logger
 * from log_ptr, lowering its level to debug and restoring the old level afterwards. The sink
 * stores level names and raw payloads, and each query method copies them out under the sink's own
 * mutex.
 */
#include "fakes/log_capture.h"

#include "kelvora/support/log.h"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace kelvora::testing {

namespace {

// base_sink already holds mutex_ around sink_it_, so entries() takes the same mutex to copy a
// consistent list.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<std::string, std::string>> entries() {
        std::lock_guard lock(this->mutex_);
        return entries_;
    }

protected:
    // Only the unformatted payload is kept, with no pattern or timestamp, and the level as
    // spdlog's name, e.g. "warning".
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto level = spdlog::level::to_string_view(msg.level);
        entries_.emplace_back(std::string(level.data(), level.size()),
                              std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace

struct LogCapture::Impl {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    spdlog::level::level_enum previous_level = spdlog::level::info;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
    auto logger = log_ptr();
    impl_->previous_level = logger->level();
    // The sink is appended, so the logger's existing sinks keep writing as before.
    logger->sinks().push_back(impl_->sink);
    logger->set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
    auto logger = log_ptr();
    auto& sinks = logger->sinks();
    // The cast is needed because the sink vector holds base sink pointers; removal compares
    // pointers, so only this capture's sink goes.
    std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(impl_->sink));
    logger->set_level(impl_->previous_level);
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (auto& [level, message] : impl_->sink->entries()) out.push_back(level + ": " + message);
    return out;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& entry : impl_->sink->entries()) out.push_back(entry.second);
    return out;
}

bool LogCapture::contains(const std::string& fragment) const {
    for (auto& line : lines())
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

std::string LogCapture::joined() const {
    std::string out;
    for (auto& line : lines()) out += line + "\n";
    return out;
}

}  // namespace kelvora::testing
