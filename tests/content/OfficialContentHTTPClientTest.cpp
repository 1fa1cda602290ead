/*
 * Checks the content service's HTTP client from both ends: what it returns or throws, and what the
 * loopback service recorded on the wire. Most tests let the service answer normally or script one
 * answer per request, then read the recorded requests back. Failures surface as
 * OfficialContentError, whether they begin in the payload, the status, the body or the transport.
 * Two tests go below the scripted answers, with a raw socket and with a replaced transport
 * function.
 */
#include "content/OfficialContentHTTPClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "content/FakeOfficialContentServer.h"
#include "model/catalogue/OfficialContentError.h"

namespace qarn {
namespace {

using testing::FakeOfficialContentServer;
using C = OfficialContentError::Case;

// Returns the error a call throws. If nothing is thrown, the failure is recorded here and a
// network error is returned just to satisfy the return type; the record matters, since a test
// expecting a network kind would otherwise pass.
template <class F> OfficialContentError errorOf(F&& call) {
    try {
        call();
    } catch (const OfficialContentError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return OfficialContentError::network("none");
}

// Surrounding whitespace is trimmed, and the scheme is matched without regard to case but kept as
// typed. A blank value, another scheme or text that is no URL falls back to production.
TEST(OfficialContentHTTPClientTest, ResolvesTheBaseAddressFromTheEnvironment) {
    const std::string production = OfficialContentHTTPClient::productionBaseURL;
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, production},
        {"  http://127.0.0.1:9/api \n", "http://127.0.0.1:9/api"},
        {"HTTPS://content.example/api", "HTTPS://content.example/api"},
        {" \n\t", production},
        {"ftp://content.example/api", production},
        {"not a url", production},
    };
    for (const auto& [value, expected] : cases) {
        std::map<std::string, std::string> environment;
        // An absent variable is left out of the map, which is a different case from one that is
        // set but blank.
        if (value) environment[OfficialContentHTTPClient::baseURLEnvKey] = *value;
        EXPECT_EQ(OfficialContentHTTPClient::resolvedBaseURL(environment), expected) << value.value_or("<none>");
        // An unusable value counts as not configured, the same as none.
        EXPECT_EQ(OfficialContentHTTPClient::isConfigured(environment), expected != production);
    }
}

TEST(OfficialContentHTTPClientTest, ManifestSendsNoCacheAndTheTagOnlyWhenThereIsOne) {
    FakeOfficialContentServer service;
    service.publish(Json{{"id", "official:a"}, {"kind", "track_preset"}, {"revision", 1}});
    OfficialContentHTTPClient client(service.baseURL());

    // An empty tag is treated as no tag: the request recorded below has no If-None-Match header.
    auto first = client.fetchManifest(std::string());
    ASSERT_TRUE(first.manifest);
    EXPECT_FALSE(first.notModified);
    EXPECT_EQ(first.manifest->cursor, 1);
    EXPECT_EQ(first.manifest->publisher, "Qarn Studio");
    // The quotes belong to the tag and must be sent back unchanged for the service to recognise
    // it.
    EXPECT_EQ(first.etag, "\"c1\"");
    auto second = client.fetchManifest(first.etag);
    // A 304 has no body, so there is no manifest; the caller keeps its own copy, and the tag is
    // still reported.
    EXPECT_TRUE(second.notModified);
    EXPECT_FALSE(second.manifest);
    EXPECT_EQ(second.etag, "\"c1\"");

    auto requests = service.requests("/api/content/manifest");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
    EXPECT_FALSE(requests[0].header("If-None-Match"));
    EXPECT_EQ(requests[1].header("If-None-Match"), "\"c1\"");

    // 304 and 200 without a tag.
    FakeOfficialContentServer::Response notModified;
    notModified.status = 304;
    // The two answers are used up in order, one by each of the next two fetches.
    service.script("/api/content/manifest", notModified);
    service.script("/api/content/manifest", FakeOfficialContentServer::json(200, Json{{"cursor", 4}}));
    // A 304 counts as not modified even though this request sent no tag.
    EXPECT_EQ(client.fetchManifest(std::nullopt), (OfficialManifestFetch{std::nullopt, true, std::nullopt}));
    auto untagged = client.fetchManifest(std::nullopt);
    EXPECT_EQ(untagged.etag, std::nullopt);
    EXPECT_EQ(untagged.manifest->cursor, 4);
}

TEST(OfficialContentHTTPClientTest, ChangesClampTheLimitAndKeepTheSign) {
    FakeOfficialContentServer service;
    OfficialContentHTTPClient client(service.baseURL());
    // A limit of 0 is raised to 1 and 10000 is lowered to 500, while 200 passes unchanged. The
    // cursor is not clamped, so -1 goes out as it is.
    client.fetchChanges(-1, 0);
    client.fetchChanges(7, 10000);
    client.fetchChanges(0, 200);
    auto requests = service.requests("/api/content/changes");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].query, "since=-1&limit=1");
    EXPECT_EQ(requests[1].query, "since=7&limit=500");
    EXPECT_EQ(requests[2].query, "since=0&limit=200");
}

