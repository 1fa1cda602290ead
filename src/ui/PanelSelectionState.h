#pragma once
// What is selected in the arrangement panels: MIDI blocks, audio clips, chord slots and section
// markers, by identifier. The shell owns one and changes it only through these operations; each
// kind is replaced on its own, so selecting blocks keeps the clip selection. Main thread only.
#include <set>
#include <string>

namespace qarn {

class PanelSelectionState {
public:
    using IDs = std::set<std::string>;

    const IDs& selectedBlockIDs() const { return blocks_; }
    const IDs& selectedAudioClipIDs() const { return clips_; }
    const IDs& selectedChordIDs() const { return chords_; }
    const IDs& selectedSectionIDs() const { return sections_; }

    void clearSelection();
    void setMIDISelection(IDs blockIDs) { blocks_ = std::move(blockIDs); }
    void setAudioSelection(IDs clipIDs) { clips_ = std::move(clipIDs); }
    void setChordSelection(IDs chordIDs) { chords_ = std::move(chordIDs); }
    void setSectionSelection(IDs sectionIDs) { sections_ = std::move(sectionIDs); }

private:
    IDs blocks_;
    IDs clips_;
    IDs chords_;
    IDs sections_;
};

}  // namespace qarn
