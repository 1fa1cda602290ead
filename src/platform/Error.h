#pragma once
#include <stdexcept>
#include <string>

namespace qarn {

// Base of every subsystem's error type. `what()` is the user message; `describe()` is the
// developer form "caseName(payload)" with text payloads in double quotes.
class Error : public std::runtime_error {
public:
    // By value, so the many error types can move their texts in; std::runtime_error keeps its own copy.
    explicit Error(std::string message) : std::runtime_error(message) {}
    explicit Error(const char* message) : std::runtime_error(message) {}
    virtual std::string describe() const { return what(); }
};

// The system's text for an errno value; unlike strerror, safe on any thread.
std::string systemErrorText(int code);

// The developer form of any exception: `describe()` for ours, `what()` for the rest.
inline std::string describeError(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->describe();
    return e.what();
}

}  // namespace qarn
