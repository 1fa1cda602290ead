/*
 * Drives the inbox through AgentAPIHost with real files in a temporary directory, from the folder
 * setting to the imported tracks, undo steps and audit entries. After the first test, each one
 * calls configure, sets a folder and, where it wants a running inbox, switches it on. Dropped
 * files are built in a staging folder, renamed into the inbox and awaited by running the shared
 * main loop until they turn up under processed or failed.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "agent/server/AgentAPIAuditLog.h"
#include "agent/server/AgentAPIHost.h"
#include "agent/server/AgentInboxService.h"
#include "arranger/Arranger.h"
#include "foundation/AudioFileFace.h"
#include "midi/MidoPeer.h"
#include "model/settings/SettingsStore.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace host_inbox_test {

namespace fs = std::filesystem;

class AgentAPIHostInboxTest : public ::testing::Test {
protected:
    void configure() {
        host->configure(
            arranger, nullptr, settings, [this] { return std::optional<fs::path>(dir / "Song"); }, nullptr);
        // moveIn delivers complete files by rename, so a zero window is enough. Both values are
        // set before a test switches the inbox on.
        host->inbox()->stabilityWindow = 0;
        host->inbox()->debounceInterval = 0.01;
    }
    // Written elsewhere and moved in whole, as a finished download would arrive.
    void moveIn(const fs::path& file) const { fs::rename(file, inbox / file.filename()); }
    bool waitFor(const std::vector<fs::path>& files) {
        // Running the main loop here lets work queued on it proceed during the wait, which a
        // blocking sleep would hold up.
        return MainLoop::shared().runUntil(
            [&] {
                for (const auto& file : files)
                    if (!fs::exists(file)) return false;
                return true;
            },
            20);
    }

    // Declared first because inbox and host are initialised from it; members are built in this
    // order and destroyed in reverse.
    testing::TempDir dir;
    testing::SoundLibraryHome home;
    fs::path inbox = dir / "Inbox";
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(SettingsStore::factorySettings());
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::shared_ptr<AgentAPIHost> host = AgentAPIHost::create(dir.path(), std::make_shared<InMemoryCredentialStore>());
};

TEST_F(AgentAPIHostInboxTest, BeforeConfigureNothingRuns) {
    EXPECT_EQ(host->inboxSettings(), AgentInboxSettings::defaults());
    EXPECT_FALSE(host->isInboxEnabled());
    EXPECT_FALSE(host->isInboxRunning());
    EXPECT_EQ(host->inboxProcessedCount(), 0);
    EXPECT_EQ(host->scanInboxNow(), 0);
    EXPECT_EQ(host->inboxRevision.get(), 1);
    EXPECT_FALSE(host->inboxErrorMessage.get());
    EXPECT_TRUE(host->inboxWatchEvents());
}

TEST_F(AgentAPIHostInboxTest, TheFolderSettingIsCheckedAndStoredTrimmed) {
    configure();
    ASSERT_TRUE(host->setInboxDirectory(inbox.string()));
    // A refused path must leave the earlier value stored, as the next line confirms.
    EXPECT_FALSE(host->setInboxDirectory("relative/Inbox"));
    EXPECT_EQ(settings->settings().agentAccess.inbox.directory, inbox.string());
    // The outer whitespace goes, but the space inside the name stays and the tilde is stored
    // unexpanded.
    EXPECT_TRUE(host->setInboxDirectory("  ~/Some Inbox \n"));
    EXPECT_EQ(settings->settings().agentAccess.inbox.directory, "~/Some Inbox");
    // Empty is accepted and stored as empty; the default folder is filled in when the path is
    // asked for, not written into the settings.
    EXPECT_TRUE(host->setInboxDirectory(""));
    EXPECT_EQ(settings->settings().agentAccess.inbox.directory, "");
    EXPECT_EQ(host->inboxDirectoryPath(), AgentInboxSettings::defaultDirectoryURL().string());
    // Disabled: setting the folder starts nothing.
    EXPECT_FALSE(host->isInboxRunning());
}

TEST_F(AgentAPIHostInboxTest, DroppedFilesAreImportedAndAudited) {
    configure();
    ASSERT_TRUE(host->setInboxDirectory(inbox.string()));
    host->setInboxEnabled(true);
    ASSERT_TRUE(host->isInboxRunning());
    EXPECT_TRUE(settings->settings().agentAccess.inbox.enabled);

    const fs::path staging = dir / "staging";
    fs::create_directories(staging);
    testing::MidoPeer::shared().generate(staging);
    std::vector<float> tone(4800, 0.25f);
    AudioFileFace::writeWAV(PCMSampleBuffer({tone}, 48000), staging / "tone.wav", 32);
    // Plain text lacks the MThd header that a MIDI file starts with, so this import has to fail.
    std::ofstream(staging / "broken.mid") << "this is not a MIDI file";
    // rename throws if the target folder is missing, and this test does not create the inbox
    // itself, so the moves come after the host has been given the folder and switched on.
    moveIn(staging / "type1_96.mid");
    moveIn(staging / "tone.wav");
    moveIn(staging / "broken.mid");

    ASSERT_TRUE(waitFor(
        {inbox / "processed" / "type1_96.mid", inbox / "processed" / "tone.wav", inbox / "failed" / "broken.mid"}));
    // The counter gets its own wait, so the test does not rely on it having changed by the time
    // the file is visible in failed.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return host->inboxFailedCount() == 1; }, qarn::testing::kPatience));
    EXPECT_EQ(host->inboxProcessedCount(), 2);
    EXPECT_FALSE(arranger->arrangement().tracks.empty());
    ASSERT_EQ(arranger->arrangement().audioTracks.size(), 1u);
    EXPECT_EQ(arranger->arrangement().audioTracks[0].name, "tone");
    // Straight to the executor: no state generation, and the arranger's own labels.
    EXPECT_EQ(host->executor()->stateGeneration, 0);
    // Two imports give two undo steps. A set leaves their order open, and a missing step would add
    // "none" and break the comparison.
    std::set<std::string> labels;
    for (int i = 0; i < 2; ++i) labels.insert(arranger->undoReportingAction().value_or("none"));
    EXPECT_EQ(labels, (std::set<std::string>{"pushUndoSnapshot()", "addAudioTrackWithClip(name:clip:)"}));

    // emplace keeps the first entry for a key, so the size of 3 checked below counts distinct
    // objects, not log entries.
    std::map<std::string, AgentAuditEntry> byObject;
    for (const auto& entry : host->auditEntries()) {
        EXPECT_EQ(entry.clientID, "inbox");
        EXPECT_EQ(entry.clientName, "Inbox");
        EXPECT_FALSE(entry.durationMilliseconds);
        byObject.emplace(entry.object.value_or(""), entry);
    }
    ASSERT_EQ(byObject.size(), 3u);
    // The key holds the path the file had in the inbox, although it now lies in processed.
    const auto midi = byObject.find("file:" + (inbox / "type1_96.mid").string());
    ASSERT_NE(midi, byObject.end());
    EXPECT_EQ(midi->second.method, "import_midi");
    EXPECT_EQ(midi->second.outcome, AgentAuditOutcome::ok);
    EXPECT_EQ(midi->second.detail, "type1_96.mid");
    const auto broken = byObject.find("inbox:broken.mid");
    ASSERT_NE(broken, byObject.end());
    EXPECT_EQ(broken->second.outcome, AgentAuditOutcome::failed);
    EXPECT_EQ(broken->second.errorCode, -32010);
    // The test does not know what follows the prefix, so it searches for the entry instead of
    // looking up a key.
    bool audioAudited = false;
    for (const auto& [object, entry] : byObject)
        audioAudited = audioAudited || (object.starts_with("audio-track:") && entry.method == "import_audio");
    EXPECT_TRUE(audioAudited);
}

TEST_F(AgentAPIHostInboxTest, TheInboxFollowsTheAccessSwitch) {
    configure();
    ASSERT_TRUE(host->setInboxDirectory(inbox.string()));
    host->setInboxEnabled(true);
    ASSERT_TRUE(host->isInboxRunning());
    // Switching access off stops the inbox but keeps its own setting, so switching access on again
    // is enough to restart it.
    host->setAccessEnabled(false);
    EXPECT_FALSE(host->isInboxRunning());
    std::ofstream(inbox / "late.mid") << "x";
    // An explicit scan does nothing either while access is off: the file stays where it is,
    // neither processed nor failed.
    EXPECT_EQ(host->scanInboxNow(), 0);
    EXPECT_TRUE(fs::exists(inbox / "late.mid"));
    host->setAccessEnabled(true);
    EXPECT_TRUE(host->isInboxRunning());
    host->setInboxEnabled(false);
    EXPECT_FALSE(host->isInboxRunning());
    host->shutdown();
}

TEST_F(AgentAPIHostInboxTest, AFolderThatCannotBeUsedShowsWhy) {
    configure();
    const fs::path file = dir / "file";
    std::ofstream(file) << "x";
    // The setter accepts an absolute path to a regular file; that it is no folder comes out when
    // the inbox is switched on.
    ASSERT_TRUE(host->setInboxDirectory(file.string()));
    const auto revision = host->inboxRevision.get();
    host->setInboxEnabled(true);
    EXPECT_FALSE(host->isInboxRunning());
    EXPECT_EQ(host->inboxErrorMessage.get(), "Inbox path is not a folder: " + file.string());
    EXPECT_GT(host->inboxRevision.get(), revision);
}

}  // namespace host_inbox_test
}  // namespace qarn
