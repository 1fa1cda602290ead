/*
 * Hosts one plug-in instance as a stereo, in-place audio unit behind a C interface. Creation loads
 * the module, sets up component, processor and controller, and sizes the buffers; destruction
 * undoes this in reverse, with the module last. Parameter changes and MIDI are pushed into rings,
 * which render drains at the start of a call and hands to the plug-in in chunks of at most 512
 * frames. Mix and bypass are atomics that render reads once per call. State goes through a memory
 * stream, and the editor functions work on a view made by the controller.
 */
#include "plugins/vst3/vst3_unit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "plugins/vst3/Vst3Module.h"
#include "plugins/vst3/Vst3UnitParts.h"

using namespace qarn::vst3;

namespace {

// The largest block the plug-in is ever given: setupProcessing announces it, the unit's buffers
// are sized by it and render splits longer calls into it. These uses must stay in step.
constexpr int32 kChunk = 512;
constexpr int32 kMaxBuses = 64;
constexpr int32 kMaxBusChannels = 64;
std::atomic<bool> leakOnExitFlag{false};

// One object serves all units. Plug-ins get its address without a counted reference, so it has to
// outlive them, which a function-level static does.
HostApplication& hostApplication() {
    static HostApplication app;
    return app;
}

// A negative descriptor turns the message off. Text and line feed go out in one write, without a
// NUL; `line` may have at most 31 characters to fit the buffer.
void diagnose(int32_t fd, const char* line) {
    if (fd < 0) return;
    // 25 characters and a line feed.
    char text[32];
    std::size_t length = std::strlen(line);
    std::memcpy(text, line, length);
    text[length] = '\n';
    ssize_t ignored = ::write(fd, text, length + 1);
    (void)ignored;
}

// Accepts exactly 32 hexadecimal digits in either case and stores the bytes in the order written.
// The pair "7f" gives 7, then 7 * 16 + 15 = 127. On a false result `out` may be partly filled.
bool parseClassId(const char* text, std::uint8_t out[16]) {
    if (!text || std::strlen(text) != 32) return false;
    for (int i = 0; i < 16; ++i) {
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            char c = text[i * 2 + k];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        out[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

// The result is empty both when the factory refuses and when it reports success with a null
// object. Otherwise the pointer takes over the reference the factory gave, so none is added here.
template <class Vtbl> Ptr<Vtbl> createInstance(const PluginFactory& factory, const std::uint8_t cid[16]) {
    void* object = nullptr;
    const auto& f = factory.get();
    if (f.vtbl().createInstance(f.get(), reinterpret_cast<FIDString>(cid), InterfaceId<Vtbl>::iid.data(), &object) !=
            kResultOk ||
        !object)
        return {};
    return Ptr<Vtbl>::adopt(object);
}

// A controller returned from here has been initialized; one that refuses to initialize is released
// by its pointer and the result is empty.
Ptr<IEditControllerVtbl> initializedController(const PluginFactory& factory, const std::uint8_t cid[16]) {
    auto controller = createInstance<IEditControllerVtbl>(factory, cid);
    if (!controller) return {};
    if (controller.vtbl().base.initialize(controller.get(), hostApplication().asUnknown()) != kResultOk) return {};
    return controller;
}

// Stops at a NUL, after `units` characters, or when only the byte for the closing NUL is left: a
// size of 8 holds at most 7 characters.
std::size_t narrow(const char16* text, std::size_t units, char* out, int32_t size) {
    if (!out || size < 1) return 0;
    std::size_t n = 0;
    while (n < units && text[n] != 0 && n + 1 < static_cast<std::size_t>(size)) {
        out[n] = static_cast<char>(text[n] & 0xFF);
        ++n;
    }
    out[n] = '\0';
    return n;
}

}  // namespace

// The buses and `data` hold addresses of arrays inside this object, so a unit must stay where it
// was allocated and must not be copied or moved.
struct Vst3UnitC {
    // Declared first so that it is destroyed last: the interface pointers below call into the
    // module's code when they release.
    std::shared_ptr<Module> module;
    Ptr<IComponentVtbl> component;
    Ptr<IAudioProcessorVtbl> processor;
    Ptr<IEditControllerVtbl> controller;

    float inL[kChunk]{}, inR[kChunk]{}, outL[kChunk]{}, outR[kChunk]{};
    float dryL[kChunk]{}, dryR[kChunk]{};
    // As long as the ring itself, because drain may fill that many entries in one go.
    ParamEvent paramDrain[ParamRing::kSize]{};
    int paramDrained = 0;

    float* inputPointers[2]{};
    float* outputPointers[2]{};
    AudioBusBuffers inputBus{};
    AudioBusBuffers outputBus{};
    ProcessData data{};

    BlockChanges changes;
    ParamRing paramRing;
    MidiRing midiRing;

    std::vector<float> extraStorage;
    std::vector<float*> extraPointers;
    std::vector<AudioBusBuffers> extraBuses;

    ProcessContext context{};
    MidiEvent midiDrain[MidiRing::kSize]{};
    int midiDrained = 0;
    BlockEvents events;

    std::atomic<float> mix{1.0f};
    std::atomic<bool> bypass{false};

    std::unique_ptr<PlugFrame> frame;
    Ptr<IPlugViewVtbl> editor;

    int32 maxFrames = 0;
    int32 latency = 0;
};

extern "C" {

Vst3UnitC* vst3_unit_create(const char* bundlePath, const char* classId, int32_t diagnosticFd, int32_t maxFrames,
                            double sampleRate) {
    std::uint8_t cid[16];
    if (!bundlePath || !classId || maxFrames < 1 || !parseClassId(classId, cid)) return nullptr;
    // Declared before the interface pointers below, so on an early return they release their
    // objects while the module is still loaded.
    std::shared_ptr<Module> module(Module::load(bundlePath).release());
    if (!module) return nullptr;
    const PluginFactory& factory = module->factory();
    factory.setHostContext(hostApplication().asUnknown());

    auto component = createInstance<IComponentVtbl>(factory, cid);
    if (!component) return nullptr;
    if (component.vtbl().base.initialize(component.get(), hostApplication().asUnknown()) != kResultOk) return nullptr;
    auto processor = component.query<IAudioProcessorVtbl>();
    if (!processor) {
        component.vtbl().base.terminate(component.get());
        diagnose(diagnosticFd, "vst3_create_fail_line_331");
        return nullptr;
    }

    // The controller is looked for in three steps: as another interface of the component itself,
    // as the separate class the component names, and last as an instance of the same class
    // identifier. It may still be empty after that; the unit then plays, but has no parameters and
    // no editor.
    Ptr<IEditControllerVtbl> controller = component.query<IEditControllerVtbl>();
    if (!controller) {
        std::uint8_t controllerId[16]{};
        if (component.vtbl().getControllerClassId(component.get(), controllerId) == kResultOk)
            controller = initializedController(factory, controllerId);
    }
    if (!controller) controller = initializedController(factory, cid);
    if (controller) {
        auto componentPoint = component.query<IConnectionPointVtbl>();
        auto controllerPoint = controller.query<IConnectionPointVtbl>();
        // The two halves are introduced to each other in both directions, and only if both have a
        // connection point.
        if (componentPoint && controllerPoint) {
            componentPoint.vtbl().connect(componentPoint.get(), controllerPoint.get());
            controllerPoint.vtbl().connect(controllerPoint.get(), componentPoint.get());
        }
    }

    const int32 inputBuses = component.vtbl().getBusCount(component.get(), kAudio, kInput);
    const int32 outputBuses = component.vtbl().getBusCount(component.get(), kAudio, kOutput);
    // The channel count of each default-active output bus. The plug-in's counts are bounded: a
    // speaker arrangement names at most 64 channels.
    const auto activeOutputBusChannels = [&] {
        std::vector<int32> channels;
        for (int32 i = 0; i < std::min<int32>(outputBuses, kMaxBuses); ++i) {
            BusInfo info{};
            if (component.vtbl().getBusInfo(component.get(), kAudio, kOutput, i, &info) == kResultOk &&
                (info.flags & kDefaultActive))
                channels.push_back(std::clamp<int32>(info.channelCount, 0, kMaxBusChannels));
        }
        return channels;
    };
    SpeakerArrangement stereoIn = kStereo, stereoOut = kStereo;
    // With an input bus, stereo in and out is requested. Without one, stereo is requested only if
    // fewer than two output buses are active by default, so an instrument with several outputs
    // keeps its own layout. The answer is not relied on, since the channel counts are read again
    // afterwards.
    if (inputBuses > 0) processor.vtbl().setBusArrangements(processor.get(), &stereoIn, 1, &stereoOut, 1);
    else if (activeOutputBusChannels().size() < 2)
        processor.vtbl().setBusArrangements(processor.get(), nullptr, 0, &stereoOut, 1);
    // Read after the arrangement: a bus that was mono until it accepted stereo now has two channels,
    // and the plug-in writes both.
    const std::vector<int32> activeOutputChannels = activeOutputBusChannels();

    // Works on the local pointers, so it can be used only until they are moved into the unit.
    // Callers that have already activated the component must stop processing and deactivate it
    // first. The null it returns becomes the result of the creation.
    auto failAfterSetup = [&](const char* line) {
        controller.reset();
        processor.reset();
        component.vtbl().base.terminate(component.get());
        diagnose(diagnosticFd, line);
        return nullptr;
    };
    // The maximum block is the chunk size, not `maxFrames`, because render never passes more than
    // one chunk at a time.
    ProcessSetup setup{kRealtime, kSample32, kChunk, sampleRate};
    if (processor.vtbl().setupProcessing(processor.get(), &setup) != kResultOk)
        return failAfterSetup("vst3_create_fail_line_374");
    if (component.vtbl().setActive(component.get(), 1) != kResultOk) return failAfterSetup("vst3_create_fail_line_380");
    processor.vtbl().setProcessing(processor.get(), 1);

    std::unique_ptr<Vst3UnitC> unit(new (std::nothrow) Vst3UnitC);
    if (!unit) {
        processor.vtbl().setProcessing(processor.get(), 0);
        component.vtbl().setActive(component.get(), 0);
        return failAfterSetup("vst3_create_fail_line_391");
    }
    Vst3UnitC& u = *unit;
    u.maxFrames = maxFrames;
    // The plug-in answers with an unsigned count; the limit keeps it from turning negative in the
    // signed field.
    u.latency = static_cast<int32>(std::min<uint32>(processor.vtbl().getLatencySamples(processor.get()), 0x7FFFFFFF));

    // Every buffer render touches is sized here.
    try {
        int32 totalChannels = 0;
        for (int32 channels : activeOutputChannels) totalChannels += channels;
        // Storage and pointer table get their final size before any address is taken, since
        // growing them later would leave the buses pointing at freed memory. Bus widths of 2 and 1
        // give 3 channels and 1536 floats: the channels start at 0, 512 and 1024, the first bus at
        // pointer 0 and the second at pointer 2. With 64 buses of 64 channels the total is 2097152
        // floats, which still fits the 32-bit arithmetic.
        u.extraStorage.assign(static_cast<std::size_t>(totalChannels) * kChunk, 0.0f);
        u.extraPointers.resize(static_cast<std::size_t>(totalChannels));
        for (int32 k = 0; k < totalChannels; ++k) u.extraPointers[k] = u.extraStorage.data() + k * kChunk;
        int32 firstChannel = 0;
        for (int32 channels : activeOutputChannels) {
            AudioBusBuffers bus{};
            bus.numChannels = channels;
            bus.channelBuffers32 = channels > 0 ? u.extraPointers.data() + firstChannel : nullptr;
            u.extraBuses.push_back(bus);
            firstChannel += channels;
        }
    } catch (const std::bad_alloc&) {
        processor.vtbl().setProcessing(processor.get(), 0);
        component.vtbl().setActive(component.get(), 0);
        return failAfterSetup("vst3_create_fail_line_391");
    }

    u.inputPointers[0] = u.inL;
    u.inputPointers[1] = u.inR;
    u.outputPointers[0] = u.outL;
    u.outputPointers[1] = u.outR;
    u.inputBus = {2, 0, u.inputPointers};
    u.outputBus = {2, 0, u.outputPointers};
    // The plug-in is told that the transport is running, at a fixed tempo of 120; render moves the
    // positions forward.
    u.context.state = kPlaying | kProjectTimeMusicValid | kTempoValid | kContTimeValid;
    u.context.sampleRate = sampleRate;
    u.context.tempo = 120;
    u.data.processMode = kRealtime;
    u.data.symbolicSampleSize = kSample32;
    u.data.numInputs = inputBuses > 0 ? 1 : 0;
    u.data.inputs = &u.inputBus;
    // If any output bus is active by default, the plug-in writes into the buses built above.
    // Otherwise it gets the single stereo bus over outL and outR, and render later reads its
    // result from there.
    if (!u.extraBuses.empty()) {
        u.data.numOutputs = static_cast<int32>(u.extraBuses.size());
        u.data.outputs = u.extraBuses.data();
    } else {
        u.data.numOutputs = 1;
        u.data.outputs = &u.outputBus;
    }
    u.data.inputParameterChanges = u.changes.asObject();
    u.data.processContext = &u.context;

    // Moved only now that nothing can fail any more: until here the failure paths need the local
    // pointers.
    u.module = std::move(module);
    u.component = std::move(component);
    u.processor = std::move(processor);
    u.controller = std::move(controller);
    return unit.release();
}

void vst3_set_leak_on_exit(int32_t flag) { leakOnExitFlag.store(flag != 0, std::memory_order_release); }
int32_t vst3_leak_on_exit(void) { return leakOnExitFlag.load(std::memory_order_acquire) ? 1 : 0; }

void vst3_unit_destroy(Vst3UnitC* unit) {
    // With the flag set nothing is torn down: the unit, the plug-in's objects and the loaded
    // module all stay as they are.
    if (!unit || leakOnExitFlag.load(std::memory_order_acquire)) return;
    // The view goes first, while the controller that made it is still initialized.
    if (unit->editor) {
        unit->editor.vtbl().removed(unit->editor.get());
        unit->editor.reset();
    }
    // The frame outlives the unit, so a late resize request from the plug-in must no longer reach
    // the caller's context.
    if (unit->frame) unit->frame->setCallback(nullptr, nullptr);
    // The reverse of creation: processing stops, the component is deactivated, both halves are
    // terminated, and only then are the references given up.
    unit->processor.vtbl().setProcessing(unit->processor.get(), 0);
    unit->component.vtbl().setActive(unit->component.get(), 0);
    if (unit->controller) unit->controller.vtbl().base.terminate(unit->controller.get());
    unit->component.vtbl().base.terminate(unit->component.get());
    unit->controller.reset();
    unit->processor.reset();
    unit->component.reset();
    // The frame may still be known to a plug-in that has not let go of it: it stays allocated.
    (void)unit->frame.release();
    // The module goes last, after every object it made.
    std::shared_ptr<Module> module = std::move(unit->module);
    delete unit;
}

// Processes `left` and `right` in place. Results: 0 when done or bypassed, -1 for bad arguments,
// -2 for more frames than the unit was created for, -3 when the plug-in fails.
int32_t vst3_unit_render(Vst3UnitC* unit, float* left, float* right, int32_t count) {
    if (!unit || !left || !right || count < 1) return -1;
    Vst3UnitC& u = *unit;
    if (count > u.maxFrames) return -2;
    // Bypass leaves the input in place as the output. The rings are not drained, so events pushed
    // meanwhile wait for the next active call, as far as they have not been overwritten by newer
    // ones.
    if (u.bypass.load(std::memory_order_relaxed)) return 0;
    const float mix = u.mix.load(std::memory_order_relaxed);

    // Drained once per call, before the split into chunks, so that every chunk picks its events
    // from the same set.
    u.paramDrained = u.paramRing.drain(u.paramDrain);
    u.midiDrained = u.midiRing.drain(u.midiDrain);

    // A call of 1200 frames runs as chunks of 512, 512 and 176.
    for (int32 start = 0; start < count; start += kChunk) {
        const int32 n = std::min(kChunk, count - start);
        std::memcpy(u.inL, left + start, sizeof(float) * n);
        std::memcpy(u.inR, right + start, sizeof(float) * n);
        const bool wetOnly = mix >= 0.999f;
        // The dry signal gets its own copy because `left` and `right` are overwritten with the
        // result and the plug-in holds plain pointers to the input buffers.
        if (!wetOnly) {
            std::memcpy(u.dryL, left + start, sizeof(float) * n);
            std::memcpy(u.dryR, right + start, sizeof(float) * n);
        }
        if (u.extraBuses.empty()) {
            std::memset(u.outL, 0, sizeof(float) * n);
            std::memset(u.outR, 0, sizeof(float) * n);
        }

        // Parameter changes all go to the first chunk.
        u.changes.clear();
        if (start == 0)
            for (int i = 0; i < u.paramDrained; ++i) u.changes.add(u.paramDrain[i]);

        // Each MIDI message goes to the chunk that holds its offset; offsets before the call go
        // to its first frame, those past it to its last.
        u.events.clear();
        for (int i = 0; i < u.midiDrained; ++i) {
            const MidiEvent& m = u.midiDrain[i];
            // In a call of 1200 frames, offset 600 lands in the second chunk at 600 - 512 = 88,
            // offset -5 at frame 0 of the first, and offset 5000 is held to 1199, which is frame
            // 175 of the third.
            const int32 offset = std::clamp(m.offset, 0, count - 1);
            if (offset < start || offset >= start + n) continue;
            u.events.addMidi(m, offset - start);
        }
        // Messages other than notes are not added, so the list can be empty although MIDI arrived;
        // the plug-in then gets no list at all.
        u.data.inputEvents = u.events.count() > 0 ? u.events.asObject() : nullptr;
        u.data.numSamples = n;
        // Position in quarter notes: 48000 samples at 48000 Hz are one second, which at tempo 120
        // gives 1 * 120 / 60 = 2. A sample rate of 0 or less gives 0 instead of a division by it.
        u.context.projectTimeMusic = u.context.sampleRate > 0 ? static_cast<double>(u.context.projectTimeSamples) /
                                                                    u.context.sampleRate * u.context.tempo / 60.0
                                                              : 0.0;
        // Every channel of every bus is cleared, also those not used for the result, so a plug-in
        // that leaves one unwritten does not expose the previous chunk.
        for (float* channel : u.extraPointers) std::memset(channel, 0, sizeof(float) * n);

        // On failure the earlier chunks already hold processed sound, while this one and those
        // after it still hold the input.
        if (u.processor.vtbl().process(u.processor.get(), &u.data) != kResultOk) return -3;
        // The chunk's time is its first frame's; the next one starts after it.
        u.context.projectTimeSamples += n;
        u.context.continousTimeSamples += n;

        // The processed signal: the first two channels of the main output (one channel feeds both
        // sides), silence when it has none.
        const float* wetL = u.outL;
        const float* wetR = u.outR;
        if (!u.extraBuses.empty()) {
            const AudioBusBuffers& main = u.extraBuses.front();
            if (main.numChannels >= 1) {
                wetL = main.channelBuffers32[0];
                wetR = main.channelBuffers32[main.numChannels >= 2 ? 1 : 0];
            } else {
                std::memset(u.outL, 0, sizeof(float) * n);
                std::memset(u.outR, 0, sizeof(float) * n);
            }
        }
        float* outLeft = left + start;
        float* outRight = right + start;
        if (wetOnly) {
            std::memcpy(outLeft, wetL, sizeof(float) * n);
            std::memcpy(outRight, wetR, sizeof(float) * n);
        } else if (mix <= 0.001f) {
            std::memcpy(outLeft, u.dryL, sizeof(float) * n);
            std::memcpy(outRight, u.dryR, sizeof(float) * n);
        } else {
            // The two shares add up to 1: a mix of 0.25 takes 0.75 of the dry signal and 0.25 of
            // the processed one.
            const float dryShare = 1.0f - mix;
            for (int32 i = 0; i < n; ++i) {
                outLeft[i] = u.dryL[i] * dryShare + mix * wetL[i];
                outRight[i] = u.dryR[i] * dryShare + mix * wetR[i];
            }
        }
    }
    return 0;
}

// The ring allows a single producer, so changes for one unit must come from one thread at a time.
// Render passes them on in the order pushed.
void vst3_unit_set_param(Vst3UnitC* unit, uint32_t id, float value) {
    if (unit) unit->paramRing.push({id, static_cast<double>(value)});
}
// Stored as given. Render treats 0.999 and above as fully processed and 0.001 and below as fully
// dry, so 1.5 acts like 1 and -1 like 0.
void vst3_unit_set_mix(Vst3UnitC* unit, float mix) {
    if (unit) unit->mix.store(mix, std::memory_order_relaxed);
}
void vst3_unit_set_bypass(Vst3UnitC* unit, int32_t flag) {
    if (unit) unit->bypass.store(flag != 0, std::memory_order_relaxed);
}
int32_t vst3_unit_latency(Vst3UnitC* unit) { return unit ? unit->latency : 0; }

// Uses a ring of its own, with the same limit to one producer at a time. `offset` counts frames
// from the start of the render call that picks the message up.
void vst3_unit_midi(Vst3UnitC* unit, uint8_t status, uint8_t data1, uint8_t data2, int32_t offset) {
    if (unit) unit->midiRing.push({status, data1, data2, offset});
}

// Returns the number of bytes written, where 0 is a valid empty state. A negative result means bad
// arguments, a refusal by the plug-in (-2) or a state larger than `capacity` (-3), in which case
// nothing is copied.
int32_t vst3_unit_get_state(Vst3UnitC* unit, uint8_t* buffer, int32_t capacity) {
    if (!unit || !buffer || capacity < 1) return -1;
    MemStream stream;
    if (unit->component.vtbl().getState(unit->component.get(), stream.asObject()) != kResultOk) return -2;
    const std::vector<std::uint8_t>& bytes = stream.bytes();
    if (bytes.size() > static_cast<std::size_t>(capacity)) return -3;
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    return static_cast<int32_t>(bytes.size());
}

int32_t vst3_unit_set_state(Vst3UnitC* unit, const uint8_t* bytes, int32_t length) {
    if (!unit || !bytes || length < 1) return -1;
    // The plug-in reads from a copy, so whatever it does to the stream leaves the caller's bytes
    // alone. The stream ends with this function and counts no references, so it is only good
    // during the call.
    MemStream stream(std::vector<std::uint8_t>(bytes, bytes + length));
    if (unit->component.vtbl().setState(unit->component.get(), stream.asObject()) != kResultOk) return -2;
    return 0;
}

int32_t vst3_unit_param_count(Vst3UnitC* unit) {
    if (!unit || !unit->controller) return 0;
    return std::max<int32>(unit->controller.vtbl().getParameterCount(unit->controller.get()), 0);
}

// Only `name` is required; the other outputs may be null and are then skipped. Nothing is written
// unless the plug-in answers for this index.
int32_t vst3_unit_param_info(Vst3UnitC* unit, int32_t index, char* name, int32_t nameSize, char* unitLabel,
                             int32_t unitLabelSize, double* defaultValue, int32_t* automatable) {
    if (!unit || !name || nameSize < 1 || !unit->controller) return -1;
    ParameterInfo info{};
    if (unit->controller.vtbl().getParameterInfo(unit->controller.get(), index, &info) != kResultOk) return -2;
    narrow(info.title, 128, name, nameSize);
    if (unitLabel && unitLabelSize >= 1) narrow(info.units, 128, unitLabel, unitLabelSize);
    if (defaultValue) *defaultValue = info.defaultNormalizedValue;
    if (automatable) *automatable = (info.flags & kParamCanAutomate) ? 1 : 0;
    return 0;
}

// All bits set stands for "no such parameter", be it for a missing controller or an index the
// plug-in refuses.
uint32_t vst3_unit_param_id_at(Vst3UnitC* unit, int32_t index) {
    if (!unit || !unit->controller) return 0xFFFFFFFFu;
    ParameterInfo info{};
    if (unit->controller.vtbl().getParameterInfo(unit->controller.get(), index, &info) != kResultOk) return 0xFFFFFFFFu;
    return info.id;
}

void* vst3_editor_create(Vst3UnitC* unit, void* parent) {
    if (!unit || !parent || !unit->controller) return nullptr;
    void* raw = unit->controller.vtbl().createView(unit->controller.get(), "editor");
    if (!raw) return nullptr;
    // Takes over the reference that createView gave, so each failure below releases the view on
    // return.
    auto view = Ptr<IPlugViewVtbl>::adopt(raw);
    if (view.vtbl().isPlatformTypeSupported(view.get(), kPlatformTypeX11EmbedWindowID) != kResultOk) return nullptr;
    if (!unit->frame) unit->frame = std::make_unique<PlugFrame>();
    // Set before attaching, because the frame is also where a plug-in can ask for the run loop
    // that serves its descriptors and timers.
    view.vtbl().setFrame(view.get(), unit->frame->asObject());
    if (view.vtbl().attached(view.get(), parent, kPlatformTypeX11EmbedWindowID) != kResultOk) return nullptr;
    // The unit takes its own reference here and the local one ends on return, so the caller gets a
    // borrowed pointer, valid while the unit keeps the view.
    unit->editor = view;
    return view.get();
}

void vst3_editor_destroy(Vst3UnitC* unit, void* view) {
    if (!unit || !view) return;
    auto* object = static_cast<IPlugView*>(view);
    // The view leaves its parent window before its reference is given up.
    object->vtbl->removed(object);
    if (unit->editor.get() == object) {
        unit->editor.reset();
    } else {
        object->vtbl->unknown.release(object);
    }
}

int32_t vst3_editor_size(Vst3UnitC* unit, void* view, int32_t* width, int32_t* height) {
    if (!unit || !view || !width || !height) return -1;
    auto* object = static_cast<IPlugView*>(view);
    ViewRect rect{};
    if (object->vtbl->getSize(object, &rect) != kResultOk) return -1;
    *width = rect.right - rect.left;
    *height = rect.bottom - rect.top;
    return 0;
}

void vst3_editor_set_resize_cb(Vst3UnitC* unit, Vst3ResizeCallback callback, void* context) {
    // The frame is made by vst3_editor_create, so a callback set before the first editor has no
    // effect.
    if (!unit || !unit->frame) return;
    // The frame calls back only if both pointers are set, so a callback with a null context is
    // never called.
    unit->frame->setCallback(callback, callback ? context : nullptr);
}

// Tells the view its new size as a rectangle from the origin; the parent window is not touched
// here.
int32_t vst3_editor_resize(Vst3UnitC* unit, void* view, int32_t width, int32_t height) {
    if (!unit || !view || width < 1 || height < 1) return -1;
    auto* object = static_cast<IPlugView*>(view);
    ViewRect rect{0, 0, width, height};
    return object->vtbl->onSize(object, &rect) == kResultOk ? 0 : -1;
}

}  // extern "C"
