/*
 * Tests the editing side of a track's sound: the attack and release envelope, the velocity
 * response curve, and the question whether a sound can be played in reverse. The two edit models
 * clean each input, show it at once and hold the write back until edits have paused; the fixture
 * collects those writes with their time from a driven clock. A flush writes a pending change
 * immediately. The reverse checks use a real sound library and a sample folder in a temporary
 * directory, where instruments are installed as small files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "library/SFZAssetStore.h"
#include "library/SoundLibraryStore.h"
#include "model/catalogue/InstrumentFamily.h"
#include "model/document/Track.h"
#include "platform/MainLoop.h"
#include "support/FileText.h"
#include "support/MainLoopClockTest.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"
#include "ui/SoundEnvelopeEditModel.h"
#include "ui/SoundReverseEditing.h"
#include "ui/VelocityResponseEditModel.h"

namespace qarn {
namespace sound_editors_test {

using Curve = std::optional<std::vector<std::uint8_t>>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One call of the envelope callback, with the clock time at which it ran, so a test can check when
// a write happened as well as what it held.
struct EnvelopeWrite {
    std::string trackID;
    std::optional<double> attack, release;
    double at;
    bool operator==(const EnvelopeWrite&) const = default;
};

struct CurveWrite {
    Curve curve;
    double tilt;
    double at;
    bool operator==(const CurveWrite&) const = default;
};

class SoundEditorsTest : public testing::MainLoopClockTest {
protected:
    // The callback appends to the fixture, so a pending edit shows up there only once the model
    // really writes it.
    std::shared_ptr<SoundEnvelopeEditModel> envelope(std::int64_t debounceMs = 200) {
        return SoundEnvelopeEditModel::make("T1", std::nullopt, std::nullopt, debounceMs,
                                            [this](const std::string& id, auto attack, auto release) {
                                                envelopeWrites.push_back({id, attack, release, clock.now()});
                                            });
    }
    std::shared_ptr<VelocityResponseEditModel> velocity(Curve curve = std::nullopt, double tilt = 0) {
        return VelocityResponseEditModel::make("T1", std::move(curve), tilt, 200,
                                               [this](const std::string&, Curve c, double t) {
                                                   curveWrites.push_back({std::move(c), t, clock.now()});
                                               });
    }

    std::vector<EnvelopeWrite> envelopeWrites;
    std::vector<CurveWrite> curveWrites;
};

std::vector<std::uint8_t> identity() { return VelocityResponse::identityCurve(); }

// Input is rounded to whole milliseconds and held between 0 and 2000 for attack or 5000 for
// release. NaN and infinity become no value instead of a limit.
TEST_F(SoundEditorsTest, EnvelopeValuesAreSanitisedShownAndWrittenAsShown) {
    const std::optional<double> none;
    const struct {
        bool attack;
        std::optional<double> input, shown;
    } cases[] = {{true, 12.5, 13}, {true, -3, 0},       {true, 2500, 2000}, {true, none, none},     {true, nan, none},
                 {true, -0.4, 0},  {false, 9000, 5000}, {false, 12.49, 12}, {false, INFINITY, none}};
    for (const auto& c : cases) {
        auto model = envelope(0);
        // Both values are set first, so that the write after a change to one of them shows whether
        // the other is carried along.
        model->setAttack(40);
        model->setRelease(300);
        if (c.attack) {
            model->setAttack(c.input);
            EXPECT_EQ(model->attackMs.get(), c.shown) << c.input.value_or(-1);
        } else {
            model->setRelease(c.input);
            EXPECT_EQ(model->releaseMs.get(), c.shown) << c.input.value_or(-1);
        }
        model->flushNow();
        ASSERT_FALSE(envelopeWrites.empty());
        const EnvelopeWrite& write = envelopeWrites.back();
        EXPECT_EQ(write.attack, c.attack ? c.shown : std::optional<double>(40)) << "both values are always written";
        EXPECT_EQ(write.release, c.attack ? std::optional<double>(300) : c.shown);
    }
    // The constructor cleans its input in the same way: 2000.6 becomes 2000, -1 becomes 0, and a
    // negative wait becomes none. The empty callback is harmless here as no write is pending.
    auto constructed = SoundEnvelopeEditModel::make("T", 2000.6, -1, -5, {});
    EXPECT_EQ(constructed->attackMs.get(), 2000.0);
    EXPECT_EQ(constructed->releaseMs.get(), 0.0);
    EXPECT_EQ(constructed->debounceMs(), 0);
    EXPECT_FALSE(constructed->coalescer().pending) << "construction stages nothing";
}

TEST_F(SoundEditorsTest, EnvelopeBurstWritesOnceAfterTheQuietInterval) {
    auto model = envelope();
    model->setAttack(5);
    // Twenty edits, 5 ms apart, the last at 0.095 s with the value 119. Each one restarts the 200
    // ms wait, so the write is due at 0.295 s and nothing may appear at 0.294 s.
    for (int i = 0; i < 20; ++i) {
        at(0.005 * i);
        model->setRelease(100 + i);
    }
    const double last = 0.095;
    at(last + 0.199);
    EXPECT_TRUE(envelopeWrites.empty());
    at(last + 0.2);
    ASSERT_EQ(envelopeWrites.size(), 1u);
    EXPECT_EQ(envelopeWrites[0].attack, 5.0);
    EXPECT_EQ(envelopeWrites[0].release, 119.0) << "the last value of the burst";
    EXPECT_NEAR(envelopeWrites[0].at, last + 0.2, 1e-9) << "200 ms after the last edit";
    at(5);
    EXPECT_EQ(envelopeWrites.size(), 1u) << "a change is written exactly once";

    model->flushNow();
    EXPECT_EQ(envelopeWrites.size(), 1u) << "nothing pending, nothing written";
    model->setAttack(7);
    model->flushNow();
    // The second flush finds nothing pending, so the count rises by one only.
    model->flushNow();
    EXPECT_EQ(envelopeWrites.size(), 2u);
    EXPECT_FALSE(model->hasFlushTask());
    at(10);
    EXPECT_EQ(envelopeWrites.size(), 2u) << "a flushed change is not written again by the wait";
}

TEST_F(SoundEditorsTest, ZeroDebounceWritesOnALaterTurnAndAReleasedModelDropsItsEdit) {
    auto model = envelope(-5);
    EXPECT_EQ(model->debounceMs(), 0);
    model->setAttack(12.5);
    EXPECT_TRUE(envelopeWrites.empty()) << "never inside the edit";
    // Even with no wait the write is queued on the main loop, and draining it runs that turn
    // without moving the clock, hence the time 0 in the record.
    MainLoop::shared().drain();
    EXPECT_EQ(envelopeWrites, (std::vector<EnvelopeWrite>{{"T1", 13, std::nullopt, 0}}));

    auto released = envelope();
    released->setRelease(800);
    // Drops the only reference. The waiting task must not keep the model alive, or the edit would
    // still be written once the clock passes 200 ms.
    released.reset();
    at(1);
    EXPECT_EQ(envelopeWrites.size(), 1u) << "the owner releases the model without flushing: the edit is dropped";
}

TEST_F(SoundEditorsTest, EnvelopeEditingExcludesPluginInstruments) {
    const struct {
        const char* soundID;
        bool editable;
    } cases[] = {{"ext:vst3:Synth", false}, {"ext:", false}, {"gm-0", true}, {"", true}, {"text:x", true}};
    // The prefix "ext:" alone decides, even with nothing after it. An empty identifier isn't a
    // plugin and stays editable.
    for (const auto& c : cases) EXPECT_EQ(SoundEnvelopeEditing::canEdit(c.soundID), c.editable) << c.soundID;
}

TEST_F(SoundEditorsTest, VelocityCurveInputIsNormalised) {
    // A curve needs exactly 127 entries, one for each velocity from 1 to 127, so 126 or 128
    // entries are dropped. A curve equal to the identity is stored as none, zeros are raised to 1,
    // and the tilt is held between -1 and 1 with NaN read as 0. The response is the identity only
    // without a curve and with a tilt of 0.
    const struct {
        Curve curve;
        double tilt;
        Curve shown;
        double shownTilt;
        bool isIdentity;
    } cases[] = {{std::vector<std::uint8_t>(126, 64), 0, std::nullopt, 0, true},
                 {std::vector<std::uint8_t>(128, 64), 0.5, std::nullopt, 0.5, false},
                 {identity(), 0, std::nullopt, 0, true},
                 {std::vector<std::uint8_t>(127, 0), 3, std::vector<std::uint8_t>(127, 1), 1, false},
                 {std::nullopt, -7, std::nullopt, -1, false},
                 {std::nullopt, nan, std::nullopt, 0, true}};
    for (const auto& c : cases) {
        auto model = velocity(c.curve, c.tilt);
        EXPECT_EQ(model->curve.get(), c.shown);
        EXPECT_EQ(model->keyTilt.get(), c.shownTilt);
        EXPECT_EQ(model->isIdentity(), c.isIdentity);
        EXPECT_EQ(model->effectiveCurve().size(), 127u);
    }
    auto model = velocity();
    for (const auto& [input, tilt] : std::vector<std::pair<double, double>>{{3, 1}, {-7, -1}, {nan, 0}, {0.25, 0.25}}) {
        model->setKeyTilt(input);
        EXPECT_EQ(model->keyTilt.get(), tilt) << input;
    }
}

TEST_F(SoundEditorsTest, StrokesPaintStraightSegments) {
    auto model = velocity();
    // A pointer outside the grid is clamped on both axes: column 200 becomes 126, the last one,
    // and the value 0 becomes 1.
    model->beginStroke(200, 0);
    ASSERT_TRUE(model->curve.get());
    EXPECT_EQ(model->curve.get()->at(126), 1);
    EXPECT_EQ(model->strokeAnchor(), (VelocityResponseEditModel::Point{126, 1}));

    model->resetAll();
    // Column 30 stands for velocity 31, since columns count from 0 and velocities from 1.
    model->beginStroke(30, 31);
    EXPECT_FALSE(model->curve.get()) << "a column painted with its own input leaves the identity";

    // The segment from (10, 20) to (20, 40) rises by 2 per column, so column 15 gets 30. The
    // columns next to it keep their identity values, 10 at column 9 and 22 at column 21.
    model->beginStroke(10, 20);
    model->extendStroke(20, 40);
    auto curve = model->effectiveCurve();
    for (int column = 10; column <= 20; ++column)
        EXPECT_EQ(curve[static_cast<std::size_t>(column)], 20 + 2 * (column - 10)) << column;
    EXPECT_EQ(curve[9], 10);
    EXPECT_EQ(curve[21], 22);

    // Backwards, and after endStroke a new stroke starts where the pointer is.
    model->extendStroke(15, 100);
    curve = model->effectiveCurve();
    EXPECT_EQ(curve[15], 100);
    // Going back from (20, 40) to (15, 100) adds 12 per column, so column 18, two steps along,
    // gets 40 + 24 = 64.
    EXPECT_EQ(curve[18], 64);
    model->endStroke();
    // Ending the stroke removed the anchor, so this point paints its own column only. Joined to
    // the old stroke, it would have overwritten column 40.
    model->extendStroke(60, 5);
    curve = model->effectiveCurve();
    EXPECT_EQ(curve[60], 5);
    EXPECT_EQ(curve[40], 41) << "not joined to the old stroke";

    model->clearCurve();
    EXPECT_FALSE(model->curve.get());
    // Clearing the curve drops the anchor as well, otherwise the next point would be joined to a
    // stroke that is no longer visible.
    EXPECT_FALSE(model->strokeAnchor());
}

TEST_F(SoundEditorsTest, AStrokeWritesOnceWithTheFinalCurveAndRepeatedPointsStageNothing) {
    auto model = velocity(std::nullopt, 0.5);
    model->beginStroke(10, 20);
    at(0.1);
    model->extendStroke(20, 40);
    model->endStroke();
    // The last change was at 0.1 s, so the write is due at 0.3 s. It holds the whole curve
    // together with the untouched tilt.
    at(0.299);
    EXPECT_TRUE(curveWrites.empty());
    at(0.3);
    ASSERT_EQ(curveWrites.size(), 1u);
    EXPECT_EQ(curveWrites[0].curve, model->curve.get());
    EXPECT_EQ(curveWrites[0].tilt, 0.5);

    model->beginStroke(50, 90);
    // The flush leaves the stroke open, so the next point is compared with the anchor at (50, 90).
    model->flushNow();
    ASSERT_EQ(curveWrites.size(), 2u);
    model->extendStroke(50, 90);
    EXPECT_FALSE(model->coalescer().pending) << "the anchor itself stages nothing";
    at(5);
    EXPECT_EQ(curveWrites.size(), 2u);

    model->resetAll();
    at(10);
    ASSERT_EQ(curveWrites.size(), 3u);
    // The reset happens at 5 s, but the clock jumps straight to 10 s before the waiting write
    // runs, so 10 is the time recorded. Both curve and tilt go back to neutral in one write.
    EXPECT_EQ(curveWrites[2], (CurveWrite{std::nullopt, 0, 10.0}));
}

TEST_F(SoundEditorsTest, OutputFollowsTheCurveWithoutTheTilt) {
    // The strongest tilt, so any influence on the output would show. Inputs below 1 or above 127
    // are clamped before the lookup.
    auto model = velocity(std::nullopt, 1);
    const struct {
        std::int64_t input;
        std::uint8_t plain;
    } cases[] = {{0, 1}, {-9, 1}, {64, 64}, {127, 127}, {200, 127}};
    for (const auto& c : cases) EXPECT_EQ(model->output(c.input), c.plain) << c.input;
    model->beginStroke(0, 50);
    EXPECT_EQ(model->output(0), 50);
    // Column 0 belongs to velocity 1, and input 0 is clamped to it, so both give 50 while velocity
    // 2 keeps its own value.
    EXPECT_EQ(model->output(1), 50);
    EXPECT_EQ(model->output(2), 2);
}

// A sound on the SFZ tree has samples when the manifest lists its instrument.
class SoundReverseEditingTest : public ::testing::Test {
protected:
    // Writes a minimal instrument where the store expects it: family folder, three-digit bank
    // folder, then the three-digit program and the name, such as 048_Strings.sfz for program 48.
    // The scan must follow the write, as the store answers from its manifest.
    void install(const SoundAssetRef::BuiltinAsset& asset, const std::string& name) {
        char file[64];
        std::snprintf(file, sizeof file, "%03u_%s.sfz", unsigned(asset.program), name.c_str());
        char bank[8];
        std::snprintf(bank, sizeof bank, "%03u", unsigned(asset.bank));
        testing::writeText(dir.path() / "SFZ" / std::string(toString(asset.family)) / bank / file,
                           "<region> sample=*sine\n");
        store.scan();
    }
    Track track(const std::string& soundID) {
        Track t(soundID);
        return t;
    }

    testing::TempDir dir;
    // Members are initialised in the order they are declared, so dir has to stay above the two
    // that take their paths from it.
    testing::SoundLibraryHome home{dir.path() / "home"};
    SFZAssetStore store{dir.path() / "SFZ"};
};

TEST_F(SoundReverseEditingTest, PluginsNeverAndOtherSoundsWhenTheirSamplesOrTheirStandInsAreThere) {
    SoundLibraryStore& library = home.library();
    const Sound gm48 = *library.sound("gm-48");
    Sound variant = testing::SoundLibraryHome::userSound("alt-strings", "Alt Strings");
    // The same family and program as the General MIDI sound but in bank 7, for which no file is
    // ever installed. Only the fallback to 48 can make this sound editable.
    variant.asset = SoundAssetRef::builtinAsset(gm48.asset.builtin()->family, 7, 48);
    variant.gmFallback = 48;
    library.upsert(variant);

    EXPECT_FALSE(SoundReverseEditing::canEdit(track("ext:au:Synth"), library, nullptr));
    EXPECT_FALSE(SoundReverseEditing::canEdit(track("ext:au:Synth"), library, &store));
    EXPECT_TRUE(SoundReverseEditing::canEdit(track("alt-strings"), library, nullptr)) << "no store: only ext: refused";
    EXPECT_FALSE(SoundReverseEditing::canEdit(track("alt-strings"), library, &store)) << "nothing installed";

    install(*gm48.asset.builtin(), "Strings");
    EXPECT_TRUE(SoundReverseEditing::canEdit(track("alt-strings"), library, &store))
        << "its own instrument is missing, its General MIDI stand-in is installed";
    EXPECT_TRUE(SoundReverseEditing::canEdit(track("gm-48"), library, &store));
    // Installing one instrument must not open others: this sound has no file of its own in the
    // store.
    EXPECT_FALSE(SoundReverseEditing::canEdit(track("gm-1"), library, &store));
}

}  // namespace sound_editors_test
}  // namespace qarn
