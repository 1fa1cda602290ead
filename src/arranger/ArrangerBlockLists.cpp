/*
 * Edits the lists of blocks and tracks: removing, moving, duplicating, renaming and resizing
 * blocks, removing tracks, and importing an audio file as a new track. Removals and moves let the
 * editor change a copy of the arrangement and then publish it, with a mutation notice before and
 * after; the other edits change the arrangement through mutateTrack or assign. Edits that could
 * make a running audition stale also mark the tracks concerned. The bucket helpers at the end
 * divide a list at a fraction of its length.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/BlockEditMath.h"
#include "foundation/STAudioFileReader.h"
#include "model/document/AppConstants.h"
#include "model/document/RecordName.h"
#include "model/layers/TrackWriteTarget.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn {

// Marks tracks only while an audition override is set; the marks gather in a set, so naming a
// track twice does no harm.
void Arranger::invalidateAuditionTracks(const std::set<std::string>& trackIDs) {
    if (!auditionBlocksOverride) return;
    auditionInvalidatedTrackIDs.insert(trackIDs.begin(), trackIDs.end());
}

void Arranger::removeTrack(const std::string& trackID) {
    const std::string label = "removeTrack(byID:)";
    notifyMutation(label);
    Arrangement next = arrangement_;
    // The editor's hook records the document as still published, before the removal.
    arrangementEditor_->removeTrack(trackID, next);
    publish(std::move(next));
    // The chord voice must not point at a track that is gone. This comes after publishing because
    // assign works on the published arrangement, not on the local copy.
    if (arrangement_.chordVoiceTrackID == trackID) {
        assign([](Arrangement& a) { a.chordVoiceTrackID.reset(); });
    }
    // Runs last so that mute and solo are reconciled against the track list without the removed
    // track.
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    notifyMutation(label);
}

void Arranger::removeBlocksInRange(const std::string& trackID, double fromBar, double toBar) {
    // A range that is not finite has no ticks to compare starts with.
    if (!std::isfinite(fromBar) || !std::isfinite(toBar)) return;
    const std::string label = "removeBlocksInRange(trackID:from:to:)";
    notifyMutation(label);
    Arrangement next = arrangement_;
    arrangementEditor_->removeBlocksInRange(trackID, fromBar, toBar, next);
    publish(std::move(next));
    // The track is marked whether or not a block fell inside the range.
    invalidateAuditionTracks({trackID});
    notifyMutation(label);
}

void Arranger::removeBlock(const std::string& blockID) {
    // The owner has to be looked up before the removal, since afterwards the block is no longer
    // there to lead to its track.
    const auto owner = ownerTrackID(blockID);
    const std::string label = "removeBlock(blockID:)";
    notifyMutation(label);
    Arrangement next = arrangement_;
    arrangementEditor_->removeBlock(blockID, next);
    publish(std::move(next));
    if (owner) invalidateAuditionTracks({*owner});
    notifyMutation(label);
}

bool Arranger::updateBlockLength(const std::string& blockID, double ticks, bool undo) {
    const auto location = locateBlock(blockID);
    // Writing the test as !(ticks > 0) also refuses a length that is not a number, which ticks <=
    // 0 would let through.
    if (!location || !(ticks > 0) || !std::isfinite(ticks)) return false;
    invalidateAuditionOverride(blockID);
    // The block is found again by identifier inside the callback, which receives a track and not
    // an index.
    const auto uuid = arrangement_.tracks[location->trackIndex].blocks[location->blockIndex].id;
    mutateTrack(arrangement_.tracks[location->trackIndex].id.string(), undo, [&](Track& track) {
        auto block = std::find_if(track.blocks.begin(), track.blocks.end(),
                                  [&](const Block& b) { return b.id == uuid; });
        if (block != track.blocks.end()) block->lengthTicks = ticks;
    });
    return true;
}

bool Arranger::renameBlock(const std::string& blockID, std::string_view name) {
    std::string trimmedName = RecordName::cleaned(name);
    const auto location = locateBlock(blockID);
    if (!location) return false;
    const auto uuid = arrangement_.tracks[location->trackIndex].blocks[location->blockIndex].id;
    mutateTrack(arrangement_.tracks[location->trackIndex].id.string(), true, [&](Track& track) {
        auto block = std::find_if(track.blocks.begin(), track.blocks.end(),
                                  [&](const Block& b) { return b.id == uuid; });
        if (block == track.blocks.end()) return;
        // An empty name clears the block's own name here, whereas renameBlocks refuses it.
        if (trimmedName.empty()) {
            block->name.reset();
        } else {
            block->name = trimmedName;
        }
    });
    return true;
}

void Arranger::removeBlocks(const std::set<std::string>& ids) {
    if (ids.empty()) return;
    std::set<std::string> owners;
    for (const auto& id : ids) {
        // Blocks that share a track add it once, and unknown identifiers add nothing.
        if (auto owner = ownerTrackID(id)) owners.insert(std::move(*owner));
    }
    const std::string label = "removeBlocks(ids:)";
    notifyMutation(label);
    Arrangement next = arrangement_;
    arrangementEditor_->removeBlocks(ids, next);
    publish(std::move(next));
    invalidateAuditionTracks(owners);
    notifyMutation(label);
}

void Arranger::moveBlocks(const std::set<std::string>& ids, double byDeltaBars, int64_t deltaTrackIndices) {
    if (ids.empty() || (byDeltaBars == 0 && deltaTrackIndices == 0)) return;
    // A delta that is not a number passes the test above, because it does not compare equal to 0,
    // so it is caught here.
    if (!std::isfinite(byDeltaBars)) return;
    std::set<std::string> owners;
    for (const auto& track : arrangement_.tracks) {
        for (const auto& block : track.blocks) {
            if (ids.count(block.id.string()) == 0) continue;
            // A shift so large that a start leaves the real numbers is refused as a whole.
            if (!std::isfinite(
                    AppConstants::startTickShiftedByBars(block.startTick, byDeltaBars, arrangement_.timeSignatures))) {
                return;
            }
        }
    }
    // Owners are collected before and after the move, so that both the tracks the blocks leave and
    // those they arrive in are marked.
    for (const auto& id : ids) {
        if (auto owner = ownerTrackID(id)) owners.insert(std::move(*owner));
    }
    const std::string label = "moveBlocks(ids:byDeltaBars:deltaTrackIndices:)";
    notifyMutation(label);
    Arrangement next = arrangement_;
    arrangementEditor_->moveBlocks(ids, byDeltaBars, deltaTrackIndices, next);
    publish(std::move(next));
    for (const auto& id : ids) {
        if (auto owner = ownerTrackID(id)) owners.insert(std::move(*owner));
    }
    invalidateAuditionTracks(owners);
    notifyMutation(label);
}

// Plans all copies first and writes them only when every start is finite, so a refusal leaves the
// document untouched and records no undo. The returned identifiers follow the source rows, not the
// sorted order of the result.
std::vector<std::string> Arranger::duplicateBlocks(const std::set<std::string>& ids, double deltaBars,
                                                   int64_t deltaTrackIndices) {
    const auto& tracks = arrangement_.tracks;
    if (ids.empty() || tracks.empty() || !std::isfinite(deltaBars)) return {};

    struct PlannedCopy {
        size_t destination = 0;
        Block block;
    };
    std::vector<PlannedCopy> copies;
    for (size_t row = 0; row < tracks.size(); ++row) {
        // Pointers into the block list are enough here, as nothing is written until all copies are
        // made.
        std::vector<const Block*> selected;
        for (const auto& block : tracks[row].blocks) {
            if (ids.count(block.id.string()) > 0) selected.push_back(&block);
        }
        if (selected.empty()) continue;
        const auto target = block_edit::clampedRow(row, deltaTrackIndices, tracks.size());
        const auto destination = TrackWriteTarget::blockTargetIndex(static_cast<int64_t>(target), arrangement_);
        // A row without a track to write to is skipped, while the other rows are still copied.
        if (!destination) continue;
        for (const Block* source : selected) {
            Block copy = *source;
            copy.id = UUID::random();
            block_edit::renewContentIDs(copy);
            copy.startTick = AppConstants::startTickShiftedByBars(source->startTick, deltaBars,
                                                                  arrangement_.timeSignatures);
            if (!std::isfinite(copy.startTick)) return {};
            copies.push_back({static_cast<size_t>(*destination), std::move(copy)});
        }
    }
    if (copies.empty()) return {};

    pushUndoSnapshot();
    std::vector<std::string> created;
    created.reserve(copies.size());
    for (auto& copy : copies) {
        // The identifier is read before the next line moves the block away.
        created.push_back(copy.block.id.string());
        assign([&](Arrangement& a) { a.tracks[copy.destination].blocks.push_back(std::move(copy.block)); });
    }
    // Copies were appended at the end of their lists, so the order by start must be restored.
    sortAllBlocksByStartTick();
    stampModified();
    notifyMutation("duplicateBlocks(ids:deltaBars:deltaTrackIndices:)");
    return created;
}

std::optional<AudioTrackItem> Arranger::importAudioFile(const std::filesystem::path& url, double atBar) {
    if (!std::isfinite(atBar)) return std::nullopt;
    double duration = 0;
    {
        auto reader = STAudioFileReader::open(url);
        if (!reader) return std::nullopt;
        // Frames divided by frames per second give seconds: 441000 at 44100 make 10. A rate of
        // zero gives infinity or not a number, and both are refused below.
        duration = static_cast<double>(reader->frameCount()) / reader->sampleRate();
    }
    if (!(duration > 0) || !std::isfinite(duration)) return std::nullopt;
    // A bar before the beginning is placed at bar 0.
    const double start = AppConstants::barToTick(std::max(atBar, 0.0), arrangement_.timeSignatures);
    if (!std::isfinite(start)) return std::nullopt;

    const std::string label = "importAudioFile(_:atBar:)";
    recordUndo(label);
    // A file's name may hold what no record's name does (line breaks, invisible characters).
    const std::string name = RecordName::cleaned(url.stem().string());
    // The project refers to the file where it lies; nothing is copied.
    AudioClip clip(ClipAssetRef::external(std::filesystem::absolute(url).string()), start, duration);
    clip.name = name;
    AudioTrackItem track;
    track.name = name;
    track.clips.push_back(std::move(clip));
    const std::string trackID = track.id.string();
    assign([&](Arrangement& a) { a.audioTracks.push_back(track); });
    // The new track needs an entry in trackOrder as well as in audioTracks, linked by the same
    // identifier.
    assign([&](Arrangement& a) { a.trackOrder.push_back(trackID); });
    notifyMutation(label);
    stampModified();
    return track;
}

int64_t Arranger::splitIndex(int64_t count, double fraction) {
    const double scaled = std::round(fraction * static_cast<double>(count));
    // Not a number cuts at the front; beyond the 64-bit range the cut saturates.
    int64_t raw = 0;
    if (auto whole = int64FromWhole(scaled)) {
        raw = *whole;
    } else if (scaled > 0) {
        raw = std::numeric_limits<int64_t>::max();
    } else if (scaled < 0) {
        raw = std::numeric_limits<int64_t>::min();
    }
    // With two or more items both sides keep at least one: 10 items at 0.01 round to 0 and are cut
    // at 1, and at 0.25 the 2.5 rounds to 3.
    if (count >= 2) return std::clamp(raw, int64_t{1}, count - 1);
    // A single item goes wholly to one side, and a count of zero or less gives 0.
    return std::clamp(raw, int64_t{0}, std::max(count, int64_t{0}));
}

std::vector<float> Arranger::leftBuckets(const std::vector<float>& buckets, double fraction) {
    if (buckets.empty()) return {};
    const auto cut = static_cast<size_t>(splitIndex(static_cast<int64_t>(buckets.size()), fraction));
    return {buckets.begin(), buckets.begin() + static_cast<std::ptrdiff_t>(cut)};
}

// Uses the same cut as leftBuckets, so for equal arguments the two parts join to the whole list
// without gap or overlap: 10 buckets at 0.25 give 3 and 7.
std::vector<float> Arranger::rightBuckets(const std::vector<float>& buckets, double fraction) {
    if (buckets.empty()) return {};
    const auto cut = static_cast<size_t>(splitIndex(static_cast<int64_t>(buckets.size()), fraction));
    return {buckets.begin() + static_cast<std::ptrdiff_t>(cut), buckets.end()};
}

}  // namespace qarn
