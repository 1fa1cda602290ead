/*
 * Turns a point on a two-dimensional pad into chord-recommendation settings. Four corner presets
 * are blended by position, then strict mode and a few position thresholds adjust the result.
 */
#include "theory/ChordMath.h"
#include "theory/ChordRecommender.h"

namespace qarn::ChordRecommender {

const std::vector<Corner>& corners() {
    static const std::vector<Corner> list = {
        {15, -10, -25, 1.5, 10, 1, 8, std::nullopt},
        {-5, 12, -10, 0.8, 0, 6, 12, std::nullopt},
        {8, -5, 8, 1.0, 5, 2, 12, std::nullopt},
        {-5, 12, 12, 0.6, 0, 8, 15, std::vector<std::string>{"9", "13", "7b9", "7#11", "alt"}},
    };
    return list;
}

const std::vector<RefPoint>& refPoints() {
    static const std::vector<RefPoint> list = {
        {"minimal", 0.08, 0.08}, {"classic", 0.15, 0.35}, {"standard", 0.5, 0.5},
        {"pop", 0.72, 0.2},      {"jazzStd", 0.12, 0.88}, {"modernJazz", 0.88, 0.88},
    };
    return list;
}

// Corners 0 and 2 form the y = 0 edge, 1 and 3 the y = 1 edge, so their order matters. At x = y =
// 0.5, triad blends to 11.5 and -5, then 3.25, stored as 3. Nothing clamps x or y.
Cfg cfgFromXY(double x, double y, bool isStrict) {
    const auto& c = corners();
    auto bilinear = [&](auto field) {
        const double top = double(c[0].*field) + x * (double(c[2].*field) - double(c[0].*field));
        const double bottom = double(c[1].*field) + x * (double(c[3].*field) - double(c[1].*field));
        return top + y * (bottom - top);
    };
    using ChordMath::roundedWhole;
    Cfg cfg;
    cfg.triadBonus = roundedWhole(bilinear(&Corner::triad));
    cfg.extBonus = roundedWhole(bilinear(&Corner::ext));
    cfg.chromaBonus = roundedWhole(bilinear(&Corner::nonDia)) - (isStrict ? 10 : 0);
    // Scaling by 100 around the rounding keeps two decimals.
    cfg.funcWeight = double(roundedWhole((isStrict ? 1.6 : 1.0) * bilinear(&Corner::funcW) * 100)) / 100;
    cfg.cadenceBonus = roundedWhole(bilinear(&Corner::cadence)) + (isStrict ? 18 : 0);
    cfg.maxExts = roundedWhole(bilinear(&Corner::maxExts));
    cfg.maxRecs = roundedWhole(bilinear(&Corner::maxRecs));
    // Falls from 8 near x = 0.4 to 0 at x = 1; x = 0.7 gives 4.
    cfg.susBonus = x > 0.4 && y < 0.5 ? roundedWhole((x - 0.4) / -0.6 * 8 + 8) : 0;
    if (y > 0.7) cfg.extraExts = c[3].extra;
    else if (y > 0.5) cfg.extraExts = std::vector<std::string>{"9", "13"};
    cfg.dimWelcome = x < 0.3 && y < 0.4;
    return cfg;
}

}  // namespace qarn::ChordRecommender
