// The arguments of the assistant's "generateAudio" command: SynthSpec::parse of the JSON text, and
// the engine rendering a short segment of what was accepted.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzSupport.h"
#include "audio/sources/synth/SynthEngine.h"
#include "audio/sources/synth/SynthSpec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::Json arguments;
    try {
        arguments = qarn::Json::parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const qarn::Json::exception&) {
        return 0;
    }
    const auto parsed = qarn::SynthSpec::parse(arguments);
    if (const auto* error = std::get_if<qarn::AICommandError>(&parsed)) {
        QARN_FUZZ_REQUIRE(error->message() == qarn::SynthSpec::styleErrorMessage ||
                          error->message() == qarn::SynthSpec::voicesErrorMessage);
        return 0;
    }
    const qarn::SynthSpec& synth = std::get<qarn::SynthSpec>(parsed);
    QARN_FUZZ_REQUIRE(synth.velocity >= 0 && synth.velocity <= 1);
    for (const std::string& name : synth.notes)
        if (const auto hz = qarn::SynthNote::frequency(name)) QARN_FUZZ_REQUIRE(std::isfinite(*hz) && *hz >= 0);

    // A short segment at a low rate keeps each input quick; with one seed it repeats exactly.
    constexpr double rate = 4000;
    qarn::SynthRandom first(1), second(1);
    const auto once = qarn::SynthEngine::renderSegment(synth, 0.25, 2, 0.05, 4, rate, first);
    const auto again = qarn::SynthEngine::renderSegment(synth, 0.25, 2, 0.05, 4, rate, second);
    QARN_FUZZ_REQUIRE(once.size() == 1000);
    QARN_FUZZ_REQUIRE(once == again);
    for (const float sample : once) QARN_FUZZ_REQUIRE(std::isfinite(sample) && std::abs(sample) <= 0.8901f);
    QARN_FUZZ_REQUIRE(once.front() == 0.0f);
    return 0;
}
