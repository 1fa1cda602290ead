/*
 * Runs the installer from end to end against local HTTP servers and checks the library folder, the
 * published phase and the requests that arrived. Fixture joins a temporary folder, a scripted
 * server and an installer whose waits are shortened. An installation starts on the calling thread,
 * works in the background and is followed by running the main loop until isRunning turns false;
 * phase, failureKind and the files are read after that. Archives come in ranged chunks that can be
 * resumed, later versions fetch single changed files. Some tests use lighttpd instead of the
 * scripted server and are skipped where it is missing.
 */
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
#include "support/LighttpdPeer.h"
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
    // Guards the files and is held while the script runs, so counters captured by a script change
    // for one request at a time. A script must not call put, which would wait for the same lock.
    std::mutex mutex;
    std::map<std::string, std::string> files;
    // Set it before a transfer starts, since the assignment itself takes no lock. Returning
    // nullopt passes the request on to the files.
    std::function<std::optional<Response>(const LoopbackHTTPServer::Request&)> script;

    FileServer() {
        // The handler keeps a pointer to this object, so the object must stay where it is while
        // the server runs.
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
            // Skips the six characters of "bytes=". For "bytes=100-199" the dash is at index 9, so
            // the three characters from index 6 give 100.
            const uint64_t from = std::stoull(range->substr(6, dash - 6));
            // An open range such as "bytes=100-" runs to the last byte.
            uint64_t to = dash + 1 < range->size() ? std::stoull(range->substr(dash + 1)) : body.size() - 1;
            // This has to come before the clamping below. For an empty body size() - 1 wraps to a
            // huge number, but a start of 0 already ends here with 416.
            if (from >= body.size()) return Response::text(416, "");
            to = std::min<uint64_t>(to, body.size() - 1);
            response.status = 206;
            response.reason = "Partial Content";
            // Both ends of a range are inclusive, hence the + 1: 0-8388607 is 8388608 bytes.
            response.pieces = {{0, body.substr(from, to - from + 1)}};
            return response;
        });
    }
    // The server's threads answer from the files and the script: they end before those go.
    ~FileServer() { server.stop(); }
    void put(const std::string& path, std::string bytes) {
        std::lock_guard lock(mutex);
        files[path] = std::move(bytes);
    }
    // Gives the requests for one path in the server's order, so tests can check both how often and
    // with which ranges a file was asked for.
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

// Deflated unless `stored` (large noise need not be compressed in vain).
std::string makeZip(const fs::path& folder, const std::map<std::string, std::string>& files, bool stored = false) {
    // The archive is built by a small Python script, so python3 has to be on the path. Names go
    // into the script between single quotes and the folder goes into a shell command unquoted:
    // names must hold no quote or backslash, and the folder no space.
    const fs::path script = folder / "zip.py";
    std::string list = "[";
    int index = 0;
    for (const auto& [name, bytes] : files) {
        // Sources are numbered because the archive names contain slashes and would need folders of
        // their own.
        const fs::path source = folder / ("src-" + std::to_string(index++));
        writeText(source, bytes);
        list += "('" + name + "', '" + source.string() + "'),";
    }
    list += "]";
    writeText(script, "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile." +
                          std::string(stored ? "ZIP_STORED" : "ZIP_DEFLATED") +
                          ") as z:\n"
                          "    for name, src in " +
                          list + ":\n        z.write(src, name)\n");
    const fs::path zip = folder / "library.zip";
    // A failed script marks the test as failed but does not stop it here; the caller goes on with
    // whatever could be read.
    EXPECT_EQ(std::system(("python3 " + script.string() + " " + zip.string()).c_str()), 0);
    return readText(zip);
}

// Members are destroyed from the last to the first: the installer goes before the server it talks
// to, and the temporary folder goes last. Changing their order would break that.
struct Fixture {
    TempDir dir;
    FileServer server;
    fs::path root = dir / "SFZ";
    std::unique_ptr<SoundLibraryInstaller> installer;

