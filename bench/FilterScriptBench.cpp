// Filter-script costs: evaluation per event (render thread), compilation and highlighting. The
// typical, shift and control scripts are measured beside hand-written functions doing the same
// per event (the floor), and the typical one beside the tree walk the compiled forms replaced.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "model/layers/LayerRouter.h"
#include "model/layers/MidiExpression.h"
#include "model/layers/MidiExpressionParser.h"
#include "model/layers/MidiSyntaxHighlighter.h"

namespace {

using namespace qarn;

// A bare expression with neither assignment nor branch, the lightest of the note scripts here.
constexpr const char* simpleScript = "pitch + 12";
// One script with three outcomes. Velocity 10 is blocked; pitch 90 at velocity 100 becomes pitch
// 84 at velocity 80; pitch 60 at velocity 100 goes to 72 with controller 64 at 127, and stays 60
// with it at 0.
constexpr const char* typicalScript =
    "if velocity < 20 { block } else if pitch > 84 { pitch = 84; velocity = velocity * 0.8 } "
    "else { transpose = cc64 > 63 ? 12 : 0 }";
// The common shape: transpose and scale, no branch.
constexpr const char* shiftScript = "pitch = pitch + 12; velocity = velocity * 0.8";
// A condition rather than statements: controller 64 is turned away, the bend wheel passes only
// above 8192, and every other controller passes whatever the bend.
constexpr const char* controlScript = "cc != 64 && (cc != bendWheel || bend > 8192)";

// The text must compile in the given domain, as the result is unwrapped with no fallback.
std::shared_ptr<const MidiExpression> compiled(const char* text, MidiExpressionDomain domain) {
    return MidiExpression::compile(text, domain).value();
}

// `typicalScript` written out by hand, with `routedNote`'s completion of the pitch.
MidiResult typicalByHand(const MidiEnv& env) {
    // A default result stands for a blocked note. Returning here also skips the pitch completion
    // below, which is for passing notes only.
    if (env.velocity < 20) return MidiResult{};
    MidiResult result{true, std::nullopt, std::nullopt, std::nullopt};
    if (env.pitch > 84) {
        result.pitch = 84;
        result.velocity = MidiExpression::clampedVelocity(env.velocity * 0.8);
    } else {
        // A controller state too short to hold entry 64 reads as 0, so the pedal counts as up.
        const double sustain = env.ccState.size() > 64 ? env.ccState[64] : 0.0;
        result.transpose = sustain > 63 ? 12 : 0;
    }
    // The script's transpose replaces the incoming one and is not added to it. With an incoming 3
    // and the pedal up, the script's 0 wins and pitch 60 stays 60. Only the last branch gets here
    // without a pitch, and it has set a transpose by then.
    if (!result.pitch)
        result.pitch = MidiExpression::clampedPitch(double(env.pitch) +
                                                    double(result.transpose.value_or(env.transpose)));
    return result;
}

// `shiftScript` written out by hand; the pitch is chosen, so `routedNote` completes nothing.
MidiResult shiftByHand(const MidiEnv& env) {
    // The sum is made in double and clamped afterwards, so pitch 120 reaches the clamp as 132
    // instead of wrapping in eight bits. The empty transpose shows that the script set none.
    return MidiResult{true, MidiExpression::clampedPitch(double(env.pitch) + 12),
                      MidiExpression::clampedVelocity(double(env.velocity) * 0.8), std::nullopt};
}

// Drives scripts and hand-written functions with the same events, so the loop's own cost is equal
// on both sides and the difference lies in `route`. As a template it calls the function or lambda
// directly, with no type-erased wrapper to add to the time.
template <class Route> void routeNotes(benchmark::State& state, Route&& route) {
    std::array<std::uint8_t, 128> cc{};
    cc[64] = 127;
    // The velocity is the pitch with its lowest bit set, so the pitch alone picks the branch of
    // the typical script: 0 to 19 give at most 19 and are blocked, 20 to 84 take the transpose
    // branch, and 85 to 127 are capped at 84.
    std::uint8_t pitch = 0;
    for (auto _ : state) {
        // Sustain flips every 128 events so that every branch of the typical script is taken.
        const MidiEnv env{pitch, static_cast<std::uint8_t>(pitch | 1), 0, cc, 0, 0, 0, 8192};
        benchmark::DoNotOptimize(route(env));
        pitch = static_cast<std::uint8_t>((pitch + 1) & 127);
        // The exclusive or swaps 127 and 0, so one pass over the pitches has the pedal down and
        // the next has it up.
        if (pitch == 0) cc[64] ^= 127;
    }
}

// Compiles once before the timed loop, which then pays for evaluation and the completion of the
// pitch only.
void evaluateNotes(benchmark::State& state, const char* text) {
    const auto expression = compiled(text, MidiExpressionDomain::note);
    routeNotes(state, [&](const MidiEnv& env) { return expression->routedNote(env); });
}

void BM_EvaluateSimpleNoteScript(benchmark::State& state) { evaluateNotes(state, simpleScript); }
void BM_EvaluateTypicalNoteScript(benchmark::State& state) { evaluateNotes(state, typicalScript); }

void BM_TypicalNoteScriptByHand(benchmark::State& state) {
    // The floor must do what the script does, or the ratio means nothing.
    const auto expression = compiled(typicalScript, MidiExpressionDomain::note);
    // Compares all 2 × 128 × 128 = 32768 combinations of pedal, pitch and velocity. This happens
    // before the timed loop starts and so stays out of the result.
    std::array<std::uint8_t, 128> cc{};
    for (int sustain : {0, 127})
        for (int pitch = 0; pitch < 128; ++pitch)
            for (int velocity = 0; velocity < 128; ++velocity) {
                cc[64] = static_cast<std::uint8_t>(sustain);
                const MidiEnv env{std::uint8_t(pitch), std::uint8_t(velocity), 0, cc, 3, 0, 0, 8192};
                if (!(typicalByHand(env) == expression->routedNote(env))) {
                    std::fprintf(stderr, "hand-written floor disagrees at pitch %d velocity %d\n", pitch, velocity);
                    // Ends the whole program, so no later benchmark reports beside a floor that
                    // differs.
                    std::abort();
                }
            }
    routeNotes(state, typicalByHand);
}

void BM_EvaluateShiftNoteScript(benchmark::State& state) { evaluateNotes(state, shiftScript); }

void BM_ShiftNoteScriptByHand(benchmark::State& state) {
    const auto expression = compiled(shiftScript, MidiExpressionDomain::note);
    // The shift script reads no controller, so one all-zero state is enough and only the 128 × 128
    // pairs of pitch and velocity are compared.
    const std::array<std::uint8_t, 128> cc{};
    for (int pitch = 0; pitch < 128; ++pitch)
        for (int velocity = 0; velocity < 128; ++velocity) {
            const MidiEnv env{std::uint8_t(pitch), std::uint8_t(velocity), 0, cc, 3, 0, 0, 8192};
            if (!(shiftByHand(env) == expression->routedNote(env))) {
                std::fprintf(stderr, "hand-written floor disagrees at pitch %d velocity %d\n", pitch, velocity);
                std::abort();
            }
        }
    routeNotes(state, shiftByHand);
}

void BM_WalkTypicalNoteScript(benchmark::State& state) {
    const auto expression = compiled(typicalScript, MidiExpressionDomain::note);
    routeNotes(state, [&](const MidiEnv& env) {
        MidiResult result = expression->evaluateByWalking(env);
        // The walk returns the result without a completed pitch, so the step `routedNote` includes
        // is added here to keep the two comparable. A blocked note is left as it is.
        if (result.pass && !result.pitch)
            result.pitch = MidiExpression::clampedPitch(double(env.pitch) +
                                                        double(result.transpose.value_or(env.transpose)));
        return result;
    });
}

void BM_EvaluateDeepestOperatorRun(benchmark::State& state) {
    std::string run = "pitch";
    // Starts at 1 because "pitch" is already the first operand: a limit of 4 would give "pitch + 1
    // + 1 + 1". The run follows the parser's limit if that changes.
    for (int i = 1; i < MidiExpressionParser::maxExpressionDepth; ++i) run += " + 1";
    const auto expression = compiled(run.c_str(), MidiExpressionDomain::note);
    // Calls `evaluate`, not `routedNote`, so completing the pitch is not part of this time.
    for (auto _ : state) benchmark::DoNotOptimize(expression->evaluate(MidiEnv{60, 100, 0, {}, 0, 0, 0, 8192}));
}

// `controlScript` written out by hand (224 is the bend wheel's controller). Out of line: inlined
// into the loop, the events' constant bend would fold its test away and the floor would do less
// than the script.
[[gnu::noinline]] bool controlByHand(const MidiEnv& env) {
    // The order of the tests matters for the cost: 64 is decided by the first comparison, and the
    // bend is read only for 224.
    return env.controlNumber != 64 && (env.controlNumber != 224 || double(env.bend) > 8192);
}

// Numbers cycle through 0 to 127, so one event in 128 is controller 64 and is turned away, while
// the others pass on their number alone.
template <class Route> void routeControls(benchmark::State& state, Route&& route) {
    std::uint8_t number = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(route(MidiEnv{0, 0, 0, {}, 0, number, 64, 9000}));
        number = static_cast<std::uint8_t>((number + 1) & 127);
    }
}

