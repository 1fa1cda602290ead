/*
 * Keeps the open document and sends its changes through one store path. An undoable edit such as
 * addAudioTrack records the old document, logs a label, changes fields through assign and stamps
 * the time last. assign either changes the document in place or hands an edited copy to publish;
 * both ways end in afterStore, which counts the store and brings the sounds and the attached
 * engine up to date. The lookups return positions in the current document, which an edit may make
 * stale.
 */
#include "arranger/Arranger.h"

#include <algorithm>
#include <utility>

#include "model/document/RecordName.h"
#include "model/settings/AutoColorPalette.h"

namespace qarn {

// self_ has a deleter that does nothing, so it never frees the arranger. As the last declared
// member it is destroyed first, so the hook's lock() fails before the undo stack goes, even if the
// editor is still held elsewhere.
Arranger::Arranger() : arrangementEditor_(std::make_shared<ArrangementEditor>()), self_(this, [](Arranger*) {}) {
    std::weak_ptr<Arranger> weak = self_;
    arrangementEditor_->pushUndo = [weak] {
        if (auto self = weak.lock()) self->recordUndo("init()");
    };
}

Arranger::~Arranger() = default;

// --- Publication -----------------------------------------------------------------------------

void Arranger::setArrangement(Arrangement next) { publish(std::move(next)); }

Subscription Arranger::subscribeArrangement(std::function<void(const Arrangement&)> observer) {
    return arrangementStream_.subscribe(std::move(observer));
}

void Arranger::publish(Arrangement next) {
    // The first two calls need the old document still in place: open edit scopes keep it, and a
    // claimed undo step must capture it. The stream is sent before the move, which would leave
    // `next` without its value.
    keepDocumentForEditScopes();
    claimStepBeforeStore(next);
    objectWillChange_.send();
    arrangementStream_.send(next);
    arrangement_ = std::move(next);
    afterStore();
}

void Arranger::afterStore() {
    ++stores_;
    if (embeddedSoundAdopter) embeddedSoundAdopter(arrangement_.embeddedSounds);
    if (auto player = mixPlayer()) reconcileEngine(*player);
}

void Arranger::assign(const std::function<void(Arrangement&)>& change) {
    // Changing in place is ruled out when the store needs its own undo step, because that decision
    // compares the old document with the finished new one.
    if (arrangementStream_.subscriberCount() == 0 && !storeNeedsOwnStep()) {
        // Nobody needs the new value before it is stored: spare the copy of the whole document.
        keepDocumentForEditScopes();
        objectWillChange_.send();
        change(arrangement_);
        afterStore();
        return;
    }
    Arrangement next = arrangement_;
    change(next);
    publish(std::move(next));
}

void Arranger::stampModified() {
    // The stamp is a store of its own, so observers see it as one more publication.
    assign([](Arrangement& a) { a.modifiedAt = Date::now(); });
}

void Arranger::setMixPlayer(const std::shared_ptr<ArrangerPlayer>& player) {
    mixPlayer_ = player;
    if (player) attachEngine(*player);
}

// --- Mutation log and undo pushes ------------------------------------------------------------

void Arranger::notifyMutation(const std::string& label) {
    mutationLog_.push_back({label, Date::now()});
    // Drops the oldest entries: the 65th entry pushes out the first.
    if (mutationLog_.size() > mutationLogLimit) {
        mutationLog_.erase(mutationLog_.begin(),
                           mutationLog_.begin() + static_cast<std::ptrdiff_t>(mutationLog_.size() - mutationLogLimit));
    }
    objectWillChange_.send();
}

std::vector<std::string> Arranger::mutations(Date since) const {
    std::vector<std::string> labels;
    for (const auto& entry : mutationLog_) {
        if (!(entry.at > since)) continue;
        // The linear search keeps the order of first appearance and stays cheap, as the log holds
        // at most 64 entries.
        if (std::find(labels.begin(), labels.end(), entry.name) == labels.end()) labels.push_back(entry.name);
    }
    return labels;
}

void Arranger::recordUndo(const std::string& label) {
    // A step pushed while a turn or an edit scope is open may be dropped again, when the writes
    // it was pushed for are taken back or it changed nothing: it then gives back the redo side
    // its push cleared.
    std::optional<UndoStack::RedoSide> cleared;
    // An outside edit during a turn keeps the redo side only if an edit scope is open as well.
    const bool kept = (!openTurns_.empty() && outsideEditDepth_ == 0) || !editScopes_.empty();
    // Taken before the push, which would clear it.
    if (kept && undoStack_.redoDepth() > 0) cleared = undoStack_.takeRedoSide();
    undoStack_.push(arrangement_, label);
    // Any push gives the claimed store its own step.
    stepClaimed_ = false;
    // After the push, the push count is the new step's own number, so the redo side is filed under
    // the step that displaced it.
    if (cleared) clearedRedos_[undoStack_.pushCount()] = std::move(*cleared);
    if (outsideEditDepth_ == 0) return;
    // Every open turn notes the step, so that none of them folds it into its own.
    for (OpenTurn& turn : openTurns_) turn.outside.push_back(undoStack_.pushCount());
}

void Arranger::pushUndoSnapshot() { recordUndo("pushUndoSnapshot()"); }

// --- Lookups ---------------------------------------------------------------------------------

std::optional<size_t> Arranger::trackIndex(std::string_view trackID) const {
    const auto& tracks = arrangement_.tracks;
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].id.string() == trackID) return i;
    }
    return std::nullopt;
}

