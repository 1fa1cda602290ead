/*
 * Plays notes, controllers and bends into the engine's live monitor and checks what arrives at the
 * sound sources. The fixture gives the engine factories that hand out recording sources, one for
 * the monitored track and one for each loadable group member, and a realtime hub whose dispatch
 * leads to them. Note bytes go through the hub on the calling thread, while controllers, glide
 * settings and routing go through engine calls on the main thread. The first test sends its note
 * through a virtual MIDI backend instead, and the last one dispatches from a second thread while
 * the monitor is being replaced. A test has to call setMonitor before it sends notes or looks at
 * the focused source.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/mix/TrackLevelStore.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "midi/MIDIInputMonitor.h"
#include "model/document/Track.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/RenderThread.h"
#include "platform/VirtualMidiInputBackend.h"
#include "support/AllocationProbe.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using MonitorEventKind = testing::EventSource::Event::Kind;
using MonitorEvent = testing::EventSource::Event;

// Remembers the thread of its latest note-on and wakes a waiting test.
class NotedSource : public testing::EventSource {
public:
    // A quiet source only logs, taking no lock, for paths that must not block.
    explicit NotedSource(bool signals = true) : signals_(signals) {}
    // The event is logged before the count goes up, so a test woken by awaitNoteOns finds the note
    // in the log. A quiet source returns before the lock, leaving the thread id and the count at
    // their initial values.
    void noteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::uint32_t delay) override {
        EventSource::noteOn(channel, note, velocity, delay);
        if (!signals_) return;
        std::lock_guard guard(lock_);
        noteOnThread = std::this_thread::get_id();
        ++noteOns_;
        changed_.notify_all();
    }
    // Waits for a total since construction, not for `count` further notes, and returns at once if
    // that total is already reached. False means the patience ran out, which is also how a quiet
    // source ends for any positive count.
    bool awaitNoteOns(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::duration<double>(qarn::testing::kPatience),
                                 [&] { return noteOns_ >= count; });
    }
    std::thread::id lastNoteOnThread() {
        std::lock_guard guard(lock_);
        return noteOnThread;
    }
    // Drops controllers and bends but keeps the order, so tests with glide or controllers can
    // compare the notes alone.
    std::vector<MonitorEvent> notes() const {
        std::vector<MonitorEvent> out;
        for (const auto& e : events())
            if (e.kind == MonitorEventKind::on || e.kind == MonitorEventKind::off) out.push_back(e);
        return out;
    }

private:
    const bool signals_;
    // Guards noteOnThread and noteOns_, which are written on whichever thread plays the note and
    // read by the test.
    std::mutex lock_;
    std::condition_variable changed_;
    std::thread::id noteOnThread;
    int noteOns_ = 0;
};

// Event fields are kind, channel, key, value and delay; a note's value is its velocity. Channel
// and delay are 0, as in all the notes these tests expect.
MonitorEvent noteOnEvent(std::uint8_t note, std::uint8_t velocity) {
    return {MonitorEventKind::on, 0, note, velocity, 0};
}
MonitorEvent noteOffEvent(std::uint8_t note) { return {MonitorEventKind::off, 0, note, 0, 0}; }

// The window is tested against the incoming key and the transposition is added afterwards: with 60
// to 127 and +12, key 72 passes and sounds as 84.
LayerFilter keyWindow(std::int64_t low, std::int64_t high, std::int64_t transpose = 0) {
    LayerFilter filter;
    filter.keyLow = low;
    filter.keyHigh = high;
    filter.transpose = transpose;
    return filter;
}

// Holds the engine together with everything its factories and observer reach through `this`, so
// those members have to outlive the engine.
struct MonitorFixture : ::testing::Test {
    testing::SteppedDevice rig{48000};
    NotificationCenter center;
    std::shared_ptr<MIDIRealtimeHub> hub = std::make_shared<MIDIRealtimeHub>(rig.retire);
    std::unique_ptr<PlaybackEngine> engine;
    // Every source made for the monitored track, oldest first. Old ones stay alive here, so a test
    // can still inspect a source that the engine has replaced.
    std::vector<std::shared_ptr<NotedSource>> focusedMade;
    // A later source for the same sound takes the earlier one's place.
    std::map<std::string, std::shared_ptr<NotedSource>> members;  // by sound
    int rebuilt = 0;
    Subscription rebuiltObserver;
    // Read when a source is made, so a change affects later sources and not the ones already in
    // use.
    bool quietSources = false;

    MonitorFixture() {
        auto services = rig.services();
        services.midiHub = hub;
        services.notifications = &center;
        services.monitorBackendFactory = [this](const std::optional<std::string>&, const std::optional<std::string>&,
                                                const SoundLoadInjection&) {
            auto source = std::make_shared<NotedSource>(!quietSources);
            focusedMade.push_back(source);
            return std::shared_ptr<SamplerBackend>(source);
        };
        engine = std::make_unique<PlaybackEngine>(services);
        engine->monitorMemberBackendFactory = [this](const std::string& soundID) -> std::shared_ptr<SamplerBackend> {
            // The one sound name that stands for a member whose source can't be made.
            if (soundID == "unloadable") return nullptr;
            auto source = std::make_shared<NotedSource>(!quietSources);
            members[soundID] = source;
            return source;
        };
        rebuiltObserver = center.addObserver(std::string(PlaybackEngine::monitorChainRebuiltNotification),
                                             [this](const Notification&) { ++rebuilt; });
    }
    ~MonitorFixture() override {
        // The engine goes first, while the hub, the notification centre and the captured members
        // still exist. The session follows, and the drain then runs what both left on the loop.
        engine.reset();
        rig.session.reset();
        rig.loop.drain();
    }

    // The cast holds because the factory above makes nothing but NotedSource. It needs an existing
    // monitor backend, which is still there after clearMonitor.
    NotedSource& focused() { return static_cast<NotedSource&>(*engine->monitorBackend()); }
    // Renders one block, then moves the test clock and runs pending main-loop work, so the effects
    // of a block are visible when it returns.
    std::vector<std::vector<float>> step(std::uint32_t frames) {
        auto out = rig.device->step(frames);
        rig.clock.advance(1.0);
        rig.loop.drain();
        return out;
    }
    // Runs the handler on the calling thread, so a test can compare the logged events straight
    // after the call.
    void live(std::uint8_t status, std::uint8_t key, std::uint8_t velocity, std::uint8_t channel = 0) {
        hub->dispatch(status, key, velocity, channel, 0);
    }
};

TEST_F(MonitorFixture, ANoteFromTheVirtualSourceIsQueuedOnTheInputThreadAndSoundsInTheNextBlock) {
    // The main loop's shared state is reset here and again at the end, so this test neither
    // inherits nor leaves any.
    MainLoop::resetForTesting();
    Track track("piano");
    engine->setMonitor(track, {}, {});
    ASSERT_TRUE(engine->monitorReady());
    EXPECT_TRUE(engine->mixLoopInstalled());
    auto silent = step(512);
    EXPECT_EQ(silent[0][100], 0.0f);

    auto backend = std::make_shared<VirtualMidiInputBackend>();
    auto input = MIDIInputMonitor::create(backend, hub, 3600);
    const std::string source = backend->addSource("Keys", 7);
    input->start(std::nullopt);
    backend->send(source, {{0x95, 60, 127}});
    // Delivery happens on another thread, so the log can't be read before this wait. No block is
    // rendered in between, which shows that the note reaches the source without the audio
    // callback.
    ASSERT_TRUE(focused().awaitNoteOns(1));
    EXPECT_NE(focused().lastNoteOnThread(), std::this_thread::get_id());
    // Channel 5 on the wire, channel 0 on the source.
    EXPECT_EQ(focused().notes(), std::vector<MonitorEvent>{noteOnEvent(60, 127)});

    const auto out = step(512);
    // First frame on the left and last on the right: the queued note fills the whole block in both
    // channels.
    EXPECT_FLOAT_EQ(out[0][0], 1.0f);
    EXPECT_FLOAT_EQ(out[1][511], 1.0f);
    input.reset();
    MainLoop::resetForTesting();
}

TEST_F(MonitorFixture, GroupChannelsApplyTheirOwnWindowTranspositionScriptAndCurve) {
    Track lead("lead");
    lead.layerFilter = keyWindow(0, 59);
    Track high("high");
    high.layerFilter = keyWindow(60, 127, 12);
    Track fifth("fifth");
    fifth.layerScript = "pitch + 7";
    Track hard("hard");
    // One entry for each velocity from 1 to 127, all of them 127, so the 90 played below arrives
    // as 127.
    hard.velocityCurve = std::vector<std::uint8_t>(127, 127);
    Track missing("unloadable");
    // The lead is also in the group, in second place, yet gets a single channel, the monitored
    // one.
    engine->setMonitor(lead, {}, {hard, lead, high, missing, fifth});

    // Document order, the monitored track first; a member without a source has no channel.
    EXPECT_EQ(engine->monitorChannelTrackIDs(),
              (std::vector<std::string>{lead.id.string(), hard.id.string(), high.id.string(), fifth.id.string()}));
    EXPECT_EQ(engine->levelStore().monitorTrackIDs.get(), (std::set<UUID>{lead.id, hard.id, high.id, fifth.id}));

    // Key 48 sounds as 48 on the lead, 48 at velocity 127 on `hard` and 55 on `fifth`; the window
    // of `high` keeps it out. Key 72 sounds as 72 on `hard`, 84 on `high` and 79 on `fifth`. The
    // releases come in reverse order, 72 before 48.
    live(0x90, 48, 90);
    live(0x90, 72, 90, 3);  // blocked by the lead's window, still played by the members
    live(0x80, 72, 0);
    live(0x90, 48, 0);  // velocity 0 releases like a note-off

    // Without a note script a release goes to the key plus the window's transposition, sounded or not.
    EXPECT_EQ(focused().notes(), (std::vector<MonitorEvent>{noteOnEvent(48, 90), noteOffEvent(72), noteOffEvent(48)}));
    // The last release, 60, is 48 + 12 and belongs to a key that this window had kept out.
    EXPECT_EQ(members["high"]->notes(),
              (std::vector<MonitorEvent>{noteOnEvent(84, 90), noteOffEvent(84), noteOffEvent(60)}));
    // With a note script the releases go to the pitches that sounded: 72 + 7 = 79, then 48 + 7 =
    // 55.
    EXPECT_EQ(members["fifth"]->notes(), (std::vector<MonitorEvent>{noteOnEvent(55, 90), noteOnEvent(79, 90),
                                                                    noteOffEvent(79), noteOffEvent(55)}));
    EXPECT_EQ(members["hard"]->notes(), (std::vector<MonitorEvent>{noteOnEvent(48, 127), noteOnEvent(72, 127),
                                                                   noteOffEvent(72), noteOffEvent(48)}));

    // Each channel has its own "monitor:" entry, in the same order.
    const auto entries = engine->buildMixEntries();
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.trackID);
    EXPECT_EQ(names, (std::vector<std::string>{"monitor:" + lead.id.string(), "monitor:" + hard.id.string(),
                                               "monitor:" + high.id.string(), "monitor:" + fifth.id.string()}));
}

TEST_F(MonitorFixture, BytesAboveTheRangeAndOtherMessagesPlayNothingThroughTheHandler) {
    Track track("piano");
    engine->setMonitor(track, {}, {});
    // MIDI data bytes end at 127, so a key or a velocity of 200 is dropped rather than clamped.
    live(0x90, 200, 100);
    live(0x90, 60, 200);
    // Controller, pitch bend and program change are no notes, so the hub's handler passes none of
    // them on, even with valid data.
    live(0xB0, 64, 127);
    live(0xE0, 0, 100);
    live(0xC0, 5, 0);
    EXPECT_TRUE(focused().events().empty());
    // The engine's own entry points keep the same limit: key 130 and controller 140 are out of
    // range.
    engine->startMonitorNote(130, 100, 0);
    engine->sendMonitorControl(0, 140, 1);
    EXPECT_TRUE(focused().events().empty());
}

TEST_F(MonitorFixture, ControllersAndBendGoThroughTheMainThreadOperations) {
    Track lead("lead");
    Track layer("layer");
    // The script decides which controllers this member receives. It rejects 64, while the pitch
    // bend isn't subject to it.
    layer.layerCCScript = "cc != 64";
    engine->setMonitor(lead, {}, {lead, layer});
    engine->sendMonitorControl(2, 64, 127);
    engine->sendMonitorPitchBend(2, 10000);
    EXPECT_EQ(focused().events(), (std::vector<MonitorEvent>{{MonitorEventKind::control, 2, 64, 127, 0},
                                                             {MonitorEventKind::bend, 2, 0, 10000, 0}}));
    EXPECT_EQ(members["layer"]->events(), (std::vector<MonitorEvent>{{MonitorEventKind::bend, 2, 0, 10000, 0}}));
    // The value is stored for note scripts apart from its delivery to the channels.
    EXPECT_EQ(engine->monitorCCState().values()[64], 127);

    // A note script reads the controller values stored by the main thread.
    Track scripted("scripted");
    scripted.layerScript = "cc64 > 63 ? pitch + 12 : pitch";
    engine->setMonitor(scripted, {}, {});
    // The controller has to be stored before the key is hit, as the script reads it at that
    // moment: 127 turns 60 into 72, and after the 0 below, 62 stays 62.
    engine->sendMonitorControl(0, 64, 127);
    live(0x90, 60, 100);
    engine->sendMonitorControl(0, 64, 0);
    live(0x90, 62, 100);
    EXPECT_EQ(focused().notes(), (std::vector<MonitorEvent>{noteOnEvent(72, 100), noteOnEvent(62, 100)}));
}

TEST_F(MonitorFixture, PortamentoControllersOverrideTheTracksGlide) {
    Track track("lead");
    track.glideEnabled = true;
    track.glideTimeMs = 80;
    engine->setMonitor(track, {}, {});
    struct Case {
        std::uint8_t controller, value;
        std::optional<double> timeMs;  // none: glide off
    };
    // The rows build on each other, since controller values persist: 5=127 gives a time only
    // because 65=127 came earlier. MIDI controller 65 is the portamento switch, on from 64 up, and
    // 5 is its time.
    const std::vector<Case> cases = {
        {7, 100, 80},    // not a portamento controller
        {65, 0, {}},     // switch off
        {65, 127, 80},   // on again
        {5, 0, {}},      // no time
        {5, 127, 2000},  // the longest time
        {65, 63, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.controller) + "=" + std::to_string(c.value));
        engine->sendMonitorControl(0, c.controller, c.value);
        const auto effective = engine->effectiveMonitorGlideConfig(engine->monitorGlideConfig());
        ASSERT_EQ(effective.has_value(), c.timeMs.has_value());
        if (effective) {
            EXPECT_DOUBLE_EQ(effective->timeMs, *c.timeMs);
        }
        // The state read by the note path is checked under its lock as well, since it has to agree
        // with the configuration worked out on the main thread.
        const auto inState = engine->monitorGlideState()->box.withLock(
            [](MonitorGlideRTState::State& s) { return s.config ? std::optional(s.config->timeMs) : std::nullopt; });
        EXPECT_EQ(inState, c.timeMs);
    }
    // Controller 7 was sent too but isn't recorded, as it has no part in the glide.
    EXPECT_EQ(engine->glideSeenCC(), (std::set<std::uint8_t>{5, 65}));
    // Monitoring again forgets the live controllers.
    engine->setMonitor(track, {}, {});
    EXPECT_TRUE(engine->glideSeenCC().empty());
    EXPECT_TRUE(engine->effectiveMonitorGlideConfig(engine->monitorGlideConfig()));
}

TEST_F(MonitorFixture, LiveLegatoBendsTheHeldVoiceWithoutNewNotes) {
    Track track("lead");
    track.glideEnabled = true;
    track.glideSamplePolicy = GlideSamplePolicy::hold;
    track.glideTimeMs = 2;
    // The step from 60 to 64 is four semitones, well inside this range, so a bend can reach it
    // without a new voice.
    track.glideRangeSemitones = 12;
    engine->setMonitor(track, {}, {});
    engine->startMonitorNote(60, 100, 0);
    engine->startMonitorNote(64, 100, 0);  // bends the voice of 60: no new note
    engine->stopMonitorNote(64, 0);        // bends back toward 60: no note-off
    engine->stopMonitorNote(60, 0);        // releases the voice
    EXPECT_EQ(focused().notes(), (std::vector<MonitorEvent>{noteOnEvent(60, 100), noteOffEvent(60)}));
    const auto all = focused().events();
    const auto firstBend = std::find_if(all.begin(), all.end(),
                                        [](const MonitorEvent& e) { return e.kind == MonitorEventKind::bend; });
    // Checked before the dereference below; without any bend the iterator would be the end of the
    // log.
    ASSERT_NE(firstBend, all.end());
    EXPECT_EQ(firstBend->value, SoloTrackGlide::centerBend) << "the hit starts from the voice's current bend";
}

TEST_F(MonitorFixture, NoteScriptReleasesTheTransposedPitchAndARoutingChangeSilences) {
    Track track("lead");
    track.layerScript = "pitch + 12";
    engine->setMonitor(track, {}, {});
    live(0x90, 60, 100);
    live(0x80, 60, 0);
    EXPECT_EQ(focused().notes(), (std::vector<MonitorEvent>{noteOnEvent(72, 100), noteOffEvent(72)}));

    // A baseline, because setting up the monitor may already have silenced the source.
    const int silenced = focused().allOff.load();
    engine->updateMonitorRouting(track.id.string(), LayerRouter(track));
    EXPECT_EQ(focused().allOff.load(), silenced) << "an equal router changes nothing";

    // Key 60 is left sounding as 72 while the script changes. The silence ends that voice, and the
    // next hit of 60 follows the new script to 65.
    live(0x90, 60, 100);
    Track changed = track;
    changed.layerScript = "pitch + 5";
    engine->updateMonitorRouting(track.id.string(), LayerRouter(changed));
    EXPECT_EQ(focused().allOff.load(), silenced + 1);
    live(0x90, 60, 100);
    EXPECT_EQ(focused().notes().back(), noteOnEvent(65, 100));
}

TEST_F(MonitorFixture, ClearingTheMonitorMidNoteReleasesItAndRemovesTheHandler) {
    Track lead("lead");
    Track layer("layer");
    engine->setMonitor(lead, {}, {lead, layer});
    live(0x90, 60, 100);
    // The fixture's map shares ownership of this source, so the reference stays valid after the
    // engine drops the channel.
    auto& layerSource = *members["layer"];
    const int rebuiltBefore = rebuilt;
    const int focusedOff = focused().allOff.load();
    engine->clearMonitor();
    EXPECT_EQ(focused().allOff.load(), focusedOff + 1);
    EXPECT_EQ(layerSource.allOff.load(), 1);
    EXPECT_EQ(rebuilt, rebuiltBefore + 1);
    EXPECT_FALSE(engine->monitorReady());
    EXPECT_TRUE(engine->monitorChannelTrackIDs().empty());
    EXPECT_TRUE(engine->levelStore().monitorTrackIDs.get().empty());
    // Still goes to the hub, but no handler is left to play it. The count stays at one because an
    // all-off is tallied apart from the notes.
    live(0x90, 62, 100);
    EXPECT_EQ(focused().notes().size(), 1u);
    // Clearing again still announces it.
    engine->clearMonitor();
    EXPECT_EQ(rebuilt, rebuiltBefore + 2);
}

TEST_F(MonitorFixture, RebuildsAnnounceThemselvesAndTheVoiceLimitIsClamped) {
    Track track("lead");
    engine->setMonitor(track, {}, {});
    const int before = rebuilt;
    // Doubles as an index: focusedMade[made - 1] is the source in use before the rebuild, and it
    // must not get the note played after it.
    const std::size_t made = focusedMade.size();
    engine->rebuildMonitorBackend();
    EXPECT_EQ(rebuilt, before + 1);
    EXPECT_EQ(focusedMade.size(), made + 1);
    EXPECT_TRUE(engine->monitorReady());
    // The route follows the new source.
    live(0x90, 60, 100);
    EXPECT_EQ(focused().notes(), std::vector<MonitorEvent>{noteOnEvent(60, 100)});
    EXPECT_EQ(focusedMade[made - 1]->notes().size(), 0u);

    struct Case {
        std::int64_t limit, stored;
        bool rebuilds;
    };
    // Limits are held to 16 through 256, and a rebuild happens only if the stored value changes.
    // Order matters: 1000 is stored as 256, so asking for 256 next rebuilds nothing.
    for (const Case c : std::vector<Case>{{8, 16, true}, {1000, 256, true}, {256, 256, false}, {64, 64, true}}) {
        const int count = rebuilt;
        engine->setMonitorVoiceLimit(c.limit);
        EXPECT_EQ(engine->monitorVoiceLimit(), c.stored);
        EXPECT_EQ(rebuilt, count + (c.rebuilds ? 1 : 0)) << c.limit;
    }
}

TEST_F(MonitorFixture, EffectChangesReachTheMonitorProcessorAndItsSlotCopies) {
    Track track("lead");
    Track layer("layer");
    std::vector<EffectSlot> effects{EffectSlot(EffectType::reverb)};
    // The member gets the same single reverb slot, so one index addresses either track and the
    // track id alone picks the chain.
    layer.effects = effects;
    engine->setMonitor(track, effects, {track, layer});
    ASSERT_TRUE(engine->monitorEffectProcessor());
    LiveMixControls& live = *engine;
    // Changes to the monitored track land in monitorEffects, those to a member in that member's
    // own channel copy.
    live.setEffectMix(track.id.string(), 0, 0.25f);
    live.setEffectBypass(layer.id.string(), 0, true);
    // There is just one slot, so index 3 has to be ignored without touching memory past the copy.
    live.pushEffectParam(track.id.string(), 3, "size", 0.5f);  // beyond the copy: no change
    EXPECT_FLOAT_EQ((*engine->monitorEffects())[0].mix, 0.25f);
    EXPECT_FALSE(engine->monitorGroupChannels().at(layer.id.string()).effects[0].isEnabled);
    EXPECT_EQ(live.monitorTrackID(), track.id.string());

    // All slots disabled: the chain goes.
    std::vector<EffectSlot> disabled = effects;
    disabled[0].isEnabled = false;
    engine->rebuildMonitorEffectChain(track.id.string(), disabled);
    EXPECT_FALSE(engine->monitorEffectProcessor());
}

// The handler plays on the MIDI input thread while the main thread replaces the monitored track,
// its effects and its group: that thread allocates, frees and blocks on nothing.
TEST_F(MonitorFixture, TheInputThreadPathAllocatesNothingWhileTheMonitorIsReplaced) {
    // Turns on script, window and transposition together, with glide by choice, so each key runs
    // through all the stages of the note path.
    auto trackFor = [](const std::string& sound, bool glide) {
        Track track(sound);
        track.glideEnabled = glide;
        track.glideSamplePolicy = GlideSamplePolicy::hold;
        track.glideTimeMs = 20;
        track.layerScript = "pitch + 12";
        track.layerFilter = keyWindow(10, 120, 2);
        return track;
    };
    quietSources = true;
    // Sources made before the flag was set would still lock and notify, so the focused one is
    // replaced before the input thread starts.
    engine->rebuildMonitorBackend();
    Track lead = trackFor("lead", true);
    std::vector<Track> group{lead, trackFor("a", true), trackFor("b", false), trackFor("c", true)};
    engine->setMonitor(lead, {EffectSlot(EffectType::reverb)}, group);

    std::atomic<bool> running{true};
    std::atomic<int> rounds{0};
    testing::AllocationProbe probe;
    std::thread input([&] {
        // Marks this thread as a render thread, which is what makes the probe count its work; the
        // main thread may allocate freely.
        RenderThread::enter();
        while (running.load()) {
            // Keys 40 to 51 lie inside the window of 10 to 120, so none is filtered out, and each
            // gets its release within the same round.
            for (std::uint8_t key = 40; key < 52; ++key) hub->dispatch(0x90, key, 90, 0, 0);
            for (std::uint8_t key = 40; key < 52; ++key) hub->dispatch(0x80, key, 0, 0, 0);
            rounds.fetch_add(1);
        }
        RenderThread::leave();
    });
    // Goes on until there are 20 replacements and 20 full input rounds, so the two threads really
    // overlap. The break below ends the loop if the input thread makes no progress, and the check
    // on `rounds` then fails.
    for (int i = 0; i < 20 || rounds.load() < 20; ++i) {
        Track next = trackFor(i % 2 ? "lead" : "other", i % 3 != 0);
        std::vector<Track> members{next, trackFor("a", i % 2 == 0), trackFor("d", true)};
        // The sound changes every pass, glide is off every third and the group is empty every
        // fourth. Pass 0 has "other", no glide and no group; pass 1 has "lead", glide and two
        // further members.
        engine->setMonitor(next, {EffectSlot(EffectType::reverb)}, i % 4 ? members : std::vector<Track>{});
        engine->rebuildMonitorEffectChain(next.id.string(), {EffectSlot(EffectType::delay)});
        // Switches portamento on and off, so the glide state is rewritten while the input thread
        // uses it.
        engine->sendMonitorControl(0, 65, i % 2 ? 127 : 0);
        rig.loop.drain();
        if (i > 2000) break;
    }
    running = false;
    // Joined before the counts are read, so they are final.
    input.join();
    EXPECT_GE(rounds.load(), 20);
    EXPECT_EQ(probe.renderThreadCounts(), testing::RenderThreadCounts{});
}

}  // namespace
}  // namespace qarn
