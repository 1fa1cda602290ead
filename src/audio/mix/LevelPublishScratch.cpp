/*
 * Hands peaks from the render thread to the main thread by exchanging two preallocated records
 * under one lock. `reserve` has to size both before `write` can publish anything; `write` then
 * refills the published record in place and numbers it, and `latest` takes it when that number is
 * above the last one read.
 */
#include "audio/mix/LevelPublishScratch.h"

#include <algorithm>
#include <utility>

namespace qarn {

const std::string& LevelPublishScratch::State::id(std::size_t index) const {
    const auto& entries = snapshot->entries();
    return index < entries.size() ? entries[index].trackID : snapshot->buses()[index - entries.size()].busID;
}

void LevelPublishScratch::reserve(std::size_t levels) {
    if (reading_.left.size() < levels) {
        reading_.left.assign(levels, 0.0f);
        reading_.right.assign(levels, 0.0f);
        reading_.count = 0;
    }
    State grown;
    grown.left.assign(levels, 0.0f);
    grown.right.assign(levels, 0.0f);
    // The new record was allocated before the lock was taken, so the render thread waits at most
    // for a swap.
    box_.withLock([&grown](Shared& shared) {
        if (shared.published.left.size() >= grown.left.size()) return;
        // Keeps the unread block's number, so no reader mistakes the empty record for a new block.
        grown.seq = shared.published.seq;
        std::swap(shared.published, grown);
    });
    // The record replaced, if any, is freed here on the main thread.
}

void LevelPublishScratch::write(const MixCore::RenderResult& block) noexcept {
    const MixCore::RenderedSnapshot& snap = *block.snapshot;
    const std::size_t entries = snap.entries().size();
    const std::size_t buses = snap.buses().size();
    box_.withLock([&](Shared& shared) {
        State& record = shared.published;
        // A block without enough room is left out whole and gets no number.
        if (record.left.size() < entries + buses) return;
        std::copy_n(snap.peakL().begin(), entries, record.left.begin());
        std::copy_n(snap.peakR().begin(), entries, record.right.begin());
        // Buses start right after the entries, the same split that `id` makes.
        std::copy_n(snap.busPeakL().begin(), buses, record.left.begin() + static_cast<std::ptrdiff_t>(entries));
        std::copy_n(snap.busPeakR().begin(), buses, record.right.begin() + static_cast<std::ptrdiff_t>(entries));
        record.count = entries + buses;
        // Never the snapshot's last reference: its box or the retire queue holds one.
        record.snapshot = block.snapshot;
        record.masterL = block.masterPeakL;
        record.masterR = block.masterPeakR;
        record.seq = ++shared.seq;
    });
}

const LevelPublishScratch::State* LevelPublishScratch::latest() {
    const std::uint64_t after = lastRead_;
    const bool fresh = box_.withLock([this, after](Shared& shared) {
        if (shared.published.seq <= after) return false;
        // The record given back carries an older number, so a second call before the next `write`
        // finds nothing new.
        std::swap(shared.published, reading_);
        return true;
    });
    if (!fresh) return nullptr;
    lastRead_ = reading_.seq;
    return &reading_;
}

std::uint64_t LevelPublishScratch::seq() {
    return box_.withLock([](const Shared& shared) { return shared.seq; });
}

}  // namespace qarn