    Fixture() { useServer(server.server.url("/sound-library/manifest.json")); }
    // A fresh installer for `manifestURL`, its transport giving up after `idleTimeout` silent seconds.
    void useServer(const std::string& manifestURL, double idleTimeout = DownloadTransportDefaults::idleTimeout) {
        // Replaces the installer together with what it held, such as a manifest and its tag. The
        // settings below belong to the installer and so are applied again each time.
        installer = std::make_unique<SoundLibraryInstaller>(root, manifestURL, defaultDownloadTransport(idleTimeout));
        installer->downloadFolder = dir / "cache/Qarn/sound-library-download";
        // Retries follow at once. The log still names the unscaled delays, which the tests read.
        installer->retryDelayScale = 0;
        installer->updateThrottleDelayNs = 0;
        // Reports 2^50 bytes free, so results do not depend on the disk of the machine.
        installer->freeSpace = [](const fs::path&) { return std::optional<int64_t>(int64_t{1} << 50); };
    }
    // Starts an installation and runs the main loop until it ends, whether it succeeds or fails. A
    // failed ASSERT leaves just this function, so callers check the phase or the failure text
    // themselves.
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
    // The archive's digest is accepted in capitals, too.
    for (auto& c : manifest.archive->sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& [path, bytes] : v1) manifest.files.push_back(fileEntry(path, bytes));

    std::vector<std::string> versions;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        std::string(SoundLibraryInstaller::didInstallNotification),
        [&](const Notification& n) { versions.push_back(std::any_cast<std::string>(n.userInfo.at("version"))); });
    f.install(manifest);
    ASSERT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::done("1.0")) << f.failure();
    // One notification for the installation, already delivered by the time the run has ended.
    EXPECT_EQ(versions, std::vector<std::string>{"1.0"});
    for (const auto& [path, bytes] : v1) EXPECT_EQ(readText(f.root / path), bytes);
    const auto record = nlohmann::json::parse(readText(f.root / ".qarn-library.json"));
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    // The JSON library keeps object keys sorted, so this list is alphabetical and says nothing
    // about the order in the text. Comparing the whole list also catches an added field.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"fileCount", "installedAt", "mode", "schemaVersion", "totalBytes", "version"}));
    EXPECT_EQ(record["mode"], "archive");
    EXPECT_EQ(record["fileCount"], 3);
    // 5000 + 3000 + 8 bytes, the unpacked files and not the archive.
    EXPECT_EQ(record["totalBytes"], 8008);
    EXPECT_FALSE(fs::exists(f.installer->downloadFolder));
    EXPECT_FALSE(fs::exists(f.root / ".qarn-installing"));
    EXPECT_TRUE(f.installer->inspection.get()->isUpToDate());

    // Version 2: one file changes size, one changes content at the same size, one stays.
    const std::string c4 = std::string(4000, 'q');
    // 2999 + 1 bytes, the same size as before, so nothing but the digest can show the change.
    const std::string strings = std::string(2999, 's') + "t";
    f.server.put("/v2/Piano/C4.wav", c4);
    f.server.put("/v2/Strings/A.wav", strings);
    // Served as well, so that a needless request would succeed and be seen in the list of
    // requests, not hidden behind an error.
    f.server.put("/v2/kit.sfz", "<region>");
    // The copy still carries the archive. Mode "files" at the end shows that the update went by
    // single files all the same.
    SoundLibraryManifest next = manifest;
    next.version = "2.0";
    next.filesBaseURL = f.server.server.url("/v2");
    next.files = {fileEntry("Piano/C4.wav", c4), fileEntry("Strings/A.wav", strings), fileEntry("kit.sfz", "<region>")};
    f.install(next);
    ASSERT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::done("2.0")) << f.failure();
    EXPECT_EQ(readText(f.root / "Piano/C4.wav"), c4);
    EXPECT_EQ(readText(f.root / "Strings/A.wav"), strings);
    // Exactly one request each for the changed files and none for the unchanged one.
    EXPECT_EQ(f.server.requestsFor("/v2/Piano/C4.wav").size(), 1u);
    EXPECT_EQ(f.server.requestsFor("/v2/Strings/A.wav").size(), 1u);
    EXPECT_TRUE(f.server.requestsFor("/v2/kit.sfz").empty());
    EXPECT_EQ(nlohmann::json::parse(readText(f.root / ".qarn-library.json"))["mode"], "files");
    EXPECT_EQ(versions, (std::vector<std::string>{"1.0", "2.0"}));
    EXPECT_FALSE(fs::exists(f.installer->downloadFolder));
}