std::optional<size_t> Arranger::audioTrackIndex(std::string_view trackID) const {
    const auto& tracks = arrangement_.audioTracks;
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].id.string() == trackID) return i;
    }
    return std::nullopt;
}

std::optional<Arranger::BlockLocation> Arranger::locateBlock(std::string_view blockID) const {
    const auto& tracks = arrangement_.tracks;
    for (size_t t = 0; t < tracks.size(); ++t) {
        const auto& blocks = tracks[t].blocks;
        for (size_t b = 0; b < blocks.size(); ++b) {
            if (blocks[b].id.string() == blockID) return BlockLocation{t, b};
        }
    }
    return std::nullopt;
}

std::optional<std::string> Arranger::ownerTrackID(std::string_view blockID) const {
    auto location = locateBlock(blockID);
    if (!location) return std::nullopt;
    return arrangement_.tracks[location->trackIndex].id.string();
}

std::optional<int64_t> Arranger::autoTrackColorIndex() const {
    if (autoColorScheme == AutoColorScheme::off) return std::nullopt;
    const auto& tracks = arrangement_.tracks;
    // The last track's colour is passed on as the one to avoid, so that neighbours can differ; the
    // track count is the position the next track will take.
    std::optional<int64_t> avoid = tracks.empty() ? std::nullopt : tracks.back().colorIndex;
    return AutoColorPalette::colorIndex(static_cast<int64_t>(tracks.size()), autoColorScheme, avoid);
}

// Unlike the track version this one always gives an index, also when the scheme is off.
int64_t Arranger::autoSectionColorIndex() const {
    const auto& sections = arrangement_.sections;
    std::optional<int64_t> avoid;
    if (!sections.empty()) avoid = sections.back().colorIndex;
    return AutoColorPalette::colorIndex(static_cast<int64_t>(sections.size()), autoColorScheme, avoid);
}

void Arranger::invalidateAuditionOverride(std::string_view blockID) {
    // Without a running audition there is no override entry that could go stale.
    if (!auditionBlocksOverride) return;
    if (auto owner = ownerTrackID(blockID)) auditionInvalidatedTrackIDs.insert(std::move(*owner));
}

// --- Audio tracks ----------------------------------------------------------------------------

bool Arranger::addAudioTrack(const AudioTrackItem& item) {
    const std::string id = item.id.string();
    // A second track under one identifier would make every lookup by identifier ambiguous.
    if (trackIndex(id) || audioTrackIndex(id)) return false;
    // Both refusals come earlier, so a rejected track leaves no undo step or log entry.
    recordUndo("addAudioTrack(_:)");
    notifyMutation("addAudioTrack(_:)");
    AudioTrackItem added = item;
    added.name = RecordName::cleaned(item.name);
    // The lambda moves `added` away, so it may run only once, which holds for both paths of
    // assign. Track and order are stored separately: between the two stores, observers see the
    // track without its order entry.
    assign([&](Arrangement& a) { a.audioTracks.push_back(std::move(added)); });
    assign([&](Arrangement& a) { a.trackOrder.push_back(id); });
    stampModified();
    return true;
}

}  // namespace qarn
