#include "soundlib/SoundLibraryInstaller.h"

#include <gtest/gtest.h>

#include <any>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/SHA256.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHTTPServer;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using Response = LoopbackHTTPServer::Response;

// Serves byte ranges of in-memory files; `script` may answer a request instead.
struct FileServer {
    LoopbackHTTPServer server;
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::function<std::optional<Response>(const LoopbackHTTPServer::Request&)> script;

    FileServer() {
        server.setFallback([this](const LoopbackHTTPServer::Request& request) {
            std::lock_guard lock(mutex);
            if (script)
                if (auto answer = script(request)) return *answer;
            const auto found = files.find(request.path);
            if (found == files.end()) return Response::text(404, "missing");
            const std::string& body = found->second;
            Response response;
            const auto range = request.header("Range");
            if (!range) {
                response.pieces = {{0, body}};
                return response;
            }
            const auto dash = range->find('-');
            const uint64_t from = std::stoull(range->substr(6, dash - 6));
            uint64_t to = dash + 1 < range->size() ? std::stoull(range->substr(dash + 1)) : body.size() - 1;
            if (from >= body.size()) return Response::text(416, "");
            to = std::min<uint64_t>(to, body.size() - 1);
            response.status = 206;
            response.reason = "Partial Content";
            response.pieces = {{0, body.substr(from, to - from + 1)}};
            return response;
        });
    }
    void put(const std::string& path, std::string bytes) {
        std::lock_guard lock(mutex);
        files[path] = std::move(bytes);
    }
    std::vector<LoopbackHTTPServer::Request> requestsFor(const std::string& path) const {
        std::vector<LoopbackHTTPServer::Request> out;
        for (auto& r : server.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
};

// A closed connection after part of the promised body: a transfer failure, not an answer.
Response brokenAnswer() {
    Response response;
    response.status = 206;
    response.pieces = {{0, "xx"}};
    response.declaredLength = 1000;
    response.ending = Response::Ending::reset;
    return response;
}

std::string makeZip(const fs::path& folder, const std::map<std::string, std::string>& files) {
    const fs::path script = folder / "zip.py";
    std::string list = "[";
    int index = 0;
    for (const auto& [name, bytes] : files) {
        const fs::path source = folder / ("src-" + std::to_string(index++));
        writeText(source, bytes);
        list += "('" + name + "', '" + source.string() + "'),";
    }
    list += "]";
    writeText(script,
              "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    for name, src in " +
                  list + ":\n        z.write(src, name)\n");
    const fs::path zip = folder / "library.zip";
    EXPECT_EQ(std::system(("python3 " + script.string() + " " + zip.string()).c_str()), 0);
    return readText(zip);
}

struct Fixture {
    TempDir dir;
    FileServer server;
    fs::path root = dir / "SFZ";
    std::unique_ptr<SoundLibraryInstaller> installer;

    Fixture() {
        installer = std::make_unique<SoundLibraryInstaller>(root, server.server.url("/sound-library/manifest.json"));
        installer->downloadFolder = dir / "cache/Qarn/sound-library-download";
        installer->retryDelayScale = 0;
        installer->updateThrottleDelayNs = 0;
        installer->freeSpace = [](const fs::path&) { return std::optional<int64_t>(int64_t{1} << 50); };
    }
    void install(const SoundLibraryManifest& manifest) {
        ASSERT_TRUE(installer->install(manifest));
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !installer->isRunning(); }, testing::kPatience));
    }
    std::string failure() const { return installer->phase.get().text; }
};

SoundLibraryManifest::File fileEntry(const std::string& path, const std::string& bytes) {
    return {path, static_cast<int64_t>(bytes.size()), SHA256::hashHex(bytes)};
}

