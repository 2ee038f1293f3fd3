#pragma once
// Progress reporting and cancellation shared by the long engine operations.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace kelvora {

// Receives one complete line of progress text per call, on the thread running the operation.
using StatusCallback = std::function<void(const std::string&)>;
// Returns true when the user asked to stop.
using CancelCheck = std::function<bool()>;
// How many steps of an operation are done, out of how many: called on the thread running the
// operation, before each step and once more when all are done.
using ProgressCallback = std::function<void(std::size_t done, std::size_t total)>;

// Raised by the automatic matchers and the executor when the cancel check returns true.
class RenameCancelled : public std::runtime_error {
public:
    RenameCancelled() : std::runtime_error("Cancelled by user") {}
};

inline void report(const StatusCallback& status, const std::string& line) {
    if (status) status(line);
}

inline void throw_if_cancelled(const CancelCheck& cancel) {
    if (cancel && cancel()) throw RenameCancelled();
}

}  // namespace kelvora
