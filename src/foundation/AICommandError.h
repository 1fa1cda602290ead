#pragma once
#include <string>
#include <utility>

#include "platform/Error.h"

namespace qarn {

// A refused assistant command; `message` is the whole text the model is shown as the command's
// result, so it can correct the call. Also the refusal of the planners that read tool calls.
class AICommandError : public Error {
public:
    explicit AICommandError(std::string message) : Error(message), message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    std::string describe() const override { return "AICommandError(message: \"" + message_ + "\")"; }
    bool operator==(const AICommandError& other) const { return message_ == other.message_; }

private:
    std::string message_;
};

}  // namespace qarn
