#include "kelvora_gui/worker.h"

#include "kelvora/support/log.h"

#include "kelvora/support/unique_fd.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <thread>

namespace kelvora::gui {

namespace {
std::atomic<int> g_running{0};

// The calls waiting for the main thread. A worker queues its call under our mutex and counts it
// on an eventfd; the main thread's notifier on that descriptor runs the calls in order. No Qt
// object crosses threads, so every handover is one that ThreadSanitizer can follow.
class CallInbox : public QObject {
public:
    CallInbox() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (wake_.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        notifier_ = new QSocketNotifier(wake_.get(), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { run_waiting(); });
    }

    void push(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(fn));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }

private:
    void run_waiting() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
        // One at a time, without the lock: a call may open a dialog whose event loop runs the
        // next ones.
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex_);
                if (calls_.empty()) return;
                fn = std::move(calls_.front());
                calls_.pop_front();
            }
            fn();
        }
    }

    UniqueFd wake_;
    QSocketNotifier* notifier_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> calls_;
};

CallInbox& main_inbox() {
    // Made on the main thread (see prepare_main_thread_calls); never deleted, since a worker may
    // still post after the window has gone.
    static CallInbox* inbox = new CallInbox;
    return *inbox;
}

}  // namespace

void prepare_main_thread_calls() { main_inbox(); }

void post_to_main_thread(QObject* receiver, std::function<void()> fn) {
    main_inbox().push([guard = QPointer<QObject>(receiver), fn = std::move(fn)] {
        if (guard) fn();
    });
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
