/*
 * Compares routings with the output bus matched by canonical equivalence and the sends pairwise in
 * order.
 */
#include "model/mixer/TrackRouting.h"

#include "model/mixer/TextRules.h"

namespace qarn {

bool TrackRouting::operator==(const TrackRouting& other) const {
    return text_rules::canonicallyEqual(outputBusID, other.outputBusID) && sends == other.sends;
}

}  // namespace qarn