TEST(SoundLibraryInstaller, ChunkedArchiveDownloadResumesAfterRetriesRunOut) {
    Fixture f;
    // Three chunks of up to 8388608 bytes: two full ones and a last one of 3222784.
    std::string body(20000000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
    f.server.put("/big.zip", body);
    int dropped = 0;
    f.server.script = [&](const LoopbackHTTPServer::Request& request) -> std::optional<Response> {
        // Four broken answers use up the first attempt and its three retries. The fifth request
        // for this range falls through to the file.
        if (request.header("Range") == "bytes=16777216-19999999" && dropped < 4) {
            ++dropped;
            return brokenAnswer();
        }
        return std::nullopt;
    };
    SoundLibraryManifest manifest;
    manifest.version = "1";
    // The size is right and the digest is not that of the body, so even a complete download ends
    // in an error.
    manifest.archive = SoundLibraryManifest::Archive{f.server.server.url("/big.zip"), 20000000, std::string(64, '0')};
    manifest.files = {fileEntry("a.wav", "a")};
    std::vector<double> progress;
    f.installer->progressObserver = [&](double p) { progress.push_back(p); };
    testing::LogCapture log;
    f.install(manifest);
    EXPECT_EQ(f.failure(), R"(serverUnreachable("整包分块 @16777216B 处重试耗尽"))");
    EXPECT_EQ(f.installer->failureKind.get(), SoundLibraryFailureKind::serverUnreachable);
    // The partial file holds the two finished chunks. The two bytes that came with each broken
    // answer must not be in it, or resuming would start at a wrong offset.
    EXPECT_EQ(fs::file_size(f.installer->downloadFolder / "library.zip.partial"), 16777216u);
    EXPECT_TRUE(log.contains("[TD-1483.7] 下载传输失败，自动重试（1/3，退避 1.0s）："));
    EXPECT_TRUE(log.contains("（3/3，退避 9.0s）"));
    // Progress is reported per finished chunk: 8388608 / 20000000 = 0.4194304, then twice that.
    // Failed attempts add nothing.
    EXPECT_EQ(progress, (std::vector<double>{0.4194304, 0.8388608}));
    std::vector<std::string> ranges;
    for (const auto& r : f.server.requestsFor("/big.zip")) ranges.push_back(r.header("Range").value_or(""));
    // Each retry repeats the same range; the chunks before it are not fetched again.
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-16777215", "bytes=16777216-19999999",
                                                "bytes=16777216-19999999", "bytes=16777216-19999999",
                                                "bytes=16777216-19999999"}));

    // The next attempt starts where the partial file ends; the digest then fails.
    f.install(manifest);
    EXPECT_EQ(f.failure(), R"(checksumMismatch("archive"))");
    EXPECT_EQ(f.server.requestsFor("/big.zip").back().header("Range"), "bytes=16777216-19999999");
    // The download itself completes this time, and the failure comes from the check after it. The
    // folder is then deleted, so a later attempt does not resume from bad bytes.
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_FALSE(fs::exists(f.installer->downloadFolder));
}

