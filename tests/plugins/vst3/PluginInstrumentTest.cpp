// The plug-in instrument source and its registry, over the test sine instrument hosted in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "TestHosts.h"
#include "audio/sources/EqualPowerPan.h"
#include "audio/sources/ExternalInstrumentBackend.h"
#include "audio/sources/PluginInstrumentRegistry.h"
#include "platform/NotificationCenter.h"
#include "plugins/ThirdPartyPluginPolicy.h"
#include "support/LogCapture.h"

namespace qarn {
namespace {

using testing::kSineFingerprint;
using testing::kSineSound;
using Event = ExternalInstrumentBackend::MidiEvent;

// Unwraps the parsed reference without a check, so kSineSound must be an identifier parseRef
// accepts; SoundIdentifiersParseToReferences asserts that it is.
ExternalEffectRef sineRef() { return *PluginInstrumentRegistry::parseRef(kSineSound); }

// Fixture for tests that share process-wide state: the installed registry and the call record read
// through probe. Both are cleared before and after each test, so sources or recorded calls from
// one test cannot satisfy a check in the next.
class PluginInstrumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test reads from a probe that
        // failed to load.
        ASSERT_TRUE(probe.loaded());
        probe.reset();
        // Tests still dereference shared() after this, so passing null means dropping the registry
        // in use, not leaving the process without one.
        PluginInstrumentRegistry::install(nullptr);
    }
    void TearDown() override {
        PluginInstrumentRegistry::install(nullptr);
        probe.reset();
    }

    std::shared_ptr<ExternalInstrumentBackend> makeSine(double rate = 48000) {
        auto backend = ExternalInstrumentBackend::make(sineRef(), rate, 8192);
        // The ASSERT_ macros return void and cannot be used in a function that returns a value.
        // This records the failure and hands back null, so callers that must stop have to assert
        // on the result themselves.
        EXPECT_NE(backend, nullptr);
        return backend;
    }

    testing::ScopedTestHosts hosts;
    testing::BundleProbe probe{"QarnTestSine"};
};

TEST_F(PluginInstrumentTest, EventsAreQueuedMaskedToTheirMidiRanges) {
    auto backend = makeSine();
    ASSERT_TRUE(backend);
    struct Row {
        std::function<void(ExternalInstrumentBackend&)> send;
        Event expected;
    };
    // Channels keep their low 4 bits and data bytes their low 7: 17 becomes channel 1 (0x91), 200
    // becomes 72, 0x90 becomes 16. A bend is split into low and high 7 bits, so 8192 = 64 * 128
    // gives {0, 64}. 65535 has to come out as the 14-bit maximum 16383, which is {127, 127}.
    const Row rows[] = {
        {[](auto& b) { b.noteOn(0, 60, 100, 100); }, {0x90, 60, 100, 100}},
        {[](auto& b) { b.noteOn(17, 200, 255, 3); }, {0x91, 72, 127, 3}},
        {[](auto& b) { b.noteOff(2, 60, 5); }, {0x82, 60, 0, 5}},
        {[](auto& b) { b.cc(3, 7, 100, 0); }, {0xB3, 7, 100, 0}},
        {[](auto& b) { b.cc(0x1F, 0x87, 0x90, 9); }, {0xBF, 7, 16, 9}},
        {[](auto& b) { b.pitchBend(2, 8192, 0); }, {0xE2, 0, 64, 0}},
        {[](auto& b) { b.pitchBend(0, 16383, 1); }, {0xE0, 127, 127, 1}},
        {[](auto& b) { b.pitchBend(0, 65535, 1); }, {0xE0, 127, 127, 1}},
    };
    for (const Row& row : rows) {
        row.send(*backend);
        const auto pending = backend->pendingEvents();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0], row.expected) << int(row.expected.status);
        std::vector<float> left(64), right(64);
        // Rendering drains the queue, which is what lets each row expect exactly one pending
        // event. The first row's offset of 100 lies past the end of this 64-frame block, and its
        // event still has to leave the queue.
        backend->renderQuantum(left.data(), right.data(), 64);
        EXPECT_TRUE(backend->pendingEvents().empty());
    }

    // With no notes to name, the source queues controller 123 once per channel, in channel order
    // from 0xB0 to 0xBF. The count of 16 also shows that nothing was left over from the rows
    // above.
    backend->allNotesOff();
    const auto off = backend->pendingEvents();
    ASSERT_EQ(off.size(), 16u);
    for (std::uint8_t c = 0; c < 16; ++c) EXPECT_EQ(off[c], (Event{std::uint8_t(0xB0 | c), 123, 0, 0}));
}

