#pragma once
#include <stdexcept>
#include <string>

namespace qarn {

// Base of every subsystem's error type. `what()` is the user message; `describe()` is the
// developer form "caseName(payload)" with text payloads in double quotes.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual std::string describe() const { return what(); }
};

// The developer form of any exception: `describe()` for ours, `what()` for the rest.
inline std::string describeError(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->describe();
    return e.what();
}

}  // namespace qarn