TEST(SoundLibraryInstaller, ServerAnswersThatEndADownload) {
    struct Case {
        std::function<std::optional<Response>(const LoopbackHTTPServer::Request&)> script;
        std::string failure;
        // How many requests reach the server. Each of these answers ends the download without a
        // retry, unlike a dropped connection.
        size_t requests;
    };
    const std::vector<Case> cases{
        {[](const LoopbackHTTPServer::Request& r) -> std::optional<Response> {
             // 9000000 bytes need two chunks. The first is served from the files, and the second,
             // starting at 8388608, gets a success status with no bytes; accepting that would ask
             // for the same range forever.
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
        // After these failures nothing is kept for resuming, in contrast to retries that ran out.
        EXPECT_FALSE(fs::exists(f.installer->downloadFolder)) << c.failure;
    }
}

TEST(SoundLibraryInstaller, UpdateCheckSendsTagOnlyWhileManifestHeld) {
    Fixture f;
    int answer = 0;
    f.server.script = [&](const LoopbackHTTPServer::Request& request) -> std::optional<Response> {
        if (request.path != "/sound-library/manifest.json") return std::nullopt;
        // Counts manifest requests: the first answer is broken JSON, later ones are good or 304.
        ++answer;
        if (request.header("If-None-Match")) return Response::text(304, "");
        Response response = Response::text(200, answer == 1 ? "{broken" : R"({"version":"3"})", "application/json");
        // Even the broken manifest carries a tag. Sending it back would bring a 304 for a manifest
        // that could not be read, leaving the installer with nothing to return.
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
        // A check ends in idle even when it fails; the error goes to the callback alone.
        EXPECT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::idle());
    };
    check();
    check();
    check();
    // The third outcome comes from a 304 without a body, so its version is that of the manifest
    // already held.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"error", "3", "3"}));
    const auto requests = f.server.requestsFor("/sound-library/manifest.json");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].header("If-None-Match"));
    EXPECT_FALSE(requests[1].header("If-None-Match"));
    EXPECT_EQ(requests[2].header("If-None-Match"), "\"good\"");

    // Without a manifest address the callback runs before checkForUpdates returns, which is why
    // the result is read without running the main loop.
    SoundLibraryInstaller unconfigured(f.root);
    bool notConfigured = false;
    unconfigured.checkForUpdates([&](std::optional<SoundLibraryManifest>, std::exception_ptr e) {
        try {
            // The pointer has to hold an exception here, since rethrowing a null one is undefined.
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
    // A running installation refuses both a second one and an update check by returning false,
    // without disturbing the first.
    EXPECT_FALSE(f.installer->install(manifest));
    EXPECT_FALSE(f.installer->checkForUpdates());
    // Waiting for the first retry to be published makes the cancellation fall into the wait
    // between attempts.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return f.installer->downloadRetry.get() == 1; }, testing::kPatience));
    f.installer->cancel();
    // The phase changes within cancel itself, while isRunning stays true until the background work
    // has stopped. A new installation depends on the latter.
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
    // Parts compare as numbers, so 1.10 is newer than the application's 1.0. This manifest also
    // has no files and no archive, and the version error shows that the version is checked first.
    manifest.minAppVersion = "1.10";
    f.install(manifest);
    EXPECT_EQ(f.failure(), R"(requiresNewerApp("1.10"))");
    EXPECT_EQ(f.installer->failureKind.get(), SoundLibraryFailureKind::other);
    // With the version demand gone, the lack of anything to download comes to light.
    manifest.minAppVersion.reset();
    f.install(manifest);
    EXPECT_EQ(f.failure(), "noSourceAvailable");
    // A path that climbs out of the library folder is refused before anything is installed under
    // it.
    manifest.files = {{"../x", 1, std::string(64, '0')}};
    f.install(manifest);
    EXPECT_EQ(f.failure(), R"(invalidPath("../x"))");
    // None of the three refusals may leave a record, or the library would pass as installed.
    EXPECT_FALSE(fs::exists(f.root / ".qarn-library.json"));
}

// Bytes that deflate cannot shrink, so archives keep the size the download tests need.
std::string noise(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte of the state. In a generator of this form the low bits repeat after
        // short periods, which deflate could exploit.
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// Size and digest are taken from the real archive, so the manifest is valid as returned. Tests
// that need a wrong one change it afterwards.
SoundLibraryManifest archiveManifest(const std::string& version, const std::string& url, const std::string& zip,
                                     const std::map<std::string, std::string>& files) {
    SoundLibraryManifest manifest;
    manifest.version = version;
    manifest.archive = SoundLibraryManifest::Archive{url, static_cast<int64_t>(zip.size()), SHA256::hashHex(zip)};
    for (const auto& [path, bytes] : files) manifest.files.push_back(fileEntry(path, bytes));
    return manifest;
}

// Against lighttpd: ranged chunks with 206 answers, resuming from a partial file, a short 206
// where the manifest overstates the size and the 416 that then ends the download.
TEST(SoundLibraryInstaller, RealServerServesChunksResumesAndEndsWith416) {
    if (const auto reason = testing::LighttpdPeer::missingReason(); !reason.empty()) GTEST_SKIP() << reason;
    struct Case {
        int64_t resumeFrom;  // bytes of the archive already in the partial file
        int64_t overstated;  // bytes the manifest adds to the archive's true size
    };
    const TempDir scratch;
    // Two files of 10000000 bytes, stored without compression, make an archive of more than two
    // chunks.
    const std::map<std::string, std::string> files{
        {"Keys/a.wav", noise(10000000, 1)}, {"Keys/b.wav", noise(10000000, 2)}, {"kit.sfz", "<region>"}};
    const std::string zip = makeZip(scratch.path(), files, true);
    // The first case resumes in the middle of a chunk, which shows that ranges start at the
    // partial file's length and not at a multiple of the chunk size. The second starts from
    // nothing with a size 1000 bytes too large.
    for (const Case c : {Case{10000000, 0}, Case{0, 1000}}) {
        Fixture f;
        const fs::path www = f.dir / "www";
        writeText(www / "files/library.zip", zip);
        testing::LighttpdPeer server(www, f.dir / "lighttpd");
        f.useServer(server.url("/manifest.json"));
        auto manifest = archiveManifest("1.0", server.url("/files/library.zip"), zip, files);
        // Only the size is wrong, the digest still fits. The installation therefore succeeds once
        // the 416 has ended the download at the real end.
        manifest.archive->size += c.overstated;
        // The start of the archive is laid down under the name the installer resumes from. It must
        // happen after useServer, which sets the folder, and before install.
        if (c.resumeFrom > 0)
            writeText(f.installer->downloadFolder / "library.zip.partial", zip.substr(0, c.resumeFrom));

        f.install(manifest);
        ASSERT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::done("1.0")) << f.failure();
        for (const auto& [path, bytes] : files) EXPECT_EQ(readText(f.root / path), bytes) << path;
        std::vector<std::string> expected;
        const int64_t size = static_cast<int64_t>(zip.size()), declared = manifest.archive->size;
        // Works out the expected requests. Resuming at 10000000, the first is 10000000-18388607
        // and the next starts at 18388608. With an overstated size the last 206 stops at the real
        // size S, and the request S to S + 999 that follows gets 416.
        for (int64_t start = c.resumeFrom; start < declared;) {
            const int64_t end = std::min(declared - 1, start + SoundLibraryInstaller::chunkSize - 1);
            expected.push_back((start < size ? "206 " : "416 ") + std::to_string(start) + "-" + std::to_string(end));
            if (start >= size) break;
            start = std::min(end + 1, size);  // a short 206 ends at the file's end
        }
        std::vector<std::string> answered;
        // Drops "bytes=" from the range. A request without one would give "none", which is shorter
        // than six characters, so substr would throw and fail the test.
        for (const auto& entry : server.log(expected.size()))
            answered.push_back(std::to_string(entry.status) + " " + entry.range.value_or("none").substr(6));
        EXPECT_EQ(answered, expected);
        EXPECT_FALSE(fs::exists(f.installer->downloadFolder));
    }
}

// Against lighttpd: the entity tag is sent back only while its manifest is held; an unchanged
// manifest answers 304 and the held one is returned; a replaced file answers 200 with a new tag.
TEST(SoundLibraryInstaller, RealServerEntityTagGives304UntilTheManifestChanges) {
    if (const auto reason = testing::LighttpdPeer::missingReason(); !reason.empty()) GTEST_SKIP() << reason;
    Fixture f;
    const fs::path www = f.dir / "www";
    writeText(www / "sound-library/manifest.json", R"({"version":"1"})");
    testing::LighttpdPeer server(www, f.dir / "lighttpd");
    f.useServer(server.url("/sound-library/manifest.json"));
    std::vector<std::string> versions;
    auto check = [&] {
        ASSERT_TRUE(f.installer->checkForUpdates([&](std::optional<SoundLibraryManifest> m, std::exception_ptr e) {
            // An error enters the list as its text, so a failed check shows its cause in the
            // comparison below.
            versions.push_back(m ? m->version : soundLibraryErrorText(e));
        }));
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !f.installer->isRunning(); }, testing::kPatience));
    };
    check();
    check();
    // A new file (a new inode and size), as a release replaces it.
    writeText(www / "sound-library/next.json", R"({"version":"2.0"})");
    // Renaming within one folder swaps the file in a single step, so the server cannot read a
    // half-written manifest.
    fs::rename(www / "sound-library/next.json", www / "sound-library/manifest.json");
    check();
    check();
    EXPECT_EQ(versions, (std::vector<std::string>{"1", "1", "2.0", "2.0"}));
    EXPECT_EQ(f.installer->manifest.get()->version, "2.0");
    const auto log = server.log(4);
    ASSERT_EQ(log.size(), 4u);
    std::vector<int> statuses;
    for (const auto& entry : log) statuses.push_back(entry.status);
    // The third request still sends the first tag, gets the new manifest with 200, and from then
    // on the new tag is used. The comparisons below follow the tags through this change.
    EXPECT_EQ(statuses, (std::vector<int>{200, 304, 200, 304}));
    EXPECT_FALSE(log[0].ifNoneMatch);
    ASSERT_TRUE(log[1].ifNoneMatch);
    EXPECT_EQ(log[2].ifNoneMatch, log[1].ifNoneMatch);
    ASSERT_TRUE(log[3].ifNoneMatch);
    EXPECT_NE(log[3].ifNoneMatch, log[1].ifNoneMatch);
}

