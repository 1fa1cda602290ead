/*
 * Decides which pitch and velocity a layer sounds for a played note, which pitch it releases, and
 * which controllers reach it. Construction normalises the inputs and compiles the scripts; routing
 * then only reads these members. The one record that changes, the pitch sounded for a played key,
 * lives in the caller's MonitorNoteMap, so a note-on and its release must be given the same map. A
 * compiled note script takes the place of the filter's windows, and the velocity response comes
 * last in both cases.
 */
#include "model/layers/LayerRouter.h"

#include <algorithm>
#include <utility>

#include "model/document/Track.h"
#include "model/layers/MidiScriptText.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// An absent source sets neither output; a present one sets the script or the error. After an error
// `script` stays null, which the routing methods treat as having no script, so the filter's
// windows apply again.
void compileInto(const std::optional<std::string>& source, MidiExpressionDomain domain,
                 std::shared_ptr<const MidiExpression>& script, std::optional<MidiExpressionError>& error) {
    if (!source) return;
    auto result = MidiExpression::compile(*source, domain);
    if (result.ok()) script = result.value();
    else error = result.error();
}

// Absent equals only absent. Two present texts are compared by canonical equivalence, not byte by
// byte.
bool sameSource(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return midiscript::canonicallyEqual(*a, *b);
}

}  // namespace

LayerRouter::LayerRouter(std::optional<LayerFilter> filter, std::optional<std::string> script,
                         std::optional<std::string> ccScript, VelocityResponse velocityResponse)
    : filter_(LayerFilter::normalized(filter)), noteScriptSource_(normalizedScript(script)),
      ccScriptSource_(normalizedScript(ccScript)), velocityResponse_(std::move(velocityResponse)) {
    // The sources are already trimmed here, and a blank one has become absent, so it reaches no
    // compiler and leaves no error.
    compileInto(noteScriptSource_, MidiExpressionDomain::note, noteScript_, noteScriptError_);
    compileInto(ccScriptSource_, MidiExpressionDomain::control, ccScript_, ccScriptError_);
}

LayerRouter::LayerRouter(const Track& track)
    : LayerRouter(track.layerFilter, track.layerScript, track.layerCCScript, track.velocityResponse()) {}

const LayerRouter& LayerRouter::passThrough() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const LayerRouter router(std::nullopt, std::nullopt, std::nullopt, VelocityResponse::none());
    return router;
}

std::optional<std::string> LayerRouter::normalizedScript(const std::optional<std::string>& script) {
    if (!script) return std::nullopt;
    std::string text = unicode::trimmed(*script);
    if (text.empty()) return std::nullopt;
    return text;
}

LayerRouter LayerRouter::replacingFilter(std::optional<LayerFilter> filter) const {
    return LayerRouter(std::move(filter), noteScriptSource_, ccScriptSource_, velocityResponse_);
}

std::optional<LayerRouter::RoutedNote> LayerRouter::routeNoteOn(std::uint8_t key, std::uint8_t velocity,
                                                                std::uint8_t channel,
                                                                std::span<const std::uint8_t> ccState,
                                                                MonitorNoteMap* map) const noexcept {
    std::uint8_t pitch = key;
    if (noteScript_) {
        const MidiEnv env{key, velocity, channel, ccState, baseTranspose(), 0, 0, 8192};
        // The routed form completes the pitch inside the evaluation, where the tree knows whether it must.
        const MidiResult result = noteScript_->routedNote(env);
        // Returning before the record is made matters: the release must not find a pitch for a
        // note that never sounded.
        if (!result.pass) return std::nullopt;
        pitch = result.pitch.value_or(key);  // a passing routed note always has one
        // Keys from 128 up get no record; `routeNoteOff` has the same bound and computes their
        // pitch instead.
        if (map && key < 128) map->record(key, pitch);
    } else if (filter_) {
        const std::optional<std::uint8_t> sounded = LayerFilter::liveNoteOn(filter_, key, velocity);
        if (!sounded) return std::nullopt;
        pitch = *sounded;
    }
    // The response is given the sounded pitch, not the played key, so the tilt follows a
    // transposed note. With neither curve nor tilt the velocity passes unchanged.
    const bool shapes = velocityResponse_.curve() || velocityResponse_.keyTilt != 0;
    const std::uint8_t outVelocity = shapes ? VelocityResponse::map(pitch, velocity, velocityResponse_.curve(),
                                                                    velocityResponse_.keyTilt)
                                            : velocity;
    return RoutedNote{pitch, outVelocity};
}

std::optional<std::uint8_t> LayerRouter::routeNoteOff(std::uint8_t key, MonitorNoteMap* map) const noexcept {
    // The map is consulted only when a script may have chosen the pitch and the key can have a
    // record. Otherwise the pitch is computed: without a script, key 60 and transpose -12 release
    // 48.
    if (!noteScript_ || !map || key >= 128) {
        // Without a record, the release goes where a note-on without a chosen pitch sounded.
        if (!noteScript_) return LayerFilter::liveNoteOff(filter_, key);
        return MidiExpression::clampedPitch(static_cast<double>(key) + static_cast<double>(baseTranspose()));
    }
    // A key with nothing recorded had its note-on dropped: releasing anything would cut a note
    // this layer sounded for another key.
    return map->take(key);
}

bool LayerRouter::passesControl(std::uint8_t controller, std::uint8_t value, std::int64_t bend,
                                std::uint8_t channel) const noexcept {
    // A controller script that failed to compile is null as well, so it lets everything through.
    if (!ccScript_) return true;
    const MidiEnv env{0, 0, channel, {}, 0, controller, value, bend};
    return ccScript_->passesControl(env);
}

bool LayerRouter::blocksController(std::uint8_t controller) const noexcept {
    if (!ccScript_) return false;
    // Only the two end values are tried, on channel 0 with the bend centred. Passing value 0
    // settles the answer without a second evaluation.
    if (ccScript_->passesControl(MidiEnv{0, 0, 0, {}, 0, controller, 0, 8192})) return false;
    return !ccScript_->passesControl(MidiEnv{0, 0, 0, {}, 0, controller, 127, 8192});
}

bool operator==(const LayerRouter& a, const LayerRouter& b) {
    return a.filter_ == b.filter_ && sameSource(a.noteScriptSource_, b.noteScriptSource_) &&
           sameSource(a.ccScriptSource_, b.ccScriptSource_) && a.velocityResponse_ == b.velocityResponse_;
}

}  // namespace qarn