TEST_F(PluginInstrumentTest, TheRingHolds127EventsAndAllReachThePluginAtTheirOffsets) {
    auto backend = makeSine();
    ASSERT_TRUE(backend);
    // Three more events than fit. The pitch wraps at 128, so the last two would carry pitches 0
    // and 1 again; their offsets 128 and 129 would still give them away if they replaced earlier
    // events.
    for (int i = 0; i < 130; ++i) backend->noteOn(0, std::uint8_t(i % 128), 100, std::uint32_t(i));
    EXPECT_EQ(backend->pendingEvents().size(), 127u);
    std::vector<float> left(512), right(512);
    backend->renderQuantum(left.data(), right.data(), 512);
    EXPECT_TRUE(backend->pendingEvents().empty());
    ASSERT_GE(probe.callCount(), 1);
    // The latest call is the one that carried the block. Its events must be 0 to 126 in order, so
    // a full queue refuses the newest events and leaves the oldest in place.
    const testing::RecordedCall* call = probe.recorded(probe.callCount() - 1);
    ASSERT_EQ(call->eventCount, 127);
    for (int i = 0; i < 127; ++i) {
        EXPECT_EQ(call->events[i].type, 0);
        EXPECT_EQ(call->events[i].offset, i);
        EXPECT_EQ(call->events[i].pitch, i);
    }
    // A queue that has been filled to its limit and drained must accept events again.
    backend->noteOn(0, 60, 100, 0);
    EXPECT_EQ(backend->pendingEvents().size(), 1u);
}

// Several threads queue at once while the render thread drains: every event arrives exactly once.
TEST_F(PluginInstrumentTest, EventsFromSeveralThreadsArriveOnce) {
    auto backend = makeSine();
    ASSERT_TRUE(backend);
    // Three threads times 40 makes 120 events, below the 127 the queue holds. Even if no render
    // ran before the producers finished, nothing would be dropped, so a missing pitch can only
    // come from the concurrent queueing. Raising this number past 42 would break that.
    constexpr int perThread = 40;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([&backend, t] {
            // Each thread owns its own pitch range, 0 to 39, 40 to 79 and 80 to 119. All stay
            // below 128, so masking cannot fold two of them together and every pitch identifies
            // one event.
            for (int i = 0; i < perThread; ++i) backend->noteOn(std::uint8_t(t), std::uint8_t(t * perThread + i), 1, 0);
        });
    std::vector<float> left(64), right(64);
    // These renders race with the producers on purpose. How many events each one picks up varies
    // from run to run, so the check below gathers pitches over all recorded calls.
    for (int i = 0; i < 8; ++i) backend->renderQuantum(left.data(), right.data(), 64);
    for (auto& thread : producers) thread.join();
    // Picks up whatever was queued after the last racing render; it has to come after the joins,
    // or late events would be counted as lost.
    backend->renderQuantum(left.data(), right.data(), 64);
    std::multiset<int> pitches;
    for (int c = 0; c < probe.callCount(); ++c)
        for (int e = 0; e < probe.recorded(c)->eventCount; ++e) pitches.insert(probe.recorded(c)->events[e].pitch);
    ASSERT_EQ(pitches.size(), std::size_t(3 * perThread));
    for (int p = 0; p < 3 * perThread; ++p) EXPECT_EQ(pitches.count(p), 1u) << p;
}

TEST_F(PluginInstrumentTest, ANoteSoundsFromItsOffset) {
    auto backend = makeSine();
    ASSERT_TRUE(backend);
    backend->noteOn(0, 69, 127, 100);
    std::vector<float> left(512), right(512);
    backend->renderQuantum(left.data(), right.data(), 512);
    // Sample 100 is silent as well, because the sine starts at phase zero there. The first sample
    // that can differ from zero is 101.
    for (int i = 0; i <= 100; ++i) ASSERT_EQ(left[std::size_t(i)], 0.0f) << i;
    EXPECT_NE(left[101], 0.0f);
    // At 440 Hz and 48000 Hz a period is about 109 samples, so the 412 samples after the offset
    // hold more than three periods and the true peak is reached. The expected value is 0.5 times
    // about 0.707, or roughly 0.354.
    float peak = 0;
    for (float v : left) peak = std::max(peak, std::abs(v));
    // Level 0.5 at full velocity, scaled by the centre pan.
    EXPECT_NEAR(peak, 0.5f * EqualPowerPan::at(0.5f).left, 2e-3);
}

