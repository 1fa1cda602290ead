#pragma once
// Audio timelines built away from the main thread: one per enabled audio track and rendered vocal
// track, ready for the engine to attach at the start of playback or during a live refresh.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/sources/AudioClipBackend.h"
#include "model/document/Arrangement.h"

namespace qarn {

struct AudioTimelineSnapshot {
    struct Built {
        std::string id;
        std::vector<AudioClipBackend::TimelineClip> timeline;
        std::vector<EffectSlot> effects;
        float volume = 1.0f;
        float pan = 0.0f;
        double endSec = 0;
        // The clips the timeline was built from (one for a vocal render): a loop pass is built from
        // the loop start out of the same clips.
        std::vector<AudioClip> clips;
    };
    std::vector<Built> audio;
    std::vector<Built> vocal;
    std::set<std::string> enabledIDs;
    std::set<std::string> modelIDs;
    bool cancelled = false;

    // Any thread; touches no engine state. `isCancelled` is asked before and after each track.
    static AudioTimelineSnapshot build(const Arrangement& arrangement,
                                       const std::optional<std::filesystem::path>& projectRoot, double sampleRate,
                                       double startBar, const std::function<bool()>& isCancelled = {});
};

// A snapshot prepared ahead of play start for one start bar.
class PreparedPlayback {
public:
    PreparedPlayback(AudioTimelineSnapshot snapshot, double startBar)
        : snapshot(std::move(snapshot)), startBar_(startBar) {}

    AudioTimelineSnapshot snapshot;
    double startBar() const { return startBar_; }
    bool isCancelled() const { return snapshot.cancelled; }

private:
    double startBar_;
};

}  // namespace qarn
