/*
 * Supplies two interchangeable annotators behind one interface: one forwards to the block
 * analyzer, the other ignores its input. Both classes stay private to this file, so callers reach
 * them only as const references from the two accessors.
 */
#include "theory/BlockAnnotator.h"

#include "theory/BlockAnalyzer.h"

namespace qarn {

namespace {

class NullBlockAnnotator final : public BlockAnnotator {
public:
    std::optional<BlockAnnotation> analyze(std::span<const MIDINote>, const std::vector<TimeSignatureSlot>&,
                                           const std::optional<std::string>&) const override {
        return std::nullopt;
    }
    std::string summary(const BlockAnnotation&) const override { return {}; }
};

class AnalyzingBlockAnnotator final : public BlockAnnotator {
public:
    std::optional<BlockAnnotation> analyze(std::span<const MIDINote> notes,
                                           const std::vector<TimeSignatureSlot>& timeSignatures,
                                           const std::optional<std::string>& soundName) const override {
        // Thresholds are fixed here: a caller of the interface cannot pass its own configuration.
        return BlockAnalyzer::analyze(notes, timeSignatures, soundName, AnalyzerConfig::defaults());
    }
    std::string summary(const BlockAnnotation& annotation) const override { return annotation.summary(); }
};

}  // namespace

const BlockAnnotator& BlockAnnotator::null() {
    // Built once on first call, even with competing threads; with no fields, it has no state to
    // guard.
    static const NullBlockAnnotator instance;
    return instance;
}

const BlockAnnotator& BlockAnnotator::analyzer() {
    static const AnalyzingBlockAnnotator instance;
    return instance;
}

}  // namespace qarn
