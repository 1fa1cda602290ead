/*
 * Holds the state of an open piano roll and converts between ticks, bars, pitches and drawing
 * positions. The block's start tick and the song's time signatures determine a derived grid, which
 * recomputeGrid refreshes and the bar and position methods read. That grid has one signature, the
 * one in force where the block starts. Notes are changed through editNotes(), and separate maps
 * record which block owns each note and controller event.
 */
#include "editors/pianoroll/RollDocumentModel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "editors/pianoroll/RollTicks.h"
#include "model/document/AppConstants.h"

namespace qarn {

using rollticks::toTick;

namespace {

// The slot in force at a song tick; a slot exactly at the tick applies, and 4/4 from tick 0 when
// none does.
TimeSignatureSlot slotInForce(double tick, const std::vector<TimeSignatureSlot>& slots) {
    // Pointers are sorted, so the caller's list keeps its order and no slot is copied until the
    // answer is known.
    std::vector<const TimeSignatureSlot*> sorted;
    sorted.reserve(slots.size());
    for (const auto& slot : slots) sorted.push_back(&slot);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TimeSignatureSlot* a, const TimeSignatureSlot* b) { return a->tick < b->tick; });
    // Walking backwards finds the latest slot not after the tick. The stable sort means that, of
    // two slots at one tick, the one stored later wins.
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
        if (tick >= (*it)->tick) return **it;
    return TimeSignatureSlot(0, 4, 4);
}

}  // namespace

// Zoom and note height are limited here. Members initialise in the order of their declaration, so
// blockStartTick_ and timeSignatures_ must be declared before startSlot_, which is computed from
// them.
RollDocumentModel::RollDocumentModel(std::vector<MIDINote> notes, std::vector<MIDICCEvent> ccEvents,
                                     double blockStartTick, std::vector<TimeSignatureSlot> timeSignatures,
                                     uint32_t blockTicks, double pixelsPerQuarter, double noteHeight, int64_t transpose)
    : ccEvents(std::move(ccEvents)), pixelsPerQuarter(std::min(pixelsPerQuarter, pixelsPerQuarterMax)),
      noteHeight(std::clamp(noteHeight, noteHeightMin, noteHeightMax)), blockTicks(blockTicks),
      notes_(std::move(notes)),
      transpose_(transpose), controllerLanes_{RollLaneSlot(MIDIControllerOption::velocity(),
                                                           RollLaneSlot::defaultHeight, RollLaneCurve::step)},
      blockStartTick_(blockStartTick), timeSignatures_(std::move(timeSignatures)),
      startSlot_(slotInForce(blockStartTick_, timeSignatures_)) {
    recomputeGrid();
}

// Takes a start bar instead of a tick. It first builds the model at tick 0 with one signature,
// because turning the bar into a tick needs timeSignatures_ to be in place.
RollDocumentModel::RollDocumentModel(std::vector<MIDINote> notes, std::vector<MIDICCEvent> ccEvents,
                                     int64_t beatsPerBar, int64_t beatUnit, double startBar, uint32_t blockTicks,
                                     double pixelsPerQuarter, double noteHeight, int64_t transpose)
    : RollDocumentModel(std::move(notes), std::move(ccEvents), 0, {TimeSignatureSlot(0, beatsPerBar, beatUnit)},
                        blockTicks, pixelsPerQuarter, noteHeight, transpose) {
    setBlockStartTick(AppConstants::barToTick(startBar, timeSignatures_, tpq));
}

// Must run after any change to the block's start, with startSlot_ already updated. The bar comes
// from the song's full signature list, but the absolute start is then measured on the
// one-signature grid, so it can differ from blockStartTick_ when the metre changes earlier in the
// song.
void RollDocumentModel::recomputeGrid() {
    startBar_ = AppConstants::tickToBar(blockStartTick_, timeSignatures_, tpq);
    tsSlots_ = {TimeSignatureSlot(0, startSlot_.beatsPerBar, startSlot_.beatUnit)};
    absoluteBlockStartTick_ = AppConstants::barToTickOnEffective(startBar_, tsSlots_, tpq);
}

// The first lane is the selected one; velocity stands in when there are no lanes.
MIDIControllerOption RollDocumentModel::selectedController() const {
    return controllerLanes_.empty() ? MIDIControllerOption::velocity() : controllerLanes_.front().option;
}

void RollDocumentModel::setSelectedController(const MIDIControllerOption& option) { setLaneOption(0, option); }

void RollDocumentModel::setBlockStartTick(double tick) {
    if (tick == blockStartTick_) return;
    blockStartTick_ = tick;
    startSlot_ = slotInForce(blockStartTick_, timeSignatures_);
    recomputeGrid();
}

void RollDocumentModel::setTranspose(int64_t semitones) { transpose_ = std::clamp<int64_t>(semitones, -24, 24); }

