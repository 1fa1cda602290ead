#pragma once
// The growing MIDI take as the shell draws it.
#include <optional>
#include <string>
#include <vector>

#include "model/document/MIDINote.h"
#include "platform/Observable.h"

namespace qarn {

struct MIDIRecordingLiveState {
    std::string trackID;
    double startBar = 0;
    double currentBar = 0;
    std::vector<MIDINote> notes;
    bool operator==(const MIDIRecordingLiveState&) const = default;
};

class MIDIRecordingLiveStore {
public:
    Observable<std::optional<MIDIRecordingLiveState>> live;
};

}  // namespace qarn
