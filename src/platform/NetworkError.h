#pragma once
// Failures of network transfers, named by what went wrong rather than by the library that moved
// the bytes, so that callers can decide on a retry from the code alone.
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace qarn {

enum class NetworkErrorCode {
    cancelled,  // the transfer was stopped on purpose; never a network fault
    timedOut,
    cannotFindHost,
    dnsLookupFailed,
    cannotConnectToHost,
    networkConnectionLost,
    notConnectedToInternet,
    secureConnectionFailed,
    badURL,
    badServerResponse,
    tooManyRedirects,
    unknown,
};

const char* toString(NetworkErrorCode code);
std::optional<NetworkErrorCode> networkErrorCodeFromString(std::string_view text);

// A transfer that failed below HTTP. `what()` is a short English description of the code,
// followed by the transfer's own detail when there is one.
class NetworkError : public Error {
public:
    explicit NetworkError(NetworkErrorCode code, std::string detail = {});
    NetworkErrorCode code() const { return code_; }
    const std::string& detail() const { return detail_; }
    bool isCancellation() const { return code_ == NetworkErrorCode::cancelled; }
    std::string describe() const override;

private:
    NetworkErrorCode code_;
    std::string detail_;
};

// Work stopped because its cancellation token was cancelled.
class CancelledError : public Error {
public:
    CancelledError() : Error("cancelled") {}
    std::string describe() const override { return "cancelled"; }
};

// Whether an exception reports a cancellation (CancelledError or a cancelled transfer).
bool isCancellation(const std::exception& error);

}  // namespace qarn
