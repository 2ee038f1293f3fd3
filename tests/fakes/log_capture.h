#pragma once
// Captures what the "kelvora" logger writes (debug level and up) while the object lives.

#include <memory>
#include <string>
#include <vector>

namespace kelvora::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every captured line as "{level}: {message}", e.g. "warning: Cache load failed: ...".
    std::vector<std::string> lines() const;
    // The messages alone.
    std::vector<std::string> messages() const;
    bool contains(const std::string& fragment) const;  // in any line
    std::string joined() const;                        // all lines, newline-separated

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvora::testing
