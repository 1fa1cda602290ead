#pragma once
#include <optional>

namespace qarn {

// What the SFZ back-end actually wrote as the pitch-bend range of the instruments it loaded.
class BendRangeApplicator {
public:
    virtual ~BendRangeApplicator() = default;
    // In semitones, or nothing when no range was written.
    virtual std::optional<double> appliedRangeSemitones() const = 0;
};

}  // namespace qarn