// Against lighttpd: the per-file update fetches exactly the changed files, their names encoded so
// the server finds "C4 soft+1.wav", and a file the server lacks fails with its status.
TEST(SoundLibraryInstaller, RealServerUpdatesSingleFilesByEncodedNames) {
    if (const auto reason = testing::LighttpdPeer::missingReason(); !reason.empty()) GTEST_SKIP() << reason;
    Fixture f;
    const fs::path www = f.dir / "www";
    // The space and the plus sign are the point of this name: one needs encoding in a path and the
    // other must stay as it is.
    const std::map<std::string, std::string> v1{{"Piano/C4 soft+1.wav", std::string(3000, 'a')},
                                                {"Piano/D4.wav", std::string(2000, 'd')}};
    const std::string zip = makeZip(f.dir / "zip", v1);
    writeText(www / "v1/library.zip", zip);
    const std::string changed = std::string(2999, 'a') + "b";  // same size, new content
    // The folder for version 2 holds this one file. A request there for the unchanged D4.wav would
    // fail with 404 and end the update.
    writeText(www / "v2/Piano/C4 soft+1.wav", changed);
    testing::LighttpdPeer server(www, f.dir / "lighttpd");
    f.useServer(server.url("/manifest.json"));
    f.install(archiveManifest("1", server.url("/v1/library.zip"), zip, v1));
    ASSERT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::done("1")) << f.failure();

    SoundLibraryManifest next = archiveManifest("2", server.url("/v1/library.zip"), zip, v1);
    next.filesBaseURL = server.url("/v2");
    // Index 0 is the C4 file because the entries follow the sorted order of the map.
    next.files[0] = fileEntry("Piano/C4 soft+1.wav", changed);
    f.install(next);
    ASSERT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::done("2")) << f.failure();
    EXPECT_EQ(readText(f.root / "Piano/C4 soft+1.wav"), changed);
    // The first entry is the archive of version 1, the second the single file of version 2.
    auto log = server.log(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].path, "/v2/Piano/C4%20soft+1.wav");
    EXPECT_EQ(log[1].status, 200);
    // A single file is fetched whole, without the ranges used for the archive.
    EXPECT_FALSE(log[1].range);

    next.version = "3";
    // One byte longer than the installed file, so it has to be fetched, and the server has no such
    // file under version 2.
    next.files[1] = fileEntry("Piano/D4.wav", std::string(2001, 'd'));
    f.install(next);
    EXPECT_EQ(f.failure(), "http(404)");
    // The failed update leaves the installed file with its old content.
    EXPECT_EQ(readText(f.root / "Piano/D4.wav"), std::string(2000, 'd'));
    EXPECT_TRUE(!fs::exists(f.installer->downloadFolder) || fs::is_empty(f.installer->downloadFolder));
}

