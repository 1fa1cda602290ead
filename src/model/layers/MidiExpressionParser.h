#pragma once
// Recursive-descent parser of the filter-script language: token list in, syntax tree or the first
// error out. One parser parses one text once.
//
// Scripts arrive from presets, downloads and outside agents, so nesting is bounded before it can
// exhaust a stack: the language's counted constructs (if-conditions, else-if, bodies, blocks, unary
// operators, parentheses, ternary values) nest at most `maxNestingDepth` levels, and the tree as a
// whole, counting every level ("=" chains and operator runs included), at most
// `maxExpressionDepth`. Texts longer than `maxSourceLength` bytes are refused. All three refusals
// are `nestingTooDeep`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/layers/MidiExpr.h"
#include "model/layers/MidiExpressionDomain.h"
#include "model/layers/MidiExpressionError.h"
#include "model/layers/MidiToken.h"

namespace qarn {

class MidiExpressionParser {
public:
    static constexpr int maxNestingDepth = 64;
    static constexpr int maxExpressionDepth = 256;
    static constexpr std::size_t maxSourceLength = std::size_t{64} << 10;

    // Lexes at once (strict pass) and keeps the tokens or the lexing error.
    MidiExpressionParser(std::string_view source, MidiExpressionDomain domain);
    MidiExpressionParser(const MidiExpressionParser&) = delete;
    MidiExpressionParser& operator=(const MidiExpressionParser&) = delete;

    MidiOutcome<MidiExpr> parse();

private:
    struct Failure {
        MidiExpressionError error;
    };

    MidiExpr statementList(bool insideBlock);
    MidiExpr statement();
    MidiExpr ifStatement();
    MidiExpr body();
    MidiExpr block();
    MidiExpr assignment();
    MidiExpr ternary();
    MidiExpr binary(int minimumPrecedence);
    MidiExpr unary();
    MidiExpr primary();

    // Runs `read` one counted level deeper.
    template <class Read> MidiExpr nested(Read&& read);
    // Refuses a node deeper than the tree bound, reporting it at `at`.
    MidiExpr bounded(MidiExpr expr, const MidiToken& at);
    MidiVariable checkedVariable(const MidiToken& identifier, bool assigning);

    const MidiToken& token() const { return tokens_[index_]; }
    const MidiToken& next() const { return tokens_[index_ + 1 < tokens_.size() ? index_ + 1 : index_]; }
    void take();
    [[noreturn]] void fail(MidiExpressionError::Kind kind, std::string text, const MidiToken& at) const;

    std::vector<MidiToken> tokens_;
    MidiExpressionDomain domain_;
    std::size_t index_ = 0;
    int depth_ = 0;
    int assignmentLinks_ = 0;
    bool lastTakenWasCloseBrace_ = false;
    std::optional<MidiExpressionError> lexError_;
};

}  // namespace qarn
