#pragma once
// Tells the crash report that the user's latest action was starting playback or a recording. The crash
// diagnostics live above the engine, so they install an implementation at start-up; until then
// nothing is recorded. Main thread only.
#include <memory>

namespace qarn {

class PlaybackActionMarks {
public:
    virtual ~PlaybackActionMarks() = default;
    virtual void markPlay() = 0;
    virtual void markRecord() = 0;

    // Replaces the process's marks; null removes them.
    static void install(std::shared_ptr<PlaybackActionMarks> marks);
    static std::shared_ptr<PlaybackActionMarks> installed();
};

}  // namespace qarn
