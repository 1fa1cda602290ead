/*
 * Checks when a changed bend range or load injection makes the engine build a track's source
 * again. The rig swaps the engine's source factories for ones that record each call, so the tests
 * compare build lists and counts instead of sound. A test sets up tracks or a monitor, notes the
 * counts so far, announces a change to the engine, then reads the records, the pending flags and
 * the glide settings. The earlier counts matter because the setup itself builds sources.
 */
#include <gtest/gtest.h>

#include "audio/mix/PlaybackTimeline.h"
#include "audio/mix/SoloTrackGlide.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "model/document/Track.h"
#include "platform/NotificationCenter.h"
#include "support/Patience.h"

namespace qarn {
namespace {

// What a track's source was built with: the bend range and injection baked in at load.
struct BuiltSource {
    std::string trackID;
    std::optional<int> bendRange;
    std::optional<std::int64_t> attackMs;
    // Lets whole build lists be compared in order, so an extra, missing or misplaced build fails a
    // test.
    bool operator==(const BuiltSource&) const = default;
};

struct RebuildRig : testing::SteppedDevice {
    NotificationCenter center;
    // Its own hub: the route it keeps must go before this rig's retire queue does.
    std::shared_ptr<MIDIRealtimeHub> hub = std::make_shared<MIDIRealtimeHub>(retire);
    std::shared_ptr<PlaybackEngine> engine;
    std::vector<BuiltSource> built;
    int focusedMade = 0;
    std::map<std::string, int> membersMade;  // by sound
    int monitorRebuilt = 0;
    Subscription rebuiltObserver;

