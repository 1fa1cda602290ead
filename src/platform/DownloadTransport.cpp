/*
 * Wraps HTTPClient::perform as a DownloadTransport: the returned lambda adjusts a copy of the
 * request, forwards the head and body pieces, and returns the result's head.
 */
#include "platform/DownloadTransport.h"

namespace qarn {

DownloadTransport defaultDownloadTransport(double idleTimeout) {
    // The time-out is captured by value because the lambda outlives this call.
    return [idleTimeout](const HTTPRequest& request, const std::function<void(const HTTPResponseHead&)>& onHead,
                         const std::function<void(std::string_view)>& onBody) {
        HTTPRequest copy = request;
        copy.idleTimeout = idleTimeout;
        copy.maxRedirects = DownloadTransportDefaults::maxRedirects;
        const auto result = HTTPClient::perform(
            copy,
            [&](const HTTPResponseHead& head) {
                // An empty std::function would throw if called, so it is skipped.
                if (onHead) onHead(head);
                return true;
            },
            [&](std::string_view piece) {
                if (onBody) onBody(piece);
                return true;
            });
        return result.head;
    };
}

}  // namespace qarn
