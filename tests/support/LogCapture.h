#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Logger.h"

namespace qarn::testing {

// Collects the logger's entries while alive (nothing reaches standard error meanwhile).
// One capture at a time.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const;
    // The messages, in order.
    std::vector<std::string> messages() const;
    // Messages of one level.
    std::vector<std::string> messages(LogLevel level) const;
    // True when some message contains `fragment`.
    bool contains(const std::string& fragment) const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<LogEntry> entries_;
};

}  // namespace qarn::testing
