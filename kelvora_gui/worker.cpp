#include "kelvora_gui/worker.h"

#include "kelvora/support/log.h"

#include <thread>

namespace kelvora::gui {

namespace {
std::atomic<int> g_running{0};
}

struct Worker::State {
    mutable std::mutex mutex;
    mutable std::condition_variable ended_cv;
    bool ended = false;
};

std::shared_ptr<Worker> Worker::start(std::function<void()> body) {
    std::shared_ptr<Worker> worker(new Worker());
    worker->state_ = std::make_shared<State>();
    auto state = worker->state_;
    ++g_running;
    std::thread([state, body = std::move(body)]() mutable {
        try {
            body();
        } catch (const std::exception& e) {
            kelvora::log().warn("Worker ended by an error: {}", e.what());
        } catch (...) {
            kelvora::log().warn("Worker ended by an error");
        }
        body = nullptr;  // drop what the work held before announcing the end
        --g_running;
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->ended_cv.notify_all();
    }).detach();
    return worker;
}

bool Worker::alive() const {
    std::lock_guard lock(state_->mutex);
    return !state_->ended;
}

bool Worker::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->ended_cv.wait_for(lock, timeout, [this] { return state_->ended; });
}

int Worker::running_count() { return g_running.load(); }

}  // namespace kelvora::gui