TEST(SoundLibraryInstaller, InstallsFromArchiveThenUpdatesChangedFilesOnly) {
    Fixture f;
    const std::map<std::string, std::string> v1{
        {"Piano/C4.wav", std::string(5000, 'p')}, {"Strings/A.wav", std::string(3000, 's')}, {"kit.sfz", "<region>"}};
    const std::string zip = makeZip(f.dir.path(), v1);
    f.server.put("/files/library.zip", zip);
    SoundLibraryManifest manifest;
    manifest.version = "1.0";
    manifest.archive = SoundLibraryManifest::Archive{f.server.server.url("/files/library.zip"),
                                                     static_cast<int64_t>(zip.size()), SHA256::hashHex(zip)};
    for (auto& c : manifest.archive->sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& [path, bytes] : v1) manifest.files.push_back(fileEntry(path, bytes));

    std::vector<std::string> versions;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        std::string(SoundLibraryInstaller::didInstallNotification),
        [&](const Notification& n) { versions.push_back(std::any_cast<std::string>(n.userInfo.at("version"))); });
    f.install(manifest);
    ASSERT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::done("1.0")) << f.failure();
    EXPECT_EQ(versions, std::vector<std::string>{"1.0"});
    for (const auto& [path, bytes] : v1) EXPECT_EQ(readText(f.root / path), bytes);
    const auto record = nlohmann::json::parse(readText(f.root / ".qarn-library.json"));
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"fileCount", "installedAt", "mode", "schemaVersion", "totalBytes", "version"}));
    EXPECT_EQ(record["mode"], "archive");
    EXPECT_EQ(record["fileCount"], 3);
    EXPECT_EQ(record["totalBytes"], 8008);
    EXPECT_FALSE(fs::exists(f.installer->downloadFolder));
    EXPECT_FALSE(fs::exists(f.root / ".qarn-installing"));
    EXPECT_TRUE(f.installer->inspection.get()->isUpToDate());

    // Version 2: one file changes size, one changes content at the same size, one stays.
    const std::string c4 = std::string(4000, 'q');
    const std::string strings = std::string(2999, 's') + "t";
    f.server.put("/v2/Piano/C4.wav", c4);
    f.server.put("/v2/Strings/A.wav", strings);
    f.server.put("/v2/kit.sfz", "<region>");
    SoundLibraryManifest next = manifest;
    next.version = "2.0";
    next.filesBaseURL = f.server.server.url("/v2");
    next.files = {fileEntry("Piano/C4.wav", c4), fileEntry("Strings/A.wav", strings), fileEntry("kit.sfz", "<region>")};
    f.install(next);
    ASSERT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::done("2.0")) << f.failure();
    EXPECT_EQ(readText(f.root / "Piano/C4.wav"), c4);
    EXPECT_EQ(readText(f.root / "Strings/A.wav"), strings);
    EXPECT_EQ(f.server.requestsFor("/v2/Piano/C4.wav").size(), 1u);
    EXPECT_EQ(f.server.requestsFor("/v2/Strings/A.wav").size(), 1u);
    EXPECT_TRUE(f.server.requestsFor("/v2/kit.sfz").empty());
    EXPECT_EQ(nlohmann::json::parse(readText(f.root / ".qarn-library.json"))["mode"], "files");
    EXPECT_EQ(versions, (std::vector<std::string>{"1.0", "2.0"}));
    EXPECT_FALSE(fs::exists(f.installer->downloadFolder));
}

TEST(SoundLibraryInstaller, ChunkedArchiveDownloadResumesAfterRetriesRunOut) {
    Fixture f;
    std::string body(20000000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
    f.server.put("/big.zip", body);
    int dropped = 0;
    f.server.script = [&](const LoopbackHTTPServer::Request& request) -> std::optional<Response> {
        if (request.header("Range") == "bytes=16777216-19999999" && dropped < 4) {
            ++dropped;
            return brokenAnswer();
        }
        return std::nullopt;
    };
    SoundLibraryManifest manifest;
    manifest.version = "1";
    manifest.archive = SoundLibraryManifest::Archive{f.server.server.url("/big.zip"), 20000000, std::string(64, '0')};
    manifest.files = {fileEntry("a.wav", "a")};
    std::vector<double> progress;
    f.installer->progressObserver = [&](double p) { progress.push_back(p); };
    testing::LogCapture log;
    f.install(manifest);
    EXPECT_EQ(f.failure(), R"(serverUnreachable("整包分块 @16777216B 处重试耗尽"))");
    EXPECT_EQ(f.installer->failureKind.get(), SoundLibraryFailureKind::serverUnreachable);
    EXPECT_EQ(fs::file_size(f.installer->downloadFolder / "library.zip.partial"), 16777216u);
    EXPECT_TRUE(log.contains("[TD-1483.7] 下载传输失败，自动重试（1/3，退避 1.0s）："));
    EXPECT_TRUE(log.contains("（3/3，退避 9.0s）"));
    EXPECT_EQ(progress, (std::vector<double>{0.4194304, 0.8388608}));
    std::vector<std::string> ranges;
    for (const auto& r : f.server.requestsFor("/big.zip")) ranges.push_back(r.header("Range").value_or(""));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-16777215", "bytes=16777216-19999999",
                                                "bytes=16777216-19999999", "bytes=16777216-19999999",
                                                "bytes=16777216-19999999"}));

    // The next attempt starts where the partial file ends; the digest then fails.
    f.install(manifest);
    EXPECT_EQ(f.failure(), R"(checksumMismatch("archive"))");
    EXPECT_EQ(f.server.requestsFor("/big.zip").back().header("Range"), "bytes=16777216-19999999");
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_FALSE(fs::exists(f.installer->downloadFolder));
}

