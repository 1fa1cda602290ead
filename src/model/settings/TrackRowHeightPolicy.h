#pragma once
#include <optional>

namespace qarn {

enum class TrackRowHeightKind { midiTrack, audioTrack, fxBus, master };

// Height limits of track rows, in points.
struct TrackRowHeightPolicy {
    TrackRowHeightPolicy() = delete;

    static constexpr double maxHeight = 360;

    static double defaultHeight(TrackRowHeightKind kind);
    static double minHeight(TrackRowHeightKind kind);
    // Raised to the kind's minimum, then lowered to maxHeight.
    static double clamp(TrackRowHeightKind kind, double height);
    // The stored height, else the fallback, clamped.
    static double resolvedHeight(std::optional<double> stored, TrackRowHeightKind kind, double fallback);
};

}  // namespace qarn
