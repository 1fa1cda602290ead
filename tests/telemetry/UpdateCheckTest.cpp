/*
 * Runs the update check through its layers: a loopback server serves a manifest, the client
 * fetches it and compares build numbers, and digest helpers judge the artifact. checkAgainst
 * drives the full HTTP path, while the decoding test calls decide directly and needs no server.
 * Endpoint selection is fed a plain map in place of the process environment. The last test takes
 * its expected digests from the system's sha256sum, so it needs /bin/sh and that tool on the
 * machine.
 */
#include "telemetry/UpdateCheck.h"

#include <fstream>
#include <random>

#include "support/LoopbackHTTPServer.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using qarn::testing::LoopbackHTTPServer;
using qarn::testing::TempDir;

// Starts a fresh server for each call, so the count of one request belongs to this check alone; a
// retry or second fetch would fail here. The server is a local that stays alive until check has
// returned.
UpdateCheckResult checkAgainst(const std::string& body, int64_t build, int status = 200) {
    LoopbackHTTPServer server;
    server.route("/api/updates/linux/latest.json",
                 LoopbackHTTPServer::Response::text(status, body, "application/json"));
    UpdateCheckClient client(server.url("/api/updates/linux/latest.json"), UpdateCheckClient::httpTransport);
    auto result = client.check(build);
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    // EXPECT_EQ does not stop the function, so index 0 must be guarded for the case where no
    // request arrived.
    if (!requests.empty()) {
        EXPECT_EQ(requests[0].method, "GET");
    }
    return result;
}

TEST(UpdateCheckTest, ComparesBuildsFromTheServedManifest) {
    // The digest arrives in upper case with blanks and a JSON-escaped newline around it; the
    // expected update holds it trimmed and lower-cased.
    const std::string manifest =
        R"({"version":"2.1","build":121,"notes":"n","url":"https://dl.example/q.tar.xz","sha256":"  ABCDEF \n"})";
    const AvailableUpdate expected{"2.1", 121, "n", "https://dl.example/q.tar.xz", "abcdef"};
    // An update is offered only if the served build is strictly greater: 121 against 120 is one,
    // 121 against 121 or 122 is not.
    EXPECT_EQ(checkAgainst(manifest, 120), (UpdateCheckResult{expected}));
    EXPECT_EQ(checkAgainst(manifest, 121), (UpdateCheckResult{UpdateCheckResult::UpToDate{}}));
    EXPECT_EQ(checkAgainst(manifest, 122), (UpdateCheckResult{UpdateCheckResult::UpToDate{}}));
    // The body would offer an update, so the failure comes from the status alone. Even 204, a
    // success code, counts as failed.
    EXPECT_EQ(checkAgainst(manifest, 120, 304), (UpdateCheckResult{UpdateCheckResult::Failed{"HTTP 304"}}));
    EXPECT_EQ(checkAgainst(manifest, 120, 204), (UpdateCheckResult{UpdateCheckResult::Failed{"HTTP 204"}}));
}

