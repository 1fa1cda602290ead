// The host scans the installed plug-ins at start, as the graphical shell does: the test plug-ins in
// an extra VST3 folder reach the catalogue, the assistant's effect table, and the export of a
// stored project that plays the test sine instrument through the test gain effect.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>

#include "../plugins/vst3/TestHosts.h"
#include "HostProcess.h"
#include "foundation/AudioFileFace.h"
#include "library/SoundLibraryStore.h"
#include "model/settings/SettingsStore.h"
#include "platform/Files.h"
#include "plugins/PluginBlacklist.h"
#include "plugins/PluginScanService.h"
#include "plugins/PluginScanSettings.h"
#include "storage/ProjectDocument.h"
#include "support/FakeChatServer.h"
#include "support/Processes.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using F = testing::FakeChatServer;
using V = AgentJSONValue;
using testing::AgentSocketTestClient;
using testing::gainSlot;
using testing::HostProcess;
using testing::kGainFingerprint;
using testing::kSineFingerprint;
using testing::resultOf;

float exportedPeak(AgentSocketTestClient& client, int& id, const fs::path& file) {
    resultOf(client, id, "export_mix", "{\"path\":\"" + file.string() + R"(","sample_rate":48000})");
    const auto mix = AudioFileFace::readWholeFile(file);
    if (!mix || mix->channels.empty()) return -1;
    float peak = 0;
    for (float sample : mix->channels[0]) peak = std::max(peak, std::abs(sample));
    return peak;
}

TEST(PluginScanEndToEndTest, TheScanAtStartFeedsTheCatalogueTheAssistantAndTheExport) {
    testing::TempDir dir;
    testing::SoundLibraryHome home(dir.path());
    const fs::path folder = dir / "vst3";
    fs::create_directories(folder);
    for (const char* bundle : {"QarnTestFx.vst3", "QarnTestSine.vst3"})
        fs::copy(fs::path(QARN_TEST_VST3_DIR) / bundle, folder / bundle, fs::copy_options::recursive);
    PluginScanSettings scanSettings;
    scanSettings.customVST3Roots = {folder.string()};
    writeFileAtomically(dir / PluginScanSettings::fileName, scanSettings.encode());

    F server;
    server.enqueue(
        F::stream(F::data(F::opening()) + F::data(F::contentDelta("好")) + F::data(F::finish("stop")) + F::done()));
    AppSettings settings = SettingsStore::factorySettings();
    settings.aiSupplyMode = AISupplyMode::byok;
    settings.aiEndpoint = server.endpoint();
    settings.aiModel = "deepseek-chat";
    writeFileAtomically(dir / "settings.json", json::write(settings.toJson()), 0600);
    const fs::path keyFile = dir / "key";
    writeFileAtomically(keyFile, "sk-test\n", 0600);

    // Two bars of A4 on the sine instrument, through the gain effect.
    Track track(testing::kSineSound);
    track.blocks = {Block(0, 1920 * 2, {MIDINote(69, 100, 0, 1920 * 2)})};
    track.effects = {gainSlot()};
    Arrangement song("plug-ins");
    song.tracks = {track};
    const fs::path project = dir / "Song";
    fs::create_directory(project);
    ProjectDocument::save(song, project, SoundLibraryStore::shared());

    HostProcess host(dir.path(), {"--project", project.string(), "--chat", "--ai-key-file", keyFile.string()}, true);
    const auto socket = host.awaitLine("Agent socket: ");
    ASSERT_TRUE(socket) << host.finish(SIGKILL) << host.errorOutput();
    const auto card = host.awaitLine("Access card:  ");
    ASSERT_TRUE(card);
    ASSERT_TRUE(host.awaitLine("Project:      "));
    ASSERT_TRUE(host.awaitLine("Plug-ins:     ")) << host.finish(SIGKILL) << host.errorOutput();

    std::set<std::string> listed;
    for (const PluginDescriptor& plugin : PluginCatalogSnapshot::decode(readFile(dir / "plugin-catalog.json")).plugins)
        listed.insert(plugin.id);
    EXPECT_TRUE(listed.count(kGainFingerprint) && listed.count(kSineFingerprint));

    ASSERT_TRUE(host.writeInput("加点效果\n") && host.awaitLine("[assistant idle]")) << host.errorOutput();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json body = Json::parse(requests[0].body);
    std::string prompt;
    for (const Json& message : body["messages"])
        if (message["role"] == "system") prompt += message["content"].get<std::string>();
    const auto listing = prompt.find("\n- Qarn Gain（");
    ASSERT_NE(listing, std::string::npos) << "the effect table names the test effect";
    EXPECT_NE(prompt.find(std::string("指纹 ") + kGainFingerprint, listing), std::string::npos);

    // The sine sounds at half its velocity through the centre of the pan law; the gain (0.5 by
    // default) halves it, and taking the effect out brings the full level back.
    AgentSocketTestClient client(*socket);
    int id = 0;
    resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
    const float atFullGain = 0.5f * 100.0f / 127.0f * std::cos(3.1415925f / 4);
    EXPECT_NEAR(exportedPeak(client, id, dir / "through-gain.wav"), atFullGain / 2, 0.01f);
    resultOf(client, id, "set_effect_chain", "{\"track\":\"" + track.id.string() + "\",\"effects\":[]}");
    EXPECT_NEAR(exportedPeak(client, id, dir / "dry.wav"), atFullGain, 0.01f);

    host.closeInput();
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();

    // With the same bundles the next start takes the catalogue as it is, without a scan.
    const auto scannedAt = [&dir] {
        return PluginCatalogSnapshot::decode(readFile(dir / "plugin-catalog.json")).scannedAt;
    };
    const Date firstScan = scannedAt();
    HostProcess again(dir.path(), {"--project", project.string()});
    ASSERT_TRUE(again.awaitLine("Plug-ins:     ")) << again.finish(SIGKILL) << again.errorOutput();
    EXPECT_EQ(scannedAt(), firstScan);
    EXPECT_EQ(again.finish(SIGTERM), 0) << again.errorOutput();
}

