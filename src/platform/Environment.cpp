/*
 * Reads environment variables, holds a process-wide test flag and returns the version texts
 * compiled in.
 */
#include "platform/Environment.h"

#include <atomic>
#include <cstdlib>

namespace qarn::environment {

namespace {
std::atomic<bool> runningTests{false};
}

std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    // Unset gives nullopt, while a variable set to nothing gives an empty string.
    if (!value) return std::nullopt;
    return std::string(value);
}

bool isRunningTests() { return runningTests.load(std::memory_order_relaxed); }
void markRunningTests() { runningTests.store(true, std::memory_order_relaxed); }

const char* appVersion() { return QARN_VERSION; }
const char* buildNumber() { return QARN_BUILD_NUMBER; }

}  // namespace qarn::environment
