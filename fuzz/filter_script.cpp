// Filter scripts from arbitrary text: the strict and lenient lexer agree on text the strict one
// takes, token positions lie inside the text, and a compiled script gives values in range, the
// same result every time for one event, and the result of walking its tree (also from the
// instruction list alone, and routed with the pitch completed).
#include <array>
#include <cstdint>

#include "FuzzSupport.h"
#include "model/layers/MidiExpression.h"
#include "model/layers/MidiLexer.h"

namespace {

void requireResultInRange(const qarn::MidiResult& result) {
    if (result.pitch) QARN_FUZZ_REQUIRE(*result.pitch <= 127);
    if (result.velocity) QARN_FUZZ_REQUIRE(*result.velocity >= 1 && *result.velocity <= 127);
    if (result.transpose) QARN_FUZZ_REQUIRE(*result.transpose >= -48 && *result.transpose <= 48);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const auto domain = input.byte() % 2 ? qarn::MidiExpressionDomain::control : qarn::MidiExpressionDomain::note;
    std::array<std::uint8_t, 8> ccState{};
    for (auto& value : ccState) value = input.byte();
    qarn::MidiEnv env;
    env.pitch = input.byte();
    env.velocity = input.byte();
    env.channel = input.byte();
    env.ccState = std::span<const std::uint8_t>(ccState.data(), input.byte() % (ccState.size() + 1));
    env.transpose = static_cast<std::int8_t>(input.byte());
    env.controlNumber = input.byte();
    env.controlValue = input.byte();
    env.bend = std::int64_t(input.word() % 16384);
    const std::string_view source = input.rest();

    qarn::MidiLexer lexer(source);
    const auto strict = lexer.tokenize();
    if (strict) {
        const auto& tokens = strict.value();
        QARN_FUZZ_REQUIRE(!tokens.empty() && tokens.back().isEnd());
        const auto characters = static_cast<std::int64_t>(lexer.characters().size());
        std::int64_t previousEnd = 0;
        for (const auto& token : tokens) {
            QARN_FUZZ_REQUIRE(token.line >= 1 && token.column >= 1 && token.length >= 0);
            QARN_FUZZ_REQUIRE(token.offset >= previousEnd && token.offset + token.length <= characters);
            previousEnd = token.offset + token.length;
        }
        QARN_FUZZ_REQUIRE(qarn::MidiLexer(source).tokenizeLenient() == tokens);
    } else {
        qarn::MidiLexer(source).tokenizeLenient();
    }

    const auto compiled = qarn::MidiExpression::compile(source, domain);
    if (!compiled) return 0;
    QARN_FUZZ_REQUIRE(strict.ok());  // what the lexer refuses never compiles
    const qarn::MidiExpression& script = *compiled.value();
    const qarn::MidiResult result = script.evaluate(env);
    requireResultInRange(result);
    QARN_FUZZ_REQUIRE(script.evaluate(env) == result);
    QARN_FUZZ_REQUIRE(script.evaluateByWalking(env) == result);
    QARN_FUZZ_REQUIRE(script.evaluateByInstructions(env) == result);
    const qarn::MidiResult routed = script.routedNote(env);
    requireResultInRange(routed);
    QARN_FUZZ_REQUIRE(routed.pass == result.pass && routed.velocity == result.velocity &&
                      routed.transpose == result.transpose);
    if (result.pass)
        QARN_FUZZ_REQUIRE(routed.pitch ==
                          (result.pitch ? *result.pitch
                                        : qarn::MidiExpression::clampedPitch(
                                              double(env.pitch) + double(result.transpose.value_or(env.transpose)))));
    if (const auto pitch = script.routedPitch(env)) QARN_FUZZ_REQUIRE(*pitch <= 127);
    QARN_FUZZ_REQUIRE(script.passesControl(env) == result.pass);
    return 0;
}
