// The hosted VST3 unit's own cost per 512-frame block (rings, parameter and event queues, process
// context, copies and the mix) around a plug-in that does almost nothing, against calling that
// plug-in's process directly on the same buffers: the floor. Goal: within 2x of the floor.
#include <benchmark/benchmark.h>

#include <vector>

#include "plugins/vst3/Vst3Module.h"
#include "plugins/vst3/vst3_unit.h"

namespace {

using namespace qarn::vst3;

const std::string kBundle = std::string(QARN_TEST_VST3_DIR) + "/QarnTestFx.vst3";
constexpr const char* kGainId = "51A7C0DE000000010000000000000001";

void BM_Vst3UnitBlock(benchmark::State& state) {
    Vst3UnitC* unit = vst3_unit_create(kBundle.c_str(), kGainId, -1, 512, 48000);
    if (!unit) {
        state.SkipWithError("test plug-in not loaded");
        return;
    }
    std::vector<float> left(512, 0.5f), right(512, 0.5f);
    for (auto _ : state) {
        vst3_unit_set_param(unit, 100, 0.5f);
        vst3_unit_midi(unit, 0x90, 60, 100, 100);
        vst3_unit_render(unit, left.data(), right.data(), 512);
        benchmark::DoNotOptimize(left.data());
    }
    vst3_unit_destroy(unit);
}
BENCHMARK(BM_Vst3UnitBlock);

void BM_Vst3DirectProcessFloor(benchmark::State& state) {
    auto module = Module::load(kBundle);
    if (!module) {
        state.SkipWithError("test plug-in not loaded");
        return;
    }
    std::uint8_t cid[16];
    const Uid uid = Uid::fromWords(0x51A7C0DE, 0x00000001, 0x00000000, 0x00000001);
    std::copy(uid.bytes.begin(), uid.bytes.end(), cid);
    void* object = nullptr;
    const auto& factory = module->factory().get();
    factory.vtbl().createInstance(factory.get(), reinterpret_cast<FIDString>(cid), IComponent_iid.data(), &object);
    auto component = Ptr<IComponentVtbl>::adopt(object);
    component.vtbl().base.initialize(component.get(), nullptr);
    auto processor = component.query<IAudioProcessorVtbl>();
    ProcessSetup setup{kRealtime, kSample32, 512, 48000};
    processor.vtbl().setupProcessing(processor.get(), &setup);
    component.vtbl().setActive(component.get(), 1);
    processor.vtbl().setProcessing(processor.get(), 1);

    std::vector<float> inL(512, 0.5f), inR(512, 0.5f), outL(512), outR(512);
    float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL.data(), outR.data()};
    AudioBusBuffers inBus{2, 0, ins}, outBus{2, 0, outs};
    ProcessContext context{};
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
    processor.vtbl().setProcessing(processor.get(), 0);
    component.vtbl().setActive(component.get(), 0);
    component.vtbl().base.terminate(component.get());
}
BENCHMARK(BM_Vst3DirectProcessFloor);

}  // namespace
