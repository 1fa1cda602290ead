#pragma once
// One GET of a download over the platform HTTP client, with the body streamed to the caller. The
// default sends with an idle time-out (a whole-transfer limit would fail any slow link on a large
// chunk), follows a few redirects to http and https only, and asks for no content encoding, so
// the bytes written are the bytes the server holds.
#include <functional>
#include <string_view>

#include "platform/HTTPClient.h"

namespace qarn {

// Sends `request` once; `onHead` sees the final head before any body byte, `onBody` each piece.
// Returns the head; throws what HTTPClient::perform throws (NetworkError with `cancelled` when
// the request's token was cancelled).
using DownloadTransport = std::function<HTTPResponseHead(const HTTPRequest& request,
                                                         const std::function<void(const HTTPResponseHead&)>& onHead,
                                                         const std::function<void(std::string_view)>& onBody)>;

struct DownloadTransportDefaults {
    static constexpr double idleTimeout = 30;
    static constexpr int maxRedirects = 5;
};

// The default: the request's idle time-out replaced by `idleTimeout` (30 s unless a test needs a
// stall noticed sooner), redirects limited to 5.
DownloadTransport defaultDownloadTransport(double idleTimeout = DownloadTransportDefaults::idleTimeout);

}  // namespace qarn
