/*
 * Keeps the undo and redo history of an arrangement as two stacks of whole snapshots, newest at
 * the back. Each side is four parallel vectors (snapshots, labels, push serials, capture counts),
 * so a step sits at one index in all four and whatever adds or removes a snapshot updates the
 * other three in the same call. Edits enter through push, which clears the redo side; undo and
 * redo move a step across, trading its snapshot for the caller's current arrangement. canUndo_ and
 * canRedo_ cache whether a side holds anything. Export and import go through JSON bytes that carry
 * snapshots alone.
 */
#include "storage/UndoStack.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "foundation/Logger.h"
#include "platform/Base64.h"

namespace qarn {

namespace {

// The result can be shorter than the input, so only the order carries over, not the index.
std::vector<std::vector<uint8_t>> encodeAll(const std::vector<Arrangement>& snaps) {
    std::vector<std::vector<uint8_t>> out;
    out.reserve(snaps.size());
    for (const auto& snap : snaps) {
        try {
            std::string text = json::write(snap.toJson());
            out.emplace_back(text.begin(), text.end());
        } catch (const std::exception&) {
            // One snapshot that cannot be written costs only itself.
        }
    }
    return out;
}

// Callers size labels and counts by the result, not by the entries: five entries with one
// unreadable give four snapshots.
std::vector<Arrangement> decodeAll(const std::vector<std::vector<uint8_t>>& entries) {
    std::vector<Arrangement> out;
    out.reserve(entries.size());
    for (const auto& bytes : entries) {
        try {
            std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            out.push_back(Arrangement::fromJson(json::parse(text)));
        } catch (const std::exception&) {
            // Skipped; the rest keep their order.
        }
    }
    return out;
}

void eraseAt(std::vector<uint64_t>& values, size_t position) {
    if (position < values.size()) values.erase(values.begin() + static_cast<std::ptrdiff_t>(position));
}

// The 0 for an empty vector is also what an imported step carries; push hands out serials from 1
// up.
uint64_t popSerial(std::vector<uint64_t>& serials) {
    if (serials.empty()) return 0;
    const uint64_t serial = serials.back();
    serials.pop_back();
    return serial;
}

std::string popLabel(std::vector<std::string>& labels) {
    if (labels.empty()) return "unknown";
    std::string label = std::move(labels.back());
    labels.pop_back();
    return label;
}

Json encodeList(const std::vector<std::vector<uint8_t>>& list) {
    Json out = Json::array();
    for (const auto& bytes : list) out.push_back(Base64::encode(bytes));
    return out;
}

// A wrong type or bad Base64 throws with the item's own path. This is stricter than decodeAll,
// which passes over entries that fail to parse.
std::vector<std::vector<uint8_t>> decodeList(const JsonReader& reader, std::string_view key) {
    return reader.listOf(
        key,
        [&](const Json& item, const std::string& itemPath) {
            if (!item.is_string()) throw JsonError(itemPath, "expected a Base64 string");
            auto bytes = Base64::decode(item.get_ref<const std::string&>());
            if (!bytes) throw JsonError(itemPath, "invalid Base64");
            return std::move(*bytes);
        },
        true);
}

}  // namespace

Json UndoStack::State::toJson() const {
    Json out = Json::object();
    out["undoStack"] = encodeList(undoStack);
    out["redoStack"] = encodeList(redoStack);
    return out;
}

// Only the outer form is checked here. Whether the bytes describe an arrangement shows later, when
// importState decodes them.
UndoStack::State UndoStack::State::fromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    State state;
    state.undoStack = decodeList(reader, "undoStack");
    state.redoStack = decodeList(reader, "redoStack");
    return state;
}

namespace undo_stack_detail {

// Code that reaches a track through non-const access copies it even when it only reads, so the
// live document may hold copies equal to what the previous snapshot holds: share those again.
void shareUnchangedTracks(TrackList& newer, const TrackList& older) {
    // Reads go through this const reference, since non-const access would copy the very tracks
    // that are to be shared.
    const TrackList& newerItems = newer;
    std::unordered_map<UUID, size_t> olderIndex;
    for (size_t i = 0; i < newerItems.size(); ++i) {
        size_t k = i;
        // Tracks are first matched by position, and the id map is built only at the first
        // mismatch, so an unchanged order needs no map. With older [A, B, C] and newer [A, C], A
        // matches at 0, while C differs from B and is found through the map at k = 2.
        if (i >= older.size() || !(older[i].id == newerItems[i].id)) {
            if (olderIndex.empty()) {
                for (size_t j = 0; j < older.size(); ++j) olderIndex.emplace(older[j].id, j);
            }
            auto found = olderIndex.find(newerItems[i].id);
            if (found == olderIndex.end()) continue;
            k = found->second;
        }
        // Sharing is tested first, so contents are compared only for tracks that are still
        // separate. A matching id is not enough: an edited track keeps its id but must keep its
        // own contents.
        if (!newer.sharesItemWith(i, older, k) && newerItems[i] == older[k]) newer.shareItem(i, older, k);
    }
}

}  // namespace undo_stack_detail