TEST(UpdateCheckTest, ManifestDecoding) {
    // Returns a placeholder for any other outcome, so an unexpected result shows up as a failed
    // text comparison instead of a null dereference.
    const auto failedWith = [](const UpdateCheckResult& result) {
        const auto* failed = std::get_if<UpdateCheckResult::Failed>(&result.value);
        return failed ? failed->message : std::string("(not failed)");
    };
    // rfind with position 0 tests for a prefix, leaving the rest of the message open. A build
    // given as text or as a fraction is a parse failure, just like a body that is not JSON.
    EXPECT_EQ(failedWith(UpdateCheckClient::decide(R"({"build":"121"})", 120)).rfind("响应解析失败（", 0), 0u);
    EXPECT_EQ(failedWith(UpdateCheckClient::decide("not json", 120)).rfind("响应解析失败（", 0), 0u);
    EXPECT_EQ(failedWith(UpdateCheckClient::decide(R"({"build":1.5})", 0)).rfind("响应解析失败（", 0), 0u);
    // An absent build and a null one give the same message, and a version alone cannot stand in
    // for the build.
    EXPECT_EQ(failedWith(UpdateCheckClient::decide(R"({"version":"2"})", 120)),
              "latest.json 缺 build（判新唯一口径——契约必填）");
    EXPECT_EQ(failedWith(UpdateCheckClient::decide(R"({"build":null})", 120)),
              "latest.json 缺 build（判新唯一口径——契约必填）");

    // Compares against build 0, so that build 57 counts as newer in each call below.
    const auto update = [](const char* body) {
        const auto result = UpdateCheckClient::decide(body, 0);
        const auto* found = std::get_if<AvailableUpdate>(&result.value);
        AvailableUpdate none;
        none.version = "(none)";
        return found ? *found : none;
    };
    // Without a version, the build number's decimal text is shown instead.
    EXPECT_EQ(update(R"({"build":57})").version, "57");
    EXPECT_EQ(update(R"({"build":57,"url":"not an address"})").url, std::nullopt);
    EXPECT_EQ(update(R"({"build":57,"url":"file:///etc/passwd"})").url, std::nullopt);
    EXPECT_EQ(update(R"X({"build":57,"url":"javascript:alert(1)"})X").url, std::nullopt);
    EXPECT_EQ(update(R"({"build":57,"url":"http://dl.example/a"})").url, "http://dl.example/a");
    // Offered without a digest: still reported, never verified.
    const auto undigested = update(R"({"build":57,"url":"https://dl.example/a"})");
    EXPECT_EQ(undigested.sha256, std::nullopt);
    EXPECT_FALSE(UpdateArtifactDigest::isVerified(undigested, UpdateArtifactDigest::sha256Hex("")));
    const auto digested = update(
        R"({"build":57,"sha256":" E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855 "})");
    // Matches although served in upper case with blanks around it, because both are normalised
    // away before the comparison.
    EXPECT_TRUE(UpdateArtifactDigest::isVerified(digested, UpdateArtifactDigest::sha256Hex("")));
    EXPECT_FALSE(UpdateArtifactDigest::isVerified(digested, UpdateArtifactDigest::sha256Hex("x")));
}

TEST(UpdateCheckTest, EndpointOverrideAndTransportFailures) {
    const std::string production = UpdateCheckClient::productionEndpointURL;
    EXPECT_NE(production.find("/api/updates/linux/latest.json"), std::string::npos);
    // The .invalid top-level domain is reserved and does not resolve.
    EXPECT_NE(production.find(".invalid/"), std::string::npos);
    // An unset, blank, scheme-less or non-HTTP override falls back to the production address; an
    // accepted one is trimmed.
    const struct {
        std::optional<std::string> value;
        std::string endpoint;
    } cases[] = {
        {std::nullopt, production},
        {" \n", production},
        {"updates.example/latest.json", production},
        {"file:///tmp/latest.json", production},
        {" http://127.0.0.1:1/latest.json ", "http://127.0.0.1:1/latest.json"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> environment;
        if (c.value) environment[UpdateCheckClient::endpointEnvKey] = *c.value;
        EXPECT_EQ(UpdateCheckClient::endpointURL(environment), c.endpoint);
    }
    // The real transport must turn a file address into a failure; only the kind of result is
    // checked, not its message.
    UpdateCheckClient refused("file:///etc/passwd", UpdateCheckClient::httpTransport);
    EXPECT_TRUE(std::holds_alternative<UpdateCheckResult::Failed>(refused.check(1).value));
    // An exception from the transport does not escape check: its what() text becomes the failure
    // message.
    UpdateCheckClient throwing("http://127.0.0.1:1/", [](const std::string&) -> UpdateCheckClient::Answer {
        throw std::runtime_error("connection refused");
    });
    EXPECT_EQ(throwing.check(1), (UpdateCheckResult{UpdateCheckResult::Failed{"connection refused"}}));
}

TEST(UpdateCheckTest, FileDigestMatchesSha256sumAndCancels) {
    TempDir dir;
    // The 17 extra bytes leave a short last read at each chunk size below: 17 bytes for 1 MiB and
    // for 4096, 145736 for 1000003.
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(7);
    for (auto& byte : bytes) byte = static_cast<char>(random());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the shell reads it.
    std::ofstream(dir / "artifact", std::ios::binary) << bytes;
    std::ofstream(dir / "empty", std::ios::binary).flush();
    ASSERT_EQ(qarn::testing::runProgram(
                  {"/bin/sh", "-c", "cd " + dir.path().string() + " && sha256sum artifact empty > sums"}),
              0);
    std::ifstream sums(dir / "sums");
    std::string artifactSum, emptySum, name;
    // Each line of sums holds a digest and a file name; the names are read only to step over them.
    sums >> artifactSum >> name >> emptySum >> name;
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1000003}})
        EXPECT_EQ(UpdateArtifactDigest::sha256Hex(dir / "artifact", chunk), artifactSum);
    EXPECT_EQ(UpdateArtifactDigest::sha256Hex(dir / "empty", 64), emptySum);
    EXPECT_EQ(UpdateArtifactDigest::sha256Hex(std::string_view()), emptySum);

    int polls = 0;
    try {
        // The callback answers false twice and true on the third poll. The file takes four reads
        // of up to 1 MiB, so the cancel lands before the end, and the count of 3 shows that
        // polling stops there.
        UpdateArtifactDigest::sha256Hex(dir / "artifact", 1 << 20, [&] { return ++polls > 2; });
        ADD_FAILURE() << "not cancelled";
    } catch (const DigestError& error) {
        EXPECT_EQ(error.kind(), DigestError::Kind::cancelled);
    }
    EXPECT_EQ(polls, 3);
    try {
        // The callback would cancel at once, yet the error kind is io: a file that cannot be
        // opened is reported ahead of a cancel request.
        UpdateArtifactDigest::sha256Hex(dir / "missing", 64, [] { return true; });
        ADD_FAILURE() << "no error";
    } catch (const DigestError& error) {
        EXPECT_EQ(error.kind(), DigestError::Kind::io);
    }
}

}  // namespace
}  // namespace qarn
