#pragma once
// How the assistant's note writing annotates the blocks it wrote: the block analyzer with its
// default thresholds, or the null form that annotates nothing (summary empty).
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/document/BlockAnnotation.h"
#include "model/document/MIDINote.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn {

class BlockAnnotator {
public:
    virtual ~BlockAnnotator() = default;

    virtual std::optional<BlockAnnotation> analyze(std::span<const MIDINote> notes,
                                                   const std::vector<TimeSignatureSlot>& timeSignatures,
                                                   const std::optional<std::string>& soundName) const = 0;
    virtual std::string summary(const BlockAnnotation& annotation) const = 0;

    // Shared immutable instances; any thread.
    static const BlockAnnotator& null();
    static const BlockAnnotator& analyzer();
};

}  // namespace qarn