TEST_F(PluginInstrumentTest, AllNotesOffEndsTheNotesThePluginHolds) {
    auto backend = makeSine();
    ASSERT_TRUE(backend);
    backend->noteOn(3, 69, 127, 0);
    std::vector<float> left(512), right(512);
    backend->renderQuantum(left.data(), right.data(), 512);
    EXPECT_GT(*std::max_element(left.begin(), left.end()), 0.1f);
    // This queues sixteen controller messages, yet the plug-in must receive a single note-off, for
    // the one note it holds. That works only if the source remembers which notes it has sent on.
    backend->allNotesOff();
    backend->renderQuantum(left.data(), right.data(), 512);
    const testing::RecordedCall* call = probe.recorded(probe.callCount() - 1);
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(call->eventCount, 1);
    EXPECT_EQ(call->events[0].type, 1);
    EXPECT_EQ(call->events[0].pitch, 69);
    // The release takes effect at the start of the block, which is why the whole block is expected
    // to be silent and not just its tail.
    EXPECT_EQ(call->events[0].offset, 0);
    for (float v : left) ASSERT_EQ(v, 0.0f);
}

TEST_F(PluginInstrumentTest, GainThenPanScaleTheBlock) {
    // Builds a new instance for each call, so every run starts the same note at the same phase and
    // the blocks can be compared sample by sample.
    auto render = [this](float gain, float pan) {
        auto backend = makeSine();
        backend->setGain(gain);
        backend->setPan(pan);
        backend->noteOn(0, 60, 100, 0);
        std::vector<float> left(512), right(512);
        backend->renderQuantum(left.data(), right.data(), 512);
        return std::make_pair(left, right);
    };
    const auto centre = render(1.0f, 0.5f);
    // The reference block already went through the centre pan. Dividing by this factor recovers
    // the dry signal that the expected values are built from.
    const float raw = EqualPowerPan::at(0.5f).left;
    struct Row {
        // storedPan is the position the source should end up using for the pan it was given.
        float gain, pan, storedPan;
    };
    // Pan is limited to 0..1, so -1 acts as 0 and 2 acts as 1, while NaN falls to 0 and never
    // reaches the samples. Gain is not limited to 1: the row with 2.0 expects doubled output.
    const Row rows[] = {
        {0.5f, 0.5f, 0.5f}, {1.0f, -1.0f, 0.0f}, {1.0f, 2.0f, 1.0f}, {2.0f, NAN, 0.0f}, {1.0f, 0.25f, 0.25f}};
    for (const Row& row : rows) {
        const auto out = render(row.gain, row.pan);
        const EqualPowerPan law = EqualPowerPan::at(row.storedPan);
        for (std::size_t i = 0; i < 512; i += 7) {
            // Taken from the left channel and used for both sides below, which relies on the
            // instrument playing the same signal on its two channels.
            const float dry = centre.first[i] / raw;
            ASSERT_NEAR(out.first[i], dry * row.gain * law.left, 1e-6) << row.pan << " at " << i;
            ASSERT_NEAR(out.second[i], dry * row.gain * law.right, 1e-6) << row.pan << " at " << i;
        }
    }
}

TEST_F(PluginInstrumentTest, SoundIdentifiersParseToReferences) {
    // An empty format marks an identifier that must be rejected.
    struct Row {
        std::string soundID;
        std::optional<PluginFormat> format;
        std::string fingerprint;
    };
    // Only the leading "ext:" is removed; the format stays part of the fingerprint. A bare
    // fingerprint without that prefix is therefore no sound identifier, and a format other than au
    // or vst3 is refused even when the rest is well formed.
    const Row rows[] = {
        {"ext:au:aumu-abcd-Manu", PluginFormat::au, "au:aumu-abcd-Manu"},
        {kSineSound, PluginFormat::vst3, kSineFingerprint},
        {"ext:clap:thing", std::nullopt, ""},
        {"ext:", std::nullopt, ""},
        {kSineFingerprint, std::nullopt, ""},
        {"piano", std::nullopt, ""},
    };
    for (const Row& row : rows) {
        const auto ref = PluginInstrumentRegistry::parseRef(row.soundID);
        ASSERT_EQ(ref.has_value(), row.format.has_value()) << row.soundID;
        if (!ref) continue;
        EXPECT_EQ(ref->format, *row.format);
        EXPECT_EQ(ref->fingerprint, row.fingerprint);
        // An identifier carries only format and fingerprint. Parameters, state and display name
        // must come out empty.
        EXPECT_TRUE(ref->params.empty());
        EXPECT_FALSE(ref->stateBlob.has_value());
        EXPECT_EQ(ref->displayName, "");
    }
}

