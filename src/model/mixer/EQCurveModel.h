#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qarn {

// The equaliser's bands as filters, and the magnitude response that the interface draws and mix
// analysis fits. Evaluated in single precision at a fixed 44.1 kHz.
struct EQCurveModel {
    // Stored as its number in the slot's "_type" parameter.
    enum class BandType : std::uint8_t { off = 0, bell, lowShelf, highShelf, lowCut, highCut, notch };

    static constexpr std::array<BandType, 7> allBandTypes{BandType::off,       BandType::bell,   BandType::lowShelf,
                                                          BandType::highShelf, BandType::lowCut, BandType::highCut,
                                                          BandType::notch};

    // 0...6; nothing for any other number.
    static std::optional<BandType> bandType(std::int64_t rawValue);
    static std::string_view displayName(BandType type);

    struct Band {
        float freq = 0;
        float gain = 0;
        float q = 0;
        bool isEnabled = false;
        BandType type = BandType::bell;

        // Response in dB at `frequency` Hz of the filter the equaliser module runs; 0 for a
        // disabled or off band, when the frequency, the band's frequency or its Q is not above 0,
        // and for a band at or above half the sample rate; at least -200 dB.
        float magnitudeAt(float frequency) const;

        bool operator==(const Band&) const = default;
    };

    // The sum of every band's response at each frequency, in order.
    static std::vector<float> combinedResponse(std::span<const Band> bands, std::span<const float> frequencies);

    // `count` frequencies from 20 Hz to 20 kHz, evenly spaced on a log scale. One point is the
    // lower bound alone; zero or fewer give none.
    static std::vector<float> logFrequencyPoints(int count);
};

}  // namespace qarn
