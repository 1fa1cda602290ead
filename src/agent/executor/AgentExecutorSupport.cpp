/*
 * Works out how long an audio clip is heard and the tick where that ends, measured through seconds
 * because a tempo map need not keep ticks and seconds proportional.
 */
#include "agent/executor/AgentExecutorSupport.h"

#include <cmath>

#include "model/document/AppConstants.h"

namespace qarn::agent_executor_detail {

double clipAudibleSeconds(const AudioClip& clip) {
    const double length = clip.trimLength > 0 ? clip.trimLength : clip.durationSec;
    if (!std::isfinite(clip.playbackRate) || !(clip.playbackRate > 0)) return 0;
    // A 6 second trim at rate 1.5 sounds for 4 seconds.
    const double seconds = length / clip.playbackRate;
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

double clipEndTick(const AudioClip& clip, const Arrangement& arrangement) {
    const double start = std::isfinite(clip.startTick) ? clip.startTick : 0;
    const double seconds = clipAudibleSeconds(clip);
    if (!(seconds > 0)) return start;
    // The start tick's own time is added first, so the length is converted at the tempos that hold
    // there.
    const double end = AppConstants::secToTick(AppConstants::tickToSec(start, arrangement.tempos) + seconds,
                                               arrangement.tempos);
    return std::isfinite(end) ? end : start;
}

}  // namespace qarn::agent_executor_detail
