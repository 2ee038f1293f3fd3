#pragma once
// A clock for tests: sleeping only advances its readings, so waits cost no real time.
// Install with ScopedFakeClock; read back the sleeps that the code asked for.

#include "kelvora/support/clock.h"

#include <memory>
#include <mutex>
#include <vector>

namespace kelvora::testing {

class FakeClock final : public Clock {
public:
    double monotonic() override {
        std::lock_guard lock(mutex_);
        return mono_;
    }
    double wall() override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    void sleep(double seconds) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(seconds);
        if (seconds > 0) {
            mono_ += seconds;
            wall_ += seconds;
        }
    }
    void advance(double seconds) {
        std::lock_guard lock(mutex_);
        mono_ += seconds;
        wall_ += seconds;
    }
    void set_wall(double seconds) {
        std::lock_guard lock(mutex_);
        wall_ = seconds;
    }
    std::vector<double> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    double mono_ = 1000.0;
    double wall_ = 1'700'000'000.0;
    std::vector<double> sleeps_;
};

// Installs a fresh FakeClock for the lifetime of the object.
class ScopedFakeClock {
public:
    ScopedFakeClock() : clock_(std::make_shared<FakeClock>()), previous_(set_clock(clock_)) {}
    ~ScopedFakeClock() { set_clock(previous_); }
    FakeClock& operator*() const { return *clock_; }
    FakeClock* operator->() const { return clock_.get(); }

private:
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<Clock> previous_;
};

}  // namespace kelvora::testing
