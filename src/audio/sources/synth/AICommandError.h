#pragma once
#include <string>

namespace qarn {

// An assistant command whose arguments were refused; `message` is what the model is shown as the
// command's result.
struct AICommandError {
    std::string message;
    bool operator==(const AICommandError&) const = default;
};

}  // namespace qarn
