/*
 * Turns a region's bar positions into ticks by way of the time signatures and, for seconds, on
 * through the tempo map. Both ends take the same path, so they can be compared with each other.
 */
#include "audio/mix/ExportRegion.h"

#include <cmath>

#include "model/document/AppConstants.h"

namespace qarn {

namespace export_region_detail {

double barToSec(double bar, const std::vector<TempoSlot>& tempoSlots,
                const std::vector<TimeSignatureSlot>& timeSignatures) {
    const double tick = AppConstants::barToTick(bar, timeSignatures, AppConstants::defaultTPQ);
    return AppConstants::tickToSec(tick, tempoSlots, AppConstants::defaultTPQ);
}

}  // namespace export_region_detail

double ExportRegion::startSec(const std::vector<TempoSlot>& tempoSlots,
                              const std::vector<TimeSignatureSlot>& timeSignatures) const {
    return export_region_detail::barToSec(startBar, tempoSlots, timeSignatures);
}

double ExportRegion::endSec(const std::vector<TempoSlot>& tempoSlots,
                            const std::vector<TimeSignatureSlot>& timeSignatures) const {
    return export_region_detail::barToSec(endBar, tempoSlots, timeSignatures);
}

std::optional<ExportRegion::TickRange> ExportRegion::tickRange(
    const std::vector<TimeSignatureSlot>& timeSignatures) const {
    if (!isValid()) return std::nullopt;
    constexpr double tickLimit = 4294967296.0;
    const double start = AppConstants::barToTick(startBar, timeSignatures, AppConstants::defaultTPQ);
    const double end = AppConstants::barToTick(endBar, timeSignatures, AppConstants::defaultTPQ);
    // The negated comparison also refuses a NaN end, which a plain test for "at or above the
    // limit" would let through to the integer cast.
    if (!(end < tickLimit) || std::isnan(start)) return std::nullopt;
    // Each end is cut on its own, so a region shorter than a tick can come out empty: 480.2 and
    // 480.9 both give 480.
    const auto whole = [](double tick) { return static_cast<std::uint32_t>(std::trunc(tick > 0 ? tick : 0)); };
    return TickRange{whole(start), whole(end)};
}

}  // namespace qarn