TEST_F(PluginInstrumentTest, TheRegistryKeepsATracksSourceWhileItsSoundStays) {
    PluginInstrumentRegistry& registry = *PluginInstrumentRegistry::shared();
    std::vector<std::string> announced;
    bool registeredWhileAnnounced = true;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        std::string(PluginInstrumentRegistry::willDestroyInstrument), [&](const Notification& note) {
            const std::string id = std::any_cast<std::string>(note.userInfo.at("object"));
            announced.push_back(id);
            // The notification has to be posted while the source can still be looked up, so that
            // observers can reach it. The flag accumulates over all notifications and is checked
            // once at the end.
            registeredWhileAnnounced = registeredWhileAnnounced && registry.existing(id) != nullptr;
        });

    auto first = registry.backend("t1", kSineSound, 48000, {});
    ASSERT_NE(first, nullptr);
    // The same track and sound give back the same source. The different rate and state passed here
    // do not replace it.
    EXPECT_EQ(registry.backend("t1", kSineSound, 44100, {0x40}), first);
    EXPECT_TRUE(announced.empty());

    // Asking for a sound that is no plug-in still matters: it announces and removes the source the
    // track had, and returns null.
    EXPECT_EQ(registry.backend("t1", "piano", 48000, {}), nullptr);
    EXPECT_EQ(announced, std::vector<std::string>{"t1"});
    EXPECT_EQ(registry.existing("t1"), nullptr);

    auto again = registry.backend("t1", kSineSound, 48000, {});
    ASSERT_NE(again, nullptr);
    // The variable first still owns the old source, so its address cannot have been reused and the
    // comparison really shows a new instance.
    EXPECT_NE(again, first);
    ASSERT_NE(registry.backend("t2", kSineSound, 48000, {}), nullptr);
    ASSERT_NE(registry.backend("t3", kSineSound, 48000, {}), nullptr);
    announced.clear();

    // The argument lists the tracks to keep. Naming all of them must change nothing.
    registry.prune({"t1", "t2", "t3"});
    EXPECT_TRUE(announced.empty());
    registry.prune({"t2"});
    // Compared as a multiset because the order in which tracks are dropped is not part of the
    // contract; a track announced twice would still fail.
    EXPECT_EQ(std::multiset<std::string>(announced.begin(), announced.end()), (std::multiset<std::string>{"t1", "t3"}));
    EXPECT_EQ(registry.trackIDs(), std::vector<std::string>{"t2"});
    registry.removeAll();
    // Two announcements from the prune plus t2 from removeAll.
    EXPECT_EQ(announced.size(), 3u);
    EXPECT_TRUE(registry.trackIDs().empty());
    EXPECT_TRUE(registeredWhileAnnounced);
}

