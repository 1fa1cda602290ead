#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "model/document/Arrangement.h"
#include "model/layers/MidiTrackRemovalPlan.h"

namespace qarn {

// Structural edits on a document value handed in and changed in place: removing tracks and
// blocks, moving blocks. It never publishes or logs; it calls `pushUndo` once, before it changes
// anything, where each operation says. Identifiers are compared as exact text. Main thread only.
class ArrangementEditor {
public:
    // Records the document as its owner still publishes it; nothing set means no undo.
    std::function<void()> pushUndo;

    // A MIDI track (a layered parent with its layers) or an audio track; logs a warning and
    // changes nothing when the identifier names neither.
    void removeTrack(const std::string& trackID, Arrangement& arrangement) const;
    void applyMidiRemoval(const MidiTrackRemovalPlan& plan, Arrangement& arrangement) const;
    // The plan's victims and the named audio tracks, with their order entries, automation lanes
    // and a chord voice naming one of them; repairs the layer lists of the tracks that stay and
    // empties sections and chords when no track is left. No undo push and no stamp.
    static void removePlannedTracks(const MidiTrackRemovalPlan& plan, const std::set<std::string>& audioIDs,
                                    Arrangement& arrangement);
    // Blocks of that MIDI track whose start lies in [fromBar, toBar).
    void removeBlocksInRange(const std::string& trackID, double fromBar, double toBar, Arrangement& arrangement) const;
    void removeBlock(const std::string& blockID, Arrangement& arrangement) const;
    void removeBlocks(const std::set<std::string>& blockIDs, Arrangement& arrangement) const;
    // Shifts by bars (never before bar 0) and by positions in `tracks` (clamped); a block landing
    // on a layer goes to its parent.
    void moveBlocks(const std::set<std::string>& blockIDs, double deltaBars, int64_t deltaTrackIndices,
                    Arrangement& arrangement) const;

private:
    void callPushUndo() const;
};

}  // namespace qarn