// Takes the document as it stood ahead of the edit, because this snapshot is what a later undo
// hands back.
void UndoStack::push(const Arrangement& before, const std::string& label) {
    undoSnaps_.push_back(before);
    if (undoSnaps_.size() >= 2) {
        undo_stack_detail::shareUnchangedTracks(undoSnaps_.back().tracks, undoSnaps_[undoSnaps_.size() - 2].tracks);
    }
    undoLabels_.push_back(commandLabel ? *commandLabel : label);
    // Raised before it is stored, so a mark read from pushCount() ahead of this push is lower than
    // the step's serial, as the strict comparison in reviseSnapshots needs.
    ++pushCount_;
    undoSerials_.push_back(pushCount_);
    undoTaken_.push_back(++captures_);
    // The undone steps led on from a document that this edit replaces, so they can no longer be
    // redone.
    redoSnaps_.clear();
    redoLabels_.clear();
    redoSerials_.clear();
    redoTaken_.clear();
    canUndo_ = true;
    canRedo_ = false;
    // A push adds one step, so dropping one is enough: with 200 held, the next makes 201 and index
    // 0 goes. Every remaining position shifts down by one.
    if (undoSnaps_.size() > maxSteps) {
        undoSnaps_.erase(undoSnaps_.begin());
        if (!undoLabels_.empty()) undoLabels_.erase(undoLabels_.begin());
        if (!undoSerials_.empty()) undoSerials_.erase(undoSerials_.begin());
        eraseAt(undoTaken_, 0);
        if (!loggedLimit_) {
            loggedLimit_ = true;
            Logger::info("[UndoStack] 已达 " + std::to_string(maxSteps) + " 步上限，最早的撤销快照被丢弃");
        }
    }
}

// With undo [A, B] and current C, this returns B and leaves undo [A] and redo [C]. The redo side
// therefore holds the document after the step, under the same label and serial.
std::optional<UndoStack::Step> UndoStack::undoWithLabel(const Arrangement& current) {
    if (undoSnaps_.empty()) return std::nullopt;
    // Braced initialisers run left to right: the snapshot is moved out, then its label popped. The
    // next line removes the emptied slot.
    Step step{std::move(undoSnaps_.back()), popLabel(undoLabels_)};
    undoSnaps_.pop_back();
    redoSnaps_.push_back(current);
    redoLabels_.push_back(step.label);
    redoSerials_.push_back(popSerial(undoSerials_));
    // The serial travels with the step but the capture count does not: the redo snapshot is a
    // fresh copy of `current`, so it gets a new count.
    popSerial(undoTaken_);
    redoTaken_.push_back(++captures_);
    canUndo_ = !undoSnaps_.empty();
    canRedo_ = true;
    return step;
}

// Mirror of undoWithLabel: undo [A], redo [C] and current B return C and leave undo [A, B] with an
// empty redo side.
std::optional<UndoStack::Step> UndoStack::redoWithLabel(const Arrangement& current) {
    if (redoSnaps_.empty()) return std::nullopt;
    Step step{std::move(redoSnaps_.back()), popLabel(redoLabels_)};
    redoSnaps_.pop_back();
    undoSnaps_.push_back(current);
    undoLabels_.push_back(step.label);
    undoSerials_.push_back(popSerial(redoSerials_));
    popSerial(redoTaken_);
    undoTaken_.push_back(++captures_);
    canUndo_ = true;
    canRedo_ = !redoSnaps_.empty();
    return step;
}

std::optional<Arrangement> UndoStack::undo(const Arrangement& current) {
    auto step = undoWithLabel(current);
    if (!step) return std::nullopt;
    return std::move(step->arrangement);
}

std::optional<Arrangement> UndoStack::redo(const Arrangement& current) {
    auto step = redoWithLabel(current);
    if (!step) return std::nullopt;
    return std::move(step->arrangement);
}

