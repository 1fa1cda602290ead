#pragma once
// Renders one vocal-synthesis track through the outside singing-voice engine: checks that there is
// something to sing and an engine to sing it, writes bulk lyrics onto the notes, starts the engine,
// and stores and attaches the result when it is done. Main thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/sources/VocalSynthRenderer.h"
#include "model/document/Arrangement.h"
#include "model/document/MIDINote.h"
#include "model/document/Track.h"
#include "model/settings/VocalSynthSettings.h"
#include "platform/Observable.h"

namespace qarn {

class Arranger;

class VocalSynthViewModel : public std::enable_shared_from_this<VocalSynthViewModel> {
public:
    static std::shared_ptr<VocalSynthViewModel> create() {
        return std::shared_ptr<VocalSynthViewModel>(new VocalSynthViewModel());
    }

    Observable<bool> isRendering{false};
    Observable<double> progress{0};
    Observable<std::optional<std::string>> errorMessage;
    Observable<std::optional<std::string>> successMessage;
    Observable<int64_t> noteCount{0};
    std::shared_ptr<VocalSynthRenderer> renderer = std::make_shared<VocalSynthRenderer>();

    // Runs the checks and, when they pass, hands the render to the engine and returns. A message in
    // `errorMessage` right after the call means the render did not start. The callbacks hold this
    // view model weakly: the result is stored only while it lives.
    void render(const Track& track, const std::string& bulkLyrics, const VocalSynthSettings& settings,
                const std::shared_ptr<Arranger>& arranger, const std::optional<std::filesystem::path>& projectRoot);

    // Notes in all blocks of the track.
    static int64_t noteCountFor(const Track& track, const Arrangement& arrangement);
    // The lyrics already on the notes, in time order, joined without separator.
    static std::string prefillLyrics(const Track& track, const Arrangement& arrangement);
    // Writes non-blank bulk lyrics onto the track's notes (an undoable edit), then gives the
    // engine's lyrics argument; none when the track is gone or has no notes.
    static std::optional<std::string> prepareLyrics(const std::string& trackID, const std::string& bulkLyrics,
                                                    Arranger& arranger);
    // The track's notes in time order (stable) with absolute start ticks; muted ones included.
    static std::vector<MIDINote> sortedNotes(const Track& track);
    // "[VocalSynth] 渲染诊断: ..." for the notes of a render.
    static std::string diagnosticLine(const std::vector<MIDINote>& notes, std::size_t lyricCount);

private:
    VocalSynthViewModel() = default;
};

}  // namespace qarn
