#pragma once
// The growing audio take as the shell draws it.
#include <optional>

#include "audio/sources/WaveformExtractor.h"
#include "platform/Observable.h"

namespace qarn {

struct AudioRecordingLiveState {
    double startBar = 0;
    double durationSec = 0;
    WaveformExtractor::Peaks peaks;
    bool operator==(const AudioRecordingLiveState&) const = default;
};

class RecordingLiveStore {
public:
    Observable<std::optional<AudioRecordingLiveState>> live;
};

}  // namespace qarn