TEST(OfficialContentHTTPClientTest, WritesCarryTheirHeadersAndReadsCarryNoToken) {
    FakeOfficialContentServer service;
    OfficialContentHTTPClient client(service.baseURL());
    // An array is an acceptable payload, even an empty one, and base 0 creates the item at
    // revision 1.
    auto receipt = client.putItem("official:trap-kit", OfficialContentKind::presetSet, "[]", 0, service.token);
    EXPECT_EQ(receipt.id, "official:trap-kit");
    EXPECT_EQ(receipt.revision, 1);
    // Published directly on the service, so the fetch below reads an item this client never wrote.
    service.publish(Json{{"id", "official:band"}, {"kind", "template"}, {"revision", 3}});
    auto item = client.fetchItem("official:band");
    EXPECT_EQ(item.kind, OfficialContentKind::templateProject);
    EXPECT_EQ(item.revision, 3);
    client.deleteItem("official:trap-kit", 1, service.token);
    client.fetchManifest(std::nullopt);
    client.fetchChanges(service.cursor(), 10);
    // The declared size, 3, is the length of the "abc" uploaded next.
    auto session = client.createUpload(OfficialContentKind::templateProject, 3, service.token);
    client.uploadBytes("abc", session.putURL);
    // The uploaded bytes are found under the upload's id, which closes the loop from session to
    // download.
    EXPECT_EQ(client.downloadBytes(service.blobURL(session.uploadID)), "abc");

    for (const auto& request : service.server.requests()) {
        // Anything but a GET under /api/ is a write and must carry the token and the client
        // version. Reads, uploads to put_url and blob downloads must carry neither.
        const bool write = request.method != "GET" && request.path.rfind("/api/", 0) == 0;
        EXPECT_EQ(request.header("Authorization").has_value(), write) << request.method << " " << request.path;
        EXPECT_EQ(request.header("X-Qarn-Client-Version").has_value(), write) << request.path;
        if (write) {
            EXPECT_EQ(request.header("Authorization"), "Bearer " + service.token);
            EXPECT_EQ(request.header("Content-Type"), "application/json");
        }
    }
    auto puts = service.requests("/api/content/items/");
    ASSERT_FALSE(puts.empty());
    // The ":" of the identifier stays literal.
    EXPECT_EQ(puts[0].path, "/api/content/items/official:trap-kit");
    const Json body = Json::parse(puts[0].body);
    // The payload is embedded as JSON, not as a string holding JSON.
    EXPECT_EQ(body, (Json{{"kind", "preset_set"}, {"base_revision", 0}, {"payload", Json::array()}}));
    // The prefix also matches the read of official:band, so the order is put, get, delete and the
    // deletion is at index 2. Its body holds nothing but the base revision.
    const Json deletion = Json::parse(service.requests("/api/content/items/")[2].body);
    EXPECT_EQ(deletion, (Json{{"base_revision", 1}}));
}

TEST(OfficialContentHTTPClientTest, PayloadThatIsNoJSONDocumentSendsNothing) {
    FakeOfficialContentServer service;
    OfficialContentHTTPClient client(service.baseURL());
    // The first is malformed. The other two are valid JSON values but neither an object nor an
    // array, and they are refused with the same message.
    for (const std::string payload : {"{", "42", "\"text\""}) {
        auto error = errorOf([&] { client.putItem("official:a", OfficialContentKind::trackPreset, payload, 0, "t"); });
        EXPECT_EQ(error, OfficialContentError::contentInvalid("payload 非法 JSON")) << payload;
    }
    // The payload is checked before a connection is made, so a bad one costs no request.
    EXPECT_TRUE(service.server.requests().empty());
}

