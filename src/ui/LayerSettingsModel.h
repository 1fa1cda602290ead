#pragma once
// The model behind the panel that edits one layer's rules: its key and velocity window with
// transpose, its note and controller scripts and its pan. It keeps a draft, tries the scripts on
// sample input, summarises which keys a note script lets through, and writes the whole draft back
// as one undoable step. Main thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/layers/LayerFilter.h"
#include "model/layers/MidiExpressionError.h"
#include "platform/Observable.h"

namespace qarn {

class Arranger;

enum class LayerNoteRuleMode { filter, script };
const char* toString(LayerNoteRuleMode mode);
std::optional<LayerNoteRuleMode> layerNoteRuleModeFromString(std::string_view text);

enum class LayerRule { note, control };
const char* toString(LayerRule rule);
std::optional<LayerRule> layerRuleFromString(std::string_view text);

class LayerSettingsModel {
public:
    struct TrialResult {
        bool passed = false;
        std::optional<std::uint8_t> pitch;
        std::optional<std::uint8_t> velocity;
        std::optional<MidiExpressionError> error;
        bool operator==(const TrialResult&) const = default;
    };

    struct AllowanceSummary {
        int allowedCount = 0;
        int total = 128;
        std::vector<std::uint8_t> allowedPitches;  // ascending

        // "C-2" for 0, "C3" for 60, "G8" for 127.
        std::vector<std::string> allowedNames() const;
        bool isAllBlocked() const { return allowedCount == 0; }
        bool isAllPassed() const { return allowedCount == total; }
        bool operator==(const AllowanceSummary&) const = default;
    };

    // The velocity of the notes an allowance summary is computed with.
    static constexpr std::uint8_t allowanceVelocity = 100;
    // Summaries kept across models; the store that would pass this empties the cache first.
    static constexpr std::size_t allowanceCacheCapacity = 32;
    // Summaries computed without the cache, process-wide.
    static int allowanceEvaluations;
    static std::size_t allowanceCacheCount();
    // Empties the cache and sets the counter to 0.
    static void resetForTesting();

    // Seeds the draft from the layer whose identifier, as canonical upper-case text, is `trackID`
    // exactly; an unknown identifier gives the pass-all draft.
    LayerSettingsModel(Arranger& arranger, std::string trackID, std::function<void()> onFinish);
    LayerSettingsModel(const LayerSettingsModel&) = delete;
    LayerSettingsModel& operator=(const LayerSettingsModel&) = delete;

    Observable<LayerFilter> draft;
    Observable<LayerNoteRuleMode> mode{LayerNoteRuleMode::filter};
    Observable<float> draftPan{0};
    Observable<std::string> noteText;
    Observable<std::string> ccText;

    const std::string& trackID() const { return trackID_; }
    const std::string& layerName() const { return layerName_; }

    // The script badge in script mode with a note script, else the draft's filter summary.
    std::optional<std::string> previewSummary() const;
    // The draft normalised; a draft passing everything becomes the pass-all filter.
    void settle();
    void nudgeTranspose(std::int64_t step);
    // Pass-all draft and centred pan; the mode and the scripts stay.
    void reset();

    std::optional<MidiExpressionError> noteError() const;
    std::optional<MidiExpressionError> ccError() const;
    // Adds a controller rule that every event must also pass.
    void appendControlRule(const std::string& rule);

    TrialResult trialNote(std::uint8_t pitch, std::uint8_t velocity) const;
    TrialResult trialControl(std::uint8_t controller, std::uint8_t value) const;
    std::optional<AllowanceSummary> allowanceSummary() const;

    // Writes the draft back in one undoable step, then finishes the panel whatever the answer.
    bool apply();
    void cancel();

    static std::string message(const MidiExpressionError& error, LayerRule rule);

private:
    Arranger& arranger_;
    std::string trackID_;
    std::string layerName_;
    std::function<void()> onFinish_;
};

// The script manual the panel shows.
namespace LayerScriptDocumentation {
std::vector<std::pair<std::string, std::string>> sections();
std::vector<std::string> examples(LayerRule rule);
std::string markdown();
}  // namespace LayerScriptDocumentation

}  // namespace qarn