void BM_EvaluateControlScript(benchmark::State& state) {
    const auto expression = compiled(controlScript, MidiExpressionDomain::control);
    routeControls(state, [&](const MidiEnv& env) { return expression->passesControl(env); });
}

void BM_ControlScriptByHand(benchmark::State& state) {
    const auto expression = compiled(controlScript, MidiExpressionDomain::control);
    // Goes to 255 because the bend wheel's 224 lies above the ordinary controllers. The bends 8192
    // and 8193 sit on either side of the script's strict comparison: the first is refused, the
    // second passes.
    for (int number = 0; number < 256; ++number)
        for (std::int64_t bend : {0, 8192, 8193, 16383}) {
            const MidiEnv env{0, 0, 0, {}, 0, std::uint8_t(number), 64, bend};
            if (controlByHand(env) != expression->passesControl(env)) {
                std::fprintf(stderr, "hand-written floor disagrees at controller %d bend %lld\n", number,
                             static_cast<long long>(bend));
                std::abort();
            }
        }
    routeControls(state, controlByHand);
}

void BM_RouteNoteOnAndOff(benchmark::State& state) {
    const LayerRouter router(LayerFilter(36, 96, 1, 127, -12), typicalScript, controlScript,
                             VelocityResponse(std::nullopt, 0.5));
    MonitorNoteMap map;
    const std::array<std::uint8_t, 128> cc{};
    std::uint8_t key = 0;
    for (auto _ : state) {
        // The note-off uses the key and map of the note-on just before it, so each iteration is a
        // complete pair and times both directions together.
        benchmark::DoNotOptimize(router.routeNoteOn(key, 100, 0, cc, &map));
        benchmark::DoNotOptimize(router.routeNoteOff(key, &map));
        key = static_cast<std::uint8_t>((key + 1) & 127);
    }
}

