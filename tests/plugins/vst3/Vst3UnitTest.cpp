/*
 * Drives a plug-in unit through its C interface and compares the audio it returns with what the
 * test plug-in recorded of each process call. Notes and parameter changes are queued on the unit
 * and handed over at the next render, which splits long blocks into chunks of at most 512 frames.
 * The Recorder opens the same shared library as the unit, so both see one set of plug-in globals,
 * and it must be loaded before a unit is made. Two further groups test the host-side objects'
 * interface queries and the queues between threads.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "TestBundles.h"
#include "platform/MainLoop.h"
#include "platform/RenderThread.h"
#include "plugins/vst3/Vst3RunLoop.h"
#include "plugins/vst3/Vst3UnitParts.h"
#include "plugins/vst3/vst3_unit.h"
#include "support/AllocationProbe.h"
#include "support/Patience.h"

namespace qarn {
namespace {

// What the test plug-in records of one process call (its own layout, mirrored).
struct RecordedCall {
    // Field order, widths and array lengths must match the plug-in's own declaration, because the
    // record is read through a raw pointer. A change on one side alone would make the tests read
    // wrong values without a compile error.
    int32_t samples;
    int64_t projectSamples;
    int64_t continuousSamples;
    double tempo;
    uint32_t state;
    int32_t eventCount;
    struct {
        uint16_t type;
        int32_t offset;
        int16_t pitch;
        float velocity;
    } events[160];
    int32_t pointCount;
    struct {
        uint32_t id;
        int32_t offset;
        double value;
    } points[160];
};

constexpr const char* kGainId = "51A7C0DE000000010000000000000001";
constexpr const char* kMonoId = "51A7C0DE000000030000000000000003";
// Written in lower case, unlike the two ids above, so creating this unit also shows that both
// cases are accepted.
constexpr const char* kManyId = "51a7c0de000000040000000000000004";

// The test plug-in's recorder, reached through the same loaded module the unit uses.
class Recorder {
public:
    // Opening a library that is already loaded yields the same image and raises its reference
    // count. This handle therefore keeps the plug-in's globals alive while units come and go.
    Recorder() : handle_(dlopen(testing::testBundleBinary("QarnTestFx").c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) return;
        reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "qarn_test_reset"));
        count_ = reinterpret_cast<int32_t (*)()>(dlsym(handle_, "qarn_test_call_count"));
        call_ = reinterpret_cast<const RecordedCall* (*)(int32_t)>(dlsym(handle_, "qarn_test_call"));
        stateSize_ = reinterpret_cast<void (*)(int32_t)>(dlsym(handle_, "qarn_test_set_state_size"));
        failProcess_ = reinterpret_cast<void (*)(int32_t)>(dlsym(handle_, "qarn_test_fail_process"));
        connected_ = reinterpret_cast<int32_t (*)()>(dlsym(handle_, "qarn_test_connected"));
        hostName_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "qarn_test_host_name"));
        // Starts with an empty record, even if the library stayed mapped since an earlier test.
        reset_();
    }
    ~Recorder() {
        if (handle_) dlclose(handle_);
    }
    // The function pointers stay null when the library could not be opened. SetUp tests this
    // first, so the bodies may call the other members freely.
    bool loaded() const { return reset_ != nullptr; }
    int32_t callCount() const { return count_(); }
    // The index must be that of a call already recorded, so render before asking. The reference
    // points into the plug-in's memory and is good only while the library stays loaded.
    const RecordedCall& call(int32_t i) const { return *call_(i); }
    void setStateSize(int32_t bytes) const { stateSize_(bytes); }
    void failProcess(bool fail) const { failProcess_(fail ? 1 : 0); }
    int32_t connected() const { return connected_(); }
    std::string hostName() const { return hostName_(); }

private:
    void* handle_;
    void (*reset_)() = nullptr;
    int32_t (*count_)() = nullptr;
    const RecordedCall* (*call_)(int32_t) = nullptr;
    void (*stateSize_)(int32_t) = nullptr;
    void (*failProcess_)(int32_t) = nullptr;
    int32_t (*connected_)() = nullptr;
    const char* (*hostName_)() = nullptr;
};

// Lets a unique_ptr own a unit from the C interface, so a failed ASSERT that leaves the test early
// still destroys it.
struct UnitDeleter {
    void operator()(Vst3UnitC* unit) const { vst3_unit_destroy(unit); }
};
using UnitPtr = std::unique_ptr<Vst3UnitC, UnitDeleter>;

// Gives an empty pointer when creation fails, hence the ASSERT_TRUE after its use. maxFrames is
// the longest block that a later render will accept.
UnitPtr makeUnit(const char* id = kGainId, int32_t maxFrames = 8192) {
    return UnitPtr(vst3_unit_create(testing::testBundle("QarnTestFx").c_str(), id, -1, maxFrames, 48000));
}

class Vst3UnitTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(recorder.loaded()); }
    // A member of the fixture outlives the locals of the test body, so the units are destroyed
    // before the recorder closes its handle.
    Recorder recorder;
};

TEST_F(Vst3UnitTest, CreationConnectsTheControllerAndNamesTheHost) {
    UnitPtr unit = makeUnit();
    ASSERT_TRUE(unit);
    EXPECT_EQ(recorder.connected(), 2);
    EXPECT_EQ(recorder.hostName(), "Qarn");
    EXPECT_EQ(vst3_unit_latency(unit.get()), 64);
}

// The plug-in finds the run loop on the host context: its timer and its file descriptor are
// served by the main loop until it lets them go.
TEST_F(Vst3UnitTest, ThePluginsTimersAndDescriptorsRunOnTheMainLoop) {
    // Held beyond the inner scope because hasRunLoop() is called once more after the unit is gone,
    // and its code must still be mapped then.
    void* handle = dlopen(testing::testBundleBinary("QarnTestFx").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    auto ticks = reinterpret_cast<int32_t (*)()>(dlsym(handle, "qarn_test_timer_ticks"));
    auto reads = reinterpret_cast<int32_t (*)()>(dlsym(handle, "qarn_test_fd_reads"));
    auto poke = reinterpret_cast<int32_t (*)()>(dlsym(handle, "qarn_test_poke"));
    auto hasRunLoop = reinterpret_cast<int32_t (*)()>(dlsym(handle, "qarn_test_has_run_loop"));
    {
        UnitPtr unit = makeUnit();
        ASSERT_TRUE(unit);
        ASSERT_EQ(hasRunLoop(), 1);
        const int32_t ticksBefore = ticks();
        // Timers are served while the main loop runs, so the test has to run it rather than sleep.
        // Waiting for two more ticks shows that the timer repeats.
        EXPECT_TRUE(MainLoop::shared().runUntil([&] { return ticks() >= ticksBefore + 2; }, testing::kPatience));
        // The count is taken before the poke, so the read that the poke causes cannot be missed.
        const int32_t readsBefore = reads();
        ASSERT_EQ(poke(), 1);
        EXPECT_TRUE(MainLoop::shared().runUntil([&] { return reads() == readsBefore + 1; }, testing::kPatience));
    }
    EXPECT_EQ(hasRunLoop(), 0);
    // Both lists must be empty after the unit is destroyed; an entry left behind would make the
    // main loop call into a plug-in that may be unloaded.
    EXPECT_EQ(vst3::RunLoop::shared().timerCount(), 0u);
    EXPECT_EQ(vst3::RunLoop::shared().eventHandlerCount(), 0u);
    dlclose(handle);
}

TEST_F(Vst3UnitTest, RefusesUnusableArguments) {
    const std::string bundle = testing::testBundle("QarnTestFx").string();
    struct Case {
        const char* path;
        const char* id;
        int32_t maxFrames;
    };
    // Each row spoils one argument and keeps the others usable, so a refusal can be traced to that
    // argument.
    const Case cases[] = {
        {nullptr, kGainId, 512},
        {bundle.c_str(), nullptr, 512},
        {bundle.c_str(), kGainId, 0},
        {bundle.c_str(), "51A7C0DE00000001000000000000001", 512},   // 31 digits
        {bundle.c_str(), "51A7C0DE00000001000000000000000G", 512},  // not hexadecimal
        {bundle.c_str(), "51A7C0DE000000010000000000000009", 512},  // no such class
        {"/nowhere/Missing.vst3", kGainId, 512},
    };
    for (const Case& c : cases) {
        Vst3UnitC* unit = vst3_unit_create(c.path, c.id, -1, c.maxFrames, 48000);
        EXPECT_EQ(unit, nullptr) << (c.id ? c.id : "null");
        // Does nothing for the expected null, and frees the unit should a row be accepted by
        // mistake.
        vst3_unit_destroy(unit);
    }
}

TEST_F(Vst3UnitTest, ANullUnitIsHarmless) {
    float l[4] = {1, 2, 3, 4}, r[4] = {1, 2, 3, 4};
    uint8_t bytes[4] = {1, 2, 3, 4};
    char name[8] = "x";
    int32_t w = 0, h = 0;
    EXPECT_EQ(vst3_unit_render(nullptr, l, r, 4), -1);
    vst3_unit_set_param(nullptr, 1, 0.5f);
    vst3_unit_set_mix(nullptr, 0.5f);
    vst3_unit_set_bypass(nullptr, 1);
    vst3_unit_midi(nullptr, 0x90, 60, 100, 0);
    EXPECT_EQ(vst3_unit_latency(nullptr), 0);
    EXPECT_EQ(vst3_unit_get_state(nullptr, bytes, 4), -1);
    EXPECT_EQ(vst3_unit_set_state(nullptr, bytes, 4), -1);
    EXPECT_EQ(vst3_unit_param_count(nullptr), 0);
    EXPECT_EQ(vst3_unit_param_info(nullptr, 0, name, 8, nullptr, 0, nullptr, nullptr), -1);
    // All bits set stands for "no such parameter", because 0 could be a real id. An index out of
    // range gives the same value.
    EXPECT_EQ(vst3_unit_param_id_at(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(vst3_editor_create(nullptr, name), nullptr);
    EXPECT_EQ(vst3_editor_size(nullptr, name, &w, &h), -1);
    EXPECT_EQ(vst3_editor_resize(nullptr, name, 10, 10), -1);
    vst3_unit_destroy(nullptr);
    EXPECT_EQ(l[0], 1.0f);
}

TEST_F(Vst3UnitTest, ALongBlockIsProcessedInChunksEachAtItsOwnTime) {
    UnitPtr unit = makeUnit();
    ASSERT_TRUE(unit);
    // Offsets before, inside and past the block; 600 lies in the second chunk.
    struct MidiCase {
        int32_t offset;
        int call;
        int32_t expectedOffset;
    };
    // Offsets are first limited to the block of 1000 frames, then made relative to their chunk:
    // 600 - 512 = 88, while 5000 becomes 999 and then 999 - 512 = 487. A negative offset becomes
    // 0. 511 and 512 lie on either side of the boundary.
    const MidiCase midi[] = {{10, 0, 10}, {600, 1, 88}, {511, 0, 511}, {512, 1, 0}, {5000, 1, 487}, {-4, 0, 0}};
    for (const MidiCase& m : midi) vst3_unit_midi(unit.get(), 0x90, static_cast<uint8_t>(60 + m.call), 100, m.offset);
    vst3_unit_set_param(unit.get(), 100, 0.25f);
    std::vector<float> left(1000, 1.0f), right(1000, 1.0f);
    ASSERT_EQ(vst3_unit_render(unit.get(), left.data(), right.data(), 1000), 0);

    ASSERT_EQ(recorder.callCount(), 2);
    const RecordedCall& first = recorder.call(0);
    const RecordedCall& second = recorder.call(1);
    EXPECT_EQ(first.samples, 512);
    // 1000 frames split into 512 and the remaining 488.
    EXPECT_EQ(second.samples, 488);
    EXPECT_EQ(first.projectSamples, 0);
    EXPECT_EQ(second.projectSamples, 512);
    EXPECT_EQ(second.continuousSamples, 512);
    EXPECT_EQ(first.tempo, 120.0);
    EXPECT_EQ(first.state, 0x20602u);
    // Parameter changes reach the first chunk only.
    EXPECT_EQ(first.pointCount, 1);
    EXPECT_EQ(second.pointCount, 0);

    std::vector<std::pair<int, int32_t>> seen;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < recorder.call(c).eventCount; ++i) seen.emplace_back(c, recorder.call(c).events[i].offset);
    std::vector<std::pair<int, int32_t>> expected;
    for (const MidiCase& m : midi) expected.emplace_back(m.call, m.expectedOffset);
    // The messages were queued with their chunks mixed, while the record is read chunk by chunk.
    // Sorting both lists compares their contents without demanding an order within a chunk.
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);

    // The gain of 0.25 applies from the first chunk on; the time goes on from where it stopped.
    EXPECT_FLOAT_EQ(left[0], 0.25f);
    EXPECT_FLOAT_EQ(right[999], 0.25f);
    ASSERT_EQ(vst3_unit_render(unit.get(), left.data(), right.data(), 100), 0);
    // The position is carried over between renders: 512 + 488 = 1000 frames were processed before
    // this call.
    EXPECT_EQ(recorder.call(2).projectSamples, 1000);
}

TEST_F(Vst3UnitTest, NotesBecomeNoteEventsAndOtherMessagesAreDropped) {
    UnitPtr unit = makeUnit();
    ASSERT_TRUE(unit);
    // The low four bits of the status byte are the channel, so 0x91 is a note-on just as 0x90 is.
    // Velocity is scaled by 127, which makes 127 exactly 1.0.
    vst3_unit_midi(unit.get(), 0x91, 60, 127, 0);  // note-on
    vst3_unit_midi(unit.get(), 0x90, 61, 0, 1);    // note-on of velocity 0: a note-off
    vst3_unit_midi(unit.get(), 0x80, 62, 64, 2);   // note-off with its velocity
    vst3_unit_midi(unit.get(), 0xB0, 7, 100, 3);   // a controller: dropped
    float l[64] = {}, r[64] = {};
    ASSERT_EQ(vst3_unit_render(unit.get(), l, r, 64), 0);
    const RecordedCall& call = recorder.call(0);
    // Four messages went in and the controller was dropped, so the record has three events, of
    // type 0 for note-on and type 1 for note-off.
    ASSERT_EQ(call.eventCount, 3);
    EXPECT_EQ(call.events[0].type, 0);
    EXPECT_FLOAT_EQ(call.events[0].velocity, 1.0f);
    EXPECT_EQ(call.events[1].type, 1);
    EXPECT_EQ(call.events[1].pitch, 61);
    EXPECT_FLOAT_EQ(call.events[1].velocity, 0.0f);
    EXPECT_EQ(call.events[2].type, 1);
    EXPECT_FLOAT_EQ(call.events[2].velocity, 64.0f / 127.0f);
}

TEST_F(Vst3UnitTest, SeventyChangesBetweenTwoRendersLoseTheSixOldest) {
    UnitPtr unit = makeUnit();
    ASSERT_TRUE(unit);
    for (int i = 0; i < 70; ++i) vst3_unit_set_param(unit.get(), 100, static_cast<float>(i) / 100.0f);
    float l[16] = {}, r[16] = {};
    ASSERT_EQ(vst3_unit_render(unit.get(), l, r, 16), 0);
    const RecordedCall& call = recorder.call(0);
    ASSERT_EQ(call.pointCount, 64);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(call.points[i].id, 100u);
        EXPECT_EQ(call.points[i].offset, 0);
        // The queue keeps 64 changes, so i = 0 to 5 are lost and the first point is 0.06, the last
        // 0.69. The expected value is computed in float and then widened, as the unit receives it;
        // dividing in double would not compare equal.
        EXPECT_EQ(call.points[i].value, static_cast<double>(static_cast<float>(i + 6) / 100.0f));
    }
    // The ring is empty after the drain.
    ASSERT_EQ(vst3_unit_render(unit.get(), l, r, 16), 0);
    EXPECT_EQ(recorder.call(1).pointCount, 0);
}

TEST_F(Vst3UnitTest, MixBypassAndLimitsShapeTheOutput) {
    // The gain plug-in halves its input.
    struct Case {
        float mix;
        bool bypass;
        int32_t count;
        int32_t result;
        float expected;
    };
    // With input 1.0 and processed signal 0.5, a mix of 0.5 gives 0.5 + 0.25 = 0.75. Plain
    // blending would give 0.5005 for 0.999 and 0.9995 for 0.001; the exact 0.5 and 1.0 show that
    // mixes this near the ends count as fully processed or untouched. A count above the limit of
    // 512 gives -2, a count of 0 gives -1, and both leave the buffers alone.
    const Case cases[] = {
        {1.0f, false, 32, 0, 0.5f},   {0.999f, false, 32, 0, 0.5f}, {0.5f, false, 32, 0, 0.75f},
        {0.001f, false, 32, 0, 1.0f}, {1.0f, true, 32, 0, 1.0f},    {1.0f, false, 600, -2, 1.0f},
        {1.0f, false, 0, -1, 1.0f},
    };
    for (const Case& c : cases) {
        UnitPtr unit = makeUnit(kGainId, 512);
        ASSERT_TRUE(unit);
        vst3_unit_set_mix(unit.get(), c.mix);
        vst3_unit_set_bypass(unit.get(), c.bypass ? 1 : 0);
        // The buffers hold 600 frames, enough for the row that exceeds the unit's limit of 512.
        std::vector<float> l(600, 1.0f), r(600, 1.0f);
        EXPECT_EQ(vst3_unit_render(unit.get(), l.data(), r.data(), c.count), c.result) << c.mix;
        EXPECT_FLOAT_EQ(l[0], c.expected) << c.mix << " " << c.bypass << " " << c.count;
        EXPECT_FLOAT_EQ(r[0], c.expected);
    }
}

TEST_F(Vst3UnitTest, AFailedProcessLeavesTheInputInPlace) {
    UnitPtr unit = makeUnit();
    ASSERT_TRUE(unit);
    recorder.failProcess(true);
    // 700 frames need two chunks, 512 and 188. Checking the last frame shows that the part after
    // the first chunk is left alone too.
    std::vector<float> l(700, 1.0f), r(700, 1.0f);
    EXPECT_EQ(vst3_unit_render(unit.get(), l.data(), r.data(), 700), -3);
    EXPECT_EQ(l[0], 1.0f);
    EXPECT_EQ(r[699], 1.0f);
    recorder.failProcess(false);
    // The failure must not stick: the same unit works again as soon as the plug-in does.
    EXPECT_EQ(vst3_unit_render(unit.get(), l.data(), r.data(), 700), 0);
    EXPECT_FLOAT_EQ(l[699], 0.5f);
}

TEST_F(Vst3UnitTest, AMonoMainOutputFillsBothSides) {
    UnitPtr unit = makeUnit(kMonoId);
    ASSERT_TRUE(unit);
    std::vector<float> l(700, 1.0f), r(700, 1.0f);
    ASSERT_EQ(vst3_unit_render(unit.get(), l.data(), r.data(), 700), 0);
    EXPECT_FLOAT_EQ(l[0], 0.25f);
    EXPECT_FLOAT_EQ(r[0], 0.25f);
    // Frame 699 lies in the second chunk, so the copy to the right side must happen for every
    // chunk and not just the first.
    EXPECT_FLOAT_EQ(r[699], 0.25f);
}

// Plug-ins whose main output is mono until they accept the stereo arrangement: the unit sizes the
// bus as arranged, so both sides carry what the plug-in made.
TEST_F(Vst3UnitTest, AnOutputThatBecameStereoIsHeardOnBothSides) {
    const std::string bundle = testing::testBundle("QarnTestMonoDefault").string();
    const struct Case {
        const char* name;
        const char* id;
        bool note;
        float inLeft, inRight;
        float peakLeft, peakRight;
    } cases[] = {
        {"an effect keeps its right channel", kGainId, false, 0.2f, 0.8f, 0.1f, 0.4f},
        {"an instrument is not silent", "51A7C0DE000000050000000000000005", true, 0.0f, 0.0f, 0.5f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnitPtr unit(vst3_unit_create(bundle.c_str(), c.id, -1, 512, 48000));
        ASSERT_TRUE(unit);
        if (c.note) vst3_unit_midi(unit.get(), 0x90, 69, 127, 0);
        std::vector<float> l(512, c.inLeft), r(512, c.inRight);
        ASSERT_EQ(vst3_unit_render(unit.get(), l.data(), r.data(), 512), 0);
        float peakLeft = 0, peakRight = 0;
        for (std::size_t i = 0; i < l.size(); ++i) {
            // Taking the largest magnitude of the whole block makes the check independent of where
            // in the block the sound peaks and of its sign.
            peakLeft = std::max(peakLeft, std::abs(l[i]));
            peakRight = std::max(peakRight, std::abs(r[i]));
        }
        EXPECT_NEAR(peakLeft, c.peakLeft, 0.01f);
        EXPECT_NEAR(peakRight, c.peakRight, 0.01f);
    }
}

TEST_F(Vst3UnitTest, StateIsTheComponentsBytes) {
    UnitPtr unit = makeUnit();
    ASSERT_TRUE(unit);
    std::vector<uint8_t> buffer(16, 0xEE);
    // The state has 10 bytes and does not fit into 1, which gives -3 with nothing written. When it
    // fits, the return value is the number of bytes.
    EXPECT_EQ(vst3_unit_get_state(unit.get(), buffer.data(), 1), -3);
    EXPECT_EQ(buffer[0], 0xEE);
    ASSERT_EQ(vst3_unit_get_state(unit.get(), buffer.data(), 16), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], static_cast<uint8_t>(i * 7));
    EXPECT_EQ(vst3_unit_get_state(unit.get(), buffer.data(), 0), -1);
    // Makes the component fail to deliver its state, which is reported as -2, apart from the -1
    // for a bad size. The size has to go back to 10 for the last read below.
    recorder.setStateSize(-1);
    EXPECT_EQ(vst3_unit_get_state(unit.get(), buffer.data(), 16), -2);
    recorder.setStateSize(10);

    const uint8_t accepted[] = {3, 1, 2};
    const uint8_t refused[] = {0xFF, 1};
    EXPECT_EQ(vst3_unit_set_state(unit.get(), accepted, 3), 0);
    EXPECT_EQ(vst3_unit_set_state(unit.get(), refused, 2), -2);
    EXPECT_EQ(vst3_unit_set_state(unit.get(), accepted, 0), -1);
    // The refused state left the accepted one in place.
    ASSERT_EQ(vst3_unit_get_state(unit.get(), buffer.data(), 16), 10);
    // 3 is the first byte of the accepted data, where the untouched state had 0.
    EXPECT_EQ(buffer[0], 3);
}

TEST_F(Vst3UnitTest, ParameterInformationIsCutToItsBuffers) {
    UnitPtr unit = makeUnit(kManyId);
    ASSERT_TRUE(unit);
    EXPECT_EQ(vst3_unit_param_count(unit.get()), 300);
    char name[256];
    char label[64];
    double def = 0;
    int32_t automatable = -1;
    ASSERT_EQ(vst3_unit_param_info(unit.get(), 0, name, sizeof name, label, sizeof label, &def, &automatable), 0);
    EXPECT_STREQ(name, "Gain");
    EXPECT_STREQ(label, "dB");
    EXPECT_EQ(def, 0.5);
    EXPECT_EQ(automatable, 1);
    // The sizes include the terminator: 3 bytes hold "Ga" and 2 hold "d". The default value and
    // the automatable flag are optional and may be null.
    ASSERT_EQ(vst3_unit_param_info(unit.get(), 0, name, 3, label, 2, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "Ga");
    EXPECT_STREQ(label, "d");
    // A title of 128 units without a terminator.
    ASSERT_EQ(vst3_unit_param_info(unit.get(), 2, name, sizeof name, nullptr, 0, nullptr, &automatable), 0);
    EXPECT_EQ(std::string(name), std::string(128, 'P'));
    EXPECT_EQ(automatable, 0);
    EXPECT_EQ(vst3_unit_param_info(unit.get(), 300, name, sizeof name, nullptr, 0, nullptr, nullptr), -2);
    // A missing label is fine, as the calls above show, but a name buffer of size 0 is refused.
    // That gives -1, while an index past the last of the 300 parameters gives -2.
    EXPECT_EQ(vst3_unit_param_info(unit.get(), 0, name, 0, nullptr, 0, nullptr, nullptr), -1);
    // The ids of this plug-in differ from the indices, here 107 for index 7, so mixing up the two
    // would be noticed.
    EXPECT_EQ(vst3_unit_param_id_at(unit.get(), 7), 107u);
    EXPECT_EQ(vst3_unit_param_id_at(unit.get(), -1), 0xFFFFFFFFu);
}

TEST_F(Vst3UnitTest, LeakOnExitLeavesTheUnitAlone) {
    // Ownership is taken from the smart pointer because destroy is called twice here: once with
    // the switch on, when it must do nothing, and once for real.
    Vst3UnitC* unit = makeUnit().release();
    ASSERT_NE(unit, nullptr);
    vst3_set_leak_on_exit(1);
    vst3_unit_destroy(unit);
    // Still usable: nothing was torn down.
    float l[8] = {1, 1, 1, 1, 1, 1, 1, 1}, r[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(vst3_unit_render(unit, l, r, 8), 0);
    // The switch takes no unit and so holds for all of them. It must be off again before the final
    // destroy, and before later tests expect their units to be torn down.
    vst3_set_leak_on_exit(0);
    vst3_unit_destroy(unit);
}

TEST_F(Vst3UnitTest, RenderingAllocatesAndBlocksOnNothing) {
    UnitPtr unit = makeUnit();
    ASSERT_TRUE(unit);
    // Allocated before the probe starts and outside the render thread, so the buffers do not
    // count.
    std::vector<float> l(8192, 0.5f), r(8192, 0.5f);
    testing::RenderThreadCounts counts;
    {
        testing::AllocationProbe probe;
        std::thread render([&] {
            // Marks this thread as the render thread; the probe's result is asked for by that
            // role, so the work to be counted has to lie between enter and leave.
            RenderThread::enter();
            for (int block = 0; block < 8; ++block) {
                vst3_unit_midi(unit.get(), 0x90, 60, 100, block * 700);
                vst3_unit_set_param(unit.get(), 100, 0.5f);
                // Alternating the mix covers both the fully processed output and the blended one,
                // which needs the original input as well.
                vst3_unit_set_mix(unit.get(), block % 2 ? 0.5f : 1.0f);
                vst3_unit_render(unit.get(), l.data(), r.data(), 8192);
            }
            RenderThread::leave();
        });
        // The thread has to finish before the counts are read, or late work would be missed.
        render.join();
        counts = probe.renderThreadCounts();
    }
    EXPECT_EQ(counts, testing::RenderThreadCounts{});
}

// Every interface answers the base identifier; the host context and the plug frame also offer
// the run loop; anything else is refused.
TEST(Vst3CompanionTest, QueryInterfaceAnswersTheBaseAndItsOwn) {
    vst3::HostApplication host;
    vst3::PlugFrame frame;
    vst3::BlockEvents events;
    struct Case {
        void* object;
        const vst3::Uid* iid;
        void* expected;
    };
    // There is one shared run loop, so the host context and the plug frame must both return this
    // very pointer and not an object of their own.
    void* runLoop = vst3::RunLoop::shared().asObject();
    const Case cases[] = {
        {host.asUnknown(), &vst3::FUnknown_iid, host.asUnknown()},
        {host.asUnknown(), &vst3::IHostApplication_iid, host.asUnknown()},
        {host.asUnknown(), &vst3::IRunLoop_iid, runLoop},
        {host.asUnknown(), &vst3::IComponent_iid, nullptr},
        {frame.asObject(), &vst3::FUnknown_iid, frame.asObject()},
        {frame.asObject(), &vst3::IRunLoop_iid, runLoop},
        {events.asObject(), &vst3::FUnknown_iid, events.asObject()},
        {events.asObject(), &vst3::IEventList_iid, events.asObject()},
        {events.asObject(), &vst3::IRunLoop_iid, nullptr},
        {runLoop, &vst3::FUnknown_iid, runLoop},
    };
    for (const Case& c : cases) {
        auto* unknown = static_cast<vst3::FUnknown*>(c.object);
        // Starts as a non-null value so that a refusal passes only if queryInterface itself writes
        // null to the result.
        void* answer = reinterpret_cast<void*>(1);
        const vst3::tresult result = unknown->vtbl->queryInterface(unknown, c.iid->data(), &answer);
        // A null in the expected column also means that the query must return kNoInterface.
        EXPECT_EQ(result, c.expected ? vst3::kResultOk : vst3::kNoInterface) << c.iid->hex();
        EXPECT_EQ(answer, c.expected) << c.iid->hex();
    }
}

// Two producers (parameters and MIDI) race the render thread's drain: every drained entry is a
// pair that was written together, and entries arrive in order.
TEST(Vst3RingTest, DrainedEntriesAreNeverTorn) {
    vst3::ParamRing params;
    vst3::MidiRing midi;
    std::atomic<bool> done{false};
    constexpr int kEntries = 200000;
    std::thread paramProducer([&] {
        // The value is half the id, which a double holds exactly, so a mismatch can only come from
        // two different writes: id 7 with 4.0 instead of 3.5 is torn. Ids start at 1 because
        // lastParam starts at 0.
        for (int i = 1; i <= kEntries; ++i) params.push({static_cast<uint32_t>(i), static_cast<double>(i) * 0.5});
    });
    std::thread midiProducer([&] {
        for (int i = 1; i <= kEntries; ++i) {
            // The low seven bits of the counter go into all three bytes and the full counter into
            // the offset. For i = 200 each byte is 200 & 0x7F = 72, which the reader computes
            // again from the offset.
            const auto b = static_cast<uint8_t>(i & 0x7F);
            midi.push({b, b, b, i});
        }
        done = true;
    });
    vst3::ParamEvent paramOut[64];
    vst3::MidiEvent midiOut[128];
    uint32_t lastParam = 0;
    int32_t lastMidi = 0;
    int torn = 0, outOfOrder = 0, drained = 0;
    auto drainBoth = [&] {
        const int np = params.drain(paramOut);
        for (int i = 0; i < np; ++i) {
            if (paramOut[i].value != paramOut[i].id * 0.5) ++torn;
            // Gaps are allowed, since a full ring gives up its oldest entries. After id 5 an id of
            // 9 is fine; 5 again or 4 is counted as an error.
            if (paramOut[i].id <= lastParam) ++outOfOrder;
            lastParam = paramOut[i].id;
        }
        const int nm = midi.drain(midiOut);
        for (int i = 0; i < nm; ++i) {
            const auto b = static_cast<uint8_t>(midiOut[i].offset & 0x7F);
            if (midiOut[i].status != b || midiOut[i].data1 != b || midiOut[i].data2 != b) ++torn;
            if (midiOut[i].offset <= lastMidi) ++outOfOrder;
            lastMidi = midiOut[i].offset;
        }
        drained += np + nm;
    };
    while (!done) drainBoth();
    paramProducer.join();
    midiProducer.join();
    drainBoth();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(outOfOrder, 0);
    // Overwriting drops the oldest entries, so the newest one must come through however slow the
    // reader was. The total is not fixed for the same reason and is merely checked to be above
    // zero.
    EXPECT_EQ(lastParam, static_cast<uint32_t>(kEntries));
    EXPECT_EQ(lastMidi, kEntries);
    EXPECT_GT(drained, 0);
}

}  // namespace
}  // namespace qarn