TEST(OfficialContentHTTPClientTest, ErrorAnswersBecomeTheServiceErrors) {
    FakeOfficialContentServer service;
    OfficialContentHTTPClient client(service.baseURL());
    using Response = FakeOfficialContentServer::Response;
    struct Case {
        Response answer;
        C expected;
    };
    // A known code in the body outranks the status: 400 with REVISION_CONFLICT is a conflict. With
    // an empty code, or a body that is plain text, the status alone decides.
    const std::vector<Case> cases = {
        {FakeOfficialContentServer::envelope(400, "REVISION_CONFLICT"), C::revisionConflict},
        {FakeOfficialContentServer::envelope(409, ""), C::revisionConflict},
        {Response::text(401, "no"), C::unauthorized},
        {Response::text(403, "no"), C::forbidden},
        {Response::text(404, "no"), C::notFound},
        {Response::text(410, "no"), C::uploadExpired},
        {Response::text(413, "no"), C::payloadTooLarge},
        {Response::text(429, "no"), C::rateLimited},
    };
    for (const auto& c : cases) {
        // Each scripted answer serves one request, so a case cannot leak into the next.
        service.script("/api/content/items/official:a", c.answer);
        auto error = errorOf([&] { client.fetchItem("official:a"); });
        EXPECT_EQ(error.kind(), c.expected) << error.describe();
    }
    // A status with no meaning of its own stays a plain HTTP error, and the unstructured body is
    // not passed on as its message.
    service.script("/api/content/items/official:a", Response::text(500, "Internal Server Error"));
    EXPECT_EQ(errorOf([&] { client.fetchItem("official:a"); }), OfficialContentError::http(500, std::nullopt));

    // A 403 from the upload address is not reported as forbidden, even with the service's own
    // envelope; uploads keep the status and use a fixed message. Downloads differ: the missing
    // blob below does become notFound.
    service.script("/upload/x", FakeOfficialContentServer::envelope(403, "FORBIDDEN"));
    EXPECT_EQ(errorOf([&] { client.uploadBytes("abc", service.server.url("/upload/x")); }),
              OfficialContentError::http(403, "上传直传失败"));
    EXPECT_EQ(errorOf([&] { client.downloadBytes(service.blobURL("missing")); }).kind(), C::notFound);
}

TEST(OfficialContentHTTPClientTest, UndecodableAnswersNameWhatFailed) {
    FakeOfficialContentServer service;
    OfficialContentHTTPClient client(service.baseURL());
    using F = FakeOfficialContentServer;
    // A receipt without an id, in a successful answer, is still an error.
    service.script("/api/content/items/official:a", F::json(200, Json{{"revision", 2}}));
    auto receipt = errorOf([&] { client.putItem("official:a", OfficialContentKind::trackPreset, "{}", 0, "t"); });
    EXPECT_EQ(receipt.kind(), C::contentInvalid);
    // Just the start of the message is compared; the detail after it may vary.
    EXPECT_EQ(receipt.message()->rfind("写回执不可解码：", 0), 0u) << receipt.describe();
    // A receipt for another item is not taken.
    service.script("/api/content/items/official:a", F::json(200, Json{{"id", "official:b"}, {"revision", 2}}));
    EXPECT_EQ(errorOf([&] { client.deleteItem("official:a", 1, "t"); }).message()->rfind("写回执不可解码：", 0), 0u);

    // A 200 status doesn't make the body a manifest: an HTML page has to end as a decoding error.
    service.script("/api/content/manifest", F::Response::text(200, "<html>"));
    EXPECT_EQ(errorOf([&] { client.fetchManifest(std::nullopt); }).message()->rfind("manifest 不可解码：", 0), 0u);
    // Well-formed JSON of the wrong shape, an array where an object belongs, fails the same way.
    service.script("/api/content/changes", F::json(200, Json::array()));
    EXPECT_EQ(errorOf([&] { client.fetchChanges(0, 1); }).message()->rfind("changes 不可解码：", 0), 0u);
    // The item has a kind but no id, and the session below has an id but no put_url; each is
    // refused under its own prefix.
    service.script("/api/content/items/official:a", F::json(200, Json{{"kind", "template"}}));
    EXPECT_EQ(errorOf([&] { client.fetchItem("official:a"); }).message()->rfind("条目不可解码：", 0), 0u);
    service.script("/api/content/uploads", F::json(200, Json{{"upload_id", "u"}}));
    EXPECT_EQ(errorOf([&] { client.createUpload(OfficialContentKind::templateProject, 1, "t"); })
                  .message()
                  ->rfind("上传会话不可解码：", 0),
              0u);
}

