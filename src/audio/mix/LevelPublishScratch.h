#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/mix/MixCore.h"
#include "foundation/LockedBox.h"

namespace qarn {

// Carries each mixed block's peaks from the render thread to the main thread without allocating on
// the render thread. Two records of the same capacity take turns: the render thread rewrites the
// published one under the lock, the main thread exchanges it for its own and reads that outside the
// lock. The level keys are not copied: a record names the block's snapshot, whose entries' track
// identifiers and then buses' identifiers are the keys, index by index.
class LevelPublishScratch {
public:
    struct State {
        // The snapshot the peaks belong to; none before the first block.
        std::shared_ptr<const MixCore::RenderedSnapshot> snapshot;
        // Entry peaks in snapshot order, then bus peaks; `count` of them are this block's.
        std::vector<float> left, right;
        std::size_t count = 0;
        float masterL = 0;
        float masterR = 0;
        // Blocks published so far when this record was written.
        std::uint64_t seq = 0;

        // The level key of peak `index` (below `count`): an entry's track identifier, then a bus's.
        const std::string& id(std::size_t index) const;
    };

    // Main thread, whenever the entries are rebuilt: room for `levels` (entries + buses) peaks in
    // both records. Blocks with more levels than the room are not published.
    void reserve(std::size_t levels);

    // Render thread, after each block: the block's entry and bus peaks and the master peaks.
    void write(const MixCore::RenderResult& block) noexcept;

    // Main thread: the latest block written since the last call, or null when none is new. The
    // record stays valid until the next call of `latest` or `reserve`.
    const State* latest();

    // Blocks published so far.
    std::uint64_t seq();

private:
    struct Shared {
        State published;
        std::uint64_t seq = 0;
    };

    LockedBox<Shared> box_{Shared{}};
    State reading_;  // main thread only
    std::uint64_t lastRead_ = 0;
};

}  // namespace qarn
