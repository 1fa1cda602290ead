#pragma once
// A drum pattern played through the SFZ sampler: the pattern becomes a one-track project on the
// standard drum kit, rendered by the offline renderer and returned as mono samples. Also the mono
// WAV writer of generated audio.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/mix/MixdownRequest.h"
#include "audio/sources/synth/SynthSpec.h"
#include "foundation/PCMSampleBuffer.h"
#include "model/document/Arrangement.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"
#include "platform/Error.h"

namespace qarn {

namespace SFZPatternRenderer {

class SFZPatternRenderError : public Error {
public:
    enum class Kind { renderFailed, notDrumSpec, noVoices, silentOutput };

    static SFZPatternRenderError renderFailed(std::string description);
    static SFZPatternRenderError notDrumSpec();
    static SFZPatternRenderError noVoices();
    static SFZPatternRenderError silentOutput();

    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    std::string describe() const override;

private:
    SFZPatternRenderError(Kind kind, std::string description);
    Kind kind_;
    std::string description_;
};

// The General MIDI percussion note of a drum voice.
std::uint8_t noteFor(DrumKind kind);
// A voice's velocity scaled as (v · 0.75 + 0.25) · 127, cut to an integer and limited to 0…255:
// the note's byte, before the sampler clamps to 127.
std::uint8_t velocityFor(float velocity);

// The one-track project and the request that renders it. Throws notDrumSpec or noVoices.
Arrangement makeArrangement(const SynthSpec& pattern, double durationTicks, std::int64_t beatsPerBar,
                            const std::vector<TempoSlot>& tempoSlots,
                            const std::vector<TimeSignatureSlot>& timeSignatures);
MixdownRequest makeRequest(const Arrangement& arrangement, double sampleRate,
                           MixdownRequest::SFZAssetResolver assetResolver);

using Outcome = std::variant<std::vector<float>, std::exception_ptr>;

// Main thread; returns at once and calls `completion` once on the main loop with the mono mix, or
// with SFZPatternRenderError (renderFailed carries another error's message).
void render(const SynthSpec& pattern, double durationTicks, std::int64_t beatsPerBar,
            const std::vector<TempoSlot>& tempoSlots, const std::vector<TimeSignatureSlot>& timeSignatures,
            double sampleRate, MixdownRequest::SFZAssetResolver assetResolver, std::function<void(Outcome)> completion);

}  // namespace SFZPatternRenderer

class SynthWAVError : public Error {
public:
    enum class Kind { invalidInput };
    SynthWAVError() : Error("invalidInput") {}
    Kind kind() const { return Kind::invalidInput; }
    std::string describe() const override { return "invalidInput"; }
};

namespace SynthWAV {

// One channel of 32-bit floats. Throws SynthWAVError for empty samples or a rate not above 0 (and
// writes nothing), else the writer's error.
void writeMono(const std::vector<float>& samples, double sampleRate, const std::filesystem::path& url);
std::optional<PCMSampleBuffer> buffer(const std::vector<float>& samples, double sampleRate);
std::vector<float> downmix(const PCMSampleBuffer& buffer);

}  // namespace SynthWAV

}  // namespace qarn
