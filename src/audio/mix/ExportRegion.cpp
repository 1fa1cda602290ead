#include "audio/mix/ExportRegion.h"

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

}  // namespace qarn
