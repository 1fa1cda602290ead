/*
 * Plays the official content service in memory for tests. Tests publish items, tombstones and
 * blobs, which append to a numbered change feed; handle then answers manifest, changes, upload,
 * blob and item requests from that same state. Accepted writes go into the feed too, so a client
 * sees its own changes on the next sync. Scripted responses come before the normal routes, and
 * lock_ guards the state shared by test calls and request handling.
 */
#include "content/FakeOfficialContentServer.h"

#include <nlohmann/json.hpp>

#include "platform/PercentEncoding.h"

namespace qarn::testing {

namespace {

// Returns the raw value of the first parameter with this name, without percent-decoding. The name
// must match from the start of a pair, so looking for "limit" doesn't find "xlimit=5". A key
// without "=" counts as absent.
std::optional<std::string> queryValue(const std::optional<std::string>& query, const std::string& name) {
    if (!query) return std::nullopt;
    size_t at = 0;
    while (at <= query->size()) {
        size_t end = query->find('&', at);
        if (end == std::string::npos) end = query->size();
        const std::string pair = query->substr(at, end - at);
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        // After the last pair this is size + 1, which ends the loop.
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

FakeOfficialContentServer::FakeOfficialContentServer() {
    // The handler captures this, so the object must stay at its address while the server can call
    // it.
    server.setFallback([this](const LoopbackHTTPServer::Request& request) { return handle(request); });
}

LoopbackHTTPServer::Response FakeOfficialContentServer::json(int status, const Json& body,
                                                             std::vector<std::pair<std::string, std::string>> headers) {
    auto response = Response::text(status, body.dump(), "application/json");
    for (auto& header : headers) response.headers.push_back(std::move(header));
    return response;
}

LoopbackHTTPServer::Response FakeOfficialContentServer::envelope(int status, const std::string& code,
                                                                 const std::string& message) {
    return json(status, Json{{"error", {{"code", code}, {"message", message}}}});
}

// Replaces the current item but adds to the feed, so publishing an id twice leaves one item and
// two changes. The revision is taken as given.
void FakeOfficialContentServer::publish(Json item) {
    std::lock_guard guard(lock_);
    const std::string id = item.at("id");
    items_[id] = item;
    // The item is moved here, which is why the id and the copy in items_ are taken first.
    feed_.push_back({++cursor_, id, std::move(item)});
}

void FakeOfficialContentServer::tombstone(const std::string& id) {
    std::lock_guard guard(lock_);
    items_.erase(id);
    // An entry without an item is a deletion. It is added even if the id was never published.
    feed_.push_back({++cursor_, id, std::nullopt});
}

void FakeOfficialContentServer::setBlob(const std::string& name, std::string bytes) {
    std::lock_guard guard(lock_);
    blobs_[name] = std::move(bytes);
}

std::optional<std::string> FakeOfficialContentServer::blob(const std::string& name) const {
    std::lock_guard guard(lock_);
    auto found = blobs_.find(name);
    if (found == blobs_.end()) return std::nullopt;
    return found->second;
}

std::optional<Json> FakeOfficialContentServer::item(const std::string& id) const {
    std::lock_guard guard(lock_);
    auto found = items_.find(id);
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

int64_t FakeOfficialContentServer::cursor() const {
    std::lock_guard guard(lock_);
    return cursor_;
}

// Responses for one path queue up and are used once each, in the order they were added.
void FakeOfficialContentServer::script(const std::string& path, Response response) {
    std::lock_guard guard(lock_);
    scripted_[path].push_back(std::move(response));
}

void FakeOfficialContentServer::setEndlessFeed(bool endless) {
    std::lock_guard guard(lock_);
    endless_ = endless;
}

void FakeOfficialContentServer::setStuckFeed(bool stuck) {
    std::lock_guard guard(lock_);
    stuck_ = stuck;
}

// Matches by the start of the path, without the query, so "/blobs/" collects the downloads of
// every blob.
std::vector<LoopbackHTTPServer::Request> FakeOfficialContentServer::requests(const std::string& prefix) const {
    std::vector<LoopbackHTTPServer::Request> out;
    for (auto& request : server.requests()) {
        if (request.path.rfind(prefix, 0) == 0) out.push_back(std::move(request));
    }
    return out;
}

LoopbackHTTPServer::Response FakeOfficialContentServer::handle(const LoopbackHTTPServer::Request& request) {
    {
        // Scripted answers come before the checks on method and token. The lock is held for this
        // block alone, since the routes below and the helpers they call take it themselves.
        std::lock_guard guard(lock_);
        auto found = scripted_.find(request.path);
        if (found != scripted_.end() && !found->second.empty()) {
            auto response = std::move(found->second.front());
            found->second.pop_front();
            return response;
        }
    }
    const std::string& path = request.path;
    if (path == "/api/content/manifest" && request.method == "GET") {
        std::lock_guard guard(lock_);
        // The tag follows the cursor, such as "c452" in quotes, so any published change, deletion
        // or accepted write makes a client's saved tag outdated.
        const std::string etag = "\"c" + std::to_string(cursor_) + "\"";
        if (request.header("If-None-Match") == etag) {
            Response response;
            response.status = 304;
            response.reason = "Not Modified";
            response.headers = {{"ETag", etag}};
            return response;
        }
        return json(200, Json{{"schema_version", 1}, {"cursor", cursor_}, {"publisher", publisher}}, {{"ETag", etag}});
    }
    if (path == "/api/content/changes" && request.method == "GET") return changes(request);
    if (path == "/api/content/uploads" && request.method == "POST") {
        if (auto refused = refuseWrite(request)) return *refused;
        std::lock_guard guard(lock_);
        const std::string id = "up-" + std::to_string(++uploads_);
        // The upload's id is also its blob name: bytes put to /upload/up-1 can be read at
        // /blobs/up-1.
        return json(200, Json{{"upload_id", id}, {"put_url", server.url("/upload/" + id)}, {"max_bytes", 67108864}});
    }
    if (path.rfind("/upload/", 0) == 0 && request.method == "PUT") {
        setBlob(path.substr(8), request.body);
        return Response::text(200, "");
    }
    if (path.rfind("/blobs/", 0) == 0 && request.method == "GET") {
        if (auto bytes = blob(path.substr(7))) return Response::text(200, *bytes, "application/zip");
        return envelope(404, "NOT_FOUND");
    }
    const std::string itemsPrefix = "/api/content/items/";
    if (path.rfind(itemsPrefix, 0) == 0) {
        // A path that can't be decoded becomes an empty id and goes through the normal lookup.
        const std::string id = PercentEncoding::decode(path.substr(itemsPrefix.size())).value_or("");
        if (request.method == "GET") {
            if (auto found = item(id)) return json(200, *found);
            return envelope(404, "NOT_FOUND", "no such item");
        }
        if (request.method == "PUT" || request.method == "DELETE") return write(request, id);
    }
    return Response::text(404, "not found");
}

// Returns the changes after since, up to limit, in feed order. The endless mode moves the cursor
// by one per request, the stuck mode repeats it; both claim more pages and send nothing, and
// endless wins if both are set.
LoopbackHTTPServer::Response FakeOfficialContentServer::changes(const LoopbackHTTPServer::Request& request) {
    const int64_t since = std::stoll(queryValue(request.query, "since").value_or("0"));
    const int64_t limit = std::stoll(queryValue(request.query, "limit").value_or("100"));
    std::lock_guard guard(lock_);
    if (endless_)
        return json(
            200,
            Json{{"cursor", since + 1}, {"has_more", true}, {"items", Json::array()}, {"tombstones", Json::array()}});
    if (stuck_)
        return json(
            200, Json{{"cursor", since}, {"has_more", true}, {"items", Json::array()}, {"tombstones", Json::array()}});
    Json items = Json::array();
    Json tombstones = Json::array();
    // Starts at since, so an empty page hands the client back its own position.
    int64_t cursor = since;
    int64_t taken = 0;
    bool more = false;
    for (const auto& change : feed_) {
        if (change.cursor <= since) continue;
        // Tested before taking a change, so has_more is set only when another one really follows.
        // With 452 changes and a limit of 200, the pages end at 200, 400 and 452, and the last
        // reports no more.
        if (taken == limit) {
            more = true;
            break;
        }
        ++taken;
        cursor = change.cursor;
        if (change.item) {
            Json item = *change.item;
            item["seq"] = change.cursor;
            items.push_back(std::move(item));
        } else {
            tombstones.push_back(Json{{"id", change.id}, {"seq", change.cursor}});
        }
    }
    return json(200, Json{{"cursor", cursor}, {"has_more", more}, {"items", items}, {"tombstones", tombstones}});
}

// Returns the first reason to refuse, or nullopt if the write may go on. The token is checked
// first, so a request that is wrong in several ways gets the 401.
std::optional<LoopbackHTTPServer::Response> FakeOfficialContentServer::refuseWrite(
    const LoopbackHTTPServer::Request& request) const {
    if (request.header("Authorization") != "Bearer " + token) return envelope(401, "UNAUTHORIZED", "登录已过期");
    if (request.header("Content-Type") != "application/json") return envelope(400, "BAD_REQUEST", "content type");
    if (!request.header("X-Qarn-Client-Version")) return envelope(400, "BAD_REQUEST", "client version");
    return std::nullopt;
}

// Applies a put or delete if its base revision equals the current one. An unknown item counts as
// revision 0, so base 0 creates it at revision 1, while base 7 against revision 1 gives a 409.
LoopbackHTTPServer::Response FakeOfficialContentServer::write(const LoopbackHTTPServer::Request& request,
                                                              const std::string& id) {
    if (auto refused = refuseWrite(request)) return *refused;
    Json body;
    try {
        body = Json::parse(request.body);
    } catch (const std::exception&) {
        return envelope(400, "BAD_REQUEST", "body");
    }
    std::lock_guard guard(lock_);
    auto found = items_.find(id);
    const int64_t current = found == items_.end() ? 0 : found->second.value("revision", int64_t(1));
    // A body without base_revision gives -1, which doesn't match the 0 of an unknown item.
    if (body.value("base_revision", int64_t(-1)) != current) return envelope(409, "REVISION_CONFLICT", "版本冲突");
    const int64_t revision = current + 1;
    const int64_t seq = ++cursor_;
    if (request.method == "DELETE") {
        if (found == items_.end()) {
            // A delete with base 0 for an unknown id passes the revision check and ends here. The
            // number taken above is given back, so the cursor doesn't move without a feed entry.
            --cursor_;
            return envelope(404, "NOT_FOUND", "no such item");
        }
        items_.erase(found);
        feed_.push_back({seq, id, std::nullopt});
    } else {
        Json item{{"id", id},
                  {"kind", body.at("kind")},
                  {"revision", revision},
                  {"seq", seq},
                  {"updated_at", "2026-12-15T10:00:00Z"}};
        if (body.contains("payload")) item["payload"] = body["payload"];
        // File-based items carry an object_key in place of the content; the server turns it into a
        // download address under /blobs/.
        if (body.contains("object_key")) {
            const std::string key = body["object_key"];
            item["meta"] = body["meta"];
            item["sha256"] = body["sha256"];
            item["size_bytes"] = body["size_bytes"];
            item["url"] = server.url("/blobs/" + key);
        }
        items_[id] = item;
        feed_.push_back({seq, id, item});
    }
    return json(200, Json{{"id", id}, {"revision", revision}, {"seq", seq}, {"updated_at", "2026-12-15T10:00:00Z"}});
}

}  // namespace qarn::testing
