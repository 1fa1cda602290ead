#pragma once
// A compiled filter script: its text, domain, tree and the flat instruction list the tree compiles
// to. Immutable after creation and shared freely between threads; evaluation takes no lock,
// touches no shared state and never allocates, so it runs on the audio render thread.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/layers/MidiEnv.h"
#include "model/layers/MidiExpr.h"
#include "model/layers/MidiExpressionDomain.h"
#include "model/layers/MidiExpressionError.h"
#include "model/layers/MidiResult.h"

namespace qarn {

namespace midi_program {
class Decisions;
}

class MidiExpression {
public:
    // The process-wide compile cache holds at most this many expressions; the store that would
    // exceed it empties the cache first.
    static constexpr std::size_t cacheCapacity = 128;

    // Compiles the text exactly as given, through the cache. Errors are never cached.
    static MidiOutcome<std::shared_ptr<const MidiExpression>> compile(std::string_view source,
                                                                      MidiExpressionDomain domain);
    // Null for an absent text, a blank one, or one that fails to compile; otherwise `compile` of
    // the text trimmed of white space and line breaks.
    static std::shared_ptr<const MidiExpression> compiled(std::optional<std::string_view> source,
                                                          MidiExpressionDomain domain);

    const std::string& source() const { return source_; }
    MidiExpressionDomain domain() const { return domain_; }
    const MidiExpr& body() const { return body_; }
    // Whether the script reads any controller state (ccN); callers keep controller values only then.
    bool usesControlState() const { return usesControlState_; }

    // Looks the result up in the script's decision tree, or else runs the instruction list.
    MidiResult evaluate(const MidiEnv& env) const noexcept;
    // The instruction list alone (on a fixed stack), for scripts the decision tree does not take.
    MidiResult evaluateByInstructions(const MidiEnv& env) const noexcept;
    // The same result by walking the tree: the reference the instruction list is checked against.
    MidiResult evaluateByWalking(const MidiEnv& env) const noexcept;
    // `evaluate`, then, for a passing result without a pitch, the pitch transposed by the script's
    // transpose or else the event's.
    MidiResult routedNote(const MidiEnv& env) const noexcept;
    std::optional<std::uint8_t> routedPitch(const MidiEnv& env) const noexcept;
    bool passesControl(const MidiEnv& env) const noexcept;

    // Rounded (halves away from zero) and clamped; not-a-number and infinities give the low end.
    static std::uint8_t clampedPitch(double value) noexcept {  // 0...127
        return static_cast<std::uint8_t>(roundedWithin(value, 0, 127));
    }
    static std::uint8_t clampedVelocity(double value) noexcept {  // 1...127
        return static_cast<std::uint8_t>(roundedWithin(value, 1, 127));
    }
    // `std::clamp(std::round(value), low, high)` with `low` for a value that is not finite, inline
    // and without libm: these run per event on the render thread. Clamping first to one beyond
    // each end changes no result and keeps the integer part exact, and so the fraction too.
    static int roundedWithin(double value, int low, int high) noexcept {
        if (!std::isfinite(value)) return low;
        const double below = low - 1;
        const double above = high + 1;
        value = value < below ? below : value > above ? above : value;
        int whole = static_cast<int>(value);
        const double fraction = value - whole;
        whole += int(fraction >= 0.5) - int(fraction <= -0.5);
        return whole < low ? low : whole > high ? high : whole;
    }

    static std::vector<std::string> completionWords(MidiExpressionDomain domain);

    static std::size_t cachedExpressionCount();
    static void resetCacheForTesting();

    MidiExpression(const MidiExpression&) = delete;
    MidiExpression& operator=(const MidiExpression&) = delete;
    ~MidiExpression();

    // One step of the stack machine; its operation codes live with the evaluator.
    struct Instruction {
        std::uint8_t op = 0;
        std::uint8_t aux = 0;         // value kind, operator, comparison, controller or assignment flag
        std::uint8_t variable = 0;    // the variable a fused test reads
        std::uint8_t controller = 0;  // and its controller
        std::uint8_t assigns = 0;     // the variable a fused assignment writes
        bool drops = false;           // and whether it leaves its value
        std::int32_t target = 0;      // jump destination
        double constant = 0;
        // For the fused arithmetic steps: their read and arithmetic, chosen when compiling.
        double (*compute)(const MidiEnv& env, const Instruction& step) noexcept = nullptr;
    };
    // A script whose evaluation needs a deeper stack than this is walked instead (the parser's
    // bound keeps every accepted script within it).
    static constexpr std::size_t stackCapacity = 264;

private:
    MidiExpression(std::string source, MidiExpressionDomain domain, MidiExpr body);

    std::string source_;
    MidiExpressionDomain domain_;
    MidiExpr body_;
    bool usesControlState_;
    std::vector<Instruction> program_;  // empty when the script is walked
    // For a program without jumps, the kind of its value, known before it runs.
    std::optional<std::uint8_t> straightKind_;
    std::unique_ptr<const midi_program::Decisions> decisions_;  // null when the script has another shape
};

}  // namespace qarn
