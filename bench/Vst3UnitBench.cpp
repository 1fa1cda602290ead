// The hosted VST3 unit's own cost per 512-frame block (rings, parameter and event queues, process
// context, copies and the mix) around a plug-in that does almost nothing, against calling that
// plug-in's process directly on the same buffers: the floor. Goal: within 2x of the floor.
// And the plug-in instrument source's render of one block with 16 queued events (event ring, the
// unit, pan) around the test sine instrument, against the unit's own render of the same block and
// events: the floor. Goal: within 1.2x of it.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/sources/ExternalInstrumentBackend.h"
#include "model/mixer/ExternalEffectRef.h"
#include "plugins/PluginDescriptor.h"
#include "plugins/Vst3HostUnit.h"
#include "plugins/vst3/Vst3Module.h"
#include "plugins/vst3/vst3_unit.h"

namespace {

using namespace qarn::vst3;

const std::string kBundle = std::string(QARN_TEST_VST3_DIR) + "/QarnTestFx.vst3";
// The class id as hexadecimal text. The direct case writes the same 16 bytes as four words, so the
// two must change together.
constexpr const char* kGainId = "51A7C0DE000000010000000000000001";

// The buffers are not refilled between iterations, so each block starts from whatever the last
// render left in them.
void BM_Vst3UnitBlock(benchmark::State& state) {
    Vst3UnitC* unit = vst3_unit_create(kBundle.c_str(), kGainId, -1, 512, 48000);
    if (!unit) {
        state.SkipWithError("test plug-in not loaded");
        return;
    }
    std::vector<float> left(512, 0.5f), right(512, 0.5f);
    for (auto _ : state) {
        // A parameter change and a note-on (status 0x90, note 60, velocity 100, frame 100) go in
        // before every block, so the queues have something to carry each time.
        vst3_unit_set_param(unit, 100, 0.5f);
        vst3_unit_midi(unit, 0x90, 60, 100, 100);
        vst3_unit_render(unit, left.data(), right.data(), 512);
        benchmark::DoNotOptimize(left.data());
    }
    vst3_unit_destroy(unit);
}
BENCHMARK(BM_Vst3UnitBlock);

// Takes the plug-in through its life by hand: create, initialise, set up, activate, start
// processing, then the same steps backwards. The module is declared first and so destroyed last,
// which keeps the library loaded until the component and processor pointers are gone.
void BM_Vst3DirectProcessFloor(benchmark::State& state) {
    auto module = Module::load(kBundle);
    if (!module) {
        state.SkipWithError("test plug-in not loaded");
        return;
    }
    std::uint8_t cid[16];
    const Uid uid = Uid::fromWords(0x51A7C0DE, 0x00000001, 0x00000000, 0x00000001);
    // The factory call takes the class id as a pointer to 16 raw bytes, hence the copy into a
    // plain array.
    std::copy(uid.bytes.begin(), uid.bytes.end(), cid);
    void* object = nullptr;
    const auto& factory = module->factory().get();
    factory.vtbl().createInstance(factory.get(), reinterpret_cast<FIDString>(cid), IComponent_iid.data(), &object);
    // The factory hands the object over with a reference that belongs to the caller, and adopt
    // puts it into an owning pointer.
    auto component = Ptr<IComponentVtbl>::adopt(object);
    component.vtbl().base.initialize(component.get(), nullptr);
    auto processor = component.query<IAudioProcessorVtbl>();
    // Set up while the component is still inactive, as VST3 requires. The 512 here is the largest
    // block allowed, and numSamples below uses all of it.
    ProcessSetup setup{kRealtime, kSample32, 512, 48000};
    processor.vtbl().setupProcessing(processor.get(), &setup);
    component.vtbl().setActive(component.get(), 1);
    processor.vtbl().setProcessing(processor.get(), 1);

    std::vector<float> inL(512, 0.5f), inR(512, 0.5f), outL(512), outR(512);
    // The bus structures only point to these arrays, and the arrays to the vectors, so all of them
    // must live until the loop ends. Input and output are separate buffers here.
    float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL.data(), outR.data()};
    AudioBusBuffers inBus{2, 0, ins}, outBus{2, 0, outs};
    ProcessContext context{};
    // Zeroed, so every field not set below stays null or 0: the plug-in gets no parameter changes
    // and no events.
    ProcessData data{};
    data.numSamples = 512;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
    data.processContext = &context;
    for (auto _ : state) {
        processor.vtbl().process(processor.get(), &data);
        benchmark::DoNotOptimize(outL.data());
    }
    // The reverse of the start: processing stops before the component is deactivated, and
    // terminate comes last.
    processor.vtbl().setProcessing(processor.get(), 0);
    component.vtbl().setActive(component.get(), 0);
    component.vtbl().base.terminate(component.get());
}
BENCHMARK(BM_Vst3DirectProcessFloor);

