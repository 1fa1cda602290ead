#pragma once
#include <optional>
#include <string>

namespace qarn::environment {

// The value of an environment variable, or nothing when unset.
std::optional<std::string> get(const char* name);

// True in the test programs (their main marks the process), false in every other program.
bool isRunningTests();
void markRunningTests();

// Version compiled in from the build ("CFBundleShortVersionString", "CFBundleVersion").
const char* appVersion();
const char* buildNumber();

}  // namespace qarn::environment
