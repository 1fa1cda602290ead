#pragma once
// Small helpers that several executor files share.
#include <string>
#include <string_view>
#include <vector>

#include "model/document/Arrangement.h"

namespace qarn::agent_executor_detail {

// The seconds a clip sounds: its trim length when above 0, else its duration, over its rate.
// Nothing usable (zero or non-finite rate or length) gives 0.
double clipAudibleSeconds(const AudioClip& clip);
// Where a clip stops sounding, in ticks; its start tick when it has no audible length.
double clipEndTick(const AudioClip& clip, const Arrangement& arrangement);

// Names as messages list them: "a, b, c".
inline std::string commaJoined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

}  // namespace qarn::agent_executor_detail
