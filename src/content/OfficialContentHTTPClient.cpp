/*
 * Builds the HTTP requests of the official content service, passes them to a replaceable fetch
 * function and decodes the answers into typed results. Reads of the manifest, the changes and
 * single items carry no token; item writes and the opening of an upload go through writeRequest,
 * which adds it. Item writes also share sendWrite, which accepts a receipt only for the item that
 * was written. Transport faults, refusals by status and undecodable bodies are turned into
 * OfficialContentError, so callers can choose between retrying and giving up by its kind. The
 * client keeps only its base address and the fetch function, and the request methods leave both
 * unchanged.
 */
#include "content/OfficialContentHTTPClient.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <nlohmann/json.hpp>

#include "foundation/Logger.h"
#include "model/catalogue/OfficialContentError.h"
#include "model/settings/AppVersion.h"
#include "platform/Environment.h"
#include "platform/HTTPClient.h"
#include "platform/Json.h"
#include "platform/NetworkError.h"
#include "platform/PercentEncoding.h"
#include "platform/URLParts.h"

namespace qarn {

namespace {

// The first match wins when a header is repeated. The value is returned as a copy, so it outlives
// the request or response it came from.
std::optional<std::string> findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& name) {
    for (const auto& [key, value] : headers) {
        if (HTTPClient::sameHeaderName(key, name)) return value;
    }
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t begin = text.find_first_not_of(blanks);
    // Text made only of blanks has no first character to start from, and substr would throw on
    // npos. Otherwise both ends are inclusive: for " a b " they are 1 and 3, which gives the three
    // characters "a b".
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(blanks);
    return std::string(text.substr(begin, end - begin + 1));
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// A body without a readable error envelope still yields an error, built from the status alone.
OfficialContentError errorAnswer(const OfficialContentHTTPResponse& response) {
    auto [code, message] = OfficialContentHTTPClient::errorEnvelope(response.body);
    return OfficialContentError::from(response.status, code, message);
}

// Parsing and decoding share one try, so broken JSON and JSON of the wrong shape end in the same
// kind of error. The prefix tells which answer it was.
template <class T, class Decode> T decodeBody(const std::string& body, const char* prefix, Decode&& decode) {
    try {
        return decode(json::parse(body));
    } catch (const std::exception& e) {
        throw OfficialContentError::contentInvalid(std::string(prefix) + describeError(e));
    }
}

OfficialContentWriteReceipt decodeReceipt(const OfficialContentHTTPResponse& response, const std::string& id) {
    auto receipt = decodeBody<OfficialContentWriteReceipt>(response.body, "写回执不可解码：", [](const Json& value) {
        return OfficialContentWriteReceipt::fromJson(value);
    });
    // A receipt for another item must never reach the mirror.
    if (receipt.id != id) {
        throw OfficialContentError::contentInvalid("写回执不可解码：id 不符（" + receipt.id + "）");
    }
    return receipt;
}

std::string clientVersionHeader() {
    return AppVersion::versionString(AppVersion::shortVersion(), AppVersion::buildNumber());
}

// The token of a write travels in clear over an http base address; said once per process.
void warnIfPlainHTTP(const std::string& url) {
    static std::atomic<bool> warned{false};
    auto parts = URLParts::parse(url);
    // The order of the tests matters: exchange runs only for an http address, so an https request
    // does not use up the single warning. Being atomic, it lets just one of several threads
    // through. The log names the host, not the token.
    if (!parts || parts->scheme != "http" || warned.exchange(true)) return;
    Logger::warn("[Content] 官方内容服务地址为 http，登录令牌以明文发送：" + parts->host);
}

}  // namespace

std::optional<std::string> OfficialContentHTTPRequest::header(const std::string& name) const {
    return findHeader(headers, name);
}

std::optional<std::string> OfficialContentHTTPResponse::header(const std::string& name) const {
    return findHeader(headers, name);
}

Json OfficialUploadSession::toJson() const {
    Json out{{"upload_id", uploadID}, {"put_url", putURL}};
    // Absent values are left out rather than written as null.
    if (expiresAt) out["expires_at"] = *expiresAt;
    if (maxBytes) out["max_bytes"] = *maxBytes;
    return out;
}

// createUpload runs this inside decodeBody, so an exception thrown here reaches its caller as a
// contentInvalid error.
OfficialUploadSession OfficialUploadSession::fromJson(const Json& json) {
    JsonReader r(json);
    OfficialUploadSession session;
    session.uploadID = r.require<std::string>("upload_id");
    session.putURL = r.require<std::string>("put_url");
    session.expiresAt = r.optional<std::string>("expires_at");
    session.maxBytes = r.optional<int64_t>("max_bytes");
    return session;
}

// An empty fetch function selects the live transport; passing one replaces the network for every
// request of this client. The base address is stored as given, and endpoint deals with trailing
// slashes.
OfficialContentHTTPClient::OfficialContentHTTPClient(std::string baseURL, Fetch fetch)
    : baseURL_(std::move(baseURL)), fetch_(fetch ? std::move(fetch) : Fetch(&OfficialContentHTTPClient::liveFetch)) {}

// An override that is unset, blank, unparsable or of a scheme other than http and https falls back
// to the production address, without an error. A usable one is returned trimmed but otherwise
// unchanged.
std::string OfficialContentHTTPClient::resolvedBaseURL(const std::map<std::string, std::string>& environment) {
    auto found = environment.find(baseURLEnvKey);
    if (found == environment.end()) return productionBaseURL;
    std::string text = trimmed(found->second);
    if (text.empty()) return productionBaseURL;
    auto parts = URLParts::parse(text);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return productionBaseURL;
    return text;
}

// Packs the one variable of the real process environment into a map, so that both overloads follow
// the same rules. An unset variable stays out of the map.
std::string OfficialContentHTTPClient::resolvedBaseURL() {
    std::map<std::string, std::string> environment;
    if (auto value = environment::get(baseURLEnvKey)) environment[baseURLEnvKey] = *value;
    return resolvedBaseURL(environment);
}

// Judged by the resolved address, not by whether the variable is set: an unusable override, or one
// that repeats the production address, counts as not configured.
bool OfficialContentHTTPClient::isConfigured(const std::map<std::string, std::string>& environment) {
    return resolvedBaseURL(environment) != productionBaseURL;
}

bool OfficialContentHTTPClient::isConfigured() { return resolvedBaseURL() != productionBaseURL; }

OfficialContentHTTPResponse OfficialContentHTTPClient::liveFetch(const OfficialContentHTTPRequest& request) {
    HTTPRequest http;
    http.method = request.method;
    http.url = request.url;
    // `ignoreCache` needs nothing here: curl keeps no cache of answers.
    http.headers = request.headers;
    http.body = request.body;
    // One timeout feeds three limits: connecting, silence on the line, and a transfer slower than
    // one byte per second. The last takes whole seconds and is held at 1 or more, so a timeout
    // below one second cannot turn into zero.
    http.connectTimeout = request.timeout;
    http.idleTimeout = request.timeout;
    http.lowSpeedBytesPerSecond = 1;
    http.lowSpeedSeconds = std::max(1L, static_cast<long>(request.timeout));
    // A request that carries credentials goes to the address it names and nowhere else.
    http.maxRedirects = request.header("Authorization") ? 0 : 5;
    http.maxBodyBytes = request.maxBodyBytes;

    OfficialContentHTTPResponse response;
    // Chunks gather in this local and move into the response only after the transfer has ended, so
    // a failed one throws and never hands out part of a body.
    std::string body;
    try {
        auto result = HTTPClient::perform(
            http,
            [&](const HTTPResponseHead& head) {
                response.status = head.status;
                response.headers = head.headers;
                return true;
            },
            [&](std::string_view chunk) {
                body.append(chunk);
                return true;
            });
        response.status = result.head.status;
        response.headers = result.head.headers;
    } catch (const HTTPRequestError& error) {
        // Exceeding the size cap says something about the content, not the connection, so it gets
        // a different kind from the network errors below.
        if (error.kind() == HTTPRequestError::Kind::bodyLimitExceeded) {
            throw OfficialContentError::contentInvalid("下载超出预期大小（上限 " +
                                                       std::to_string(request.maxBodyBytes.value_or(0)) + " 字节）");
        }
        throw OfficialContentError::network(error.what());
    } catch (const NetworkError& error) {
        if (error.code() == NetworkErrorCode::badServerResponse) throw OfficialContentError::network("非 HTTP 响应");
        throw OfficialContentError::network(error.what());
    }
    // HTTP statuses start at 100; anything lower means no real answer arrived, and it is reported
    // like a bad server response.
    if (response.status < 100) throw OfficialContentError::network("非 HTTP 响应");
    response.body = std::move(body);
    return response;
}

// Expects an object "error" holding "code" and "message". Each is taken only if it is a string,
// independently of the other: a code of 7 with the message "busy" gives no code and "busy". A body
// that is not JSON or has another shape gives two empty values instead of an exception, because
// this runs while another failure is being reported.
std::pair<std::optional<std::string>, std::optional<std::string>> OfficialContentHTTPClient::errorEnvelope(
    const std::string& body) {
    Json value;
    try {
        value = json::parse(body);
    } catch (const std::exception&) {
        return {};
    }
    if (!value.is_object()) return {};
    auto error = value.find("error");
    if (error == value.end() || !error->is_object()) return {};
    std::optional<std::string> code;
    std::optional<std::string> message;
    if (auto it = error->find("code"); it != error->end() && it->is_string()) code = it->get<std::string>();
    if (auto it = error->find("message"); it != error->end() && it->is_string()) message = it->get<std::string>();
    return {code, message};
}

// All trailing slashes of the base go, so exactly one stands before the path; callers pass paths
// without a leading slash.
std::string OfficialContentHTTPClient::endpoint(const std::string& path) const {
    std::string base = baseURL_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + path;
}

std::string OfficialContentHTTPClient::itemEndpoint(const std::string& id) const {
    // One path segment; the ":" of "official:" stays literal.
    std::string escaped;
    // Escaping byte by byte is right for UTF-8 too, since percent encoding works on bytes.
    // "official:a/b" becomes "official:a%2Fb", so a slash inside an id cannot open another path
    // level.
    for (char c : id) {
        escaped += c == ':' ? std::string(":") : PercentEncoding::encodeUnreserved(std::string_view(&c, 1));
    }
    return endpoint("content/items/" + escaped);
}

// Errors that already have our type pass unchanged; caught by the general handler, an exceeded
// size cap would be relabelled as a network failure. Any other standard exception from a fetch
// function becomes a network error.
OfficialContentHTTPResponse OfficialContentHTTPClient::send(const OfficialContentHTTPRequest& request) const {
    try {
        return fetch_(request);
    } catch (const OfficialContentError&) {
        throw;
    } catch (const std::exception& e) {
        throw OfficialContentError::network(e.what());
    }
}

// Common to all requests that need the account. The Authorization header set here is also what
// makes liveFetch refuse redirects, so the token is not carried on to another address.
OfficialContentHTTPRequest OfficialContentHTTPClient::writeRequest(const std::string& method, const std::string& url,
                                                                   const Json& body, const std::string& token) const {
    OfficialContentHTTPRequest request;
    request.method = method;
    request.url = url;
    request.timeout = readTimeout;
    request.headers = {{"Authorization", "Bearer " + token},
                       {"Content-Type", "application/json"},
                       {"X-Qarn-Client-Version", clientVersionHeader()}};
    request.body = json::write(body);
    warnIfPlainHTTP(url);
    return request;
}

OfficialContentWriteReceipt OfficialContentHTTPClient::sendWrite(const OfficialContentHTTPRequest& request,
                                                                 const std::string& id) const {
    auto response = send(request);
    // The status is tested first because a refusal carries an error envelope, which the receipt
    // decoder could not read.
    if (!isSuccess(response.status)) throw errorAnswer(response);
    return decodeReceipt(response, id);
}

// With an etag from an earlier fetch the request becomes conditional. On an unchanged manifest the
// result has notModified set and no manifest, so callers must test that flag before using it. A
// missing or empty etag asks unconditionally.
OfficialManifestFetch OfficialContentHTTPClient::fetchManifest(const std::optional<std::string>& etag) const {
    OfficialContentHTTPRequest request;
    request.url = endpoint("content/manifest");
    request.timeout = readTimeout;
    request.ignoreCache = true;
    request.headers.emplace_back("Cache-Control", "no-cache");
    if (etag && !etag->empty()) request.headers.emplace_back("If-None-Match", *etag);
    auto response = send(request);
    OfficialManifestFetch result;
    // Read before the status is looked at, so the tag is handed back for an unchanged manifest as
    // well.
    result.etag = response.header("ETag");
    // 304 lies outside the success range and would be thrown as an error if it were tested after
    // isSuccess.
    if (response.status == 304) {
        result.notModified = true;
        return result;
    }
    if (!isSuccess(response.status)) throw errorAnswer(response);
    result.manifest = decodeBody<OfficialContentManifest>(response.body, "manifest 不可解码：", [](const Json& value) {
        return OfficialContentManifest::fromJson(value);
    });
    return result;
}

OfficialContentChanges OfficialContentHTTPClient::fetchChanges(int64_t since, int64_t limit) const {
    // Limits outside 1 to 500 are pulled in rather than refused: 0 asks for 1 and 1000 for 500,
    // while the update client's page size of 200 passes as it is.
    const int64_t clamped = std::clamp<int64_t>(limit, 1, 500);
    OfficialContentHTTPRequest request;
    request.url = endpoint("content/changes") + "?since=" + std::to_string(since) + "&limit=" + std::to_string(clamped);
    // A base address that yields no valid URL fails here, before anything is handed to the fetch
    // function.
    if (!URLParts::parse(request.url)) throw OfficialContentError::network("changes URL 非法");
    request.timeout = readTimeout;
    request.ignoreCache = true;
    auto response = send(request);
    if (!isSuccess(response.status)) throw errorAnswer(response);
    return decodeBody<OfficialContentChanges>(
        response.body, "changes 不可解码：", [](const Json& value) { return OfficialContentChanges::fromJson(value); });
}

OfficialContentItem OfficialContentHTTPClient::fetchItem(const std::string& id) const {
    OfficialContentHTTPRequest request;
    request.url = itemEndpoint(id);
    request.timeout = readTimeout;
    request.ignoreCache = true;
    auto response = send(request);
    if (!isSuccess(response.status)) throw errorAnswer(response);
    return decodeBody<OfficialContentItem>(response.body, "条目不可解码：",
                                           [](const Json& value) { return OfficialContentItem::fromJson(value); });
}

OfficialContentWriteReceipt OfficialContentHTTPClient::putItem(const std::string& id, OfficialContentKind kind,
                                                               const std::string& payloadJSON, int64_t baseRevision,
                                                               const std::string& token) const {
    Json payload;
    try {
        // The stored text is parsed so that it goes into the request as nested JSON, not as a
        // quoted string. Text that does not parse is refused before any request is made.
        payload = json::parse(payloadJSON);
    } catch (const std::exception&) {
        throw OfficialContentError::contentInvalid("payload 非法 JSON");
    }
    // A bare number, string or null is valid JSON but no payload, so only objects and arrays go
    // on.
    if (!payload.is_object() && !payload.is_array()) throw OfficialContentError::contentInvalid("payload 非法 JSON");
    Json body{{"kind", std::string(toString(kind))}, {"base_revision", baseRevision}, {"payload", std::move(payload)}};
    return sendWrite(writeRequest("PUT", itemEndpoint(id), body, token), id);
}

// The DELETE request carries a JSON body, since the base revision has to travel with it, and it is
// answered by a receipt just like a put.
OfficialContentWriteReceipt OfficialContentHTTPClient::deleteItem(const std::string& id, int64_t baseRevision,
                                                                  const std::string& token) const {
    Json body{{"base_revision", baseRevision}};
    return sendWrite(writeRequest("DELETE", itemEndpoint(id), body, token), id);
}

OfficialUploadSession OfficialContentHTTPClient::createUpload(OfficialContentKind kind, int64_t sizeBytes,
                                                              const std::string& token) const {
    Json body{{"kind", std::string(toString(kind))}, {"size_bytes", sizeBytes}};
    // Does not go through sendWrite because the answer is an upload session and not a receipt for
    // an item.
    auto response = send(writeRequest("POST", endpoint("content/uploads"), body, token));
    if (!isSuccess(response.status)) throw errorAnswer(response);
    return decodeBody<OfficialUploadSession>(response.body, "上传会话不可解码：",
                                             [](const Json& value) { return OfficialUploadSession::fromJson(value); });
}

// Sends the raw bytes to a complete URL, such as the one in an upload session. No token, content
// type or version header is added, and a refusal is reported by status alone, without looking for
// an error envelope.
void OfficialContentHTTPClient::uploadBytes(const std::string& bytes, const std::string& url) const {
    OfficialContentHTTPRequest request;
    request.method = "PUT";
    request.url = url;
    request.body = bytes;
    request.timeout = transferTimeout;
    auto response = send(request);
    if (!isSuccess(response.status)) throw OfficialContentError::http(response.status, "上传直传失败");
}

std::string OfficialContentHTTPClient::downloadBytes(const std::string& url,
                                                     std::optional<std::size_t> maxBytes) const {
    OfficialContentHTTPRequest request;
    request.url = url;
    request.timeout = transferTimeout;
    request.maxBodyBytes = maxBytes;
    auto response = send(request);
    if (!isSuccess(response.status)) throw errorAnswer(response);
    // liveFetch already stops at the cap, but a replaced fetch function may ignore it, so the size
    // is checked again. A body of exactly the cap is accepted.
    if (maxBytes && response.body.size() > *maxBytes) {
        throw OfficialContentError::contentInvalid("下载超出预期大小（上限 " + std::to_string(*maxBytes) + " 字节）");
    }
    // The move is needed because returning a member of a local object would otherwise copy the
    // whole body.
    return std::move(response.body);
}

// The item refers to its bytes by object key, digest and size instead of carrying them in a
// payload. These values are sent as the caller gives them; nothing here compares them with the
// uploaded bytes.
OfficialContentWriteReceipt OfficialContentHTTPClient::putTemplateItem(
    const std::string& id, const OfficialContentTemplateMeta& meta, const std::string& objectKey,
    const std::string& sha256, int64_t sizeBytes, int64_t baseRevision, const std::string& token) const {
    Json body{{"kind", "template"}, {"base_revision", baseRevision}, {"object_key", objectKey},
              {"sha256", sha256},   {"size_bytes", sizeBytes},       {"meta", meta.toJson()}};
    return sendWrite(writeRequest("PUT", itemEndpoint(id), body, token), id);
}

}  // namespace qarn
