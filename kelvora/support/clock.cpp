/*
 * Gives the process one replaceable clock. RealClock reads the steady clock, reads the system
 * clock and sleeps, and a single shared instance is kept for it. current() holds an atomic
 * shared_ptr that clock() loads and set_clock() swaps.
 */
#include "kelvora/support/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kelvora {

namespace {

class RealClock final : public Clock {
public:
    double monotonic() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    double wall() override {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override {
        // A zero or negative wait returns at once.
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

std::shared_ptr<Clock> real_clock() {
    static auto instance = std::make_shared<RealClock>();
    return instance;
}

std::atomic<std::shared_ptr<Clock>>& current() {
    static std::atomic<std::shared_ptr<Clock>> instance{real_clock()};
    return instance;
}

}  // namespace

Clock& clock() { return *current().load(); }

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> clock) {
    // A null argument is replaced by the real clock, so current() never holds null and the
    // dereference in clock() has an object behind it.
    return current().exchange(clock ? std::move(clock) : real_clock());
}

}  // namespace kelvora