// Scripted transfers: a body that stalls is given up after the idle time-out and retried; one
// that trickles in slower pieces but never pauses that long is no failure; redirects are followed
// to http only, and a loop ends once the limit is reached.
TEST(SoundLibraryInstaller, StallsTricklesAndRedirects) {
    struct Case {
        std::string name;
        // Gets the number of the request, counted from 1, and the real archive, so that a case can
        // fail once and then answer properly.
        std::function<std::optional<Response>(const LoopbackHTTPServer::Request&, int request, const std::string& zip)>
            script;
        std::string failure;  // empty: the installation succeeds
        bool retried;
    };
    const std::vector<Case> cases{
        {"stall",
         [](const LoopbackHTTPServer::Request&, int request, const std::string& zip) -> std::optional<Response> {
             // Only the first request stalls. The retry is served from the files and completes the
             // installation.
             if (request > 1) return std::nullopt;
             Response stalled;
             stalled.pieces = {{0, zip.substr(0, zip.size() / 2)}};
             // Promises the whole archive, sends half and keeps the connection open, so the
             // time-out is what ends the attempt.
             stalled.declaredLength = zip.size();
             stalled.ending = Response::Ending::holdOpen;
             return stalled;
         },
         "", true},
        {"trickle",
         [](const LoopbackHTTPServer::Request&, int, const std::string& zip) -> std::optional<Response> {
             Response slow;
             // Rounding up gives at most eight pieces. Their pauses of 0.15 s add up to more than
             // the 0.5 s limit, but each stays below it, so the limit must apply to silence and
             // not to the whole transfer.
             const size_t step = zip.size() / 8 + 1;
             for (size_t at = 0; at < zip.size(); at += step) slow.pieces.push_back({0.15, zip.substr(at, step)});
             return slow;
         },
         "", false},
        {"redirect",
         [](const LoopbackHTTPServer::Request& r, int, const std::string&) -> std::optional<Response> {
             // The moved path has to fall through to the files, or the redirect would never end.
             if (r.path != "/x.zip") return std::nullopt;
             Response moved = Response::text(302, "");
             moved.headers.emplace_back("Location", "/moved/x.zip");
             return moved;
         },
         "", false},
        {"redirect to ftp",
         [](const LoopbackHTTPServer::Request&, int, const std::string&) -> std::optional<Response> {
             Response moved = Response::text(302, "");
             // A refused target counts as a transfer failure, so it is retried until the attempts
             // run out, still at byte 0.
             moved.headers.emplace_back("Location", "ftp://127.0.0.1/x.zip");
             return moved;
         },
         R"(serverUnreachable("整包分块 @0B 处重试耗尽"))", true},
        {"redirect loop",
         [](const LoopbackHTTPServer::Request&, int, const std::string&) -> std::optional<Response> {
             Response moved = Response::text(301, "");
             // Points back at the same path, so each attempt stops at the redirect limit.
             moved.headers.emplace_back("Location", "/x.zip");
             return moved;
         },
         R"(serverUnreachable("整包分块 @0B 处重试耗尽"))", true},
    };
    const TempDir scratch;
    const std::map<std::string, std::string> files{{"a.wav", noise(400000, 3)}};
    // About 400000 bytes, less than one chunk, so each case deals with a single range.
    const std::string zip = makeZip(scratch.path(), files, true);
    for (const auto& c : cases) {
        Fixture f;
        // Half a second without data ends an attempt, which keeps the stall case short.
        f.useServer(f.server.server.url("/manifest.json"), 0.5);
        f.server.put("/x.zip", zip);
        f.server.put("/moved/x.zip", zip);
        int requests = 0;
        // Runs under the server's mutex, so the counter needs no protection of its own.
        f.server.script = [&](const LoopbackHTTPServer::Request& r) { return c.script(r, ++requests, zip); };
        testing::LogCapture log;
        f.install(archiveManifest("1", f.server.server.url("/x.zip"), zip, files));
        if (c.failure.empty()) {
            EXPECT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::done("1")) << c.name << ": " << f.failure();
            EXPECT_EQ(readText(f.root / "a.wav"), files.at("a.wav")) << c.name;
        } else {
            EXPECT_EQ(f.failure(), c.failure) << c.name;
        }
        // The tag marks the retry messages in the log. Its absence proves that the trickle and the
        // plain redirect passed at the first attempt.
        EXPECT_EQ(log.contains("[TD-1483.7]"), c.retried) << c.name;
        // Retries spent keep the folder for resuming; nothing of these whole-body answers stays in it.
        EXPECT_TRUE(!fs::exists(f.installer->downloadFolder) || fs::is_empty(f.installer->downloadFolder)) << c.name;
    }
}

