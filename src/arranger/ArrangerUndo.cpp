#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "arranger/Arranger.h"
#include "model/document/ArrangementRevert.h"
#include "platform/NotificationCenter.h"

namespace qarn {

namespace {

using SameDocument = bool (*)(const Arrangement&, const Arrangement&);

// The undo step at `position` leads to the snapshot above it (the document for the newest).
bool undoStepChanges(const UndoStack& stack, const Arrangement& document, size_t position, SameDocument same) {
    const bool newest = position + 1 == stack.depth();
    return !same(stack.snapshotAt(position), newest ? document : stack.snapshotAt(position + 1));
}

// The redo step at `position` leads from the snapshot above it (the document for the next one).
bool redoStepChanges(const UndoStack& stack, const Arrangement& document, size_t position, SameDocument same) {
    const bool next = position + 1 == stack.redoDepth();
    return !same(stack.redoSnapshotAt(position), next ? document : stack.redoSnapshotAt(position + 1));
}

// Takes the redo step at `position` out of a side whose next step leads from `document`: each
// step after it (below it) then leads to what it changed itself, none of the removed step's
// change, which goes back where a later step did not write over it.
void takeOutRedoStep(UndoStack::RedoSide& side, size_t position, const Arrangement& document) {
    if (position >= side.snapshots.size()) return;
    const Arrangement& from = position + 1 == side.snapshots.size() ? document : side.snapshots[position + 1];
    for (size_t later = 0; later < position; ++later)
        revertChange(side.snapshots[later], from, side.snapshots[position]);
    const auto erase = [position](auto& list) {
        if (position < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
    };
    erase(side.snapshots);
    erase(side.labels);
    erase(side.serials);
    erase(side.taken);
}

void takeOutRedoStep(UndoStack& stack, size_t position, const Arrangement& document) {
    UndoStack::RedoSide side = stack.takeRedoSide();
    takeOutRedoStep(side, position, document);
    stack.restoreRedo(std::move(side));
}

// The properties an edit gave a block the writes made (`madeBlocks`, or one holding a note they
// made), told by the notes in it: a run's block merge may have laid the block again under another
// identifier since, so its place and length are the merge's, not the edit's. Recorded on the
// block as `to` has it. Only what differs between the two states is read: a track they share, or
// a block both hold alike, gave no block a property, so an edit pays for what it touched, not for
// the project.
void propertiesOfBlocksMade(const Arrangement& from, const Arrangement& to, const std::set<UUID>& madeBlocks,
                            const std::set<UUID>& madeNotes, WrittenElements& wrote) {
    if (madeBlocks.empty() && madeNotes.empty()) return;
    // Each track first at its own place, where a step that adds, removes or moves no track left it.
    std::unordered_map<UUID, const Track*> tracksWas;
    const auto trackWas = [&](size_t at, const UUID& id) { return findAtPlace(from.tracks, at, id, tracksWas); };
    // Whether `other` holds `block` as it is, looked for at its own place first.
    const auto heldAlike = [](const Block& block, size_t at, const Track& other,
                              std::unordered_map<UUID, const Block*>& others) {
        const Block* found = findAtPlace(other.blocks, at, block.id, others);
        return found && *found == block;
    };
    for (size_t t = 0; t < to.tracks.size(); ++t) {
        const Track& track = to.tracks[t];
        const Track* found = trackWas(t, track.id);
        if (!found || found == &track) continue;
        const Track& was = *found;
        std::unordered_map<UUID, const Block*> blocksNow, blocksWas;
        std::vector<const Block*> writing;  // the blocks of `was` whose notes tell a property
        for (size_t b = 0; b < was.blocks.size(); ++b) {
            const Block& block = was.blocks[b];
            if (heldAlike(block, b, track, blocksNow)) continue;
            const bool writes = madeBlocks.count(block.id) ||
                                std::any_of(block.notes.begin(), block.notes.end(),
                                            [&](const MIDINote& note) { return madeNotes.count(note.id) != 0; });
            if (writes && !block.notes.empty()) writing.push_back(&block);
        }
        if (writing.empty()) continue;
        // Where a note of `to` was: a block laid again holds the notes of the old one in their
        // order, so each is looked for after the last one found, then at its own tick, and only
        // then among all the notes of the writing blocks.
        std::unordered_map<UUID, const Block*> wasIn;
        const auto sourceOf = [&](const Block& block, const MIDINote& note, const Block*& last,
                                  size_t& at) -> const Block* {
            if (last && at + 1 < last->notes.size() && last->notes[at + 1].id == note.id) {
                ++at;
                return last;
            }
            const double tick = block.startTick + note.startTick;
            for (const Block* source : writing) {
                const double start = tick - source->startTick;
                if (start < 0 || start != std::floor(start) || start > 4294967295.0) continue;
                const auto& notes = source->notes.items();
                const auto from = std::lower_bound(
                    notes.begin(), notes.end(), static_cast<uint32_t>(start),
                    [](const MIDINote& other, uint32_t value) { return other.startTick < value; });
                for (auto it = from; it != notes.end() && it->startTick == static_cast<uint32_t>(start); ++it)
                    if (it->id == note.id) {
                        last = source;
                        at = static_cast<size_t>(it - notes.begin());
                        return source;
                    }
            }
            if (wasIn.empty())
                for (const Block* source : writing)
                    for (const MIDINote& held : source->notes) wasIn.emplace(held.id, source);
            const auto found = wasIn.find(note.id);
            if (found == wasIn.end()) return nullptr;
            last = nullptr;
            return found->second;
        };
        for (size_t b = 0; b < track.blocks.size(); ++b) {
            const Block& block = track.blocks[b];
            if (heldAlike(block, b, was, blocksWas)) continue;
            std::unordered_set<const Block*> compared;  // once for each block its notes came from
            const Block* last = nullptr;
            size_t at = 0;
            for (const MIDINote& note : block.notes) {
                const Block* source = sourceOf(block, note, last, at);
                if (source && compared.insert(source).second) wrote.addBlockProperties(*source, block, false);
            }
        }
    }
}

}  // namespace

std::optional<std::string> Arranger::stepBack(bool forward, const char* logLabel) {
    auto step = forward               ? undoStack_.redoWithLabel(arrangement_)
                : undoPassesOpening() ? undoStack_.undoUnderTop(arrangement_)
                                      : undoStack_.undoWithLabel(arrangement_);
    if (!step) return std::nullopt;
    // A step undone before a turn opened and redone while it had changed nothing yet now lies
    // above the turn's opening: another author's edit during the turn, as the turn sees it.
    const uint64_t serial = forward ? undoStack_.serialAt(undoStack_.depth() - 1) : 0;
    for (OpenTurn& turn : openTurns_)
        if (forward && serial <= turn.pushMark &&
            std::find(turn.outside.begin(), turn.outside.end(), serial) == turn.outside.end())
            turn.outside.push_back(serial);
    notifyMutation(logLabel);
    steppingBack_ = true;
    publish(std::move(step->arrangement));
    steppingBack_ = false;
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    return std::move(step->label);
}

void Arranger::undo() { stepBack(false, "undo()"); }
void Arranger::redo() { stepBack(true, "redo()"); }
std::optional<std::string> Arranger::undoReportingAction() { return stepBack(false, "undoReportingAction()"); }
std::optional<std::string> Arranger::redoReportingAction() { return stepBack(true, "redoReportingAction()"); }

Arranger::StepAuthor Arranger::nextStepAuthor(bool redo) const {
    const size_t count = redo ? undoStack_.redoDepth() : undoStack_.depth();
    if (count == 0) return StepAuthor::none;
    return authorOf(redo ? undoStack_.redoSerialAt(count - 1) : undoStack_.serialAt(count - 1));
}

Arranger::StepAuthor Arranger::authorOf(uint64_t serial) const {
    // Innermost first: a nested turn's opening snapshot is an edit of the turn around it.
    for (auto turn = openTurns_.rbegin(); turn != openTurns_.rend(); ++turn) {
        if (std::find(turn->outside.begin(), turn->outside.end(), serial) != turn->outside.end())
            return StepAuthor::outside;
        if (serial <= turn->pushMark) continue;
        return serial == turn->pushMark + 1 ? StepAuthor::turnOpening : StepAuthor::turn;
    }
    return StepAuthor::earlier;
}

bool Arranger::undoPassesOpening() const {
    // An open turn that has changed nothing yet holds only its anchor on top: the step under it is
    // the next one to undo, as a redo waiting above the anchor is the next to redo.
    const size_t depth = undoStack_.depth();
    if (depth < 2 || nextStepAuthor(false) != StepAuthor::turnOpening) return false;
    const StepAuthor below = authorOf(undoStack_.serialAt(depth - 2));
    return below != StepAuthor::turn && below != StepAuthor::turnOpening &&
           sameContent(undoStack_.snapshotAt(depth - 1), arrangement_);
}

bool Arranger::nextStepIsOpenTurns(bool redo) const {
    const StepAuthor author = nextStepAuthor(redo);
    return author == StepAuthor::turnOpening || author == StepAuthor::turn;
}

bool Arranger::storeNeedsOwnStep() const {
    if (openTurns_.empty() || steppingBack_ || amending_) return false;
    if (stepClaimed_) return true;
    const StepAuthor top = nextStepAuthor(false);
    const bool own = outsideEditDepth_ > 0 ? top == StepAuthor::outside
                                           : top == StepAuthor::turnOpening || top == StepAuthor::turn;
    return !own || undoStack_.redoDepth() > 0;
}

void Arranger::claimStepBeforeStore(const Arrangement& next) {
    if (!storeNeedsOwnStep() || sameContent(next, arrangement_)) return;
    // Saved versions stand outside the history: a store that only saves one is no step, and a
    // redo that waits still waits.
    if (versionListsDiffer(arrangement_, next) && sameContent(withVersionListsOf(arrangement_, next), next)) return;
    recordUndo("pushUndoSnapshot()");
}

void Arranger::giveBackClearedRedo(uint64_t serial, const Arrangement& stepSnapshot) {
    const auto cleared = clearedRedos_.find(serial);
    if (cleared == clearedRedos_.end()) return;
    // By the measure that dropped the step: a block merge left of another author's edit of the
    // stream's notes keeps the redo, as it kept no step.
    if (undoStack_.redoDepth() == 0 && sameMaterial(arrangement_, stepSnapshot))
        giveBackRedo(std::move(cleared->second));
    clearedRedos_.erase(cleared);
}

void Arranger::giveBackRedo(UndoStack::RedoSide side) {
    if (!undoStack_.restoreRedo(std::move(side))) return;
    // A take-back revised the side while it waited: a step of another author's that it emptied
    // would answer a redo with success and change nothing.
    for (size_t position = undoStack_.redoDepth(); position-- > 0;) {
        const StepAuthor author = authorOf(undoStack_.redoSerialAt(position));
        if (author == StepAuthor::turn || author == StepAuthor::turnOpening) continue;
        if (acknowledgedSteps_.count(undoStack_.redoSerialAt(position))) continue;
        if (!redoStepChanges(undoStack_, arrangement_, position, sameMaterial)) undoStack_.eraseRedoStep(position);
    }
}

bool Arranger::foldTurn(const OpenTurn& turn) {
    // The turn's steps are the newest ones: counted by push serial, since positions shift once the
    // stack is full, and undo and redo inside the turn move steps without changing their serial.
    const size_t depth = undoStack_.depth();
    size_t first = depth;
    while (first > 0 && undoStack_.serialAt(first - 1) > turn.pushMark) --first;
    // A step undone before the turn opened and redone while it had changed nothing yet lies above
    // the opening with the serial it had: the turn's steps begin at the opening.
    for (size_t below = first; below-- > 0 && undoStack_.serialAt(below) <= turn.pushMark + 1;)
        if (undoStack_.serialAt(below) == turn.pushMark + 1) {
            first = below;
            break;
        }
    const auto isOutside = [&](uint64_t serial) {
        return serial <= turn.pushMark ||
               std::find(turn.outside.begin(), turn.outside.end(), serial) != turn.outside.end();
    };
    const auto replys = [&](uint64_t serial) { return !isOutside(serial); };
    // The redo side as it was before the turn's own steps on it were pushed: a step of the turn's
    // that it undid itself is nobody's redo once the turn changed nothing. Steps another author
    // undid after it was pushed stay, each with its own change alone; the last of the turn's gives
    // way to the side its push cleared. Serials fall down a chain of cleared sides, so it ends.
    const auto beforeTurns = [&](UndoStack::RedoSide side) {
        while (!side.serials.empty() && replys(side.serials.back())) {
            if (side.serials.size() > 1 && side.snapshots.size() == side.serials.size()) {
                takeOutRedoStep(side, side.serials.size() - 1, arrangement_);
                continue;
            }
            const auto cleared = clearedRedos_.find(side.serials.back());
            if (cleared == clearedRedos_.end()) return UndoStack::RedoSide{};
            side = cleared->second;
        }
        return side;
    };
    const auto outside = [&](size_t position) { return isOutside(undoStack_.serialAt(position)); };
    bool newestIsTurns = false;
    // From the newest run down, so that erasing never moves a position still to be visited.
    size_t end = depth;
    while (end > first) {
        if (outside(end - 1)) {
            --end;
            continue;
        }
        size_t start = end;
        while (start > first && !outside(start - 1)) --start;
        // A run that changed the document keeps its step even when the turn reports nothing
        // applied (a stopped reply's streamed writes): the change must stay undoable on its own.
        // One that changed nothing but the edit stamp, or only how blocks are cut around the same
        // notes (a streamed call's block merge after its notes were taken back), would answer an
        // undo with success and change nothing: it goes, whatever the turn applied.
        const bool newest = end == undoStack_.depth();
        const bool changed = !sameMaterial(undoStack_.snapshotAt(start),
                                           newest ? arrangement_ : undoStack_.snapshotAt(end));
        if (changed) {
            for (size_t position = end; position-- > start + 1;) undoStack_.eraseStep(position);
            undoStack_.relabelStep(start, "pushUndoSnapshot()");
            newestIsTurns = newestIsTurns || newest;
        } else {
            // A reply that left the document as it was leaves the redo side as it found it, once
            // nothing stands above it: what waits is the side before its own undone steps, else of
            // the sides its pushes cleared, the newest that waited from the document as it is now.
            std::optional<UndoStack::RedoSide> found;
            const size_t redoDepth = undoStack_.redoDepth();
            if (newest && redoDepth > 0 && replys(undoStack_.redoSerialAt(redoDepth - 1)))
                found = beforeTurns(undoStack_.redoSide());
            for (size_t position = end; newest && redoDepth == 0 && !found && position-- > start;) {
                const auto cleared = clearedRedos_.find(undoStack_.serialAt(position));
                if (cleared == clearedRedos_.end() || cleared->second.serials.empty()) continue;
                if (!sameMaterial(arrangement_, undoStack_.snapshotAt(position))) continue;
                UndoStack::RedoSide side = beforeTurns(cleared->second);
                if (!side.serials.empty()) found = std::move(side);
            }
            for (size_t position = end; position-- > start;) undoStack_.eraseStep(position);
            if (found) {
                undoStack_.dropRedo();
                giveBackRedo(std::move(*found));
            }
        }
        end = start;
    }
    // A step the turn undid itself is nobody's redo, whatever else the turn changed: a redo would
    // bring back what the reply took back, so the steps after it keep only their own changes. One
    // of another author's left with no change of its own (an edit of a note the reply's step made)
    // would answer a redo with success and change nothing.
    bool turnsUndone = false;
    for (size_t position = 0; position < undoStack_.redoDepth(); ++position)
        turnsUndone = turnsUndone || replys(undoStack_.redoSerialAt(position));
    if (!turnsUndone) return newestIsTurns;
    std::set<uint64_t> moved;
    for (size_t position = 0; position < undoStack_.redoDepth(); ++position)
        if (redoStepChanges(undoStack_, arrangement_, position, sameMaterial))
            moved.insert(undoStack_.redoSerialAt(position));
    for (size_t position = undoStack_.redoDepth(); position-- > 0;)
        if (replys(undoStack_.redoSerialAt(position))) takeOutRedoStep(undoStack_, position, arrangement_);
    for (size_t position = undoStack_.redoDepth(); position-- > 0;) {
        const uint64_t serial = undoStack_.redoSerialAt(position);
        if (moved.count(serial) && !acknowledgedSteps_.count(serial) &&
            !redoStepChanges(undoStack_, arrangement_, position, sameMaterial))
            undoStack_.eraseRedoStep(position);
    }
    return newestIsTurns;
}

Arranger::EditScope::EditScope(Arranger& arranger) : arranger_(arranger), pushMark_(arranger.undoPushCount()) {
    arranger_.editScopes_.push_back(this);
}

bool Arranger::EditScope::finish() {
    if (changed_) return *changed_;
    changed_ = before_ && !sameContent(*before_, arranger_.arrangement_);
    // An edit that changed nothing leaves the document as it found it, identifiers too: a fresh
    // one is a writer's mark, and no step stands for this writer to keep what it marked.
    if (before_ && !*changed_ && !(*before_ == arranger_.arrangement_)) {
        Arrangement found = withVersionListsOf(std::move(*before_), arranger_.arrangement_);
        if (!(found == arranger_.arrangement_)) {
            arranger_.steppingBack_ = true;
            arranger_.publish(std::move(found));
            arranger_.steppingBack_ = false;
        }
    }
    before_.reset();
    arranger_.endEditScope(*this);
    return *changed_;
}

void Arranger::keepDocumentForEditScopes() {
    for (EditScope* scope : editScopes_)
        if (!scope->before_) scope->before_ = arrangement_;
}

void Arranger::endEditScope(const EditScope& scope) {
    const auto open = std::find(editScopes_.begin(), editScopes_.end(), &scope);
    if (open != editScopes_.end()) editScopes_.erase(open);
    // Newest first: serials grow up the stack, so the scope's steps are the newest ones. A step
    // that changed nothing would answer an undo with success and change nothing.
    for (size_t position = undoStack_.depth(); position-- > 0;) {
        const uint64_t serial = undoStack_.serialAt(position);
        if (serial <= scope.pushMark_) break;
        // A turn's opening snapshot is its anchor, whatever the turn has changed so far.
        if (authorOf(serial) == StepAuthor::turnOpening) continue;
        if (undoStepChanges(undoStack_, arrangement_, position, sameContent)) continue;
        if (position + 1 == undoStack_.depth()) {
            giveBackClearedRedo(serial, *undoStack_.takeStep(position));
        } else {
            undoStack_.eraseStep(position);
            clearedRedos_.erase(serial);
        }
    }
    if (!editScopes_.empty()) return;
    // What was kept only for a scope's end is of no more use; an open turn's steps keep theirs.
    for (auto cleared = clearedRedos_.begin(); cleared != clearedRedos_.end();) {
        const StepAuthor author = authorOf(cleared->first);
        if (author == StepAuthor::turn || author == StepAuthor::turnOpening) ++cleared;
        else cleared = clearedRedos_.erase(cleared);
    }
}

void Arranger::takeBackChanges(const std::vector<DocumentChange>& changes, uint64_t mark,
                               const std::set<uint64_t>& pushedForChanges) {
    // Which steps after the mark change anything now, on either side, to find those the take-back
    // leaves empty.
    const auto undoChanges = [&](size_t position) {
        return undoStepChanges(undoStack_, arrangement_, position, sameContent);
    };
    const auto redoChanges = [&](size_t position) {
        return redoStepChanges(undoStack_, arrangement_, position, sameContent);
    };
    std::vector<bool> changedUndo(undoStack_.depth()), changedRedo(undoStack_.redoDepth());
    for (size_t position = 0; position < changedUndo.size(); ++position)
        changedUndo[position] = undoStack_.serialAt(position) > mark && undoChanges(position);
    for (size_t position = 0; position < changedRedo.size(); ++position) changedRedo[position] = redoChanges(position);

    // Each element goes by its value before the first write that touched it and after the last:
    // taken back write by write, newest first, an older write would bring back what a newer one
    // found after another author's edit (a slot cleared, written again, then removed by the agent
    // would come back as it was before the stream). A copy holds the writes begun before it was
    // taken, oldest first, so each prefix gets the pair its writes make as one.
    std::vector<std::pair<Arrangement, Arrangement>> prefixes;  // first values, last values
    std::vector<uint64_t> began;
    std::map<uint64_t, size_t> pushedBy;     // undo pushes by the write whose own store made them
    std::vector<WrittenElements> touchedBy;  // what each write wrote
    for (const DocumentChange& change : changes)
        if (change.before && change.after) touchedBy.push_back(writtenElements(*change.before, *change.after));
    WrittenElements writtenSoFar;
    for (const DocumentChange& change : changes) {
        if (!change.before || !change.after) continue;
        const Arrangement before = withVersionListsOf(*change.before, *change.after);
        writtenSoFar.add(touchedBy[began.size()]);
        if (prefixes.empty()) {
            prefixes.emplace_back(before, *change.after);
        } else {
            const auto& [firsts, lasts] = prefixes.back();
            // What this write found where it wrote, the last values elsewhere.
            Arrangement met = before;
            revertChange(met, lasts, *change.after);
            Arrangement nextFirsts = firsts;
            revertChange(nextFirsts, met, lasts);
            // What it left where it wrote, the last values elsewhere.
            Arrangement nextLasts = *change.after;
            revertChange(nextLasts, lasts, before);
            // An element no write wrote is no part of the pair, whatever someone else did to it
            // between the writes (a note the agent moved into another block, say).
            WrittenElements stray = writtenElements(nextFirsts, nextLasts);
            stray.remove(writtenSoFar);
            keepElements(nextFirsts, nextLasts, stray);
            prefixes.emplace_back(std::move(nextFirsts), std::move(nextLasts));
        }
        for (const uint64_t serial : change.pushed) pushedBy.emplace(serial, began.size());
        began.push_back(change.snapshotsBefore);
    }
    Arrangement next = arrangement_;
    std::vector<std::vector<Arrangement*>> holders(prefixes.size());
    if (!prefixes.empty()) holders.back().push_back(&next);
    // By provenance, never by looks: an undo step a write's own store pushed holds the document
    // from before that write, whenever its snapshot was taken again (an undo and redo of it).
    const auto heldBy = [&](uint64_t taken, std::optional<uint64_t> undoSerial) {
        if (undoSerial)
            if (const auto write = pushedBy.find(*undoSerial); write != pushedBy.end()) return write->second;
        size_t held = 0;
        while (held < began.size() && taken > began[held]) ++held;
        return held;
    };
    // The states history holds after the mark, in the order an undo and a redo walk them: the undo
    // side's oldest first, then (after the document) the redo side's next first.
    struct State {
        Arrangement* snapshot;
        uint64_t taken;
        std::optional<uint64_t> undoSerial = std::nullopt;  // on the undo side, its step's
    };
    std::vector<State> undoStates, redoStates;
    size_t undoCount = 0;
    for (size_t position = 0; position < undoStack_.depth(); ++position)
        if (undoStack_.serialAt(position) > mark) ++undoCount;
    undoStack_.reviseSnapshots(mark, [&](Arrangement& snapshot, uint64_t taken) {
        (undoStates.size() < undoCount ? undoStates : redoStates).push_back({&snapshot, taken});
    });
    for (size_t i = 0; i < undoStates.size(); ++i)
        undoStates[i].undoSerial = undoStack_.serialAt(undoStack_.depth() - undoStates.size() + i);
    std::set<const Arrangement*> undone;
    for (const State& state : redoStates) undone.insert(state.snapshot);

    // By provenance: an element the taken-back writes touched keeps its value in every state after
    // a step of another author that wrote it later, whatever value it wrote, so that the element
    // stands as that step left it and the step's own undo goes back to the value from before the
    // writes. A step of the other author's that has been undone keeps it only in the states it
    // leads to.
    std::vector<WrittenElements> touchedUpTo(1);
    std::set<UUID> made;  // the notes the writes made
    std::vector<std::set<UUID>> blocksMadeUpTo(1);
    for (const DocumentChange& change : changes) {
        if (!change.before || !change.after) continue;
        const std::set<UUID> madeHere = notesMade(*change.before, *change.after);
        made.insert(madeHere.begin(), madeHere.end());
        blocksMadeUpTo.push_back(blocksMadeUpTo.back());
        const std::set<UUID> blocksHere = blocksMade(*change.before, *change.after);
        blocksMadeUpTo.back().insert(blocksHere.begin(), blocksHere.end());
        touchedUpTo.push_back(touchedUpTo.back());
        touchedUpTo.back().add(touchedBy[touchedUpTo.size() - 2]);
    }
    const auto anothers = [&](uint64_t serial) {
        if (pushedForChanges.count(serial)) return false;
        const StepAuthor author = authorOf(serial);
        return author != StepAuthor::turn && author != StepAuthor::turnOpening;
    };
    std::map<Arrangement*, WrittenElements> keptIn;
    std::set<uint64_t> keeping;  // the steps that keep something alive
    WrittenElements alive;
    // What the writes that the next state holds beyond `held` wrote again is theirs once more.
    const auto writtenAgain = [&](size_t held, size_t nextHeld) {
        for (size_t k = held; k < nextHeld && k < touchedBy.size(); ++k) alive.remove(touchedBy[k]);
    };
    // An undone step keeps no note the writes made: its redo would edit a note that went with them.
    const auto step = [&](uint64_t serial, const Arrangement& from, size_t held, const Arrangement& to, bool undone) {
        if (held == 0 || !anothers(serial)) return;
        const WrittenElements all = writtenElements(from, to, false);
        WrittenElements wrote = all.common(touchedUpTo[held]);
        // A property of a block the writes made is the step's, as an edit of a note they made is.
        if (!undone) {
            for (const auto& property : all.blockProperties)
                if (blocksMadeUpTo[held].count(property.first)) wrote.blockProperties.insert(property);
            propertiesOfBlocksMade(from, to, blocksMadeUpTo[held], made, wrote);
        }
        if (undone) std::erase_if(wrote.notes, [&](const UUID& id) { return made.count(id) != 0; });
        if (wrote.empty()) return;
        keeping.insert(serial);
        alive.add(wrote);
    };
    for (size_t i = 0; i < undoStates.size(); ++i) {
        const bool last = i + 1 == undoStates.size();
        const Arrangement& to = last ? arrangement_ : *undoStates[i + 1].snapshot;
        const size_t held = heldBy(undoStates[i].taken, undoStates[i].undoSerial);
        step(*undoStates[i].undoSerial, *undoStates[i].snapshot, held, to, false);
        writtenAgain(held, last ? began.size() : heldBy(undoStates[i + 1].taken, undoStates[i + 1].undoSerial));
        keptIn[last ? &next : undoStates[i + 1].snapshot] = alive;
    }
    for (size_t i = redoStates.size(); i-- > 0;) {
        const bool first = i + 1 == redoStates.size();
        const Arrangement& from = first ? arrangement_ : *redoStates[i + 1].snapshot;
        const size_t held = first ? began.size() : heldBy(redoStates[i + 1].taken, std::nullopt);
        step(undoStack_.redoSerialAt(i), from, held, *redoStates[i].snapshot, true);
        writtenAgain(held, heldBy(redoStates[i].taken, std::nullopt));
        keptIn[redoStates[i].snapshot] = alive;
    }
    std::erase_if(keptIn, [](const auto& entry) { return entry.second.empty(); });
    std::map<Arrangement*, Arrangement> originals;
    for (const auto& [state, kept] : keptIn)
        if (state != &next) originals.emplace(state, *state);

    const auto hold = [&](Arrangement& snapshot, uint64_t taken, std::optional<uint64_t> undoSerial) {
        const size_t held = heldBy(taken, undoSerial);
        if (held > 0) holders[held - 1].push_back(&snapshot);
    };
    for (const State& state : undoStates) hold(*state.snapshot, state.taken, state.undoSerial);
    for (const State& state : redoStates) hold(*state.snapshot, state.taken, std::nullopt);
    // A redo side cleared since the mark may come back below: it must not bring the changes back.
    for (auto& [serial, side] : clearedRedos_) {
        if (serial <= mark) continue;
        for (size_t i = 0; i < side.snapshots.size(); ++i) {
            hold(side.snapshots[i], i < side.taken.size() ? side.taken[i] : 0, std::nullopt);
            undone.insert(&side.snapshots[i]);
        }
    }
    // A track the writes made that any applied state keeps stays in every state that holds it,
    // whichever of the writes each state holds.
    std::set<UUID> keptTracks;
    for (size_t i = 0; i < prefixes.size(); ++i) {
        if (holders[i].empty()) continue;
        const std::set<UUID> kept = tracksKept(holders[i], prefixes[i].first, prefixes[i].second, undone);
        keptTracks.insert(kept.begin(), kept.end());
    }
    for (size_t i = prefixes.size(); i-- > 0;)
        if (!holders[i].empty()) revertChange(holders[i], prefixes[i].first, prefixes[i].second, keptTracks);
    for (const auto& [state, kept] : keptIn)
        if (state == &next) keepElements(next, arrangement_, kept);
        else keepElements(*state, originals.at(state), kept);
    if (!(next == arrangement_)) {
        // History rewritten, not an edit: no step takes it.
        steppingBack_ = true;
        publish(std::move(next));
        steppingBack_ = false;
        reconcileMuteSoloAfterStructureChange(std::nullopt, {});
        notifyMutation("replaceArrangement(_:)");
    }
    // A step the take-back emptied would answer an undo or redo with success and change nothing;
    // one left moving only the block cuts of what others wrote (an edit that re-laid a block of
    // the stream's notes) is as empty. The open turns' own steps are left to their fold, which
    // drops a run that changed nothing.
    const auto undoMoves = [&](size_t position) {
        return undoStepChanges(undoStack_, arrangement_, position, sameMaterial);
    };
    const auto redoMoves = [&](size_t position) {
        return redoStepChanges(undoStack_, arrangement_, position, sameMaterial);
    };
    const auto dropsWhenEmpty = [&](uint64_t serial, bool changedBefore) {
        if (pushedForChanges.count(serial)) return true;
        const StepAuthor author = authorOf(serial);
        return changedBefore && author != StepAuthor::turn && author != StepAuthor::turnOpening;
    };
    for (size_t position = undoStack_.redoDepth(); position-- > 0;) {
        const uint64_t serial = undoStack_.redoSerialAt(position);
        if (dropsWhenEmpty(serial, changedRedo[position]) && !redoMoves(position)) undoStack_.eraseRedoStep(position);
    }
    forgetAcknowledgedStepsGone();
    // Serials grow up the stack: the steps pushed after the mark are the newest ones.
    for (size_t position = undoStack_.depth(); position-- > 0;) {
        const uint64_t serial = undoStack_.serialAt(position);
        if (serial <= mark) break;
        // A step another author was told was made stays while it keeps anything alive.
        if (keeping.count(serial)) {
            acknowledgedSteps_.insert(serial);
            continue;
        }
        if (!dropsWhenEmpty(serial, changedUndo[position]) || undoMoves(position)) continue;
        const bool newest = position + 1 == undoStack_.depth();
        std::optional<Arrangement> snapshot;
        if (newest && pushedForChanges.count(serial)) snapshot = undoStack_.snapshotAt(position);
        undoStack_.eraseStep(position);
        if (snapshot) giveBackClearedRedo(serial, *snapshot);
    }
}

void Arranger::forgetAcknowledgedStepsGone() {
    std::set<uint64_t> held;
    for (size_t position = 0; position < undoStack_.depth(); ++position) held.insert(undoStack_.serialAt(position));
    for (size_t position = 0; position < undoStack_.redoDepth(); ++position)
        held.insert(undoStack_.redoSerialAt(position));
    std::erase_if(acknowledgedSteps_, [&](uint64_t serial) { return !held.count(serial); });
}

void Arranger::amendSince(uint64_t snapshotMark, const std::function<void()>& edit,
                          const std::function<void(Arrangement&)>& sameEdit) {
    const bool outer = amending_;
    amending_ = true;
    edit();
    amending_ = outer;
    undoStack_.reviseSnapshots(0, [&](Arrangement& snapshot, uint64_t taken) {
        if (taken > snapshotMark) sameEdit(snapshot);
    });
    for (auto& [serial, side] : clearedRedos_)
        for (size_t i = 0; i < side.snapshots.size(); ++i)
            if (i < side.taken.size() && side.taken[i] > snapshotMark) sameEdit(side.snapshots[i]);
}

int64_t Arranger::beginAITurn() {
    const auto preDepth = static_cast<int64_t>(undoStack_.depth());
    openTurns_.push_back({undoPushCount(), {}});
    pushUndoSnapshot();
    // The opening is the turn's anchor, not an edit: a redo that waited still waits, for anyone.
    const auto cleared = clearedRedos_.find(undoPushCount());
    if (cleared != clearedRedos_.end()) {
        undoStack_.restoreRedo(std::move(cleared->second));
        clearedRedos_.erase(cleared);
    }
    const int64_t before = aiTurnDepth_++;
    if (before == 0) NotificationCenter::defaultCenter().post(aiTurnStarted, UserInfo{{"object", this}});
    return preDepth;
}

bool Arranger::finishAITurn(int64_t preDepth, bool applied) {
    bool newestIsTurns = false;
    if (!openTurns_.empty()) {
        // Positions shift once the stack is full and every push evicts its oldest step, so the
        // turn is folded by the serials of the steps it pushed, not by `preDepth`.
        const OpenTurn turn = std::move(openTurns_.back());
        openTurns_.pop_back();
        newestIsTurns = foldTurn(turn);
        if (openTurns_.empty()) {
            clearedRedos_.clear();
            othersControllerPoints_.clear();
        }
    } else if (applied) {
        undoStack_.collapse(preDepth);
        newestIsTurns = preDepth >= 0 && undoStack_.depth() > static_cast<uint64_t>(preDepth);
    } else {
        undoStack_.dropLastPush();
    }
    const int64_t before = aiTurnDepth_;
    aiTurnDepth_ = std::max<int64_t>(0, aiTurnDepth_ - 1);
    if (before <= 1) NotificationCenter::defaultCenter().post(aiTurnFinished, UserInfo{{"object", this}});
    return newestIsTurns;
}

void Arranger::replaceArrangement(Arrangement next) {
    publish(std::move(next));
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    notifyMutation("replaceArrangement(_:)");
}

}  // namespace qarn