TEST(SoundLibraryInstaller, ServerAnswersThatEndADownload) {
    struct Case {
        std::function<std::optional<Response>(const LoopbackHTTPServer::Request&)> script;
        std::string failure;
        size_t requests;
    };
    const std::vector<Case> cases{
        {[](const LoopbackHTTPServer::Request& r) -> std::optional<Response> {
             if (r.header("Range").value_or("").rfind("bytes=8388608-", 0) == 0) return Response::text(206, "");
             return std::nullopt;
         },
         R"(io("分块响应为空（8388608B 处）"))", 2},
        {[](const LoopbackHTTPServer::Request&) -> std::optional<Response> { return Response::text(503, "busy"); },
         "http(503)", 1},
        // A server that ignores Range: one whole body, written to disk as it arrives.
        {[](const LoopbackHTTPServer::Request&) -> std::optional<Response> {
             Response whole;
             whole.pieces = {{0, std::string(9000000, 'w')}};
             return whole;
         },
         R"(checksumMismatch("archive"))", 1},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.put("/x.zip", std::string(9000000, 'x'));
        f.server.script = c.script;
        SoundLibraryManifest manifest;
        manifest.version = "1";
        manifest.archive = SoundLibraryManifest::Archive{f.server.server.url("/x.zip"), 9000000, std::string(64, '0')};
        f.install(manifest);
        EXPECT_EQ(f.failure(), c.failure);
        EXPECT_EQ(f.server.requestsFor("/x.zip").size(), c.requests) << c.failure;
        EXPECT_FALSE(fs::exists(f.installer->downloadFolder)) << c.failure;
    }
}

TEST(SoundLibraryInstaller, UpdateCheckSendsTagOnlyWhileManifestHeld) {
    Fixture f;
    int answer = 0;
    f.server.script = [&](const LoopbackHTTPServer::Request& request) -> std::optional<Response> {
        if (request.path != "/sound-library/manifest.json") return std::nullopt;
        ++answer;
        if (request.header("If-None-Match")) return Response::text(304, "");
        Response response = Response::text(200, answer == 1 ? "{broken" : R"({"version":"3"})", "application/json");
        response.headers.emplace_back("ETag", answer == 1 ? "\"bad\"" : "\"good\"");
        return response;
    };
    std::vector<std::string> outcomes;
    auto check = [&] {
        ASSERT_TRUE(f.installer->checkForUpdates([&](std::optional<SoundLibraryManifest> m, std::exception_ptr e) {
            outcomes.push_back(m ? m->version : "error");
            (void)e;
        }));
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !f.installer->isRunning(); }, testing::kPatience));
        EXPECT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::idle());
    };
    check();
    check();
    check();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"error", "3", "3"}));
    const auto requests = f.server.requestsFor("/sound-library/manifest.json");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].header("If-None-Match"));
    EXPECT_FALSE(requests[1].header("If-None-Match"));
    EXPECT_EQ(requests[2].header("If-None-Match"), "\"good\"");

    SoundLibraryInstaller unconfigured(f.root);
    bool notConfigured = false;
    unconfigured.checkForUpdates([&](std::optional<SoundLibraryManifest>, std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const SoundLibraryInstallError& error) {
            notConfigured = error.kind() == SoundLibraryInstallError::Kind::notConfigured;
        }
    });
    EXPECT_TRUE(notConfigured);
}

TEST(SoundLibraryInstaller, RefusesOverlapAndCancelLeavesIdle) {
    Fixture f;
    f.server.script = [&](const LoopbackHTTPServer::Request&) -> std::optional<Response> { return brokenAnswer(); };
    f.installer->retryDelayScale = 100;  // the first retry wait lasts until cancelled
    SoundLibraryManifest manifest;
    manifest.version = "1";
    manifest.archive = SoundLibraryManifest::Archive{f.server.server.url("/x.zip"), 10, std::string(64, '0')};
    ASSERT_TRUE(f.installer->install(manifest));
    EXPECT_FALSE(f.installer->install(manifest));
    EXPECT_FALSE(f.installer->checkForUpdates());
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return f.installer->downloadRetry.get() == 1; }, testing::kPatience));
    f.installer->cancel();
    EXPECT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::idle());
    EXPECT_FALSE(f.installer->install(manifest));  // the cancelled run has not ended yet
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !f.installer->isRunning(); }, testing::kPatience));
    EXPECT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::idle());
    EXPECT_EQ(f.installer->downloadRetry.get(), std::nullopt);
    EXPECT_EQ(f.installer->failureKind.get(), std::nullopt);
    EXPECT_FALSE(fs::exists(f.root / ".qarn-installing"));
}

TEST(SoundLibraryInstaller, RefusedManifestsLeaveTheLibraryAlone) {
    Fixture f;
    f.installer->applicationVersion = "1.0";
    SoundLibraryManifest manifest;
    manifest.version = "1";
    manifest.minAppVersion = "1.10";
    f.install(manifest);
    EXPECT_EQ(f.failure(), R"(requiresNewerApp("1.10"))");
    EXPECT_EQ(f.installer->failureKind.get(), SoundLibraryFailureKind::other);
    manifest.minAppVersion.reset();
    f.install(manifest);
    EXPECT_EQ(f.failure(), "noSourceAvailable");
    manifest.files = {{"../x", 1, std::string(64, '0')}};
    f.install(manifest);
    EXPECT_EQ(f.failure(), R"(invalidPath("../x"))");
    EXPECT_FALSE(fs::exists(f.root / ".qarn-library.json"));
}

}  // namespace
}  // namespace qarn
