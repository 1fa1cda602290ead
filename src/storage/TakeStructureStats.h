#pragma once
// The one-line summary shown with a take.
#include <string>

#include "model/document/Arrangement.h"

namespace qarn {

class TakeStructureStats {
public:
    TakeStructureStats() = delete;

    // "<tracks> 轨 · <notes> 音符[ · <audio tracks> 音频轨] · <tempo> BPM": the audio count only
    // when there are audio tracks; the tempo is the first tempo slot's, cut towards zero, or 120
    // when there is no slot or its tempo is not finite or beyond a 64-bit whole number.
    static std::string briefSummary(const Arrangement& arrangement);
};

}  // namespace qarn
