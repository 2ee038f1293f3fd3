#pragma once
// Work off the main thread, one way for the window and its dialogs.
//
// A task is one function run on the window's thread pool. It returns its result
// as a value; when it has ended, its owner's `done` receives that value on the owner's thread,
// through a QFutureWatcher. The result and the end arrive together, so a result is never lost,
// never arrives before its task has ended, and never reaches anyone but the owner that started
// the task. A failure that escapes the function arrives as the Outcome's error text.
//
//   tasks_.run<Found>([query](const std::atomic<bool>& stop) { return search(query); },
//                     [this](Outcome<Found> outcome) { show(outcome); });
//
// The function runs on another thread: it must not touch a widget or the owner, only what it
// captured by value (shared pointers for what it shares). It may test `stop`, which is raised when
// the owner goes away or the window closes.
//
// Every task is counted from its start to its end for the whole program (`running_tasks`,
// `wait_for_tasks`), so closing the window can wait for all of them. Progress on the way (log
// lines, the progress bar, a dialog's status) goes through `post_to_main_thread` or a
// `LatestValue`; the task's result never does.
//
// ThreadSanitizer cannot see Qt's own locking (Qt is not built with it): the hand-overs to and
// from a task are annotated so that it sees them, and posted calls travel under a mutex of ours.
// A task is launched as a runnable of our own rather than through QtConcurrent::run, whose stored
// call is read on the pool's thread before any code of ours could announce the hand-over.

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kelvora::gui {

namespace task_detail {
// ThreadSanitizer's acquire and release on `address`; nothing in other builds.
void handoff_send(const void* address);
void handoff_receive(const void* address);

// One running task, as the program counts it.
struct TaskState {
    std::atomic<bool> stop{false};
};
// Registers a task that is about to start; ends its count when it has ended.
std::shared_ptr<TaskState> begin_task();
void end_task(const std::shared_ptr<TaskState>& task);
// The pool every task runs on: as many threads as tasks, so a long run never holds back a search.
QThreadPool* task_pool();
// Runs `body` on the pool; the future finishes when it has returned.
QFuture<void> launch(std::function<void()> body);
}  // namespace task_detail

// What a task delivers: its value, or the text of the failure that ended it.
template <typename R>
struct Outcome {
    std::optional<R> value;
    std::string error;
    bool ok() const { return value.has_value(); }
};

// The tasks one owner (the window, a dialog) has started. Keep it as a member declared after
// everything its `done` calls use, so that it goes first: its tasks are then asked to stop and
// their results are dropped, never delivered to a half-destroyed owner.
class TaskGroup : public QObject {
public:
    TaskGroup() = default;
    ~TaskGroup() override { request_stop(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <typename R, typename Work, typename Done>
    void run(Work work, Done done) {
        auto task = task_detail::begin_task();
        auto slot = std::make_shared<Outcome<R>>();
        auto it = tasks_.insert(tasks_.end(), task);
        auto* watcher = new QFutureWatcher<void>(this);
        connect(watcher, &QFutureWatcherBase::finished, this,
                [this, watcher, slot, it, done = std::move(done)]() mutable {
                    task_detail::handoff_receive(slot.get());
                    tasks_.erase(it);
                    watcher->deleteLater();
                    done(std::move(*slot));
                });
        task_detail::handoff_send(slot.get());
        watcher->setFuture(task_detail::launch([task, slot, work = std::move(work)]() mutable {
            task_detail::handoff_receive(slot.get());
            {
                // What the work holds is let go before the task counts as ended.
                Work local = std::move(work);
                try {
                    slot->value.emplace(local(task->stop));
                } catch (const std::exception& e) {
                    slot->error = e.what();
                } catch (...) {
                    slot->error = "unknown failure";
                }
            }
            task_detail::handoff_send(slot.get());
            task_detail::end_task(task);
        }));
    }

    // Tasks of this group that have not delivered yet.
    std::size_t running() const { return tasks_.size(); }
    // Raises the stop flag of every task of this group.
    void request_stop() {
        for (const auto& task : tasks_) task->stop = true;
    }

private:
    std::list<std::shared_ptr<task_detail::TaskState>> tasks_;
};

// Tasks of the whole program that have not ended yet.
int running_tasks();
// Raises the stop flag of every running task of the program.
void stop_all_tasks();
// Waits until every task of the program has ended or `timeout` has passed; true when all ended.
bool wait_for_tasks(std::chrono::milliseconds timeout);

// Runs `fn` on the thread of `receiver` (the main thread), in the order of posting, unless
// `receiver` is gone by then. From any thread, as long as `receiver` is not destroyed during the
// call (callers hold a lock that its destructor takes, or own it).
void post_to_main_thread(QObject* receiver, std::function<void()> fn);

// The latest value a task reports (a percentage, a status text), shown by `show` on the owner's
// thread. Setting it from a task posts at most one call at a time: a task that reports quickly
// cannot flood the event loop, and the owner always ends up showing the latest value. Nothing is
// shown once the object is gone.
template <typename T>
class LatestValue {
public:
    LatestValue(QObject* owner, std::function<void(const T&)> show) : state_(std::make_shared<State>()) {
        state_->owner = owner;
        state_->show = std::move(show);
    }
    ~LatestValue() {
        std::lock_guard lock(state_->mutex);
        state_->owner = nullptr;
    }
    LatestValue(const LatestValue&) = delete;
    LatestValue& operator=(const LatestValue&) = delete;

    // For a task to keep: callable from any thread, also after the owner is gone.
    std::function<void(T)> setter() const {
        return [state = state_](T value) { set(state, std::move(value)); };
    }

private:
    struct State {
        std::mutex mutex;
        QObject* owner = nullptr;
        std::optional<T> latest;
        bool posted = false;
        std::function<void(const T&)> show;
    };

    static void set(const std::shared_ptr<State>& state, T value) {
        std::lock_guard lock(state->mutex);
        state->latest = std::move(value);
        if (!state->owner || state->posted) return;
        state->posted = true;
        post_to_main_thread(state->owner, [state] {
            std::optional<T> shown;
            {
                std::lock_guard guard(state->mutex);
                state->posted = false;
                if (!state->owner) return;
                shown = std::move(state->latest);
                state->latest.reset();
            }
            if (shown) state->show(*shown);
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace kelvora::gui
