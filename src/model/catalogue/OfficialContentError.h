#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace qarn {

// The error of the official content service, with its user messages.
class OfficialContentError : public Error {
public:
    enum class Case : uint8_t {
        contentInvalid,
        soundNotPortable,
        network,
        http,
        forbidden,
        notFound,
        revisionConflict,
        invalidID,
        kindUnsupported,
        payloadTooLarge,
        uploadExpired,
        unauthorized,
        rateLimited,
    };

    static OfficialContentError contentInvalid(std::optional<std::string> message);
    static OfficialContentError soundNotPortable(std::vector<std::string> layers);
    static OfficialContentError network(std::string description);
    static OfficialContentError http(int64_t status, std::optional<std::string> message);
    // A case without payload.
    static OfficialContentError simple(Case kind);

    // The case that a service error code (exact match first) or else the HTTP status gives.
    static OfficialContentError from(int64_t status, const std::optional<std::string>& code,
                                     const std::optional<std::string>& message);

    Case kind() const { return kind_; }
    // The message of `contentInvalid` and `http`, or the description of `network`.
    const std::optional<std::string>& message() const { return message_; }
    const std::vector<std::string>& layers() const { return layers_; }
    int64_t status() const { return status_; }

    // The user message.
    std::string errorDescription() const { return what(); }
    // "caseName(payload)".
    std::string describe() const override;

    bool operator==(const OfficialContentError& other) const;

private:
    OfficialContentError(Case kind, std::optional<std::string> message, std::vector<std::string> layers,
                         int64_t status);
    static std::string userMessage(Case kind, const std::optional<std::string>& message,
                                   const std::vector<std::string>& layers, int64_t status);

    Case kind_;
    std::optional<std::string> message_;
    std::vector<std::string> layers_;
    int64_t status_ = 0;
};

}  // namespace qarn
