/*
 * Covers what an automation lane can control, the points it is made of and the modes that govern
 * it. A target determines its value domain, and its key and JSON form identify it outside the
 * program. Equality, hashing and JSON have to agree, because targets are used in hashed sets and
 * must survive a round trip. Readers are strict about the data they need: a bad value throws
 * JsonError and is not replaced by a default.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "model/mixer/AutomationMode.h"
#include "model/mixer/AutomationPoint.h"
#include "model/mixer/AutomationTarget.h"
#include "platform/Json.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

// A fixed ID lets the expected keys and JSON be written out as literals. fromString returns an
// optional, and dereferencing it here relies on the text being a valid UUID.
const UUID kSlot = *UUID::fromString("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

using testing::jsonErrorMessage;

TEST(AutomationTargetTest, DomainsAndKeys) {
    EXPECT_EQ(AutomationTarget::volume().valueDomain(), AutomationValueDomain::volumeDb);
    for (const auto& t :
         {AutomationTarget::pan(), AutomationTarget::effectParam(kSlot, "decay"), AutomationTarget::effectMix(kSlot)}) {
        EXPECT_EQ(t.valueDomain(), AutomationValueDomain::normalized01);
    }
    EXPECT_EQ(AutomationTarget::volume().automationKey(), "volume");
    EXPECT_EQ(AutomationTarget::pan().automationKey(), "pan");
    // The slot ID is written in upper case, followed by a colon and the parameter's key.
    EXPECT_EQ(AutomationTarget::effectParam(kSlot, "decay").automationKey(),
              "fx:3F2504E0-4F89-11D3-9A0C-0305E82C3301:decay");
    EXPECT_EQ(AutomationTarget::effectMix(kSlot).automationKey(), "fxmix:3F2504E0-4F89-11D3-9A0C-0305E82C3301");
}

TEST(AutomationTargetTest, DomainClamp) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    using D = AutomationValueDomain;
    // Limits are inclusive. NaN fails every ordered comparison, so a plain range check could let
    // it through; it becomes the domain's lower limit, -120 or 0.
    const std::tuple<D, float, float> cases[] = {
        {D::volumeDb, 10, 6},        {D::volumeDb, -200, -120},
        {D::volumeDb, nan, -120},    {D::volumeDb, 6, 6},
        {D::volumeDb, -3.5f, -3.5f}, {D::normalized01, -0.5f, 0},
        {D::normalized01, 1.5f, 1},  {D::normalized01, nan, 0},
        {D::normalized01, 1, 1},     {D::normalized01, 0.25f, 0.25f},
    };
    for (auto [domain, in, out] : cases) EXPECT_EQ(clamp(domain, in), out) << in;
}

TEST(AutomationTargetTest, EqualityAndHash) {
    const auto a = AutomationTarget::effectParam(kSlot, "decay");
    EXPECT_EQ(a, AutomationTarget::effectParam(kSlot, "decay"));
    EXPECT_NE(a, AutomationTarget::effectParam(kSlot, "width"));
    EXPECT_NE(a, AutomationTarget::effectParam(UUID::random(), "decay"));
    // The kind of target counts as well: the same slot with an empty parameter key is still not
    // the slot's mix.
    EXPECT_NE(AutomationTarget::effectMix(kSlot), AutomationTarget::effectParam(kSlot, ""));
    EXPECT_NE(AutomationTarget::volume(), AutomationTarget::pan());
    // Keys are compared as canonically equivalent text.
    EXPECT_EQ(AutomationTarget::effectParam(kSlot, "caf\u00E9"), AutomationTarget::effectParam(kSlot, "cafe\u0301"));
    std::hash<AutomationTarget> hash;
    // The first spelling is one code point and the second is an e plus a combining accent, so
    // their bytes differ. Hashing the raw bytes would put equal targets into different buckets.
    EXPECT_EQ(hash(AutomationTarget::effectParam(kSlot, "caf\u00E9")),
              hash(AutomationTarget::effectParam(kSlot, "cafe\u0301")));
    // Volume is listed twice, so five entries leave four.
    std::unordered_set<AutomationTarget> set{AutomationTarget::volume(), AutomationTarget::pan(), a,
                                             AutomationTarget::effectMix(kSlot), AutomationTarget::volume()};
    EXPECT_EQ(set.size(), 4u);
}

TEST(AutomationTargetTest, JsonForms) {
    struct Case {
        AutomationTarget target;
        const char* text;
    };
    const Case cases[] = {
        {AutomationTarget::volume(), R"({"volume":{}})"},
        {AutomationTarget::pan(), R"({"pan":{}})"},
        {AutomationTarget::effectParam(kSlot, "decay"),
         R"({"effectParam":{"key":"decay","slotID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301"}})"},
        {AutomationTarget::effectMix(kSlot), R"({"effectMix":{"slotID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301"}})"},
    };
    for (const Case& c : cases) {
        // Comparing the text, not the parsed values, also fixes the order of the keys and the
        // absence of spaces.
        EXPECT_EQ(json::write(c.target.toJson()), c.text);
        EXPECT_EQ(AutomationTarget::fromJson(json::parse(c.text)), c.target);
    }
    // Extra members are tolerated inside the payload and beside it, as long as exactly one
    // recognised kind is present.
    EXPECT_EQ(AutomationTarget::fromJson(json::parse(R"({"pan":{"ignored":1}})")), AutomationTarget::pan());
    EXPECT_EQ(AutomationTarget::fromJson(json::parse(R"({"volume":{},"other":1})")), AutomationTarget::volume());
    // A lower-case ID reads as the same slot, although writing uses upper case.
    EXPECT_EQ(
        AutomationTarget::fromJson(json::parse(R"({"effectMix":{"slotID":"3f2504e0-4f89-11d3-9a0c-0305e82c3301"}})")),
        AutomationTarget::effectMix(kSlot));
}

TEST(AutomationTargetTest, JsonErrors) {
    const char* kCount = "Invalid number of keys found, expected one.";
    // Only recognised names are counted, so an empty object, two kinds and a lone unknown name all
    // end in the same message.
    EXPECT_EQ(jsonErrorMessage([] { AutomationTarget::fromJson(json::parse("{}")); }), kCount);
    EXPECT_EQ(jsonErrorMessage([] { AutomationTarget::fromJson(json::parse(R"({"volume":{},"pan":{}})")); }), kCount);
    EXPECT_EQ(jsonErrorMessage([] { AutomationTarget::fromJson(json::parse(R"({"other":{}})")); }), kCount);
    // These have a payload of the wrong type, a missing member or an unreadable ID, and the last
    // is not an object at all. The test checks the type of the error and leaves its message open.
    for (const char* bad :
         {R"({"volume":1})", R"({"pan":null})", R"({"effectParam":{"slotID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301"}})",
          R"({"effectParam":{"key":"decay"}})", R"({"effectMix":{}})", R"({"effectMix":{"slotID":"nope"}})", R"([])"}) {
        EXPECT_THROW(AutomationTarget::fromJson(json::parse(bad)), JsonError) << bad;
    }
}

TEST(AutomationPointTest, JsonFormAndErrors) {
    // The highest 32-bit tick would turn negative if it passed through a signed 32-bit integer on
    // the way.
    const AutomationPoint p{4294967295u, 0.25f, AutomationPoint::Interpolation::step};
    const Json j = p.toJson();
    EXPECT_EQ(j["interpolation"], "step");
    EXPECT_EQ(j["tick"], 4294967295u);
    EXPECT_EQ(AutomationPoint::fromJson(json::parse(json::write(j))), p);
    // JSON numbers are judged by value and not by spelling: 480.0 is a whole number and fits a
    // tick, and an integer 1 fits a float value.
    EXPECT_EQ(AutomationPoint::fromJson(json::parse(R"({"tick":480.0,"value":1,"interpolation":"linear"})")),
              (AutomationPoint{480, 1, AutomationPoint::Interpolation::linear}));
    // All three members are required. 4294967296 is one above the highest tick and must not wrap
    // to 0, and 1.5 must not be cut to 1.
    for (const char* bad : {
             R"({"value":1,"interpolation":"linear"})",
             R"({"tick":1,"interpolation":"linear"})",
             R"({"tick":1,"value":1})",
             R"({"tick":1,"value":1,"interpolation":"ramp"})",
             R"({"tick":-1,"value":1,"interpolation":"linear"})",
             R"({"tick":4294967296,"value":1,"interpolation":"linear"})",
             R"({"tick":1.5,"value":1,"interpolation":"linear"})",
             R"({"tick":1,"value":"1","interpolation":"linear"})",
         }) {
        EXPECT_THROW(AutomationPoint::fromJson(json::parse(bad)), JsonError) << bad;
    }
}

TEST(AutomationModeTest, TableAndWireNames) {
    struct Row {
        AutomationMode mode;
        const char* text;
        bool read, write;
        AutomationMode toggledRead, toggledWrite;
    };
    using M = AutomationMode;
    // Writing implies reading, as there is no mode that writes without it. Switching read off in
    // readWrite therefore goes to off, switching write on from off goes straight to readWrite, and
    // switching write off falls back to read.
    const Row rows[] = {
        {M::off, "off", false, false, M::read, M::readWrite},
        {M::read, "read", true, false, M::off, M::readWrite},
        {M::readWrite, "readWrite", true, true, M::off, M::read},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // The rows must stand in the same order as allCases.
        EXPECT_EQ(automation_mode::allCases[i], r.mode);
        EXPECT_EQ(toString(r.mode), r.text);
        EXPECT_EQ(fromString<AutomationMode>(r.text), r.mode);
        EXPECT_EQ(isRead(r.mode), r.read);
        EXPECT_EQ(isWrite(r.mode), r.write);
        EXPECT_EQ(togglingRead(r.mode), r.toggledRead);
        EXPECT_EQ(togglingWrite(r.mode), r.toggledWrite);
    }
    // Names match exactly, including their case.
    EXPECT_FALSE(fromString<AutomationMode>("ReadWrite").has_value());
    EXPECT_FALSE(fromString<AutomationMode>("write").has_value());
}

}  // namespace
}  // namespace qarn
