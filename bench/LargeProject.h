// The large project the benchmarks share: 200 tracks of 10 blocks, 100,000 notes, with controller data.
#pragma once
#include <string>

#include "model/document/Arrangement.h"

namespace qarn::bench {

// Blocks lie end to end: block 2 starts at 15360 and is 7680 long. The notes in a block step by
// 120, so the last one, at 5880, still falls inside it.
inline Arrangement largeProject() {
    Arrangement a("Benchmark");
    for (int t = 0; t < 200; ++t) {
        Track track("gm-" + std::to_string(t % 128));
        for (int b = 0; b < 10; ++b) {
            Block block(b * 1920.0 * 4, 1920 * 4);
            auto& notes = block.notes.mutate();
            for (int n = 0; n < 50; ++n)
                notes.push_back(MIDINote(uint8_t(36 + (n * 7) % 60), uint8_t(64 + n % 60), uint32_t(n * 120), 110));
            auto& events = block.ccEvents.mutate();
            // Controller 64 is the sustain pedal. Even events press it (127) and odd ones release
            // it (0), so the tenth event leaves it up at the end of each block.
            for (int c = 0; c < 10; ++c) events.push_back(MIDICCEvent(64, uint8_t(c % 2 ? 0 : 127), uint32_t(c * 600)));
            track.blocks.push_back(std::move(block));
        }
        track.effects.push_back(EffectSlot(EffectType::eq));
        a.tracks.push_back(std::move(track));
    }
    return a;
}

}  // namespace qarn::bench