// With five steps and toDepth 1, keep is 2 and steps 2 to 4 go. The next undo then leads straight
// to the document before step 1, so that step covers all the later edits.
void UndoStack::collapse(int64_t toDepth) {
    if (toDepth < 0) return;
    // toDepth + 1 cannot overflow usefully: anything at or beyond the count does nothing.
    if (static_cast<uint64_t>(toDepth) >= undoSnaps_.size()) return;
    const size_t keep = static_cast<size_t>(toDepth) + 1;
    if (keep >= undoSnaps_.size()) return;
    undoSnaps_.resize(keep);
    // The size tests keep resize from growing a shorter vector with blank values.
    if (undoLabels_.size() > keep) undoLabels_.resize(keep);
    if (undoSerials_.size() > keep) undoSerials_.resize(keep);
    if (undoTaken_.size() > keep) undoTaken_.resize(keep);
    canUndo_ = !undoSnaps_.empty();
}

// The redo side that push cleared does not come back by itself; a caller who wants it takes it
// with takeRedoSide before the push and hands it to restoreRedo afterwards.
void UndoStack::dropLastPush() {
    if (undoSnaps_.empty()) return;
    undoSnaps_.pop_back();
    if (!undoLabels_.empty()) undoLabels_.pop_back();
    if (!undoSerials_.empty()) undoSerials_.pop_back();
    if (!undoTaken_.empty()) undoTaken_.pop_back();
    canUndo_ = !undoSnaps_.empty();
}

// From [A, B, C], erasing position 1 leaves [A, C]: undo gives C, then A, so the erased step's
// edit now belongs to the step below.
void UndoStack::eraseStep(size_t position) {
    if (position >= undoSnaps_.size()) return;
    undoSnaps_.erase(undoSnaps_.begin() + static_cast<std::ptrdiff_t>(position));
    if (position < undoLabels_.size()) undoLabels_.erase(undoLabels_.begin() + static_cast<std::ptrdiff_t>(position));
    eraseAt(undoSerials_, position);
    eraseAt(undoTaken_, position);
    canUndo_ = !undoSnaps_.empty();
}

std::optional<Arrangement> UndoStack::takeStep(size_t position) {
    if (position >= undoSnaps_.size()) return std::nullopt;
    std::optional<Arrangement> snapshot = std::move(undoSnaps_[position]);
    eraseStep(position);
    return snapshot;
}

// With undo [A, B, C] and current D, this returns B and leaves undo [A, B] and redo [D]. The
// remaining B is the old top step, with its own label and serial.
std::optional<UndoStack::Step> UndoStack::undoUnderTop(const Arrangement& current) {
    if (undoSnaps_.size() < 2) return std::nullopt;
    const size_t below = undoSnaps_.size() - 2;
    // Copied rather than moved, as the snapshot is needed twice: for the caller and as the top
    // step's new snapshot. Label and serial are read before eraseStep shifts the positions.
    Step step{undoSnaps_[below], below < undoLabels_.size() ? undoLabels_[below] : "unknown"};
    const uint64_t serial = below < undoSerials_.size() ? undoSerials_[below] : 0;
    undoSnaps_.back() = step.arrangement;
    if (!undoTaken_.empty()) undoTaken_.back() = ++captures_;
    eraseStep(below);
    redoSnaps_.push_back(current);
    redoLabels_.push_back(step.label);
    redoSerials_.push_back(serial);
    redoTaken_.push_back(++captures_);
    canRedo_ = true;
    return step;
}

void UndoStack::eraseRedoStep(size_t position) {
    if (position >= redoSnaps_.size()) return;
    redoSnaps_.erase(redoSnaps_.begin() + static_cast<std::ptrdiff_t>(position));
    if (position < redoLabels_.size()) redoLabels_.erase(redoLabels_.begin() + static_cast<std::ptrdiff_t>(position));
    eraseAt(redoSerials_, position);
    eraseAt(redoTaken_, position);
    canRedo_ = !redoSnaps_.empty();
}