const std::string kSineBundle = std::string(QARN_TEST_VST3_DIR) + "/QarnTestSine.vst3";
constexpr const char* kSineId = "51A7C0DE000000050000000000000005";

// 8 notes on and 8 off over the block, as a busy track sends them.
template <class Send> void sixteenEvents(Send send) {
    for (int i = 0; i < 8; ++i) {
        // Note i starts at frame 64 × i and ends 32 frames later. The last pair falls at 448 and
        // 480, so all 16 events lie inside a 512-frame block.
        send(0x90, 60 + i, 100, i * 64);
        send(0x80, 60 + i, 0, i * 64 + 32);
    }
}

void BM_Vst3UnitSineBlockFloor(benchmark::State& state) {
    // Made for blocks of up to 8192 frames although 512 are rendered, the same as in the
    // instrument case, so both units are set up alike.
    Vst3UnitC* unit = vst3_unit_create(kSineBundle.c_str(), kSineId, -1, 8192, 48000);
    if (!unit) {
        state.SkipWithError("test instrument not loaded");
        return;
    }
    std::vector<float> left(512), right(512);
    for (auto _ : state) {
        sixteenEvents([unit](int status, int note, int velocity, int offset) {
            vst3_unit_midi(unit, std::uint8_t(status), std::uint8_t(note), std::uint8_t(velocity), offset);
        });
        vst3_unit_render(unit, left.data(), right.data(), 512);
        benchmark::DoNotOptimize(left.data());
    }
    vst3_unit_destroy(unit);
}
BENCHMARK(BM_Vst3UnitSineBlockFloor);

// Sends the same events and block size as the floor above, but through the instrument backend, so
// the difference between the two is the backend's own cost.
void BM_ExternalInstrumentRenderQuantum(benchmark::State& state) {
    qarn::PluginHostContext context;
    context.blockedEntry = [](const std::string&) { return std::nullopt; };
    // Stands in for a plug-in catalogue: whatever fingerprint is asked for, it answers with the
    // test instrument's descriptor and puts that fingerprint in it.
    context.plugin = [](const std::string& fp) -> std::optional<qarn::PluginDescriptor> {
        return qarn::PluginDescriptor{
            fp, qarn::PluginFormat::vst3, "Qarn Sine", "Qarn", "1.0.0", kSineBundle, "Instrument", false, true};
    };
    qarn::ExternalEffectRef ref;
    // The fingerprint is the format's prefix followed by the class id in hexadecimal.
    ref.fingerprint = "vst3:";
    ref.fingerprint += kSineId;
    std::shared_ptr<qarn::ExternalHostUnit> unit;
    try {
        // This constructor reports failure by throwing, where vst3_unit_create returns null, so
        // the catch turns it into the same skipped case.
        unit = std::make_shared<qarn::Vst3HostUnit>(ref, 48000, 8192, context);
    } catch (const std::exception&) {
        state.SkipWithError("test instrument not loaded");
        return;
    }
    qarn::ExternalInstrumentBackend backend(unit, 48000, 8192);
    std::vector<float> left(512), right(512);
    for (auto _ : state) {
        // Translates the raw status bytes into the backend's calls. sixteenEvents sends only 0x90
        // and 0x80, so everything that is not a note-on can be treated as a note-off; its velocity
        // is dropped.
        sixteenEvents([&backend](int status, int note, int velocity, int offset) {
            if (status == 0x90) backend.noteOn(0, std::uint8_t(note), std::uint8_t(velocity), std::uint32_t(offset));
            else backend.noteOff(0, std::uint8_t(note), std::uint32_t(offset));
        });
        backend.renderQuantum(left.data(), right.data(), 512);
        benchmark::DoNotOptimize(left.data());
    }
}
BENCHMARK(BM_ExternalInstrumentRenderQuantum);

}  // namespace
