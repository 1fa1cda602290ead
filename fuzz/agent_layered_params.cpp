// Agent parameters of the layered-track, track-link, effect-chain and track-preset methods, run
// against a small project: only agent errors escape; a refused call leaves the project as it was;
// every answer encodes; a write makes at most one undo step; stored chains, parameter values,
// mixes and layer filters stay in their ranges. In the text, $P, $L, $T and $A stand for the
// layered parent, its first layer, a plain track and an audio track.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "AgentMethodFuzz.h"
#include "FuzzSupport.h"
#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "edit/EffectParamDefs.h"

namespace {

std::string withTrackIDs(std::string_view text, const std::string& parent, const std::string& layer,
                         const std::string& plain, const std::string& audio) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size()) {
            const char key = text[i + 1];
            const std::string* id = key == 'P'   ? &parent
                                    : key == 'L' ? &layer
                                    : key == 'T' ? &plain
                                    : key == 'A' ? &audio
                                                 : nullptr;
            if (id) {
                out += *id;
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool chainInRange(const std::vector<qarn::EffectSlot>& chain) {
    if (chain.size() > 16) return false;
    for (const auto& slot : chain) {
        if (!(slot.mix >= 0 && slot.mix <= 1)) return false;
        for (const auto& def : qarn::EffectParamDefs::defs(slot)) {
            const float value = slot.paramValue(def.key, def.defaultValue);
            if (!(value >= def.minValue && value <= def.maxValue)) return false;
        }
    }
    return true;
}

bool filterInRange(const std::optional<qarn::LayerFilter>& filter) {
    if (!filter) return true;
    return !filter->isPassThrough() && 0 <= filter->keyLow && filter->keyLow <= filter->keyHigh &&
           filter->keyHigh <= 127 && 1 <= filter->velLow && filter->velLow <= filter->velHigh &&
           filter->velHigh <= 127 && -48 <= filter->transpose && filter->transpose <= 48;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qarn::AgentAPIMethod;
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const std::uint8_t selector = input.byte();
    static const AgentAPIMethod methods[] = {
        AgentAPIMethod::setEffectChain, AgentAPIMethod::addLayer,
        AgentAPIMethod::removeLayer,    AgentAPIMethod::detachLayer,
        AgentAPIMethod::setLayerFilter, AgentAPIMethod::saveAggregatePreset,
        AgentAPIMethod::linkTracks,     AgentAPIMethod::deleteAggregateTrack,
        AgentAPIMethod::unlinkTracks,   AgentAPIMethod::applyTrackPreset,
    };
    auto arranger = std::make_shared<qarn::Arranger>();
    const std::string plain = arranger->addTrackWithSound("gm-0", "Piano").id.string();
    arranger->setTrackEffects(0, {qarn::EffectSlot(qarn::EffectType::reverb)});
    const qarn::Track parent = *arranger->createAggregate("Stack", {qarn::Track("gm-1"), qarn::Track("gm-2")});
    const std::string layer = parent.layerIDs.front().string();
    qarn::AudioTrackItem audioTrack("Voice");
    arranger->addAudioTrack(audioTrack);
    const std::string audio = audioTrack.id.string();

    const std::string text = withTrackIDs(input.rest(), parent.id.string(), layer, plain, audio);
    if (!qarn::fuzz::runAgentMethod(arranger, methods, selector, text)) return 0;
    for (const auto& track : arranger->arrangement().tracks) {
        QARN_FUZZ_REQUIRE(chainInRange(track.effects));
        QARN_FUZZ_REQUIRE(filterInRange(track.layerFilter));
    }
    for (const auto& track : arranger->arrangement().audioTracks) QARN_FUZZ_REQUIRE(chainInRange(track.effects));
    qarn::fuzz::empty(qarn::fuzz::scratch());
    return 0;
}
