#include "model/layers/MidiExpression.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "model/layers/MidiExpressionParser.h"
#include "model/layers/MidiScriptText.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

enum class ValueKind : std::uint8_t { number, boolean, statement, action };

// Every kind converts to a number the same way (booleans and actions as 1 or 0, statements as
// the value they carry), and is true when that number is not zero; not-a-number counts as true.
struct Value {
    ValueKind kind;
    double number;
    bool isTrue() const { return number != 0.0; }
};

struct State {
    std::optional<std::uint8_t> pitch;
    std::optional<std::uint8_t> velocity;
    std::optional<std::int64_t> transpose;
};

double read(MidiVariable variable, const MidiEnv& env) noexcept {
    switch (variable.kind()) {
        case MidiVariable::Case::pitch: return env.pitch;
        case MidiVariable::Case::velocity: return env.velocity;
        case MidiVariable::Case::channel: return env.channel;
        case MidiVariable::Case::transpose: return static_cast<double>(env.transpose);
        case MidiVariable::Case::controlNumber: return env.controlNumber;
        case MidiVariable::Case::controlValue: return env.controlValue;
        case MidiVariable::Case::bend: return static_cast<double>(env.bend);
        case MidiVariable::Case::controlState: {
            const std::size_t n = variable.controller();
            return n < env.ccState.size() ? env.ccState[n] : 0.0;
        }
    }
    return 0;
}

std::int64_t clampedTranspose(double value) noexcept {
    if (!std::isfinite(value)) return -48;
    return static_cast<std::int64_t>(std::clamp(std::round(value), -48.0, 48.0));
}

double arithmetic(MidiBinaryOperator op, double a, double b) noexcept {
    switch (op) {
        case MidiBinaryOperator::add: return a + b;
        case MidiBinaryOperator::subtract: return a - b;
        case MidiBinaryOperator::multiply: return a * b;
        case MidiBinaryOperator::divide: return b == 0 ? 0 : a / b;
        case MidiBinaryOperator::remainder: return b == 0 ? 0 : std::fmod(a, b);
        default: return 0;
    }
}

// Recursion depth is the tree's height, which the parser bounds.
Value evaluateValue(const MidiExpr::Node& node, const MidiEnv& env, State& state) noexcept {
    auto child = [&node](std::size_t i) -> const MidiExpr::Node& { return node.children[i].node(); };
    switch (node.kind) {
        case MidiExpr::Kind::number: return {ValueKind::number, node.number};
        case MidiExpr::Kind::boolean: return {ValueKind::boolean, node.flag ? 1.0 : 0.0};
        case MidiExpr::Kind::variable: return {ValueKind::number, read(node.variable, env)};
        case MidiExpr::Kind::action:
            return {ValueKind::action, static_cast<MidiAction>(node.op) == MidiAction::pass ? 1.0 : 0.0};
        case MidiExpr::Kind::unary: {
            const double v = evaluateValue(child(0), env, state).number;
            if (static_cast<MidiUnaryOperator>(node.op) == MidiUnaryOperator::negate) return {ValueKind::number, -v};
            return {ValueKind::boolean, v == 0.0 ? 1.0 : 0.0};
        }
        case MidiExpr::Kind::binary: {
            const auto op = static_cast<MidiBinaryOperator>(node.op);
            if (op == MidiBinaryOperator::logicalAnd) {
                if (!evaluateValue(child(0), env, state).isTrue()) return {ValueKind::boolean, 0.0};
                return {ValueKind::boolean, evaluateValue(child(1), env, state).isTrue() ? 1.0 : 0.0};
            }
            if (op == MidiBinaryOperator::logicalOr) {
                if (evaluateValue(child(0), env, state).isTrue()) return {ValueKind::boolean, 1.0};
                return {ValueKind::boolean, evaluateValue(child(1), env, state).isTrue() ? 1.0 : 0.0};
            }
            const double a = evaluateValue(child(0), env, state).number;
            const double b = evaluateValue(child(1), env, state).number;
            switch (op) {
                case MidiBinaryOperator::equal: return {ValueKind::boolean, a == b ? 1.0 : 0.0};
                case MidiBinaryOperator::notEqual: return {ValueKind::boolean, a != b ? 1.0 : 0.0};
                case MidiBinaryOperator::less: return {ValueKind::boolean, a < b ? 1.0 : 0.0};
                case MidiBinaryOperator::lessOrEqual: return {ValueKind::boolean, a <= b ? 1.0 : 0.0};
                case MidiBinaryOperator::greater: return {ValueKind::boolean, a > b ? 1.0 : 0.0};
                case MidiBinaryOperator::greaterOrEqual: return {ValueKind::boolean, a >= b ? 1.0 : 0.0};
                default: return {ValueKind::number, arithmetic(op, a, b)};
            }
        }
        case MidiExpr::Kind::ternary:
            return evaluateValue(child(evaluateValue(child(0), env, state).isTrue() ? 1 : 2), env, state);
        case MidiExpr::Kind::assign: {
            const double v = evaluateValue(child(0), env, state).number;
            switch (node.variable.kind()) {
                case MidiVariable::Case::pitch: state.pitch = MidiExpression::clampedPitch(v); break;
                case MidiVariable::Case::velocity: state.velocity = MidiExpression::clampedVelocity(v); break;
                case MidiVariable::Case::transpose: state.transpose = clampedTranspose(v); break;
                default: break;  // the parser admits no other target
            }
            return {ValueKind::statement, v};
        }
        case MidiExpr::Kind::ifElse:
            if (evaluateValue(child(0), env, state).isTrue()) return evaluateValue(child(1), env, state);
            if (node.flag) return evaluateValue(child(2), env, state);
            return {ValueKind::statement, 0.0};
        case MidiExpr::Kind::sequence: {
            Value last{ValueKind::statement, 0.0};
            for (const MidiExpr& statement : node.children) last = evaluateValue(statement.node(), env, state);
            return last;
        }
    }
    return {ValueKind::statement, 0.0};
}