void useExtraFolder(const fs::path& appSupport, const fs::path& folder) {
    PluginScanSettings scanSettings;
    scanSettings.customVST3Roots = {folder.string()};
    writeFileAtomically(appSupport / PluginScanSettings::fileName, scanSettings.encode());
}

// The per-user standard folder, ~/.vst3, ends in ".vst3" itself: the start-up scan searches it, as
// it does an extra folder of the same name, and both with their sub-folders (the layout of one
// folder per maker). With the same bundles the next start takes the catalogue without a scan.
TEST(PluginScanEndToEndTest, TheStartUpScanFindsPlugInsInTheFoldersAndTheirSubFolders) {
    struct Bundle {
        const char* at;  // below the test's folder, where HostProcess points HOME at "home"
        const char* copyOf;
        const char* id;
    };
    const Bundle keysInHome{"home/.vst3/QarnTestKeys.vst3", "QarnTestKeys", "vst3:51a7c0de000000210000000000000021"};
    struct Link {
        const char* at;
        const char* to;  // relative to the link's folder
    };
    const struct Case {
        const char* name;
        std::vector<Bundle> bundles;
        const char* extra;
        std::vector<Link> links;
    } cases[] = {
        {"~/.vst3", {keysInHome}, nullptr, {}},
        {"an extra folder named .vst3",
         {{"elsewhere/.vst3/QarnTestKeys.vst3", "QarnTestKeys", "vst3:51a7c0de000000210000000000000021"}},
         "elsewhere/.vst3",
         {}},
        {"sub-folders of ~/.vst3 and of an extra folder",
         {{"home/.vst3/VendorA/QarnTestKeys.vst3", "QarnTestKeys", "vst3:51a7c0de000000210000000000000021"},
          {"extra/VendorB/Effects/QarnTestSine.vst3", "QarnTestSine", kSineFingerprint}},
         "extra",
         {}},
        {"bundles reached directly and through links, once each",
         {{"home/.vst3/VendorA/QarnTestKeys.vst3", "QarnTestKeys", "vst3:51a7c0de000000210000000000000021"},
          {"extra/QarnTestSine.vst3", "QarnTestSine", kSineFingerprint}},
         "extra",
         {{"home/.vst3/Links/QarnTestKeys.vst3", "../VendorA/QarnTestKeys.vst3"},
          {"home/.vst3/Links/Sine.vst3", "../../../extra/QarnTestSine.vst3"},
          {"home/.vst3/All", "VendorA"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        std::set<std::string> placed;
        for (const Bundle& bundle : c.bundles) {
            const fs::path path = dir / bundle.at;
            fs::create_directories(path.parent_path());
            fs::copy(fs::path(QARN_TEST_VST3_DIR) / (std::string(bundle.copyOf) + ".vst3"), path,
                     fs::copy_options::recursive);
            placed.insert(std::string(bundle.id) + " " + path.string());
        }
        for (const Link& link : c.links) {
            fs::create_directories((dir / link.at).parent_path());
            fs::create_symlink(link.to, dir / link.at);
        }
        if (c.extra) useExtraFolder(dir.path(), dir / c.extra);
        const auto catalogue = [&dir] { return PluginCatalogSnapshot::decode(readFile(dir / "plugin-catalog.json")); };

        HostProcess host(dir.path());
        const std::optional<std::string> published = host.awaitLine("Plug-ins:     ");
        ASSERT_TRUE(published) << host.finish(SIGKILL) << host.errorOutput();
        EXPECT_TRUE(published->starts_with(std::to_string(placed.size()) + " in ")) << *published;
        std::multiset<std::string> found;
        for (const PluginDescriptor& plugin : catalogue().plugins) found.insert(plugin.id + " " + plugin.path);
        EXPECT_EQ(found, std::multiset<std::string>(placed.begin(), placed.end()));
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();

        const Date scanned = catalogue().scannedAt;
        HostProcess again(dir.path());
        ASSERT_TRUE(again.awaitLine("Plug-ins:     ")) << again.finish(SIGKILL) << again.errorOutput();
        EXPECT_EQ(catalogue().scannedAt, scanned) << "no scan at the second start";
        EXPECT_EQ(again.finish(SIGTERM), 0) << again.errorOutput();
    }
}

std::set<std::string> skipFilesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        if (item.path().filename().string().starts_with("scan-skip-")) names.insert(item.path().filename().string());
    return names;
}

// A plug-in that hangs the scanner holds neither a quit nor the machine: a killed host's scanner
// ends with it, the next start removes the killed round's skip file, and a quit ends the scanner
// at once, holding nothing against the plug-in.
TEST(PluginScanEndToEndTest, AHangingScanEndsWithTheHostAndLeavesNoSkipFile) {
    testing::TempDir dir;
    const fs::path folder = dir / "vst3";
    fs::create_directories(folder);
    const fs::path hang = folder / "QarnTestHang.vst3";
    fs::copy(fs::path(QARN_TEST_VST3_DIR) / "QarnTestHang.vst3", hang, fs::copy_options::recursive);
    useExtraFolder(dir.path(), folder);
    testing::ProcessReaper reaper;

    std::set<std::string> leftBehind;
    {
        SCOPED_TRACE("a killed host");
        HostProcess host(dir.path());
        ASSERT_TRUE(host.awaitLine("Agent socket: ")) << host.finish(SIGKILL) << host.errorOutput();
        const auto scanner = testing::awaitChildProcess(host.pid(), "QarnPluginScan");
        ASSERT_TRUE(scanner) << host.finish(SIGKILL) << host.errorOutput();
        reaper.add(*scanner, "QarnPluginScan");
        host.finish(SIGKILL);
        EXPECT_TRUE(testing::awaitProcessEnd(*scanner));
        leftBehind = skipFilesIn(dir.path());
        EXPECT_EQ(leftBehind.size(), 1u);
    }
    {
        SCOPED_TRACE("a quit");
        HostProcess host(dir.path());
        ASSERT_TRUE(host.awaitLine("Agent socket: ")) << host.finish(SIGKILL) << host.errorOutput();
        const auto scanner = testing::awaitChildProcess(host.pid(), "QarnPluginScan");
        ASSERT_TRUE(scanner) << host.finish(SIGKILL) << host.errorOutput();
        reaper.add(*scanner, "QarnPluginScan");
        // Only the running round's own file is there.
        const std::set<std::string> running = skipFilesIn(dir.path());
        EXPECT_EQ(running.size(), 1u);
        for (const std::string& name : leftBehind) EXPECT_FALSE(running.count(name)) << name;

        ::kill(host.pid(), SIGTERM);
        const bool ended = testing::awaitProcessEnd(host.pid());
        EXPECT_TRUE(ended) << "the quit waits for the hanging scan";
        EXPECT_EQ(host.finish(ended ? 0 : SIGKILL), 0) << host.errorOutput();
        // The host reaped it: not even an ended process is left.
        EXPECT_FALSE(testing::processStatus(*scanner));
        EXPECT_TRUE(skipFilesIn(dir.path()).empty());
        PluginBlacklistStore blacklist;
        blacklist.load(dir / PluginBlacklistStore::fileName);
        EXPECT_FALSE(blacklist.isBlocked("vst3path:" + hang.string()));
    }
}

}  // namespace
}  // namespace qarn