uint8_t RollDocumentModel::soundingPitch(uint8_t pitch) const {
    // The clamp keeps the cast from wrapping: pitch 5 transposed by -12 gives 0, not 249.
    return static_cast<uint8_t>(std::clamp<int64_t>(pitch + transpose_, 0, 255));
}

void RollDocumentModel::setLaneOption(int64_t index, const MIDIControllerOption& option) {
    if (index < 0 || index >= static_cast<int64_t>(controllerLanes_.size())) return;
    auto at = static_cast<size_t>(index);
    const auto existing = std::find_if(controllerLanes_.begin(), controllerLanes_.end(),
                                       [&](const RollLaneSlot& lane) { return lane.option == option; });
    if (existing != controllerLanes_.end() && static_cast<size_t>(existing - controllerLanes_.begin()) != at) {
        // An option shows in one lane only: the lane that had it gives it up by going away.
        const auto other = static_cast<size_t>(existing - controllerLanes_.begin());
        // The position was saved above because erase invalidates the iterator.
        controllerLanes_.erase(existing);
        // Removing an earlier lane shifts the target down by one. With lanes A, B, C, setting lane
        // 2 to A removes lane 0, and C, now at index 1, becomes A, leaving B, A.
        if (other < at) --at;
    }
    controllerLanes_[at].option = option;
}

// Replaces both owner maps and the default owner together, so they describe the same set of
// blocks. The default is given to events drawn where no event was.
void RollDocumentModel::setOwnership(OwnerMap noteOwners, OwnerMap ccOwners, std::optional<std::string> newNoteOwner) {
    this->noteOwners = std::move(noteOwners);
    this->ccOwners = std::move(ccOwners);
    this->newNoteOwner = std::move(newNoteOwner);
}

std::optional<std::string> RollDocumentModel::ownerOfNote(const UUID& id) const {
    const auto it = noteOwners.find(id);
    return it == noteOwners.end() ? std::nullopt : std::optional<std::string>(it->second.text());
}

std::optional<std::string> RollDocumentModel::ownerOfCC(const UUID& id) const {
    const auto it = ccOwners.find(id);
    return it == ccOwners.end() ? std::nullopt : std::optional<std::string>(it->second.text());
}

// Gives one note the owner of another, for example for a note derived from it. If the source has
// no owner, the target's entry is left as it is. The owner is copied before the insertion, so the
// insertion does not rely on a reference into the map it changes.
void RollDocumentModel::inheritOwner(const UUID& from, const UUID& to) {
    const auto it = noteOwners.find(from);
    if (it != noteOwners.end()) noteOwners.insert_or_assign(to, RollOwner(it->second));
}

void RollDocumentModel::setNotes(std::vector<MIDINote> notes) { editNotes() = std::move(notes); }

const std::vector<RollDocumentModel::NoteBox>& RollDocumentModel::noteBoxes() const {
    // The boxes are rebuilt only when the flag says they are out of date. Callers get a reference
    // to the cached list, so its contents change with the next rebuild.
    if (!boxesFresh_) {
        boxes_.clear();
        boxes_.reserve(notes_.size());
        for (const auto& n : notes_) boxes_.push_back(NoteBox{n.startTick, n.durationTicks, n.note});
        boxesFresh_ = true;
    }
    return boxes_;
}

// For a change of the note found: marks the notes changed only when there is one.
MIDINote* RollDocumentModel::firstNote(const UUID& id) {
    // as_const selects the read-only overload; without it this call would recurse without end. It
    // also lets a failed search return before editNotes() is called.
    const MIDINote* found = std::as_const(*this).firstNote(id);
    if (!found) return nullptr;
    return &editNotes()[static_cast<size_t>(found - notes_.data())];
}

const MIDINote* RollDocumentModel::firstNote(const UUID& id) const {
    const auto it = std::find_if(notes_.begin(), notes_.end(), [&](const MIDINote& n) { return n.id == id; });
    return it == notes_.end() ? nullptr : &*it;
}

uint32_t RollDocumentModel::beatTicks() const {
    // A beat unit of 4 gives tpq ticks and 8 gives half of that; the lower limit of 1 prevents a
    // division by zero.
    return toTick(4.0 / static_cast<double>(std::max<int64_t>(beatUnit(), 1)) * tpq);
}

// In 6/8 this is 4 / 8 * 6 = 3 quarters, so three times tpq.
uint32_t RollDocumentModel::ticksPerBar() const {
    return toTick(4.0 / static_cast<double>(std::max<int64_t>(beatUnit(), 1)) * static_cast<double>(beatsPerBar()) *
                  tpq);
}

// How far the block starts into its bar: both positions are taken on the same grid and subtracted.
// A block that starts on a bar line gives 0.
uint32_t RollDocumentModel::blockStartOffsetTicks() const {
    const double whole = std::max(std::trunc(startBar_), 0.0);
    const double offset = AppConstants::barToTickOnEffective(startBar_, tsSlots_, tpq) -
                          AppConstants::barToTickOnEffective(whole, tsSlots_, tpq);
    return toTick(std::round(offset));
}

