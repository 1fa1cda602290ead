#pragma once
// What the engine's source files share beyond its header: the values the render thread reads as one
// immutable whole, and the hop that carries block results to the main thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/playback/PlaybackEngine.h"
#include "platform/EventLoop.h"

namespace qarn {

// Replaced whole by the main thread after every change of mute, solo or the set of sources; the
// render thread reads one through a render slot and never sees it being built.
struct PlaybackEngine::RenderValues {
    std::set<std::string, std::less<>> muted;
    std::set<std::string, std::less<>> solo;
    struct Track {
        float gate = 1;  // from mute and solo
        // Applies a timeline pan (0…1) to every source of the track; made here so that dispatch
        // creates nothing.
        std::function<void(float)> pan;
    };
    // Per track that plays.
    std::map<std::string, Track, std::less<>> tracks;
    // The same values per entry of the mix snapshot they were made with (held here), so that
    // dispatch finds an entry's values by its position instead of searching by name.
    struct EntryValues {
        float gate = 1;
        const std::function<void(float)>* pan = nullptr;
    };
    std::shared_ptr<const MixCore::RenderedSnapshot> snapshot;
    std::vector<EntryValues> byEntry;
};

// Closed by the engine's destructor: a background build that finishes later posts nothing.
struct PlaybackEngine::BuildGate {
    std::mutex lock;
    bool open = true;
};

// One preallocated, coalescing hand-off from the render thread to the main loop: the render thread
// raises bits and wakes the loop through an eventfd (one write, no allocation, no lock); the loop
// runs the handler once for all the bits raised since it last ran.
class MainHop {
public:
    enum Bits : std::uint32_t { levels = 1u, rate = 2u, recordingOverflow = 4u };

    MainHop(EventLoop& loop, std::function<void(std::uint32_t)> handler);
    ~MainHop();
    MainHop(const MainHop&) = delete;
    MainHop& operator=(const MainHop&) = delete;

    // Render thread.
    void raise(std::uint32_t bits) noexcept;

private:
    void drain();

    int fd_ = -1;
    FdSource source_;
    std::atomic<std::uint32_t> pending_{0};
    std::function<void(std::uint32_t)> handler_;
};

namespace PlaybackGain {
// 10^(dB/20); at or below −120 dB, and for a level that is not finite, silence.
float amplitude(float db) noexcept;
}  // namespace PlaybackGain

}  // namespace qarn
