#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "editors/pianoroll/RollDocumentModel.h"

namespace qarn {

namespace {

// Narrow notes keep a width the pointer can hit.
constexpr double minimumNoteWidth = 4;

// The block-local note rectangle, with the model's zoom read once for a whole pass over the notes_.
struct NoteRects {
    double pixelsPerTick;
    double noteHeight;
    int64_t transpose;

    template <class Note> Rect of(const Note& n) const {
        return Rect{pixelsPerTick * n.startTick, noteHeight * static_cast<double>(int64_t{127} - n.note - transpose),
                    std::max(pixelsPerTick * n.durationTicks, minimumNoteWidth), noteHeight};
    }
    // Every edge counts as inside.
    template <class Note> bool contains(const Note& n, double localX, double y) const {
        const Rect r = of(n);
        return localX >= r.x && localX <= r.x + r.width && y >= r.y && y <= r.y + r.height;
    }
};

int64_t floorToInteger(double value) { return static_cast<int64_t>(std::floor(std::clamp(value, -1e18, 1e18))); }

// A coarse bound of the notes that can touch a block-local area, widened by a tick and a row on
// every side so that it never rules out a note the exact test would take. Scans of large blocks
// reject most notes with integer compares and test only the rest exactly.
struct NoteWindow {
    int64_t firstEnd = std::numeric_limits<int64_t>::min();   // notes ending before cannot reach the area
    int64_t lastStart = std::numeric_limits<int64_t>::max();  // nor notes starting after
    int64_t lowPitch = 0;
    int64_t highPitch = 255;

    static NoteWindow around(Rect area, const NoteRects& rects) {
        NoteWindow window;
        const double ppt = rects.pixelsPerTick;
        if (ppt > 0 && std::isfinite(ppt) && std::isfinite(area.minX()) && std::isfinite(area.maxX())) {
            window.firstEnd = floorToInteger((area.minX() - minimumNoteWidth) / ppt) - 1;
            window.lastStart = floorToInteger(area.maxX() / ppt) + 1;
        }
        const double height = rects.noteHeight;
        if (height > 0 && std::isfinite(height) && std::isfinite(area.minY()) && std::isfinite(area.maxY())) {
            // Row k, from the top, shows the stored pitch 127 - transpose - k.
            const int64_t topRow = floorToInteger(area.minY() / height) - 1;
            const int64_t bottomRow = floorToInteger(area.maxY() / height) + 1;
            window.lowPitch = 127 - rects.transpose - bottomRow;
            window.highPitch = 127 - rects.transpose - topRow;
        }
        return window;
    }

    template <class Note> bool admits(const Note& n) const {
        return n.note >= lowPitch && n.note <= highPitch && int64_t{n.startTick} <= lastStart &&
               int64_t{n.startTick} + n.durationTicks >= firstEnd;
    }
};

}  // namespace

std::optional<MIDINote> RollDocumentModel::note(Point at) const {
    const NoteRects rects{pixelsPerTick(), noteHeight, transpose_};
    const double localX = at.x - viewOffsetX();
    const NoteWindow window = NoteWindow::around(Rect{localX, at.y, 0, 0}, rects);
    const auto& boxes = noteBoxes();
    for (size_t i = boxes.size(); i-- > 0;)
        if (window.admits(boxes[i]) && rects.contains(boxes[i], localX, at.y)) return notes_[i];
    return std::nullopt;
}

std::vector<MIDINote> RollDocumentModel::notes(Point at) const {
    const NoteRects rects{pixelsPerTick(), noteHeight, transpose_};
    const double localX = at.x - viewOffsetX();
    const NoteWindow window = NoteWindow::around(Rect{localX, at.y, 0, 0}, rects);
    const auto& boxes = noteBoxes();
    std::vector<MIDINote> hits;
    for (size_t i = boxes.size(); i-- > 0;)
        if (window.admits(boxes[i]) && rects.contains(boxes[i], localX, at.y)) hits.push_back(notes_[i]);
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
    const NoteWindow window = NoteWindow::around(area, rects);
    const auto& boxes = noteBoxes();
    NoteIDSet ids;
    for (size_t i = 0; i < boxes.size(); ++i)
        if (window.admits(boxes[i]) && rects.of(boxes[i]).intersects(area)) ids.insert(notes_[i].id);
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
    for (const auto& n : notes_)
        if (selectedNoteIDs.count(n.id) != 0) any = pitches[n.note] = true;
    if (!any) return;
    for (const auto& n : notes_)
        if (pitches[n.note]) selectedNoteIDs.insert(n.id);
}

void RollDocumentModel::selectAll() {
    NoteIDSet ids;
    ids.reserve(notes_.size());
    for (const auto& n : notes_) ids.insert(n.id);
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
