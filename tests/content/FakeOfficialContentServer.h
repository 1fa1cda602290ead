#pragma once
// A stand-in for the official content service on a loopback port, speaking its wire format: the
// manifest with an ETag (304 for the current one), the change feed in pages, items read and
// written (token, content type and version header checked; 409 "REVISION_CONFLICT" for a stale
// base revision), uploads whose put_url points back here, and package bytes at an item's url.
// Scripted answers for a path come first, one per request.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "support/LoopbackHTTPServer.h"

namespace qarn::testing {

class FakeOfficialContentServer {
public:
    using Response = LoopbackHTTPServer::Response;

    FakeOfficialContentServer();
    // The server's threads answer from the state below: they end before it goes.
    ~FakeOfficialContentServer() { server.stop(); }

    std::string baseURL() const { return server.url("/api"); }
    std::string blobURL(const std::string& name) const { return server.url("/blobs/" + name); }

    // Publishes an item as the service would (revision and seq given by the caller's JSON).
    void publish(Json item);
    void tombstone(const std::string& id);
    void setBlob(const std::string& name, std::string bytes);
    std::optional<std::string> blob(const std::string& name) const;
    std::optional<Json> item(const std::string& id) const;
    int64_t cursor() const;
    // The next answers for this path (without query), before the service's own.
    void script(const std::string& path, Response response);
    // Pages that always report more, each with an advancing cursor.
    void setEndlessFeed(bool endless);
    // Pages report more without the cursor moving.
    void setStuckFeed(bool stuck);

    // Requests whose path starts with the prefix.
    std::vector<LoopbackHTTPServer::Request> requests(const std::string& prefix = "/") const;

    static Response json(int status, const Json& body, std::vector<std::pair<std::string, std::string>> headers = {});
    static Response envelope(int status, const std::string& code, const std::string& message = "");

    std::string token = "token-7f3a";
    std::string publisher = "Qarn Studio";
    LoopbackHTTPServer server;

private:
    Response handle(const LoopbackHTTPServer::Request& request);
    Response changes(const LoopbackHTTPServer::Request& request);
    Response write(const LoopbackHTTPServer::Request& request, const std::string& id);
    std::optional<Response> refuseWrite(const LoopbackHTTPServer::Request& request) const;

    struct Change {
        int64_t cursor;
        std::string id;
        std::optional<Json> item;  // none: a tombstone
    };

    mutable std::mutex lock_;
    int64_t cursor_ = 0;
    std::map<std::string, Json> items_;
    std::vector<Change> feed_;
    std::map<std::string, std::string> blobs_;
    std::map<std::string, std::deque<Response>> scripted_;
    int uploads_ = 0;
    bool endless_ = false;
    bool stuck_ = false;
};

}  // namespace qarn::testing
