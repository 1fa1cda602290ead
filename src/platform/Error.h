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

}  // namespace qarn
