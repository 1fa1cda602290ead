/*
 * Maps each error code to a name and an English description through one constant table, and builds
 * the exceptions' texts from it. Lookups in both directions scan that table, so a code and its
 * name cannot drift apart. The message for people and the short form from describe() both start
 * from the code's row and add the detail only when there is one.
 */
#include "platform/NetworkError.h"

#include <array>
#include <utility>

namespace qarn {
namespace {

struct NetworkCodeRow {
    NetworkErrorCode code;
    const char* name;
    const char* description;
};

// The descriptions avoid words that read as a network fault for `cancelled`, which callers must
// never take for a broken connection.
constexpr std::array<NetworkCodeRow, 12> networkCodeRows{{
    {NetworkErrorCode::cancelled, "cancelled", "The transfer was cancelled."},
    {NetworkErrorCode::timedOut, "timedOut", "The request timed out."},
    {NetworkErrorCode::cannotFindHost, "cannotFindHost", "A server with the specified hostname could not be found."},
    {NetworkErrorCode::dnsLookupFailed, "dnsLookupFailed", "The DNS lookup of the server failed."},
    {NetworkErrorCode::cannotConnectToHost, "cannotConnectToHost", "Could not connect to the server."},
    {NetworkErrorCode::networkConnectionLost, "networkConnectionLost", "The network connection was lost."},
    {NetworkErrorCode::notConnectedToInternet, "notConnectedToInternet",
     "The Internet connection appears to be offline."},
    {NetworkErrorCode::secureConnectionFailed, "secureConnectionFailed",
     "A secure connection to the server cannot be made."},
    {NetworkErrorCode::badURL, "badURL", "The URL is not valid."},
    {NetworkErrorCode::badServerResponse, "badServerResponse", "The server returned an invalid response."},
    {NetworkErrorCode::tooManyRedirects, "tooManyRedirects", "The server redirected too many times."},
    {NetworkErrorCode::unknown, "unknown", "The transfer failed."},
}};

const NetworkCodeRow& rowOf(NetworkErrorCode code) {
    for (const auto& row : networkCodeRows)
        if (row.code == code) return row;
    // A code without a row reads as the last one, so the row for `unknown` has to stay at the end.
    return networkCodeRows.back();
}

std::string networkMessage(NetworkErrorCode code, const std::string& detail) {
    std::string message = rowOf(code).description;
    if (!detail.empty()) message += " (" + detail + ")";
    return message;
}

}  // namespace

const char* toString(NetworkErrorCode code) { return rowOf(code).name; }

// The match is exact and case-sensitive: "timedOut" gives a code, "timedout" gives nothing.
std::optional<NetworkErrorCode> networkErrorCodeFromString(std::string_view text) {
    for (const auto& row : networkCodeRows)
        if (text == row.name) return row.code;
    return std::nullopt;
}

// The base class is initialized first, so the message is built from `detail` before the member
// takes it by move.
NetworkError::NetworkError(NetworkErrorCode code, std::string detail)
    : Error(networkMessage(code, detail)), code_(code), detail_(std::move(detail)) {}

// The parentheses stay without a detail: timedOut() against timedOut("after 30 s").
std::string NetworkError::describe() const {
    std::string out = std::string(toString(code_)) + "(";
    if (!detail_.empty()) out += "\"" + detail_ + "\"";
    return out + ")";
}

bool isCancellation(const std::exception& error) {
    // The two cancellation types share only the Error base, so each needs its own cast.
    if (dynamic_cast<const CancelledError*>(&error)) return true;
    const auto* network = dynamic_cast<const NetworkError*>(&error);
    return network && network->isCancellation();
}

}  // namespace qarn
