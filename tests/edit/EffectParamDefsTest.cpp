/*
 * Checks how EffectParamDefs finds the parameter definitions of an effect slot and limits values
 * to them. Built-in slots are answered from the table in EffectParamDef, plug-in slots from the
 * catalogue registered for their format, and retired slots get nothing. FakeCatalog plays the
 * catalogue and is registered through PluginParamCatalog::setShared. That registration outlives a
 * single test, so tests with plug-in slots derive from a fixture that clears it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "edit/EffectParamDefs.h"
#include "model/mixer/EffectType.h"
#include "plugins/PluginParamCatalog.h"

namespace qarn {
namespace {

EffectParamDef param(const std::string& key, float min, float max, float def, bool isInteger = false) {
    EffectParamDef d;
    d.key = key;
    d.label = key;
    d.minValue = min;
    d.maxValue = max;
    d.defaultValue = def;
    d.isInteger = isInteger;
    return d;
}

// Answers only for one plug-in version and counts the questions.
class FakeCatalog final : public PluginParamCatalog {
public:
    FakeCatalog(std::string fingerprint, std::string version, std::vector<EffectParamDef> defs)
        : fingerprint_(std::move(fingerprint)), version_(std::move(version)), defs_(std::move(defs)) {}
    std::vector<EffectParamDef> cachedDefs(const std::string& fingerprint, const std::string& version) const override {
        ++asked;
        return fingerprint == fingerprint_ && version == version_ ? defs_ : std::vector<EffectParamDef>{};
    }
    // Mutable because cachedDefs is const, and atomic because several threads call it at once in
    // the threading test.
    mutable std::atomic<int> asked{0};

private:
    std::string fingerprint_, version_;
    std::vector<EffectParamDef> defs_;
};

EffectSlot externalSlot(PluginFormat format, const std::string& fingerprint, const std::string& version) {
    ExternalEffectRef ref;
    ref.format = format;
    ref.fingerprint = fingerprint;
    ref.pluginVersion = version;
    return EffectSlot(EffectSlot::External{ref}, {}, 1.0f);
}

class EffectParamDefsTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT has ended the test early, so a registered catalogue does not reach
    // the next test.
    void TearDown() override { PluginParamCatalog::resetForTesting(); }
};

TEST_F(EffectParamDefsTest, BuiltinSlotsUseTheTableWithoutInterfaceKeys) {
    for (EffectType type : effect_type::allCases) {
        const EffectSlot slot(type);
        std::vector<EffectParamDef> expected = EffectParamDef::defaults(type);
        // The table also holds keys that only the interface uses; defs leaves them out, so the
        // expected list must drop them before comparing.
        std::erase_if(expected, [](const EffectParamDef& d) { return EffectParamDef::uiOnlyKeys().count(d.key) != 0; });
        EXPECT_EQ(EffectParamDefs::defs(slot), expected) << toString(type);
        EXPECT_EQ(EffectParamDefs::def(slot, "time_link"), std::nullopt) << toString(type);
        for (const EffectParamDef& d : expected) {
            EXPECT_EQ(EffectParamDefs::def(slot, d.key), d);
            EXPECT_EQ(EffectParamDefs::sanitized(d.key, d.maxValue + 1000, slot), d.maxValue);
            EXPECT_EQ(EffectParamDefs::sanitized(d.key, d.minValue - 1000, slot), d.minValue);
            // Finite values beyond a limit are pulled to that limit, but NaN and infinities take
            // the default: negative infinity does not become the minimum.
            EXPECT_EQ(EffectParamDefs::sanitized(d.key, NAN, slot), d.defaultValue);
            EXPECT_EQ(EffectParamDefs::sanitized(d.key, -INFINITY, slot), d.defaultValue);
        }
    }
}

TEST_F(EffectParamDefsTest, UnknownKeysAndRetiredSlots) {
    const EffectSlot gain(EffectType::gain);
    ASSERT_FALSE(EffectParamDefs::defs(gain).empty());
    const std::string key = EffectParamDefs::defs(gain).front().key;
    std::string upper = key;
    // std::toupper is undefined for negative arguments, and char may be signed, hence the cast to
    // unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(EffectParamDefs::def(gain, upper), std::nullopt);
    EXPECT_EQ(EffectParamDefs::sanitized("no_such_key", 1, gain), std::nullopt);

    const EffectSlot retired(EffectSlot::RetiredCustom{}, {}, 1.0f);
    EXPECT_TRUE(EffectParamDefs::defs(retired).empty());
    // The key is one that the gain slot knows, so the empty answer is due to the slot and not to
    // the key.
    EXPECT_EQ(EffectParamDefs::def(retired, key), std::nullopt);
    EXPECT_EQ(EffectParamDefs::sanitized(key, 1, retired), std::nullopt);
}

TEST_F(EffectParamDefsTest, PluginSlotsAskTheCachedCatalogueOfTheirFormat) {
    const auto vst3 = std::make_shared<FakeCatalog>(
        "fp-1", "2.0", std::vector<EffectParamDef>{param("voices", 1, 8, 2, true), param("Drive", 0, 1, 0.5f)});
    PluginParamCatalog::setShared(PluginFormat::vst3, vst3);
    const EffectSlot slot = externalSlot(PluginFormat::vst3, "fp-1", "2.0");
    EXPECT_EQ(EffectParamDefs::defs(slot).size(), 2u);
    EXPECT_EQ(EffectParamDefs::sanitized("voices", 3.6f, slot), 3.6f);  // no rounding
    // 9 is held at the maximum 8, while infinity falls back to the default 2. The lookup of drive
    // fails because the definition is spelled Drive.
    EXPECT_EQ(EffectParamDefs::sanitized("voices", 9, slot), 8);
    EXPECT_EQ(EffectParamDefs::sanitized("voices", INFINITY, slot), 2);
    EXPECT_EQ(EffectParamDefs::sanitized("drive", 0.2f, slot), std::nullopt);
    EXPECT_GT(vst3->asked.load(), 0);

    // Another version, the other format, or no catalogue at all: nothing.
    EXPECT_TRUE(EffectParamDefs::defs(externalSlot(PluginFormat::vst3, "fp-1", "2.1")).empty());
    EXPECT_TRUE(EffectParamDefs::defs(externalSlot(PluginFormat::au, "fp-1", "2.0")).empty());
    PluginParamCatalog::resetForTesting();
    // The slot that had two definitions above now has none, so no earlier answer is kept once the
    // catalogue is gone.
    EXPECT_TRUE(EffectParamDefs::defs(slot).empty());
}

TEST_F(EffectParamDefsTest, SafeFromRenderingThreads) {
    const auto au = std::make_shared<FakeCatalog>("unit", "1", std::vector<EffectParamDef>{param("mix", 0, 1, 1)});
    PluginParamCatalog::setShared(PluginFormat::au, au);
    const EffectSlot slot = externalSlot(PluginFormat::au, "unit", "1");
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // The value 2 must be limited to the maximum 1 every time, giving 4 * 200 = 800
            // matches in total.
            for (int k = 0; k < 200; ++k)
                if (EffectParamDefs::sanitized("mix", 2, slot) == 1.0f) ++answered;
        });
    }
    // Registers the catalogue again while the threads look it up. It is the same object each time,
    // so the answers must not change.
    for (int k = 0; k < 50; ++k) PluginParamCatalog::setShared(PluginFormat::au, au);
    // The count is final only after all joins, and destroying a thread that is still joinable
    // would end the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 800);
}

}  // namespace
}  // namespace qarn
