/*
 * Covers the stored form and equality of mixer buses, sends and track routing. Decoding is lenient
 * about absent values but strict about types, and it keeps out-of-range numbers as they are.
 * Clamping happens in the BusSend constructor alone, so code that reads levels from a stored
 * project cannot assume they lie within the fader range.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "model/mixer/BusSend.h"
#include "model/mixer/MixBus.h"
#include "model/mixer/TrackRouting.h"
#include "platform/Json.h"

namespace qarn {
namespace {

TEST(MixBusTest, EmptyObjectGivesDefaultsAndFreshIdentifiers) {
    // With no stored identifier each decode creates a new one, so reading the same text twice
    // gives two different buses.
    const MixBus a = MixBus::fromJson(json::parse("{}"));
    const MixBus b = MixBus::fromJson(json::parse("{}"));
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.name, "");
    EXPECT_EQ(a.volumeDb, 0);
    EXPECT_EQ(a.panPos, 0);
    EXPECT_FALSE(a.isMuted);
    EXPECT_FALSE(a.isSolo);
    EXPECT_TRUE(a.effects.empty());
    EXPECT_FALSE(a.colorIndex || a.height || a.ownerTrackID);
    const Json j = a.toJson();
    // The seven keys are the identifier and the six fields with defaults; the optional three are
    // left out when unset, not written as null.
    EXPECT_EQ(j.size(), 7u);
    for (const char* key : {"colorIndex", "height", "ownerTrackID"}) EXPECT_FALSE(j.contains(key)) << key;

    // Null falls back to the default just as a missing key does.
    const MixBus nulls = MixBus::fromJson(
        json::parse(R"({"name":null,"volumeDb":null,"effects":null,"colorIndex":null})"));
    EXPECT_EQ(nulls.name, "");
    EXPECT_FALSE(nulls.colorIndex.has_value());
}

TEST(MixBusTest, ValuesAreTakenAsStoredAndRoundTrip) {
    // Both numbers are deliberately extreme, so any clamping in the constructor, the writer or the
    // reader would show up here.
    MixBus bus("Drums", 20, -150, true, true, {EffectSlot(EffectType::compressor)}, 4, "TRACK");
    bus.height = 88.5;
    const MixBus back = MixBus::fromJson(json::parse(json::write(bus.toJson())));
    EXPECT_EQ(back, bus);
    EXPECT_EQ(back.volumeDb, 20);
    EXPECT_EQ(back.panPos, -150);
    EXPECT_EQ(MixBus::fromJson(json::parse(R"({"volumeDb":20})")).volumeDb, 20);
}

TEST(MixBusTest, WrongTypesFailTheWholeBus) {
    // Nothing is coerced or dropped: 1.5 is not cut to a whole colour index, and one malformed
    // effect rejects the entire bus.
    for (const char* bad : {R"({"name":3})", R"({"isMuted":"yes"})", R"({"colorIndex":1.5})", R"({"effects":{}})",
                            R"({"effects":[{"kind":{}}]})", R"({"id":"nope"})", R"({"height":"tall"})"}) {
        EXPECT_THROW(MixBus::fromJson(json::parse(bad)), JsonError) << bad;
    }
}

TEST(MixBusTest, EqualityComparesEveryField) {
    const MixBus bus("A");
    MixBus other = bus;
    EXPECT_EQ(other, bus);
    other.height = 10;
    EXPECT_NE(other, bus);
    // Restored before each change, so every inequality is caused by one field only.
    other = bus;
    other.ownerTrackID = "X";
    EXPECT_NE(other, bus);
    other = bus;
    other.id = UUID::random();
    EXPECT_NE(other, bus);
    other = bus;
    other.name = "a";
    EXPECT_NE(other, bus);
    // Texts compare by canonical equivalence.
    EXPECT_EQ(MixBus("caf\u00E9").name.size() + 1, MixBus("cafe\u0301").name.size());
    MixBus composed("caf\u00E9");
    // Copying keeps the identifier equal; two separately built buses would differ by identifier
    // whatever their names. In UTF-8 the names take 5 and 6 bytes, so a plain byte comparison
    // would call them different.
    MixBus decomposed = composed;
    decomposed.name = "cafe\u0301";
    EXPECT_EQ(composed, decomposed);
}

TEST(BusSendTest, ConstructionClampsDecodingDoesNot) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Construction limits the amount to -120 to 6 dB and turns NaN into -120.
    for (auto [in, out] : {std::pair{10.0f, 6.0f}, {-200.0f, -120.0f}, {nan, -120.0f}, {-3.0f, -3.0f}}) {
        EXPECT_EQ(BusSend("B", in).amountDb, out) << in;
    }
    EXPECT_NE(BusSend("B", 0).id, BusSend("B", 0).id);

    const BusSend missing = BusSend::fromJson(json::parse("{}"));
    EXPECT_EQ(missing.amountDb, -120);
    EXPECT_EQ(missing.busID, "");
    // Decoding skips that limit, so 12 survives.
    EXPECT_EQ(BusSend::fromJson(json::parse(R"({"amountDb":12})")).amountDb, 12);

    const BusSend send("3F2504E0-4F89-11D3-9A0C-0305E82C3301", -6);
    const Json j = send.toJson();
    EXPECT_EQ(j.size(), 3u);
    EXPECT_EQ(BusSend::fromJson(json::parse(json::write(j))), send);
    EXPECT_THROW(BusSend::fromJson(json::parse(R"({"busID":7})")), JsonError);
}

TEST(TrackRoutingTest, Equality) {
    const BusSend send("B", -6);
    const TrackRouting master{std::nullopt, {send}};
    EXPECT_EQ(master, (TrackRouting{std::nullopt, {send}}));
    EXPECT_NE(master, (TrackRouting{"B", {send}}));
    // The bus and amount match, but the new send has its own identifier. The equal case above
    // works because it copies the same send object.
    EXPECT_NE(master, (TrackRouting{std::nullopt, {BusSend("B", -6)}}));  // another identifier
    EXPECT_NE(master, (TrackRouting{std::nullopt, {}}));
    EXPECT_EQ((TrackRouting{"B", {}}), (TrackRouting{"B", {}}));
    EXPECT_FALSE(TrackRouting{}.outputBusID.has_value());
}

}  // namespace
}  // namespace qarn
