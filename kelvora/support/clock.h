#pragma once
// Time as the engine sees it. Every rule that waits or compares times reads this clock, so tests
// can replace it with a fake one whose sleep only advances its readings.

#include <memory>

namespace kelvora {

class Clock {
public:
    virtual ~Clock() = default;
    virtual double monotonic() = 0;  // seconds, arbitrary origin, never goes back
    virtual double wall() = 0;       // seconds since the Unix epoch
    virtual void sleep(double seconds) = 0;
};

// The process clock: the real one unless a test installed another. Thread-safe.
Clock& clock();
// Installs a clock (nullptr restores the real one). Returns the previous one.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> clock);

}  // namespace kelvora