// Imported undo steps have serial 0 and so never exceed a mark. `revise` gets a reference into the
// vector being walked, so it must not push to or erase from this stack.
void UndoStack::reviseSnapshots(uint64_t mark, const std::function<void(Arrangement&, uint64_t taken)>& revise) {
    for (size_t i = 0; i < undoSnaps_.size(); ++i)
        if (i < undoSerials_.size() && undoSerials_[i] > mark)
            revise(undoSnaps_[i], i < undoTaken_.size() ? undoTaken_[i] : 0);
    for (size_t i = 0; i < redoSnaps_.size(); ++i) revise(redoSnaps_[i], i < redoTaken_.size() ? redoTaken_[i] : 0);
}

void UndoStack::reviseEverySnapshot(const std::function<void(Arrangement&)>& revise) {
    for (Arrangement& snapshot : undoSnaps_) revise(snapshot);
    for (Arrangement& snapshot : redoSnaps_) revise(snapshot);
}

bool UndoStack::restoreRedo(RedoSide side) {
    if (!redoSnaps_.empty() || side.snapshots.empty()) return false;
    // Read before the move empties the vector; the three resize calls below use it to bring
    // shorter lists up to the number of snapshots.
    const size_t count = side.snapshots.size();
    redoSnaps_ = std::move(side.snapshots);
    redoLabels_ = std::move(side.labels);
    redoSerials_ = std::move(side.serials);
    redoTaken_ = std::move(side.taken);
    redoLabels_.resize(count, "unknown");
    redoSerials_.resize(count, 0);
    redoTaken_.resize(count, 0);
    canRedo_ = true;
    return true;
}

UndoStack::RedoSide UndoStack::takeRedoSide() {
    RedoSide side{std::move(redoSnaps_), std::move(redoLabels_), std::move(redoSerials_), std::move(redoTaken_)};
    dropRedo();
    return side;
}

void UndoStack::dropRedo() {
    redoSnaps_.clear();
    redoLabels_.clear();
    redoSerials_.clear();
    redoTaken_.clear();
    canRedo_ = false;
}

void UndoStack::relabelStep(size_t position, std::string label) {
    if (position < undoLabels_.size()) undoLabels_[position] = std::move(label);
}

// pushCount_ and captures_ run on, so marks that callers took earlier still compare correctly with
// later steps.
void UndoStack::reset() {
    undoSnaps_.clear();
    redoSnaps_.clear();
    undoLabels_.clear();
    redoLabels_.clear();
    undoSerials_.clear();
    redoSerials_.clear();
    undoTaken_.clear();
    redoTaken_.clear();
    canUndo_ = false;
    canRedo_ = false;
}

UndoStack::State UndoStack::exportState() const { return makeState(undoSnaps_, redoSnaps_); }

// Static and fed by plain vectors, so it also works on the copies that exportSnapshots returns,
// without the stack.
UndoStack::State UndoStack::makeState(const std::vector<Arrangement>& undo, const std::vector<Arrangement>& redo) {
    return State{encodeAll(undo), encodeAll(redo)};
}

// Replaces both sides. Serials and capture counts become 0, which places the steps before any
// mark.
void UndoStack::importState(const State& state) {
    undoSnaps_ = decodeAll(state.undoStack);
    redoSnaps_ = decodeAll(state.redoStack);
    undoLabels_.assign(undoSnaps_.size(), "restored");
    redoLabels_.assign(redoSnaps_.size(), "restored");
    undoSerials_.assign(undoSnaps_.size(), 0);
    redoSerials_.assign(redoSnaps_.size(), 0);
    undoTaken_.assign(undoSnaps_.size(), 0);
    redoTaken_.assign(redoSnaps_.size(), 0);
    // Trims the oldest: 230 decoded steps give an excess of 30, and positions 30 to 229 stay. The
    // assign calls made all four vectors equally long, so one range fits each.
    if (undoSnaps_.size() > maxSteps) {
        const auto excess = static_cast<std::ptrdiff_t>(undoSnaps_.size() - maxSteps);
        undoSnaps_.erase(undoSnaps_.begin(), undoSnaps_.begin() + excess);
        undoLabels_.erase(undoLabels_.begin(), undoLabels_.begin() + excess);
        undoSerials_.erase(undoSerials_.begin(), undoSerials_.begin() + excess);
        undoTaken_.erase(undoTaken_.begin(), undoTaken_.begin() + excess);
    }
    canUndo_ = !undoSnaps_.empty();
    canRedo_ = !redoSnaps_.empty();
}

void UndoStack::restampWorldTokens(const UUID& token) {
    for (auto& snap : undoSnaps_) snap.restampWorld(token);
    for (auto& snap : redoSnaps_) snap.restampWorld(token);
}

}  // namespace qarn
