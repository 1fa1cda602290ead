/*
 * Diverts the logger into entries_ from construction to destruction; the sink and the queries
 * share that list under lock_, and the queries return copies, so a result stays fixed while
 * logging goes on.
 */
#include "support/LogCapture.h"

namespace qarn::testing {

LogCapture::LogCapture() {
    Logger::setSinkForTesting([this](const LogEntry& entry) {
        std::lock_guard guard(lock_);
        entries_.push_back(entry);
    });
}

// Detaching the sink before the members are destroyed keeps later log calls from reaching this
// object through the captured pointer.
LogCapture::~LogCapture() { Logger::setSinkForTesting(nullptr); }

std::vector<LogEntry> LogCapture::entries() const {
    std::lock_guard guard(lock_);
    return entries_;
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.message);
    return out;
}

std::vector<std::string> LogCapture::messages(LogLevel level) const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& e : entries_)
        if (e.level == level) out.push_back(e.message);
    return out;
}

bool LogCapture::contains(const std::string& fragment) const {
    std::lock_guard guard(lock_);
    for (const auto& e : entries_)
        if (e.message.find(fragment) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard guard(lock_);
    entries_.clear();
}

}  // namespace qarn::testing