TEST_F(PluginInstrumentTest, PluginsThatCannotBeMadeFallBack) {
    PluginBlacklistEntry entry;
    entry.fingerprint = kSineFingerprint;
    entry.name = "Qarn Sine";
    entry.reason = PluginBlacklistReason::renderCrash;
    // The three flags set up the process-wide conditions for a row. An empty registryLine means
    // the registry must log nothing of its own.
    struct Row {
        std::string name;
        std::string soundID;
        bool blacklisted;
        bool hostingOff;
        bool noHosts;
        std::string registryLine;
    };
    const std::string blockedLine =
        "[Registry] 已隔离插件加载受阻: Qarn Sine（renderCrash）——要再用它，停掉 qarn-host，从应用支持文件夹的 "
        "plugin-blacklist.json 删去它这一项，并删掉 plugin-catalog.json（下次启动重新扫描），再启动 qarn-host";
    // A blacklisted plug-in is reported even while hosting is off, so the blacklist is consulted
    // whatever that switch says. The other failures return null without a registry line.
    const Row rows[] = {
        {"blacklisted", kSineSound, true, false, false, blockedLine},
        {"blacklisted while hosting is off", kSineSound, true, true, false, blockedLine},
        {"unknown fingerprint", "ext:vst3:0123456789abcdef0123456789abcdef", false, false, false, ""},
        {"bad fingerprint", "ext:vst3:xyz", false, false, false, ""},
        {"neither format", "ext:clap:xyz", false, false, false, ""},
        {"hosting switched off", kSineSound, false, true, false, ""},
        {"no host installed", kSineSound, false, false, true, ""},
        {"audio unit on this system", "ext:au:aumu-abcd-Manu", false, false, false, ""},
    };
    // Each row changes global settings that are put back at the bottom of the loop. The checks in
    // between must stay EXPECT: an ASSERT would return early and leave hosting off or the factory
    // without hosts.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hosts.hosts->blocked.clear();
        if (row.blacklisted) hosts.hosts->blocked[kSineFingerprint] = entry;
        ThirdPartyPluginPolicy::settingsDisableAllVST3 = row.hostingOff;
        if (row.noHosts) ExternalHostUnitFactory::setShared(nullptr);
        testing::LogCapture log;
        // A registry of its own for each row, so no source or earlier refusal carries over.
        auto registry = std::make_shared<PluginInstrumentRegistry>();
        EXPECT_EQ(registry->backend("t", row.soundID, 48000, {}), nullptr);
        EXPECT_EQ(registry->renderInstance("t", row.soundID, 44100, {}), nullptr);
        EXPECT_TRUE(registry->trackIDs().empty());
        std::vector<std::string> lines;
        for (const auto& message : log.messages(LogLevel::info))
            if (message.rfind("[Registry]", 0) == 0) lines.push_back(message);
        // The line is expected twice because backend and renderInstance each report the refusal;
        // it is not suppressed after the first time.
        if (row.registryLine.empty()) EXPECT_TRUE(lines.empty());
        else EXPECT_EQ(lines, (std::vector<std::string>{row.registryLine, row.registryLine}));
        ThirdPartyPluginPolicy::settingsDisableAllVST3 = false;
        ExternalHostUnitFactory::setShared(hosts.hosts);
    }
}

TEST_F(PluginInstrumentTest, ARenderGetsItsOwnInstanceInThePlayingState) {
    PluginInstrumentRegistry& registry = *PluginInstrumentRegistry::shared();
    const std::vector<std::uint8_t> stored{0x10, 1, 2};

    // With no live source for the track, the render starts from the stored state. It must not
    // register its instance either, or live playback would later pick up a source running at
    // 44100.
    auto offline = registry.renderInstance("t1", kSineSound, 44100, stored);
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(offline->sampleRate(), 44100);
    EXPECT_EQ(offline->captureInstrumentState().value().at(0), 0x10);
    EXPECT_EQ(registry.existing("t1"), nullptr);

    auto live = registry.backend("t1", kSineSound, 48000, stored);
    ASSERT_NE(live, nullptr);
    // Moves the live source away from the stored state. From here 0x10 means the stored bytes were
    // used and 0x40 means the live state was.
    live->restoreInstrumentState({0x40});
    auto second = registry.renderInstance("t1", kSineSound, 44100, stored);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, live);
    EXPECT_NE(second->unit(), live->unit());
    EXPECT_EQ(second->sampleRate(), 44100);
    EXPECT_EQ(live->sampleRate(), 48000);
    // The live source's current state wins over the stored bytes passed in, so an export sounds
    // like what is playing, including changes not yet saved.
    EXPECT_EQ(second->captureInstrumentState().value().at(0), 0x40);
    EXPECT_EQ(registry.existing("t1"), live);

    // A state the plug-in refuses is reported; the instance keeps its defaults.
    testing::LogCapture log;
    // The leading 0xFF is what the test instrument refuses. The caller still gets a usable
    // instance, so a bad state costs the settings and not the sound.
    auto refused = registry.renderInstance("t2", kSineSound, 44100, {0xFF, 0});
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->captureInstrumentState().value().at(0), 0);
    EXPECT_TRUE(log.contains("[Registry] 插件状态恢复失败"));
}

}  // namespace
}  // namespace qarn