// The whole bars shown ahead of the block, limited to marginBars; a block in the song's first bar
// has none.
int64_t RollDocumentModel::leftMarginBars() const {
    return std::clamp<int64_t>(rollticks::toSigned(std::trunc(startBar_)), 0, marginBars);
}

// The block's start within the drawn document: the margin bars plus its offset into the bar. The
// sum is made in 64 bits, so it cannot wrap before it is capped at maxTick.
uint32_t RollDocumentModel::blockStartDocTicks() const {
    const uint64_t ticks = static_cast<uint64_t>(ticksPerBar()) * static_cast<uint64_t>(leftMarginBars()) +
                           blockStartOffsetTicks();
    return static_cast<uint32_t>(std::min<uint64_t>(ticks, rollticks::maxTick));
}

// Uses the stored pitches, without the transposition.
std::optional<RollNoteRange> RollDocumentModel::contentNoteRange() const {
    if (notes_.empty()) return std::nullopt;
    RollNoteRange range{notes_.front().note, notes_.front().note};
    for (const auto& n : notes_) {
        range.min = std::min(range.min, n.note);
        range.max = std::max(range.max, n.note);
    }
    return range;
}

uint32_t RollDocumentModel::xToTick(double x) const { return toTick(std::max(x / pixelsPerTick(), 0.0)); }

// Pitch 127 is at the top when nothing is transposed. With a note height of 10 and a transposition
// of 2, pitch 60 lies at 10 * (127 - 60 - 2) = 650, and yToNote turns 655 back into 125 - 65 = 60.
double RollDocumentModel::noteToY(uint8_t pitch) const {
    return noteHeight * static_cast<double>(int64_t{127} - pitch - transpose_);
}

uint8_t RollDocumentModel::yToNote(double y) const {
    return rollticks::toPitch(static_cast<double>(127 - transpose_) - std::trunc(y / noteHeight));
}

// Ignores the transposition, unlike noteToY.
double RollDocumentModel::pitchToY(uint8_t pitch) const { return noteHeight * (127 - pitch); }

// Both ends are measured on the one-signature grid, so the block's own start bar falls at x = 0;
// bars before it give a negative x.
double RollDocumentModel::xForPlaybackBar(double bar) const {
    return (AppConstants::barToTickOnEffective(bar, tsSlots_, tpq) - absoluteBlockStartTick_) * pixelsPerTick();
}

// The reverse of xForPlaybackBar, with positions left of the block treated as its start.
double RollDocumentModel::bar(double atBlockLocalX) const {
    const uint32_t t = toTick(std::max(atBlockLocalX, 0.0) / pixelsPerTick());
    return AppConstants::tickToBar(absoluteBlockStartTick_ + t, tsSlots_, tpq);
}

double RollDocumentModel::ccValueToY(uint8_t value, double laneHeight) { return laneHeight * (1 - value / 127.0); }

// The top of the lane is 127 and the bottom 0; positions beyond either edge take that edge's
// value.
uint8_t RollDocumentModel::yToCCValue(double y, double laneHeight) {
    const double f = y / laneHeight;
    if (f >= 1) return 0;
    return rollticks::toPitch((1 - std::max(f, 0.0)) * 127);
}

double RollDocumentModel::verticalFillFloor(double viewportHeight, int64_t noteRange, double minHeight,
                                            double maxHeight) {
    // The negated comparison also sends a NaN height to the minimum.
    if (!(viewportHeight > 1) || noteRange < 1) return minHeight;
    // A viewport of 600 showing 24 notes gives 25 per note, if the limits allow it. The maximum is
    // applied last, so it wins if the limits cross.
    return std::min(std::max(viewportHeight / static_cast<double>(noteRange), minHeight), maxHeight);
}

double RollDocumentModel::zoomToSelectionPpq(uint32_t spanTicks, double viewportPx, double currentPpq, double minPpq) {
    if (spanTicks == 0 || !(viewportPx > 1)) return currentPpq;
    // The selection fills 80 percent of the view: four quarters in 1000 pixels give 200 pixels per
    // quarter.
    return std::min(std::max(viewportPx * 0.8 / spanTicks * tpq, minPpq), pixelsPerQuarterMax);
}

uint8_t RollDocumentModel::snapPitchBend(uint8_t value) {
    static constexpr uint8_t stops[] = {0, 32, 64, 96, 127};
    uint8_t best = stops[0];
    // 112 goes to 127, which is 15 away, rather than to 96, which is 16 away.
    for (uint8_t stop : stops)
        if (std::abs(stop - value) < std::abs(best - value)) best = stop;  // ties keep the lower stop
    return best;
}

// The value becomes the upper seven bits: 64 gives 8192, the centre of the MIDI pitch bend range,
// and 127 gives 16256.
uint16_t RollDocumentModel::pitchBend14Bit(uint8_t ccValue) { return static_cast<uint16_t>(ccValue * 128); }

}  // namespace qarn
