#pragma once
// One layer's routing of notes and controllers: its key/velocity filter, its note and controller
// scripts and its velocity response. Immutable; a changed layer makes a new router. Routing
// compiles nothing and allocates nothing, so it runs on the render thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "model/layers/LayerFilter.h"
#include "model/layers/MidiExpression.h"
#include "model/layers/MidiExpressionError.h"
#include "model/layers/MonitorNoteMap.h"
#include "model/layers/VelocityResponse.h"

namespace qarn {

class LayerRouter {
public:
    struct RoutedNote {
        std::uint8_t note = 0;
        std::uint8_t velocity = 0;
        friend bool operator==(const RoutedNote&, const RoutedNote&) = default;
    };

    // Normalises the filter, trims the script texts (blank is absent) and compiles them through
    // the shared cache; a script that fails keeps its error and acts as absent.
    LayerRouter(std::optional<LayerFilter> filter, std::optional<std::string> script,
                std::optional<std::string> ccScript, VelocityResponse velocityResponse);

    static const LayerRouter& passThrough();
    // Trimmed of white space and line breaks; absent when absent or blank.
    static std::optional<std::string> normalizedScript(const std::optional<std::string>& script);

    // The same scripts (compiled again from their sources) and velocity response, a new filter.
    LayerRouter replacingFilter(std::optional<LayerFilter> filter) const;

    const std::optional<LayerFilter>& filter() const { return filter_; }
    const std::shared_ptr<const MidiExpression>& noteScript() const { return noteScript_; }
    const std::shared_ptr<const MidiExpression>& ccScript() const { return ccScript_; }
    const std::optional<std::string>& noteScriptSource() const { return noteScriptSource_; }
    const std::optional<std::string>& ccScriptSource() const { return ccScriptSource_; }
    const std::optional<MidiExpressionError>& noteScriptError() const { return noteScriptError_; }
    const std::optional<MidiExpressionError>& ccScriptError() const { return ccScriptError_; }
    const VelocityResponse& velocityResponse() const { return velocityResponse_; }

    // No filter and no script sources; the velocity response is not considered.
    bool isPassThrough() const { return !filter_ && !noteScriptSource_ && !ccScriptSource_; }
    std::int64_t baseTranspose() const { return filter_ ? filter_->transpose : 0; }

    // The pitch and velocity a layer sounds for a played note, or absent when it drops the note.
    // With a note script the script alone decides (the filter gives only its transpose) and the
    // sounded pitch is recorded in `map`; without one the filter's windows decide.
    std::optional<RoutedNote> routeNoteOn(std::uint8_t key, std::uint8_t velocity, std::uint8_t channel,
                                          std::span<const std::uint8_t> ccState, MonitorNoteMap* map) const noexcept;
    // The pitch to release for a played key, or absent when there is nothing to release: with a
    // note script and a map, the pitch recorded at note-on (absent when the note-on was dropped);
    // otherwise key + the filter's transpose.
    std::optional<std::uint8_t> routeNoteOff(std::uint8_t key, MonitorNoteMap* map) const noexcept;
    // Whether the layer receives a controller (pitch-bend is controller 224 with the bend's upper
    // seven bits as value). Always true without a controller script.
    bool passesControl(std::uint8_t controller, std::uint8_t value, std::int64_t bend,
                       std::uint8_t channel) const noexcept;
    // True when the controller script blocks the controller at both value 0 and value 127.
    bool blocksController(std::uint8_t controller) const noexcept;

    // Filters, script sources and velocity responses; compiled scripts follow from the sources.
    friend bool operator==(const LayerRouter& a, const LayerRouter& b);

private:
    std::optional<LayerFilter> filter_;
    std::shared_ptr<const MidiExpression> noteScript_;
    std::shared_ptr<const MidiExpression> ccScript_;
    std::optional<std::string> noteScriptSource_;
    std::optional<std::string> ccScriptSource_;
    std::optional<MidiExpressionError> noteScriptError_;
    std::optional<MidiExpressionError> ccScriptError_;
    VelocityResponse velocityResponse_;
};

}  // namespace qarn
