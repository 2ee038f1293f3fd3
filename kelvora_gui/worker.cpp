#include "kelvora_gui/worker.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFutureInterface>
#include <QRunnable>
#include <QThreadPool>

#include <condition_variable>
#include <deque>
#include <set>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kelvora::gui {

namespace task_detail {

void handoff_send(const void* address) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(address));
#else
    (void)address;
#endif
}

void handoff_receive(const void* address) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(address));
#else
    (void)address;
#endif
}

namespace {

// Every task of the program that has not ended, with the stop flag of each.
struct Registry {
    std::mutex mutex;
    std::condition_variable ended;
    std::set<std::shared_ptr<TaskState>> running;
};

Registry& registry() {
    // Never destroyed: a task abandoned at exit may still end after static destruction began.
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

std::shared_ptr<TaskState> begin_task() {
    auto task = std::make_shared<TaskState>();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.running.insert(task);
    return task;
}

void end_task(const std::shared_ptr<TaskState>& task) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.running.erase(task);
    r.ended.notify_all();
}

QThreadPool* task_pool() {
    // Never destroyed, for the same reason. Idle threads expire on their own.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(256);
        return p;
    }();
    return pool;
}

namespace {
// One task on the pool. Everything in it is written before the hand-over is announced, and the
// pool's thread announces the receipt before it reads anything of it (the call of run() itself
// happens inside Qt).
class TaskRunnable final : public QRunnable {
public:
    explicit TaskRunnable(std::function<void()> body) : body_(std::move(body)) {
        setAutoDelete(true);
        promise_.reportStarted();
        future_ = promise_.future();
    }
    QFuture<void> future() const { return future_; }
    void run() override {
        handoff_receive(this);
        body_();
        body_ = nullptr;
        promise_.reportFinished();
    }

private:
    std::function<void()> body_;
    QFutureInterface<void> promise_;
    QFuture<void> future_;
};
}  // namespace

QFuture<void> launch(std::function<void()> body) {
    auto* runnable = new TaskRunnable(std::move(body));
    QFuture<void> future = runnable->future();
    handoff_send(runnable);
    task_pool()->start(runnable);
    return future;
}

}  // namespace task_detail

int running_tasks() {
    auto& r = task_detail::registry();
    std::lock_guard lock(r.mutex);
    return static_cast<int>(r.running.size());
}

void stop_all_tasks() {
    auto& r = task_detail::registry();
    std::lock_guard lock(r.mutex);
    for (const auto& task : r.running) task->stop = true;
}

bool wait_for_tasks(std::chrono::milliseconds timeout) {
    auto& r = task_detail::registry();
    std::unique_lock lock(r.mutex);
    return r.ended.wait_for(lock, timeout, [&] { return r.running.empty(); });
}

namespace {

// Calls waiting for the main thread. A poster queues its call under our mutex and wakes the inbox
// with a Qt event; the inbox runs the calls in order. The calls themselves travel under the
// mutex, which ThreadSanitizer follows, not inside Qt's event queue, which it cannot.
class CallInbox : public QObject {
public:
    static constexpr QEvent::Type WAKE = QEvent::Type(QEvent::User + 721);

    void push(std::function<void()> fn) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(fn));
            wake = !wake_posted_;
            wake_posted_ = true;
        }
        if (!wake) return;
        // The wake event itself travels through Qt's queue, which ThreadSanitizer cannot follow.
        auto* event = new QEvent(WAKE);
        task_detail::handoff_send(event);
        QCoreApplication::postEvent(this, event);
    }

protected:
    bool event(QEvent* e) override {
        task_detail::handoff_receive(e);
        if (e->type() != WAKE) return QObject::event(e);
        {
            std::lock_guard lock(mutex_);
            wake_posted_ = false;
        }
        // One at a time, without the lock: a call may open a dialog whose event loop runs the
        // next ones.
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex_);
                if (calls_.empty()) return true;
                fn = std::move(calls_.front());
                calls_.pop_front();
            }
            fn();
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> calls_;
    bool wake_posted_ = false;
};

CallInbox& main_inbox() {
    // Made on the main thread by the first window or dialog (it belongs to the thread that makes
    // it); never deleted, since a task may still post after the window has gone.
    static CallInbox* inbox = [] {
        auto* i = new CallInbox;
        if (QCoreApplication::instance()) i->moveToThread(QCoreApplication::instance()->thread());
        return i;
    }();
    return *inbox;
}

}  // namespace

void post_to_main_thread(QObject* receiver, std::function<void()> fn) {
    main_inbox().push([guard = QPointer<QObject>(receiver), fn = std::move(fn)] {
        if (guard) fn();
    });
}

}  // namespace kelvora::gui