TEST(OfficialContentHTTPClientTest, DownloadStopsPastItsCap) {
    FakeOfficialContentServer service;
    service.setBlob("big", std::string(100000, 'x'));
    OfficialContentHTTPClient client(service.baseURL());
    // The cap is inclusive, so a body of exactly 100000 bytes passes.
    EXPECT_EQ(client.downloadBytes(service.blobURL("big"), 100000).size(), 100000u);
    // Going past the cap throws and does not return the first 1000 bytes.
    auto error = errorOf([&] { client.downloadBytes(service.blobURL("big"), 1000); });
    EXPECT_EQ(error.kind(), C::contentInvalid);
}

TEST(OfficialContentHTTPClientTest, TransportFailuresArriveAsNetworkErrors) {
    // A peer that answers with something that is not HTTP.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays 0 from the zeroed address, which lets the system pick a free one; getsockname
    // reads the choice back for the client's URL.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the thread does, so a connection made before accept runs waits in
    // the queue instead of being refused.
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The peer reads the request first and then replies, so the client gets as far as parsing an
    // answer.
    std::thread peer([listener] {
        int connection = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        (void)::recv(connection, buffer, sizeof buffer, 0);
        // The array ends in a zero byte, which the send leaves out by subtracting one from the
        // size.
        const char reply[] = "SSH-2.0-hello\r\n\r\n";
        (void)::send(connection, reply, sizeof reply - 1, 0);
        ::close(connection);
    });
    OfficialContentHTTPClient client("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api");
    auto error = errorOf([&] { client.fetchManifest(std::nullopt); });
    // The thread must be finished before the listener it uses is closed, and a joinable thread
    // must not be destroyed.
    peer.join();
    ::close(listener);
    EXPECT_EQ(error.kind(), C::network) << error.describe();

    // An injected transport's own failure.
    OfficialContentHTTPClient failing("http://127.0.0.1:1/api",
                                      [](const OfficialContentHTTPRequest&) -> OfficialContentHTTPResponse {
                                          // The transport is replaced, so port 1 is never
                                          // contacted. The exception's text becomes the message of
                                          // the network error.
                                          throw std::runtime_error("connection refused");
                                      });
    EXPECT_EQ(errorOf([&] { failing.fetchItem("official:a"); }), OfficialContentError::network("connection refused"));
}

TEST(OfficialContentHTTPClientTest, SlowAnswersTimeOutAsNetworkErrors) {
    FakeOfficialContentServer service;
    FakeOfficialContentServer::Response silent;
    // The service accepts the request and stays silent, which leaves the client's timeout as the
    // way out.
    silent.neverAnswer = true;
    service.script("/api/content/manifest", silent);
    OfficialContentHTTPClient client(service.baseURL(), [](const OfficialContentHTTPRequest& request) {
        // The request arrives as const, so a copy is changed and handed to the real transport. The
        // rest of the path is the live one, with a shorter wait.
        auto shortened = request;
        shortened.timeout = 1;
        return OfficialContentHTTPClient::liveFetch(shortened);
    });
    EXPECT_EQ(errorOf([&] { client.fetchManifest(std::nullopt); }).kind(), C::network);
}

TEST(OfficialContentHTTPClientTest, UploadSessionCodesItsOptionalKeysOnlyWhenPresent) {
    // The third value is absent, and its key must be missing from the JSON rather than present as
    // null.
    OfficialUploadSession session{"u1", "https://x/u1", std::nullopt, 5};
    EXPECT_EQ(session.toJson(), (Json{{"upload_id", "u1"}, {"put_url", "https://x/u1"}, {"max_bytes", 5}}));
    // Decoding has to accept the missing key and restore it as absent for the round trip to
    // compare equal.
    EXPECT_EQ(OfficialUploadSession::fromJson(session.toJson()), session);
}

}  // namespace
}  // namespace qarn