    RebuildRig() : SteppedDevice(48000) {
        auto services = this->services();
        // Kept as a plain pointer, so the center has to outlive the engine; the destructor resets
        // the engine while the center still exists.
        services.notifications = &center;
        services.midiHub = hub;
        services.monitorBackendFactory = [this](const std::optional<std::string>&, const std::optional<std::string>&,
                                                const SoundLoadInjection&) {
            ++focusedMade;
            return std::make_shared<testing::EventSource>();
        };
        engine = std::make_shared<PlaybackEngine>(services);
        engine->playbackBackendFactory = [this](const std::string& trackID, double) {
            // Looked up when the source is built, so the record shows the settings in force at
            // that moment. A track with no injection entry is recorded with no attack.
            auto injection = engine->trackSoundInjections.find(trackID);
            built.push_back(
                {trackID, engine->bendRangeSemitones(trackID),
                 injection == engine->trackSoundInjections.end() ? std::nullopt : injection->second.envelope.attackMs});
            return std::make_shared<testing::EventSource>();
        };
        engine->monitorMemberBackendFactory = [this](const std::string& soundID) {
            ++membersMade[soundID];
            return std::make_shared<testing::EventSource>();
        };
        rebuiltObserver = center.addObserver(std::string(PlaybackEngine::monitorChainRebuiltNotification),
                                             [this](const Notification&) { ++monitorRebuilt; });
    }
    // The factories write into this rig's members, so the engine goes first, while those still
    // exist. The drain comes last to run whatever the teardown left on the loop.
    ~RebuildRig() {
        engine.reset();
        session.reset();
        loop.drain();
    }
    // Passes no injections: the last argument is empty. A test that needs them at a start calls
    // the engine's own play.
    bool play(const PlaybackTimeline& timeline, const std::map<std::string, SoloTrackGlide::Config>& glides) {
        return engine->play(timeline, 120, 0, 4, 4, {}, {}, {}, {}, {}, {}, {}, {}, glides, {});
    }
};

// Builds the config from a real track rather than by hand. The result is dereferenced unchecked,
// so the arguments must be ones that yield a config.
SoloTrackGlide::Config trackGlide(double rangeSemitones, double timeMs = 80) {
    Track track;
    track.glideEnabled = true;
    track.glideRangeSemitones = rangeSemitones;
    track.glideTimeMs = timeMs;
    return *SoloTrackGlide::config(track);
}

TEST(PlaybackSoundRebuilds, BakedSettingsRebuildAStoppedSourceAtOnceAndAPlayingOneOnlyAtTheNextStart) {
    struct Case {
        const char* name;
        bool playing;
        bool injection;  // an attack change instead of a glide range change
    };
    const Case cases[] = {{"range, stopped", false, false},
                          {"range, playing", true, false},
                          {"attack, stopped", false, true},
                          {"attack, playing", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RebuildRig rig;
        PlaybackTimeline timeline;
        timeline.tracks["t"].notes = {{0, 480, 60, 100}};
        // A second track that never changes, to show that the rebuild touches only "t".
        timeline.tracks["u"].notes = {{0, 480, 62, 100}};
        if (c.playing) {
            ASSERT_TRUE(rig.play(timeline, {}));
        } else {
            rig.engine->attachMIDITrackNode("t");
            rig.engine->attachMIDITrackNode("u");
        }
        // A copy, not a reference, so it still names the old source after the engine's entry is
        // replaced.
        const auto before = rig.engine->backends().at("t");
        const SoloTrackGlide::Config glide = trackGlide(7);
        SoundLoadInjection slow;
        slow.envelope.attackMs = 300;
        const std::size_t retiredBefore = rig.retire.pendingCount();
        if (c.injection) rig.engine->soundInjectionSettingsDidChange("t", slow);
        else rig.engine->glideSettingsDidChange("t", &glide);

        // Only the changed setting shows: the range cases expect 7 and no attack, the attack cases
        // 300 and no range.
        const BuiltSource rebuilt{"t", c.injection ? std::nullopt : std::optional<int>(7),
                                  c.injection ? std::optional<std::int64_t>(300) : std::nullopt};
        const BuiltSource plainT{"t", std::nullopt, std::nullopt}, plainU{"u", std::nullopt, std::nullopt};
        if (!c.playing) {
            // Only the changed track, at once; the source the mix played goes through the retire queue.
            EXPECT_EQ(rig.built, (std::vector<BuiltSource>{plainT, plainU, rebuilt}));
            EXPECT_NE(rig.engine->backends().at("t"), before);
            EXPECT_GT(rig.retire.pendingCount(), retiredBefore);
            EXPECT_FALSE(rig.engine->glideRangeRebuildPending() || rig.engine->soundInjectionRebuildPending());
            continue;
        }
        // During play the list stays at two builds and the source is the same object; the flag for
        // the changed setting records what is owed.
        EXPECT_EQ(rig.built, (std::vector<BuiltSource>{plainT, plainU}));
        EXPECT_EQ(rig.engine->backends().at("t"), before);
        EXPECT_EQ(c.injection ? rig.engine->soundInjectionRebuildPending() : rig.engine->glideRangeRebuildPending(),
                  true);
        // Stopping rebuilds nothing: the next start builds every source with the new setting, once.
        rig.engine->stop();
        EXPECT_EQ(rig.built.size(), 2u);
        std::map<std::string, SoloTrackGlide::Config> glides;
        if (!c.injection) glides.emplace("t", glide);
        std::map<std::string, SoundLoadInjection> injections;
        if (c.injection) injections.emplace("t", slow);
        // The start is handed the setting announced earlier. With the first start's two builds the
        // list then has four entries: plain t, plain u, changed t, plain u.
        ASSERT_TRUE(rig.engine->play(timeline, 120, 0, 4, 4, {}, {}, {}, {}, {}, {}, {}, {}, glides, injections));
        EXPECT_EQ(rig.built, (std::vector<BuiltSource>{plainT, plainU, rebuilt, plainU}));
        EXPECT_FALSE(rig.engine->glideRangeRebuildPending() || rig.engine->soundInjectionRebuildPending());
    }
}

TEST(PlaybackSoundRebuilds, RuntimeGlideSettingsReachTheMonitorWithoutAReload) {
    RebuildRig rig;
    Track lead("lead"), layer("layer");
    lead.glideEnabled = layer.glideEnabled = true;
    rig.engine->setMonitor(lead, {}, {lead, layer});
    // Gives the layer a playback source as well, so the last check can show that it was not
    // rebuilt.
    rig.engine->attachMIDITrackNode(layer.id.string());
    const int focused = rig.focusedMade, rebuilt = rig.monitorRebuilt;
    const std::size_t sources = rig.built.size();

    const SoloTrackGlide::Config slower = trackGlide(12, 400);
    rig.engine->glideRuntimeSettingsDidChange(layer.id.string(), &slower);
    rig.engine->glideRuntimeSettingsDidChange(lead.id.string(), &slower);
    EXPECT_EQ(rig.engine->monitorGroupChannels().at(layer.id.string()).glideConfig->timeMs, 400);
    EXPECT_EQ(rig.engine->monitorGlideConfig()->timeMs, 400);
    // The glide state has its own config behind a lock, so it is read separately from the
    // engine's.
    EXPECT_EQ(rig.engine->monitorGlideState()->box.withLock([](auto& s) { return s.config->timeMs; }), 400);
    EXPECT_EQ(rig.membersMade["layer"], 1);
    EXPECT_EQ(rig.focusedMade, focused);
    EXPECT_FALSE(rig.engine->monitorReloadPending());
    EXPECT_EQ(rig.monitorRebuilt, rebuilt);
    EXPECT_EQ(rig.built.size(), sources);
}

TEST(PlaybackSoundRebuilds, RangeChangesOnTheMonitoredTrackReloadItOnceAfterTheDebounce) {
    RebuildRig rig;
    Track lead("lead"), layer("layer");
    rig.engine->setMonitor(lead, {}, {lead, layer});
    const int focused = rig.focusedMade, rebuilt = rig.monitorRebuilt;
    // Three changes with no loop turn between them have to end in one reload, with the last range,
    // 7.
    for (double range : {3.0, 5.0, 7.0}) {
        const SoloTrackGlide::Config glide = trackGlide(range);
        rig.engine->glideSettingsDidChange(lead.id.string(), &glide);
    }
    // A member channel reloads at once; the focused source waits for the debounce.
    const SoloTrackGlide::Config glide = trackGlide(9);
    rig.engine->glideSettingsDidChange(layer.id.string(), &glide);
    // One build from setMonitor and one from the range change.
    EXPECT_EQ(rig.membersMade["layer"], 2);
    EXPECT_EQ(rig.focusedMade, focused);
    // Runs the loop until the rebuild notification arrives, and fails if patience runs out first.
    ASSERT_TRUE(rig.loop.runUntil([&] { return rig.monitorRebuilt > rebuilt; }, testing::kPatience));
    EXPECT_EQ(rig.monitorRebuilt, rebuilt + 1);
    EXPECT_FALSE(rig.engine->monitorReloadPending());
    EXPECT_EQ(rig.engine->monitorGlideConfig()->rangeSemitones, 7);
}

}  // namespace
}  // namespace qarn
