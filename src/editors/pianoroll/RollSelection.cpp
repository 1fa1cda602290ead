#include <algorithm>
#include <array>
#include <cmath>

#include "editors/pianoroll/RollDocumentModel.h"

namespace qarn {

namespace {

// Narrow notes keep a width the pointer can hit.
constexpr double minimumNoteWidth = 4;

// The block-local note rectangle, with the model's zoom read once for a whole pass over the notes.
struct NoteRects {
    double pixelsPerTick;
    double noteHeight;
    int64_t transpose;

    Rect of(const MIDINote& n) const {
        return Rect{pixelsPerTick * n.startTick, noteHeight * static_cast<double>(int64_t{127} - n.note - transpose),
                    std::max(pixelsPerTick * n.durationTicks, minimumNoteWidth), noteHeight};
    }
    // Every edge counts as inside.
    bool contains(const MIDINote& n, double localX, double y) const {
        const Rect r = of(n);
        return localX >= r.x && localX <= r.x + r.width && y >= r.y && y <= r.y + r.height;
    }
};

}  // namespace

std::optional<MIDINote> RollDocumentModel::note(Point at) const {
    const NoteRects rects{pixelsPerTick(), noteHeight, transpose_};
    const double localX = at.x - viewOffsetX();
    for (auto it = notes.rbegin(); it != notes.rend(); ++it)
        if (rects.contains(*it, localX, at.y)) return *it;
    return std::nullopt;
}

std::vector<MIDINote> RollDocumentModel::notesAt(Point at) const {
    const NoteRects rects{pixelsPerTick(), noteHeight, transpose_};
    const double localX = at.x - viewOffsetX();
    std::vector<MIDINote> hits;
    for (auto it = notes.rbegin(); it != notes.rend(); ++it)
        if (rects.contains(*it, localX, at.y)) hits.push_back(*it);
    return hits;
}

bool RollDocumentModel::isNearLeftEdge(const MIDINote& note, double x, double tolerance) const {
    return std::abs(x - viewOffsetX() - tickToX(note.startTick)) <= tolerance;
}

bool RollDocumentModel::isNearRightEdge(const MIDINote& note, double x, double tolerance) const {
    // The true end, not the drawn minimum width.
    return std::abs(x - viewOffsetX() - (tickToX(note.startTick) + tickToX(note.durationTicks))) <= tolerance;
}

NoteIDSet RollDocumentModel::noteIDs(Rect in) const {
    Rect area = in.standardized();
    if (area.width <= 1 && area.height <= 1) return {};
    area.x -= viewOffsetX();
    const NoteRects rects{pixelsPerTick(), noteHeight, transpose_};
    NoteIDSet ids;
    for (const auto& n : notes)
        if (rects.of(n).intersects(area)) ids.insert(n.id);
    return ids;
}

void RollDocumentModel::selectNotes(Rect in, bool additive) {
    const Rect area = in.standardized();
    if (area.width > 1 || area.height > 1) {
        NoteIDSet ids = noteIDs(area);
        if (additive) ids.insert(selectedNoteIDs.begin(), selectedNoteIDs.end());
        selectedNoteIDs = std::move(ids);
    } else if (!additive) {
        selectedNoteIDs.clear();  // a plain click on empty canvas
    }
}

void RollDocumentModel::toggleSelection(const UUID& id) {
    if (selectedNoteIDs.erase(id) == 0) selectedNoteIDs.insert(id);
}

void RollDocumentModel::selectAllSamePitch() {
    std::array<bool, 256> pitches{};
    bool any = false;
    for (const auto& n : notes)
        if (selectedNoteIDs.count(n.id) != 0) any = pitches[n.note] = true;
    if (!any) return;
    for (const auto& n : notes)
        if (pitches[n.note]) selectedNoteIDs.insert(n.id);
}

void RollDocumentModel::selectAll() {
    NoteIDSet ids;
    ids.reserve(notes.size());
    for (const auto& n : notes) ids.insert(n.id);
    selectedNoteIDs = std::move(ids);
}

std::optional<MIDINote> RollDocumentModel::note(const UUID& id) const {
    const MIDINote* found = firstNote(id);
    return found ? std::optional<MIDINote>(*found) : std::nullopt;
}

std::optional<MIDINote> RollDocumentModel::selectedSingleNote() const {
    if (selectedNoteIDs.size() != 1) return std::nullopt;
    return note(*selectedNoteIDs.begin());
}

}  // namespace qarn