// A stalled transfer ends as soon as the installation is cancelled, long before the idle time-out,
// and as a cancellation: no retry, no failure.
TEST(SoundLibraryInstaller, CancelEndsAStalledTransferAtOnce) {
    Fixture f;
    f.server.script = [&](const LoopbackHTTPServer::Request&) -> std::optional<Response> {
        Response stalled;
        // Two bytes of a promised 100000, then silence on an open connection.
        stalled.pieces = {{0, "PK"}};
        stalled.declaredLength = 100000;
        stalled.ending = Response::Ending::holdOpen;
        return stalled;
    };
    testing::LogCapture log;
    SoundLibraryManifest manifest;
    manifest.version = "1";
    manifest.archive = SoundLibraryManifest::Archive{f.server.server.url("/x.zip"), 100000, std::string(64, '0')};
    // Calls the installer directly, because the fixture's install would wait for an end that comes
    // only with the cancellation.
    ASSERT_TRUE(f.installer->install(manifest));
    // Cancelling before the request has reached the server would test an installation that had not
    // begun its transfer.
    ASSERT_TRUE(f.server.server.waitFor([&] { return f.server.server.requests().size() == 1; }, testing::kPatience));
    f.installer->cancel();
    // Well within the 30 s idle time-out the transfer would otherwise wait.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !f.installer->isRunning(); }, qarn::testing::kPatience));
    EXPECT_EQ(f.installer->phase.get(), SoundLibraryInstallPhase::idle());
    EXPECT_EQ(f.installer->failureKind.get(), std::nullopt);
    // A cancelled transfer must not be taken for a failed one: neither a retry nor a failed
    // installation may be logged.
    EXPECT_FALSE(log.contains("[TD-1483.7]"));
    EXPECT_FALSE(log.contains("[TD-1483] 音色库安装失败"));
}

}  // namespace
}  // namespace qarn
