#pragma once
// The same signal measured by libebur128, the reference loudness meter we compare with.
#include <vector>

#include "LoudnessSignals.h"

namespace qarn::testing::loudness {

struct PeerFigures {
    double integrated = 0.0;        // LUFS; −inf for silence
    double range = 0.0;             // LU
    double truePeak = 0.0;          // linear, largest of the channels
    std::vector<double> shortTerm;  // LUFS after every 100 ms sub-block from 3 s on
};

// `subblock` is the 100 ms length the short-term values are read at.
PeerFigures measureWithPeer(const Signal& signal, int64_t subblock);

}  // namespace qarn::testing::loudness
