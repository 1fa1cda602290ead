// Agent parameters of the track creation, instrument, note, tempo, time-signature and key methods,
// run against a small project with a plain, a layered and a vocal track ("@P", "@L", "@Y" for the
// first layer and "@V" in the input stand for their identifiers): only agent errors escape; a
// refused call leaves the project as it was; every answer encodes; a call records at most one undo
// step, and add_notes none when it reports a refusal; written notes, tempi, signatures and keys are
// in their ranges.
#include <cstdint>
#include <memory>
#include <string>

#include "AgentMethodFuzz.h"
#include "FuzzSupport.h"
#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "model/catalogue/TrackPreset.h"
#include "model/document/AppConstants.h"

namespace {

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool notesInRange(const qarn::Arrangement& arrangement) {
    for (const auto& track : arrangement.tracks)
        for (const auto& block : track.blocks)
            for (const auto& note : block.notes)
                if (note.note > 127 || note.velocity > 127 || note.durationTicks < 1) return false;
    return true;
}

bool timingInRange(const qarn::Arrangement& arrangement) {
    for (const auto& slot : arrangement.tempos)
        if (!(slot.tempo >= 40 && slot.tempo <= 300)) return false;
    for (const auto& slot : arrangement.timeSignatures) {
        const int64_t unit = slot.beatUnit;
        if (slot.beatsPerBar < 1 || slot.beatsPerBar > 32) return false;
        if (unit != 1 && unit != 2 && unit != 4 && unit != 8 && unit != 16 && unit != 32) return false;
    }
    for (const auto& slot : arrangement.keys)
        if (!qarn::AppConstants::noteMap().count(slot.key)) return false;
    return arrangement.mode == "major" || arrangement.mode == "minor";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qarn::AgentAPIMethod;
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const std::uint8_t selector = input.byte();
    static const AgentAPIMethod methods[] = {
        AgentAPIMethod::createTrack,      AgentAPIMethod::setInstrument, AgentAPIMethod::convertTrackSound,
        AgentAPIMethod::renderVocal,      AgentAPIMethod::addNotes,      AgentAPIMethod::setTempo,
        AgentAPIMethod::setTimeSignature, AgentAPIMethod::setKey,
    };
    auto arranger = std::make_shared<qarn::Arranger>();
    const std::string plain = arranger->addTrackWithSound("gm-0", "Piano").id.string();
    const std::string layered = arranger->addTrackWithSound("gm-5", "Strings").id.string();
    qarn::TrackPreset preset;
    preset.name = "Strings";
    for (const char* sound : {"gm-40", "gm-42"}) {
        qarn::LayerPreset layer;
        layer.name = sound;
        layer.soundID = sound;
        preset.layers.push_back(layer);
    }
    arranger->applyPresetToTrack(preset, layered);
    arranger->addVocalSynthTrack("Voice");
    const qarn::Arrangement& start = arranger->arrangement();
    std::string layer;
    for (const auto& track : start.tracks)
        if (track.id.string() == layered && !track.layerIDs.empty()) layer = track.layerIDs.front().string();
    const std::string vocal = start.tracks.back().id.string();

    std::string text(input.rest());
    replaceAll(text, "@P", plain);
    replaceAll(text, "@L", layered);
    replaceAll(text, "@Y", layer);
    replaceAll(text, "@V", vocal);
    const qarn::Arrangement before = arranger->arrangement();
    const auto run = qarn::fuzz::runAgentMethod(arranger, methods, selector, text);
    if (!run || !run->outcome) return 0;
    if (run->method == AgentAPIMethod::addNotes) {
        const auto* error = run->outcome->result["error"];
        QARN_FUZZ_REQUIRE(error != nullptr);
        if (!error->isNull()) QARN_FUZZ_REQUIRE(run->undoPushes == 0 && arranger->arrangement() == before);
    }
    QARN_FUZZ_REQUIRE(notesInRange(arranger->arrangement()));
    QARN_FUZZ_REQUIRE(timingInRange(arranger->arrangement()));
    return 0;
}