struct CompileCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const MidiExpression>> entries;
};

CompileCache& compileCache() {
    static CompileCache* cache = new CompileCache;  // lives for the process, also past static teardown
    return *cache;
}

}  // namespace

MidiExpression::MidiExpression(std::string source, MidiExpressionDomain domain, MidiExpr body)
    : source_(std::move(source)), domain_(domain), body_(std::move(body)), usesControlState_(body_.readsControlState()) {}

MidiOutcome<std::shared_ptr<const MidiExpression>> MidiExpression::compile(std::string_view source,
                                                                           MidiExpressionDomain domain) {
    std::string key = toString(domain);
    key += '\x01';
    key += source;
    CompileCache& cache = compileCache();
    {
        std::lock_guard lock(cache.mutex);
        if (auto found = cache.entries.find(key); found != cache.entries.end()) return found->second;
    }
    auto parsed = MidiExpressionParser(source, domain).parse();
    if (!parsed.ok()) return parsed.error();
    std::shared_ptr<const MidiExpression> expression(
        new MidiExpression(std::string(source), domain, std::move(parsed).value()));
    std::lock_guard lock(cache.mutex);
    if (cache.entries.size() >= cacheCapacity) cache.entries.clear();
    cache.entries.insert_or_assign(std::move(key), expression);
    return expression;
}

std::shared_ptr<const MidiExpression> MidiExpression::compiled(std::optional<std::string_view> source,
                                                               MidiExpressionDomain domain) {
    if (!source) return nullptr;
    const std::string text = unicode::trimmed(*source);
    if (text.empty()) return nullptr;
    auto result = compile(text, domain);
    return result.ok() ? result.value() : nullptr;
}

MidiResult MidiExpression::evaluate(const MidiEnv& env) const noexcept {
    State state;
    const Value value = evaluateValue(body_.node(), env, state);
    bool pass = false;
    std::optional<std::uint8_t> pitch = state.pitch;
    switch (value.kind) {
        case ValueKind::number:
            if (domain_ == MidiExpressionDomain::control) {
                pass = value.isTrue();
            } else {
                pass = true;
                pitch = clampedPitch(value.number);
            }
            break;
        case ValueKind::boolean:
        case ValueKind::action: pass = value.isTrue(); break;
        case ValueKind::statement: pass = true; break;
    }
    if (!pass) return MidiResult{};
    return MidiResult{true, pitch, state.velocity, state.transpose};
}

MidiResult MidiExpression::routedNote(const MidiEnv& env) const noexcept {
    MidiResult result = evaluate(env);
    if (result.pass && !result.pitch) {
        const std::int64_t transpose = result.transpose ? *result.transpose : env.transpose;
        result.pitch = clampedPitch(static_cast<double>(env.pitch) + static_cast<double>(transpose));
    }
    return result;
}

std::optional<std::uint8_t> MidiExpression::routedPitch(const MidiEnv& env) const noexcept {
    const MidiResult result = routedNote(env);
    if (!result.pass) return std::nullopt;
    return result.pitch;
}

bool MidiExpression::passesControl(const MidiEnv& env) const noexcept { return evaluate(env).pass; }

std::uint8_t MidiExpression::clampedPitch(double value) noexcept {
    if (!std::isfinite(value)) return 0;
    return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 127.0));
}

std::uint8_t MidiExpression::clampedVelocity(double value) noexcept {
    if (!std::isfinite(value)) return 1;
    return static_cast<std::uint8_t>(std::clamp(std::round(value), 1.0, 127.0));
}

std::vector<std::string> MidiExpression::completionWords(MidiExpressionDomain domain) {
    std::vector<std::string> words{"if", "else", "pass", "block", "true", "false"};
    if (domain == MidiExpressionDomain::control)
        words.insert(words.end(), {"cc", "value", "channel"});
    else
        words.insert(words.end(), {"pitch", "velocity", "channel", "transpose", "cc1", "cc7", "cc11", "cc64"});
    return words;
}

std::size_t MidiExpression::cachedExpressionCount() {
    CompileCache& cache = compileCache();
    std::lock_guard lock(cache.mutex);
    return cache.entries.size();
}

void MidiExpression::resetCacheForTesting() {
    CompileCache& cache = compileCache();
    std::unordered_map<std::string, std::shared_ptr<const MidiExpression>> dropped;
    {
        std::lock_guard lock(cache.mutex);
        dropped.swap(cache.entries);
    }
}

}  // namespace qarn
