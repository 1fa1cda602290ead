/*
 * Checks what a playing engine does when its arrangement, routing, effects, loop or position
 * changes under it. `LiveRig` joins a real arranger to an engine on a stepped null device, so
 * audio advances when a test steps a block and main-thread work runs when the loop does. A typical
 * edit goes to the arranger, `refresh` asks for a new build and waits for its swap, and the next
 * blocks bring the result to sources that record it. `EventSource` shows exact events and offsets;
 * `LedgerSource` shows which notes are still held, for the randomized test at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "arranger/Arranger.h"
#include "audio/devices/AudioSession.h"
#include "audio/mix/PlaybackTimeline.h"
#include "audio/mix/TrackLevelStore.h"
#include "audio/playback/PlaybackCrashDiagnostics.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "audio/sources/EffectChainHolder.h"
#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"
#include "support/AllocationProbe.h"
#include "support/ManualClock.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::EventSource;

// Keeps which notes sound (a note-on strikes, a note-off or all-notes-off releases) and runs the
// effect chain it is given over a steady signal, so that chain swaps are real.
class LedgerSource : public SamplerBackend {
public:
    LoadResult loadSound(const Sound&, const URLResolver&) override {
        loads.fetch_add(1);
        return {1, 0};
    }
    // Velocity and delay are ignored: the flag changes as soon as the call arrives, not at the
    // event's offset, so the ledger is meant to be read between blocks. The mask keeps the index
    // inside the 128 flags, so 200 would land on 72.
    void noteOn(std::uint8_t, std::uint8_t note, std::uint8_t, std::uint32_t) override {
        sounding[note & 0x7F].store(true);
    }
    void noteOff(std::uint8_t, std::uint8_t note, std::uint32_t) override { sounding[note & 0x7F].store(false); }
    void cc(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void pitchBend(std::uint8_t, std::uint16_t, std::uint32_t) override {}
    void setPan(float) override {}
    // The flags are cleared before the count goes up, so whoever sees the new count from the same
    // thread also finds the ledger empty.
    void allNotesOff() override {
        for (auto& note : sounding) note.store(false);
        allOff.fetch_add(1);
    }
    void setEffectChain(zfx_chain* chain) override { holder_.setEffectChain(chain); }
    // The owner goes to the holder together with the raw chain, so the processor's lifetime is the
    // holder's business and this source keeps no reference of its own.
    void setEffectChain(zfx_chain* chain, std::shared_ptr<const ZFXProcessor> owner) override {
        holder_.setEffectChain(chain, std::move(owner));
    }
    void setAnalyzer(std::shared_ptr<SpectrumAnalyzer>) override {}
    void setGain(float) override {}
    std::string debugLabel() const override { return {}; }
    void setDebugLabel(std::string) override {}
    void renderQuantum(float* left, float* right, std::int64_t frames) override {
        // The input has to be non-silent and the same in each block, so that an installed chain
        // has real samples to work on.
        for (std::int64_t i = 0; i < frames; ++i) left[i] = right[i] = 0.1f;
        // The lease is a temporary that lives until the end of this statement, so it covers the
        // whole of `apply` even if another thread installs a new chain meanwhile.
        holder_.lease().apply(left, right, frames);
    }

    // Reads the flags one by one, so the set is a consistent picture only while no events are
    // being sent. The tests call it after a block has finished.
    std::set<int> notes() const {
        std::set<int> on;
        for (int n = 0; n < 128; ++n)
            if (sounding[static_cast<std::size_t>(n)].load()) on.insert(n);
        return on;
    }

    // Atomic because notes may be struck and released on other threads than the one that reads
    // them; the braces start them all as silent.
    std::array<std::atomic<bool>, 128> sounding{};
    std::atomic<int> allOff{0};
    std::atomic<int> loads{0};

private:
    EffectChainHolder holder_;
};

// The engine on a stepped null device, played by a real arranger. Background builds run inline
// (or are held) unless the worker pool is asked for.
template <class Source> struct LiveRig : testing::SteppedDevice {
    // The engine's callbacks capture this rig by address, so a rig must stay where it was built
    // for as long as its engine lives.
    std::shared_ptr<PlaybackEngine> engine;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::map<std::string, std::shared_ptr<Source>> sources;
    // Jobs kept back while `holdBuilds` is set. They stay here until a test runs them itself,
    // which lets it put a seek or a new play between a build's start and its completion.
    std::vector<std::function<void()>> held;
    bool holdBuilds = false;
    // Counts jobs given to the rig's own background function, held ones included. With the worker
    // pool that function is not installed and this stays 0.
    int builds = 0;

    explicit LiveRig(bool workerPool = false) : SteppedDevice(48000) {
        // The local variable hides the method of the same name even in its own initializer, so
        // `this->` is needed to reach the method.
        PlaybackEngine::Services services = this->services();
        if (!workerPool)
            services.background = [this](std::function<void()> job) {
                ++builds;
                // The flag is looked at when a job arrives, so a test can play normally first and
                // start holding builds later.
                if (holdBuilds) held.push_back(std::move(job));
                else job();
            };
        engine = std::make_shared<PlaybackEngine>(services);
        // The rig shares each source with the engine, so a test can still read it after the engine
        // has let it go. If the engine asks again for the same track, the newer source replaces
        // the older one in the map.
        engine->playbackBackendFactory = [this](const std::string& trackID, double) {
            auto source = std::make_shared<Source>();
            sources[trackID] = source;
            return std::shared_ptr<SamplerBackend>(source);
        };
        arranger->setMixPlayer(engine);
    }
    // Runs before the base class's members go, so the engine and then the session are released
    // while the loop, retire queue, clock and device still exist. The arranger is detached first
    // so that it no longer plays through an engine being released. The last drain runs work that
    // the release itself posted.
    ~LiveRig() {
        arranger->setMixPlayer(nullptr);
        engine.reset();
        session.reset();
        loop.drain();
    }

    // Steps whole 512-frame blocks and rounds up: 1024 gives two blocks, 4096 gives eight, and 600
    // would also give two. The loop is drained after each block, so main-thread work caused by one
    // block is done before the next.
    void run(std::size_t frames) {
        for (std::size_t done = 0; done < frames; done += 512) {
            device->step(512);
            loop.drain();
        }
    }
    // Asks for a refresh as the shell does after an edit, and waits for its swap.
    bool refresh() {
        // Read before the request, so a swap that follows at once still counts as new.
        const auto swaps = engine->liveSwapCount();
        engine->requestPlaybackRefresh();
        // False means the wait ran out. No block is stepped during the wait, so events sent by
        // rendering show up only after a later `run`.
        return loop.runUntil([&] { return engine->liveSwapCount() > swaps; }, testing::kPatience);
    }
    // The note goes into the arranger only. When the track is added during playback, the engine
    // gets a source for it at the next refresh.
    std::string addTrack(std::vector<NoteEditor::NoteInput> notes) {
        const Track track = arranger->addTrackWithSound("gm-0", "t");
        const std::string id = track.id.string();
        if (!notes.empty()) arranger->addNotes(id, notes);
        return id;
    }
};

// 120 BPM at 48 kHz: one bar is 96,000 samples, one tick 50.
constexpr std::uint32_t bar = 1920;

// Looks for a substring in lines that come from a static call rather than from this rig. Callers
// put a track id in the text, which ties a match to their own track.
bool hasLine(const std::string& text) {
    const auto lines = PlaybackCrashDiagnostics::lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Counts strikes over the source's whole life, whatever their channel, velocity or offset. A note
// that was held through a swap therefore still counts 1, and one that was struck again counts 2.
int countOn(const EventSource& source, int note) {
    const auto events = source.events();
    return static_cast<int>(std::count_if(events.begin(), events.end(), [note](const EventSource::Event& e) {
        return e.kind == EventSource::Event::on && e.number == note;
    }));
}

TEST(PlaybackLiveEdit, ARefreshWhileStoppedDoesNothing) {
    LiveRig<EventSource> rig;
    rig.engine->requestPlaybackRefresh();
    rig.engine->refreshAudioTimelinesForSessionEdits();
    // Neither call may even raise the generation, so nothing is left waiting that could fire once
    // playback starts.
    EXPECT_EQ(rig.engine->refreshGeneration(), 0);
    EXPECT_FALSE(rig.engine->refreshPending());
}

TEST(PlaybackLiveEdit, TwoRequestsTenMillisecondsApartBuildOnce) {
    LiveRig<EventSource> rig;
    const std::string id = rig.addTrack({{0, 4 * bar, 60, 100}});
    ASSERT_TRUE(rig.arranger->performPlay(0, *rig.engine));
    rig.run(2048);
    const auto generation = rig.engine->refreshGeneration();
    rig.arranger->addNotes(id, {{bar, bar, 64, 90}});
    rig.engine->requestPlaybackRefresh();
    // Not running the loop meanwhile: only the second request's work item can fire.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rig.engine->requestPlaybackRefresh();
    ASSERT_TRUE(rig.loop.runUntil([&] { return rig.engine->liveSwapCount() == 1; }, testing::kPatience));
    // Keeps the loop running a little after the swap, so that a second build, if one were still
    // queued, would show in the counts below.
    rig.loop.runFor(0.05);
    EXPECT_EQ(rig.builds, 1);
    // The generation counts requests and not builds: it goes up by two here while only one job
    // reaches the background function.
    EXPECT_EQ(rig.engine->refreshGeneration(), generation + 2);
    EXPECT_EQ(rig.engine->liveSwapCount(), 1u);
    ASSERT_TRUE(rig.engine->heldTimeline());
    // The original note and the one added at bar 1, which shows that the single build was made
    // from the edited arrangement.
    EXPECT_EQ(rig.engine->heldTimeline()->tracks.at(id).notes.size(), 2u);
}

TEST(PlaybackLiveEdit, AnEditThatLeavesTheNotesAloneTouchesNoNote) {
    LiveRig<EventSource> rig;
    const std::string id = rig.addTrack({{0, 4 * bar, 60, 100}});
    ASSERT_TRUE(rig.arranger->performPlay(0, *rig.engine));
    rig.run(4096);
    // Both generations are taken while the note sounds. The refresh still completes as a swap, but
    // with equal notes neither the dispatched nor the held timeline may be replaced, since a
    // replacement could strike or release the held note.
    const auto hubGeneration = rig.engine->dispatchHub().generation();
    const auto holderGeneration = rig.engine->heldTimelineGeneration();
    rig.arranger->setTrackVolume(id, -12);
    ASSERT_TRUE(rig.refresh());
    rig.run(4096);
    EXPECT_EQ(rig.engine->dispatchHub().generation(), hubGeneration);
    EXPECT_EQ(rig.engine->heldTimelineGeneration(), holderGeneration);
    EXPECT_EQ(countOn(*rig.sources.at(id), 60), 1);
    // Zero over the whole run, so starting playback sends no all-notes-off in this setup either.
    EXPECT_EQ(rig.sources.at(id)->allOff.load(), 0);
}

TEST(PlaybackLiveEdit, MovingASoundingNoteReleasesItAtTheNextBlock) {
    LiveRig<EventSource> rig;
    const std::string id = rig.addTrack({{0, 4 * bar, 60, 100}, {0, 4 * bar, 67, 100}});
    ASSERT_TRUE(rig.arranger->performPlay(0, *rig.engine));
    rig.run(4096);
    // Pitch 60 moves to 62 (still spanning the play position); 67 stays as it was.
    rig.arranger->updateNotes(id, std::nullopt,
                              NoteEditor::NoteFilter(std::nullopt, std::nullopt, 60, 60, std::nullopt, std::nullopt,
                                                     std::nullopt, std::nullopt),
                              NoteEditor::NoteChanges(62, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(rig.refresh());
    // The swap has happened but no block has been rendered since; these two blocks carry the
    // release of 60 and the strike of 62.
    rig.run(1024);
    const auto events = rig.sources.at(id)->events();
    const auto off60 = std::find_if(events.begin(), events.end(), [](const EventSource::Event& e) {
        return e.kind == EventSource::Event::off && e.number == 60;
    });
    ASSERT_NE(off60, events.end());
    // Offset 0 is the first frame of a block: the stale pitch ends there and does not wait for the
    // old note's end at bar 4.
    EXPECT_EQ(off60->delay, 0u);
    EXPECT_EQ(countOn(*rig.sources.at(id), 62), 1);
    // Still the strike from the start of playback, so the note that did not change was not
    // restarted along with its neighbour.
    EXPECT_EQ(countOn(*rig.sources.at(id), 67), 1);
}

TEST(PlaybackLiveEdit, TheLiveCasesOfTheRefreshSeekAndEffects) {
    struct Case {
        const char* name;
        // `a` holds pitch 60 and `b` pitch 64, each for eight bars, so both still sound at any
        // position the cases use.
        std::function<void(LiveRig<EventSource>&, const std::string& a, const std::string& b)> check;
    };
    const Case cases[] = {
        {"seek into a long note",
         [](LiveRig<EventSource>& rig, const std::string& a, const std::string&) {
             auto& source = *rig.sources.at(a);
             const int offsBefore = source.allOff.load();
             EXPECT_TRUE(rig.engine->seekToBarWhilePlaying(2.5));
             rig.run(512);
             EXPECT_EQ(source.allOff.load(), offsBefore + 1);
             const auto events = source.events();
             ASSERT_FALSE(events.empty());
             // One strike from the start of playback and one from the seek: bar 2.5 lies inside
             // the eight-bar note, so it has to be struck again after the all-notes-off.
             EXPECT_EQ(countOn(source, 60), 2);
             // Searches from the back, to get the strike made by the seek and not the first one.
             const auto last = std::find_if(events.rbegin(), events.rend(), [](const EventSource::Event& e) {
                 return e.kind == EventSource::Event::on && e.number == 60;
             });
             EXPECT_EQ(last->delay, 0u);
             // Bar 2.5 at 96,000 samples a bar is 240,000, plus the one block rendered since the
             // seek.
             EXPECT_EQ(rig.engine->currentPlaybackSample(), 240000u + 512u);
         }},
        {"deleted track",
         [](LiveRig<EventSource>& rig, const std::string&, const std::string& b) {
             // A copy of the pointer, so the source can still be asked whether it was silenced
             // once the engine has dropped it.
             auto source = rig.sources.at(b);
             const int offs = source->allOff.load();
             rig.arranger->removeTrack(b);
             ASSERT_TRUE(rig.refresh());
             EXPECT_GT(source->allOff.load(), offs);
             EXPECT_EQ(rig.engine->backends().count(b), 0u);
             EXPECT_EQ(rig.engine->channels().count(b), 0u);
             EXPECT_FALSE(rig.engine->levelStore().isInstalled(b));
             EXPECT_TRUE(hasLine("liveRemoveMIDI " + b));
             // The render thread works from these entries, so the track must be gone here as well
             // as from the engine's own maps.
             for (const auto& entry : rig.engine->mixCore().entriesBox.load()->entries()) EXPECT_NE(entry.trackID, b);
         }},
        {"added track",
         [](LiveRig<EventSource>& rig, const std::string&, const std::string&) {
             const std::string c = rig.addTrack({{0, 8 * bar, 72, 100}});
             // Past the level store's publication interval, so its entry shows at once.
             rig.clock.advance(1);
             ASSERT_TRUE(rig.refresh());
             ASSERT_EQ(rig.engine->backends().count(c), 1u);
             EXPECT_TRUE(hasLine("hotAddMIDI " + c + " ch="));
             EXPECT_EQ(rig.engine->levelStore().levels.get().at(c), (std::vector<float>{0, 0}));
             rig.run(512);
             // The new note began at bar 0, before the play position, and spans it. It must be
             // picked up in the middle, and struck once.
             EXPECT_EQ(countOn(*rig.sources.at(c), 72), 1);
         }},
        {"effect hot swap retires the old processor",
         [](LiveRig<EventSource>& rig, const std::string& a, const std::string&) {
             // Index 0 is track `a`, the first one added. Effect edits reach the engine directly,
             // so this case needs no refresh.
             rig.arranger->setTrackEffects(0, {EffectSlot(EffectType::eq)});
             // Weak on purpose: a shared pointer held by the test would keep the old processor
             // alive and the expiry below could not be seen.
             std::weak_ptr<ZFXProcessor> first = rig.engine->trackEffects().processor(a);
             ASSERT_FALSE(first.expired());
             rig.arranger->setTrackEffects(0, {EffectSlot(EffectType::eq), EffectSlot(EffectType::reverb)});
             auto second = rig.engine->trackEffects().processor(a);
             ASSERT_TRUE(second);
             EXPECT_NE(second, first.lock());
             // Still held for the render thread until the retire queue's loop runs.
             EXPECT_FALSE(first.expired());
             testing::AllocationProbe probe;
             rig.device->step(512);
             // The counts are read before the loop is drained, so they cover the rendered block
             // alone. Taking up the new chain must not make the render thread allocate, free or
             // block; the old processor is destroyed by the drain.
             EXPECT_EQ(probe.renderThreadCounts(), testing::RenderThreadCounts{});
             rig.loop.drain();
             EXPECT_TRUE(first.expired());
         }},
        {"bus solo live",
         [](LiveRig<EventSource>& rig, const std::string& a, const std::string& b) {
             const auto busA = rig.arranger->addBus("A");
             const auto busB = rig.arranger->addBus("B");
             ASSERT_TRUE(busA && busB);
             rig.arranger->setTrackOutputBus(a, busA->string());
             rig.arranger->setTrackOutputBus(b, busB->string());
             rig.arranger->setBusSolo(busA->string(), true);
             EXPECT_EQ(rig.engine->volumeForTrack(a), 1.0f);
             // Soloing bus A silences a track routed to bus B although neither track is soloed
             // itself. Removing the solo brings it back to 1, again without a refresh.
             EXPECT_EQ(rig.engine->volumeForTrack(b), 0.0f);
             rig.arranger->setBusSolo(busA->string(), false);
             EXPECT_EQ(rig.engine->volumeForTrack(b), 1.0f);
         }},
        {"a stale build completion is dropped",
         [](LiveRig<EventSource>& rig, const std::string& a, const std::string&) {
             rig.holdBuilds = true;
             rig.arranger->clearNotes(a);
             rig.engine->requestPlaybackRefresh();
             ASSERT_TRUE(rig.loop.runUntil([&] { return !rig.held.empty(); }, testing::kPatience));
             // The seek comes after the build was handed over and before it completes, which makes
             // that build out of date.
             EXPECT_TRUE(rig.engine->seekToBarWhilePlaying(1));
             const auto hubGeneration = rig.engine->dispatchHub().generation();
             for (auto& job : rig.held) job();
             rig.loop.drain();
             EXPECT_EQ(rig.engine->liveSwapCount(), 0u);
             EXPECT_EQ(rig.engine->dispatchHub().generation(), hubGeneration);
             // Still the one note from before `clearNotes`: the seek keeps the timeline it has,
             // and the dropped build was the one that would have brought the edit.
             EXPECT_EQ(rig.engine->heldTimeline()->tracks.at(a).notes.size(), 1u);
         }},
        {"a build completing after stop and a new play is dropped",
         [](LiveRig<EventSource>& rig, const std::string& a, const std::string&) {
             rig.holdBuilds = true;
             rig.engine->requestPlaybackRefresh();
             ASSERT_TRUE(rig.loop.runUntil([&] { return !rig.held.empty(); }, testing::kPatience));
             // The held build was requested while the note existed. The new play starts from the
             // cleared arrangement, so accepting the old build would bring the deleted note back.
             rig.arranger->clearNotes(a);
             ASSERT_TRUE(rig.arranger->performPlay(0, *rig.engine));
             const auto holderGeneration = rig.engine->heldTimelineGeneration();
             for (auto& job : rig.held) job();
             rig.loop.drain();
             EXPECT_EQ(rig.engine->liveSwapCount(), 0u);
             EXPECT_EQ(rig.engine->heldTimelineGeneration(), holderGeneration);
             const auto& held = rig.engine->heldTimeline()->tracks;
             // A track with no notes may be missing from the timeline or be there with an empty
             // list; both are accepted.
             EXPECT_TRUE(held.count(a) == 0 || held.at(a).notes.empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a rig of its own. A failed ASSERT inside a check leaves only that lambda,
        // so the remaining cases still run.
        LiveRig<EventSource> rig;
        const std::string a = rig.addTrack({{0, 8 * bar, 60, 100}});
        const std::string b = rig.addTrack({{0, 8 * bar, 64, 100}});
        ASSERT_TRUE(rig.arranger->performPlay(0, *rig.engine));
        rig.run(4096);
        c.check(rig, a, b);
    }
}

TEST(PlaybackLiveEdit, AnInstrumentChangedWhilePlayingIsReloadedOnce) {
    LiveRig<EventSource> rig;
    const std::string id = rig.addTrack({{0, 4 * bar, 60, 100}});
    ASSERT_TRUE(rig.arranger->performPlay(0, *rig.engine));
    rig.run(1024);
    const int loads = rig.sources.at(id)->loads;
    ASSERT_TRUE(rig.arranger->setTrackSound(id, "gm-24"));
    ASSERT_TRUE(rig.refresh());
    const int reloaded = rig.sources.at(id)->loads;
    EXPECT_GT(reloaded, loads);
    EXPECT_EQ(rig.engine->trackSoundIDMap.at(id), "gm-24");
    // The swap does not load what the source already holds.
    ASSERT_TRUE(rig.refresh());
    // The second refresh swaps with the sound unchanged, so the load count must stay where the
    // first one left it.
    EXPECT_EQ(rig.sources.at(id)->loads, reloaded);
}

TEST(PlaybackLiveEdit, TheArrangementsLoopReplacesTheEnginesAtASwap) {
    LiveRig<EventSource> rig;
    const std::string id = rig.addTrack({{0, 4 * bar, 60, 100}});
    ASSERT_TRUE(rig.arranger->performPlay(0, *rig.engine));
    rig.engine->setLoopBars(1, 2, true);
    // Engaged although playback is still near bar 0: a position before the loop's start is enough,
    // as it will run into the loop.
    EXPECT_TRUE(rig.engine->loopEngagedThisPass);
    rig.arranger->addNotes(id, {{bar, bar, 62, 90}});
    ASSERT_TRUE(rig.refresh());
    // The loop was set on the engine alone and the arranger has none, so the swap clears the
    // engine's state and does not merge the two.
    EXPECT_FALSE(rig.engine->loopBarsState.has_value());
    EXPECT_FALSE(rig.engine->loopEngagedThisPass);
}

TEST(PlaybackLiveEdit, LoopAndSeekCases) {
    struct Case {
        const char* name;
        double loopStart, loopEnd;
        bool enabled;
        double seekTo;
        bool engaged;
    };
    // Engagement needs an enabled loop of some length whose end is still ahead. Seeking to bar 3
    // with a loop of 1 to 2 leaves it behind, while seeking to bar 1 with a loop of 2 to 3 will
    // still reach it.
    const Case cases[] = {
        {"seek past the loop end", 1, 2, true, 3, false},
        {"seek before an enabled loop", 2, 3, true, 1, true},
        {"empty loop", 2, 2, true, 0, false},
        {"disabled loop", 1, 2, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveRig<EventSource> rig;
        rig.addTrack({{0, bar, 60, 100}});
        ASSERT_TRUE(rig.arranger->performPlay(0, *rig.engine));
        rig.engine->setLoopBars(c.loopStart, c.loopEnd, c.enabled);
        EXPECT_TRUE(rig.engine->seekToBarWhilePlaying(c.seekTo));
        EXPECT_EQ(rig.engine->loopEngagedThisPass, c.engaged);
        // The range is kept even where the loop is not engaged, so a seek or an empty range does
        // not erase what was set.
        ASSERT_TRUE(rig.engine->loopBarsState);
        EXPECT_EQ(rig.engine->loopBarsState->start, c.loopStart);
        EXPECT_EQ(rig.engine->playbackStartBar, c.seekTo);
    }
    LiveRig<EventSource> stopped;
    // With nothing playing the seek is refused and must leave the start position alone.
    EXPECT_FALSE(stopped.engine->seekToBarWhilePlaying(2));
    EXPECT_EQ(stopped.engine->playbackStartBar, 0);
}

TEST(PlaybackLiveEdit, BusAndEffectValuesOutsideTheirRangeAreClamped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    LiveRig<EventSource> rig;
    MixBus bus;
    const std::string id = bus.id.string();
    struct Case {
        float volumeDb;
        float gain;
    };
    // Non-finite values give silence, and so does +inf, which is not taken as the loudest setting.
    // A finite 40 dB is limited to 10^0.3, about 1.995, which is +6 dB; -120 dB ends at exactly 0
    // within the tolerance.
    for (const Case& c :
         {Case{nan, 0}, Case{inf, 0}, Case{-inf, 0}, Case{-120, 0}, Case{40, std::pow(10.0f, 0.3f)}, Case{0, 1}}) {
        SCOPED_TRACE(c.volumeDb);
        bus.volumeDb = c.volumeDb;
        rig.engine->applyMixRouting({bus}, {});
        EXPECT_NEAR(rig.engine->busMixVolumes().at(id), c.gain, 1e-6);
        // Moves the gain to 1 first, so the next call has to bring the expected value itself and
        // cannot pass on what `applyMixRouting` left.
        rig.engine->setBusVolumeLive(id, 0);
        rig.engine->setBusVolumeLive(id, c.volumeDb);
        EXPECT_NEAR(rig.engine->busMixVolumes().at(id), c.gain, 1e-6);
    }
    rig.engine->setBusPanLive(id, nan);
    // A NaN pan falls back to the centre, where each side has the equal-power gain of about
    // 0.7071; 500 is limited to hard right.
    EXPECT_NEAR(rig.engine->busMixPans().at(id).panL, 0.70710677f, 1e-6);
    rig.engine->setBusPanLive(id, 500);
    EXPECT_NEAR(rig.engine->busMixPans().at(id).panR, 1.0f, 1e-6);
    // A bus the last values did not list changes nothing.
    rig.engine->setBusVolumeLive("gone", 0);
    rig.engine->setBusPanLive("gone", 0);
    EXPECT_EQ(rig.engine->busMixVolumes().count("gone"), 0u);
    // Edits naming a track or bus that does not exist change nothing.
    rig.engine->setEffectMix("gone", 0, nan);
    rig.engine->pushEffectParam("gone", 0, "gain", 1);
    rig.engine->setBusEffectMix("gone", 0, 2);
}

TEST(PlaybackLiveEdit, MasterAndBusChainsSwapThroughTheirHolders) {
    LiveRig<EventSource> rig;
    EffectSlot disabled(EffectType::eq);
    disabled.isEnabled = false;
    rig.engine->rebuildMasterChain({disabled});
    EXPECT_FALSE(rig.engine->masterChainProcessor());
    // A chain whose slots are all disabled is no chain: the holder stays in place but leases null.
    EXPECT_EQ(rig.engine->masterChainHolder().lease().ptr(), nullptr);
    rig.engine->rebuildMasterChain({EffectSlot(EffectType::eq)});
    ASSERT_TRUE(rig.engine->masterChainProcessor());
    EXPECT_EQ(rig.engine->masterChainHolder().lease().ptr(), rig.engine->masterChainProcessor()->chain());

    MixBus wet, dry;
    wet.effects = {EffectSlot(EffectType::reverb)};
    dry.effects = {disabled};
    rig.engine->applyMixRouting({wet, dry}, {});
    EXPECT_EQ(rig.engine->busProcessors().count(wet.id.string()), 1u);
    EXPECT_EQ(rig.engine->busProcessors().count(dry.id.string()), 0u);
    // The dry bus has a holder without a processor, so a chain can be put in later through the
    // same holder.
    ASSERT_EQ(rig.engine->busChainHolders().count(dry.id.string()), 1u);
    EXPECT_EQ(rig.engine->busChainHolders().at(dry.id.string())->lease().ptr(), nullptr);
    // The list given is the complete set of buses: leaving one out removes its holder and
    // processor as well as its mix entry.
    rig.engine->applyMixRouting({dry}, {});
    EXPECT_EQ(rig.engine->busChainHolders().count(wet.id.string()), 0u);
    EXPECT_EQ(rig.engine->busProcessors().count(wet.id.string()), 0u);
    EXPECT_EQ(rig.engine->mixCore().entriesBox.load()->buses().size(), 1u);

    const auto spectrum = rig.engine->getMasterSpectrum();
    // Asking for the spectrum is what is checked here, by the analyzer's state afterwards; the
    // returned values are not looked at.
    EXPECT_TRUE(rig.engine->masterChainAnalyzer().isActive());
    (void)spectrum;
}

TEST(PlaybackLiveEdit, AChainForATrackWithoutASourceWaitsForIt) {
    LiveRig<EventSource> rig;
    rig.engine->rebuildEffectChain("later", {EffectSlot(EffectType::eq)});
    EXPECT_FALSE(rig.engine->trackEffects().processor("later"));
    // Nothing can be built yet, so the slots are kept under the track's id until
    // `attachMIDITrackNode` gives it a source.
    ASSERT_EQ(rig.engine->pendingEffects().count("later"), 1u);
    rig.engine->attachMIDITrackNode("later");
    EXPECT_TRUE(rig.engine->trackEffects().processor("later"));
    EffectSlot off(EffectType::eq);
    off.isEnabled = false;
    rig.engine->rebuildEffectChain("later", {off});
    EXPECT_FALSE(rig.engine->trackEffects().processor("later"));
    // Disabling the last effect drops the processor but keeps the track's analyzer.
    EXPECT_EQ(rig.engine->trackEffects().analyzers.count("later"), 1u);
}

TEST(PlaybackLiveEdit, AnAudioSourceJoiningARunningTransportPlaysInStep) {
    LiveRig<EventSource> rig;
    ASSERT_TRUE(rig.engine->play(PlaybackTimeline{}, 120, 0, 4, 4, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}));
    // Blocks rendered while the clips were still being prepared.
    rig.run(4096);
    AudioTrackItem track("audio");
    std::vector<float> ramp(20000);
    // Each sample has its own value and none is 0, so a ratio of two outputs tells where in the
    // clip they came from. The ramp is longer than the 4096 + 512 frames that the test reaches.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i + 1) * 1e-5f;
    AudioTimelineSnapshot snapshot;
    snapshot.audio.push_back({track.id.string(), {{0, ramp, ramp, {}, 0, 0}}, {}, 0, 0, 1, {}});
    auto prepared = std::make_shared<PreparedPlayback>(snapshot, 0);
    ASSERT_TRUE(rig.engine->scheduleAudioTracks({track}, {}, 120, 0, 4, 4, {}, {}, prepared));
    const auto out = rig.device->step(512);
    // The clip plays from where the transport is, not from its own start.
    ASSERT_GT(out[0][0], 0.0f);
    // Ratios cancel whatever constant gain and pan the mix applies. At k = 511 the clip in step
    // gives 4608 / 4097, about 1.125; one started from its own beginning would give 512.
    for (std::size_t k : {1u, 100u, 511u}) EXPECT_NEAR(out[0][k] / out[0][0], ramp[4096 + k] / ramp[4096], 1e-4) << k;
}

// Random edits through the arranger while the engine renders on its own worker-pool builds: no
// note ever sounds that the playing timeline does not hold at the play position, every removed
// source is silenced, and the render thread neither allocates, frees nor blocks.
TEST(PlaybackLiveEdit, RandomEditsWhilePlaying) {
    LiveRig<LedgerSource> rig(true);
    // A fixed seed repeats the same edits from run to run, while the worker pool's timing may
    // still vary.
    std::mt19937 random(20261215);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::vector<std::string> tracks;
    for (int t = 0; t < 3; ++t)
        tracks.push_back(rig.addTrack({{0, 2 * bar, static_cast<std::uint8_t>(60 + t), 100},
                                       {bar, 3 * bar, static_cast<std::uint8_t>(48 + t), 90}}));
    const auto bus = rig.arranger->addBus("B");
    ASSERT_TRUE(bus);
    ASSERT_TRUE(rig.arranger->performPlay(0, *rig.engine));
    rig.run(4096);

    std::vector<std::shared_ptr<LedgerSource>> removedSources;
    testing::RenderThreadCounts counts;
    // One device block under the probe, then the main thread's share of it.
    const auto renderWatched = [&] {
        {
            // The probe's scope ends before the drain, so main-thread work is outside it. The sums
            // are compared once, at the end of the test.
            testing::AllocationProbe probe;
            rig.device->step(512);
            const auto seen = probe.renderThreadCounts();
            counts.allocations += seen.allocations;
            counts.frees += seen.frees;
            counts.blockingCalls += seen.blockingCalls;
        }
        rig.loop.drain();
    };
    for (int step = 0; step < 120; ++step) {
        const std::string track = tracks[static_cast<std::size_t>(pick(static_cast<int>(tracks.size())))];
        bool needsRefresh = true;
        switch (pick(14)) {
            case 0:
                // Starts on half bars from 0 to 3.5. The shortest length is a single tick, 50
                // samples, so such a note starts and ends well inside one block.
                rig.arranger->addNotes(track, {{static_cast<std::uint32_t>(pick(8) * bar / 2),
                                                static_cast<std::uint32_t>(1 + pick(4) * bar),
                                                static_cast<std::uint8_t>(40 + pick(40)), 100}});
                break;
            case 1:
                rig.arranger->updateNotes(
                    track, std::nullopt, std::nullopt,
                    NoteEditor::NoteChanges(std::nullopt, std::nullopt, pick(3) * 240 - 240, std::nullopt));
                break;
            case 2:
                // Takes pitches 40 to 60. Of the second starting track, with notes 61 and 49, it
                // removes 49 and keeps 61, so a track often loses some of its notes and not all.
                rig.arranger->deleteNotes(track, std::nullopt,
                                          NoteEditor::NoteFilter(std::nullopt, std::nullopt, 40, 60, std::nullopt,
                                                                 std::nullopt, std::nullopt, std::nullopt));
                break;
            case 3:
                tracks.push_back(rig.addTrack({{0, 6 * bar, static_cast<std::uint8_t>(70 + pick(10)), 100}}));
                break;
            case 4:
                // The last track is kept, because `pick` takes a remainder by the number of tracks
                // and that must not be 0.
                if (tracks.size() > 1) {
                    if (auto source = rig.sources.find(track); source != rig.sources.end())
                        removedSources.push_back(source->second);
                    rig.arranger->removeTrack(track);
                    tracks.erase(std::find(tracks.begin(), tracks.end(), track));
                }
                break;
            case 5: rig.arranger->setTrackSound(track, pick(2) ? "gm-0" : "gm-24"); break;
            case 6: {
                const auto index = rig.arranger->trackIndex(track);
                if (index) {
                    std::vector<EffectSlot> chain;
                    // Both may be skipped, one time in six, so clearing a chain is tried as well.
                    if (pick(3)) chain.emplace_back(EffectType::eq);
                    if (pick(2)) chain.emplace_back(EffectType::reverb);
                    rig.arranger->setTrackEffects(static_cast<int64_t>(*index), chain);
                }
                break;
            }
            case 7:
                rig.arranger->setTrackVolume(track, static_cast<float>(pick(30)) - 24.0f);
                rig.arranger->setTrackPan(track, static_cast<float>(pick(200)) - 100.0f);
                break;
            case 8:
                rig.arranger->setTrackEnabled(track, pick(2) == 0);
                rig.arranger->setTrackSolo(track, pick(3) == 0);
                break;
            case 9:
                rig.arranger->setTrackOutputBus(track,
                                                pick(2) ? std::optional<std::string>(bus->string()) : std::nullopt);
                rig.arranger->setBusSolo(bus->string(), pick(3) == 0);
                break;
            // Starts at bar 0 to 2 and ends at bar 3 to 5, so this loop has some length; the
            // engine's own loop in case 12 can be empty, at 2 to 2.
            case 10: rig.arranger->setLoop(pick(2) == 0, pick(3), 3 + pick(3)); break;
            case 11:
                rig.engine->seekToBarWhilePlaying(pick(12) / 2.0);
                // Seeks and engine loops change no arrangement, so there is no new build to wait
                // for.
                needsRefresh = false;
                break;
            case 12:
                rig.engine->setLoopBars(pick(3), 2 + pick(3), pick(2) == 0);
                needsRefresh = false;
                break;
            default: rig.arranger->setBusVolume(bus->string(), static_cast<float>(pick(20)) - 15.0f); break;
        }
        // One block with the edit made but not yet swapped in, so the render thread also runs
        // between the two.
        renderWatched();
        if (needsRefresh) {
            ASSERT_TRUE(rig.refresh()) << "step " << step;
        }
        renderWatched();
        renderWatched();

        // What sounds must be a note of the playing timeline: a deleted, moved or re-pitched note
        // that still sounds was left without its note-off.
        const auto timeline = rig.engine->dispatchHub().timeline();
        ASSERT_TRUE(timeline);
        for (const auto& id : tracks) {
            auto source = rig.sources.find(id);
            // Leaves out tracks for which the engine has no source at the moment, as there is
            // nothing to compare.
            if (source == rig.sources.end() || !rig.engine->backends().count(id)) continue;
            std::set<int> allowed;
            // Takes the pitches of the track's whole timeline, not just those at the play
            // position. A track missing from the timeline leaves the set empty, so nothing may
            // sound on it.
            if (auto events = timeline->tracks.find(id); events != timeline->tracks.end())
                for (const auto& note : events->second.notes) allowed.insert(note.note);
            for (int note : source->second->notes())
                EXPECT_TRUE(allowed.count(note)) << "step " << step << " track " << id << " note " << note;
        }
        // Looked at again after each later step, so a note sent late to a removed source would
        // show too.
        for (const auto& gone : removedSources) EXPECT_TRUE(gone->notes().empty()) << "step " << step;
    }

    // Every note removed while playing: nothing may keep sounding.
    for (const auto& id : tracks) rig.arranger->clearNotes(id);
    ASSERT_TRUE(rig.refresh());
    rig.run(2048);
    // The map also keeps the sources of removed tracks, so they are checked here along with the
    // live ones.
    for (const auto& [id, source] : rig.sources) EXPECT_TRUE(source->notes().empty()) << id;
    EXPECT_EQ(counts, testing::RenderThreadCounts{});
}

}  // namespace
}  // namespace qarn
