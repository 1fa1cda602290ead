#pragma once
#include <exception>
#include <string>

namespace qarn {

// The text the model reads when a tool's execution threw.
struct AIToolFailureResult {
    std::string message;
    std::string nextStep;

    static AIToolFailureResult forUnknownError(const std::exception& error);
    static AIToolFailureResult forUnknownError(std::exception_ptr error);
    std::string feedBackText() const { return "错误：" + message + "\n下一步：" + nextStep; }
    bool operator==(const AIToolFailureResult&) const = default;
};

}  // namespace qarn
