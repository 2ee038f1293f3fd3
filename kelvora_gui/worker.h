#pragma once
// Background workers of the window and the thread-safe queue they report through.
//
// A Worker runs one function on its own thread. The thread is never joined by a destructor: a
// worker that is still running when the program ends (a rename the user chose to abandon on
// close) ends with the process, which main() leaves without running static destructors under it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QObject;

namespace kelvora::gui {

// Runs `fn` on the main thread, where `receiver` lives, in the order of posting, unless
// `receiver` is gone by then. Safe from any thread while `receiver` is alive (callers hold the
// lock that its destructor takes). The call travels through a mutex-guarded queue of our own,
// not through Qt's event queue, so that ThreadSanitizer sees the handover.
void post_to_main_thread(QObject* receiver, std::function<void()> fn);
// Sets up the queue behind post_to_main_thread. Call it on the main thread before any worker can
// post; the window and the dialogs do so when they are made.
void prepare_main_thread_calls();

class Worker {
public:
    // Starts `body` on a new thread. An exception escaping `body` is swallowed.
    static std::shared_ptr<Worker> start(std::function<void()> body);

    bool alive() const;
    // Waits until the worker has ended or `timeout` has passed; true when it has ended.
    bool wait_for(std::chrono::milliseconds timeout) const;
    // Number of workers of the whole program still running.
    static int running_count();

private:
    Worker() = default;
    struct State;
    std::shared_ptr<State> state_;
};

// A first-in first-out queue for any number of threads.
template <typename T>
class SafeQueue {
public:
    void push(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // The first waiting item for which `pred` holds, taken out of the queue; the others stay.
    template <typename Pred>
    std::optional<T> try_pop_if(Pred pred) {
        std::lock_guard lock(mutex_);
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (pred(*it)) {
                T item = std::move(*it);
                items_.erase(it);
                return item;
            }
        }
        return std::nullopt;
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
};

}  // namespace kelvora::gui
