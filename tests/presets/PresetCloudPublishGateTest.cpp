/*
 * Runs lists of preset layers through the publish gate and compares the whole verdict, including
 * the names of the layers that keep a preset local. The origin lookup counts its calls, so each
 * case also pins which sounds are judged by their identifier alone.
 */
#include "presets/PresetCloudPublishGate.h"

#include <gtest/gtest.h>

#include "presets/PresetFixtures.h"

namespace qarn {
namespace {

TEST(PresetCloudPublishGate, JudgesEveryLayersSound) {
    int lookups = 0;
    const PresetCloudPublishGate::OriginLookup origin = [&](const std::string& id) -> std::optional<SoundOrigin> {
        ++lookups;
        if (id == "builtin-x") return SoundOrigin::builtin;
        if (id == "user-x") return SoundOrigin::user;
        return std::nullopt;
    };
    struct Case {
        std::vector<std::pair<std::string, std::string>> layers;  // name, sound
        PresetCloudVerdict verdict;
        int lookups;
    };
    // A gm-, drumkit- or official- sound passes without a lookup, and a lower-case ext: sound is
    // local without one. EXT:synth is looked up, has no origin and is local too. In the last case
    // user-x and unknown cost two lookups, and mine is reported once though two layers of that
    // name are local.
    const std::vector<Case> cases{
        {{}, PresetCloudVerdict::distributablePreset(), 0},
        {{{"a", "gm-0"}, {"b", "drumkit-8"}, {"c", "official-strings"}}, PresetCloudVerdict::distributablePreset(), 0},
        {{{"a", "builtin-x"}}, PresetCloudVerdict::distributablePreset(), 1},
        {{{"plug", "ext:gm-0"}}, PresetCloudVerdict::localOnly({"plug"}), 0},
        {{{"EXT", "EXT:synth"}}, PresetCloudVerdict::localOnly({"EXT"}), 1},
        {{{"mine", "user-x"}, {"ok", "gm-1"}, {"gone", "unknown"}, {"mine", "ext:x"}},
         PresetCloudVerdict::localOnly({"mine", "gone"}),
         2},
    };
    for (const auto& c : cases) {
        TrackPreset preset;
        for (const auto& [name, sound] : c.layers) preset.layers.push_back(testing::layerPlaying(name, sound));
        // The lambda counts through a reference, so without this reset the counts of earlier cases
        // would add up.
        lookups = 0;
        const auto verdict = PresetCloudPublishGate::evaluate(preset, origin);
        EXPECT_EQ(verdict, c.verdict) << c.layers.size();
        EXPECT_EQ(verdict.canPublish(), c.verdict.distributable);
        EXPECT_EQ(lookups, c.lookups);
    }
}

}  // namespace
}  // namespace qarn
