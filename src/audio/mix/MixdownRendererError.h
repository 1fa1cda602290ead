#pragma once
#include <string>

#include "platform/Error.h"

namespace qarn {

// Failures of an offline render.
class MixdownRendererError : public Error {
public:
    enum class Kind { renderFailed, noContent, bufferAllocationFailed };

    static MixdownRendererError renderFailed(std::string message);
    static MixdownRendererError noContent();
    static MixdownRendererError bufferAllocationFailed();

    Kind kind() const { return kind_; }
    // The payload of `renderFailed`; empty for the other cases.
    const std::string& message() const { return message_; }
    std::string describe() const override;

private:
    MixdownRendererError(Kind kind, std::string message, const std::string& userMessage);

    Kind kind_;
    std::string message_;
};

}  // namespace qarn