void BM_ParseTypicalScript(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(MidiExpressionParser(typicalScript, MidiExpressionDomain::note).parse());
}

void BM_CompileUncached(benchmark::State& state) {
    for (auto _ : state) {
        // Needed in every iteration, or only the first would compile and the rest would measure
        // the cache. The reset is therefore part of the time.
        MidiExpression::resetCacheForTesting();
        benchmark::DoNotOptimize(MidiExpression::compile(typicalScript, MidiExpressionDomain::note));
    }
}

void BM_CompileCacheHit(benchmark::State& state) {
    // Compiles the script once, untimed, so that the first timed call does not pay for the
    // compilation.
    compiled(typicalScript, MidiExpressionDomain::note);
    for (auto _ : state) benchmark::DoNotOptimize(MidiExpression::compile(typicalScript, MidiExpressionDomain::note));
}

void BM_HighlightTypicalScript(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(MidiSyntaxHighlighter::spans(typicalScript));
}

}  // namespace

// Benchmarks run in the order they are registered, so each hand-written floor reports directly
// after the script it is compared with.
BENCHMARK(BM_EvaluateSimpleNoteScript);
BENCHMARK(BM_EvaluateTypicalNoteScript);
BENCHMARK(BM_TypicalNoteScriptByHand);
BENCHMARK(BM_EvaluateShiftNoteScript);
BENCHMARK(BM_ShiftNoteScriptByHand);
BENCHMARK(BM_WalkTypicalNoteScript);
BENCHMARK(BM_EvaluateDeepestOperatorRun);
BENCHMARK(BM_EvaluateControlScript);
BENCHMARK(BM_ControlScriptByHand);
BENCHMARK(BM_RouteNoteOnAndOff);
BENCHMARK(BM_ParseTypicalScript);
BENCHMARK(BM_CompileUncached);
BENCHMARK(BM_CompileCacheHit);
BENCHMARK(BM_HighlightTypicalScript);
