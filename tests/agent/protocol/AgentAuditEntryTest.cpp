/*
 * Covers one audit log entry on its way from JSON to a struct and back, along with the stored
 * texts of its outcome. The tests take a smallest valid object, add, replace or remove keys, and
 * check either the entry read from it or the path of the JsonError. The form of the date is chosen
 * by the caller: ISO 8601 text when asked for, otherwise a number of seconds, and reading must use
 * the form that the entry was written in.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/protocol/AgentAuditEntry.h"

namespace qarn {
namespace {

// The same UUID in both letter cases; the upper-case one is the form that gets written.
const char* const upperID = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
const char* const lowerID = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";

// Returns a new object on each call, so a test may change its copy freely. Its six keys are the
// ones an entry cannot be read without.
Json requiredOnly() {
    return Json{{"id", upperID},         {"at", "2026-12-14T05:37:25Z"}, {"clientID", "C1"},
                {"clientName", "Agent"}, {"method", "add_notes"},        {"outcome", "ok"}};
}

AgentAuditEntry readISO(const Json& json) { return AgentAuditEntry::fromJson(json, AgentDateForm::iso8601); }

TEST(AgentAuditEntry, RequiredKeysOnly) {
    AgentAuditEntry entry = readISO(requiredOnly());
    EXPECT_EQ(entry.id.string(), upperID);
    EXPECT_EQ(entry.at, Date::fromISO8601("2026-12-14T05:37:25Z"));
    EXPECT_EQ(entry.clientID, "C1");
    EXPECT_EQ(entry.clientName, "Agent");
    EXPECT_EQ(entry.method, "add_notes");
    EXPECT_EQ(entry.outcome, AgentAuditOutcome::ok);
    EXPECT_FALSE(entry.object);
    EXPECT_FALSE(entry.errorCode);
    EXPECT_FALSE(entry.detail);
    EXPECT_FALSE(entry.durationMilliseconds);
    // Equality with the input also shows that unset optional members are omitted and not written
    // as null.
    EXPECT_EQ(entry.toJson(AgentDateForm::iso8601), requiredOnly());
}

TEST(AgentAuditEntry, OptionalFields) {
    Json json = requiredOnly();
    json["object"] = "song.mid";
    json["outcome"] = "denied";
    json["errorCode"] = -32001;
    json["detail"] = "Client is temporarily disabled.";
    json["durationMilliseconds"] = 12;
    // The braces make a JSON array of two numbers, under a key the entry does not know.
    json["extra"] = {1, 2};
    AgentAuditEntry entry = readISO(json);
    EXPECT_EQ(entry.object, "song.mid");
    EXPECT_EQ(entry.outcome, AgentAuditOutcome::denied);
    EXPECT_EQ(entry.errorCode, -32001);
    EXPECT_EQ(entry.detail, "Client is temporarily disabled.");
    EXPECT_EQ(entry.durationMilliseconds, 12);
    Json written = entry.toJson(AgentDateForm::iso8601);
    EXPECT_FALSE(written.contains("extra"));
    // The unknown key is not written back, so it has to go from the input before the two objects
    // can be equal.
    json.erase("extra");
    EXPECT_EQ(written, json);
    EXPECT_EQ(readISO(written), entry);

    Json nulls = requiredOnly();
    // For an optional key null means the same as absent, and it does not come back as null when
    // written.
    for (const char* key : {"object", "errorCode", "detail", "durationMilliseconds"}) nulls[key] = nullptr;
    AgentAuditEntry none = readISO(nulls);
    EXPECT_FALSE(none.durationMilliseconds);
    EXPECT_FALSE(none.toJson(AgentDateForm::iso8601).contains("durationMilliseconds"));
    EXPECT_EQ(none.toJson(AgentDateForm::iso8601), requiredOnly());
}

TEST(AgentAuditEntry, ReadingFailures) {
    struct Case {
        const char* key;
        Json value;  // null removes the key
    };
    // Besides plain type errors, the cases fix some finer rules: outcome texts are case-sensitive,
    // an error code must be a whole number and not text, and with ISO dates neither a number nor a
    // date without a time is accepted.
    const Case cases[] = {
        {"outcome", "OK"},
        {"outcome", "success"},
        {"outcome", 1},
        {"errorCode", "-32001"},
        {"errorCode", 1.5},
        {"durationMilliseconds", "12"},
        {"durationMilliseconds", true},
        {"object", 3},
        {"detail", Json::array()},
        {"id", "not-a-uuid"},
        {"id", 7},
        {"at", 700000000},
        {"at", "2026-12-14"},
        {"clientName", 5},
        {"id", nullptr},
        {"at", nullptr},
        {"clientID", nullptr},
        {"clientName", nullptr},
        {"method", nullptr},
        {"outcome", nullptr},
    };
    for (const Case& c : cases) {
        Json json = requiredOnly();
        // A null in the table stands for a key that is missing altogether; an explicit null in the
        // JSON is covered by the loop further down.
        if (c.value.is_null()) json.erase(c.key);
        else json[c.key] = c.value;
        try {
            readISO(json);
            ADD_FAILURE() << "read with " << c.key << " = " << c.value.dump();
        } catch (const JsonError& e) {
            EXPECT_NE(e.path().find(c.key), std::string::npos) << e.path();
        }
    }
    for (const char* key : {"id", "at", "clientID", "clientName", "method", "outcome"}) {
        Json json = requiredOnly();
        json[key] = nullptr;  // null is the same as missing
        EXPECT_THROW(readISO(json), JsonError) << key;
    }
    EXPECT_THROW(readISO(Json::array()), JsonError);
}

TEST(AgentAuditEntry, IdentifiersAndEquality) {
    Json lower = requiredOnly();
    lower["id"] = lowerID;
    AgentAuditEntry entry = readISO(lower);
    // The id is held as a value and not as the text read, so lower-case input is written in upper
    // case and equals the entry read from the upper-case form.
    EXPECT_EQ(entry.toJson(AgentDateForm::iso8601)["id"], upperID);
    EXPECT_EQ(entry, readISO(requiredOnly()));

    AgentAuditEntry other = entry;
    other.detail = "x";
    EXPECT_NE(other, entry);
    other = entry;
    // Zero milliseconds is a measured duration and differs from no duration at all.
    other.durationMilliseconds = 0;
    EXPECT_NE(other, entry);
    other = entry;
    other.outcome = AgentAuditOutcome::failed;
    EXPECT_NE(other, entry);
}

TEST(AgentAuditEntry, DatesFollowTheFileForm) {
    AgentAuditEntry entry = readISO(requiredOnly());
    Json seconds = entry.toJson();
    EXPECT_TRUE(seconds["at"].is_number());
    // The doubles are compared exactly, so the stored number must be the date's own value without
    // rounding.
    EXPECT_EQ(seconds["at"].get<double>(), entry.at.timeIntervalSinceReferenceDate());
    EXPECT_EQ(AgentAuditEntry::fromJson(seconds), entry);
    EXPECT_THROW(AgentAuditEntry::fromJson(requiredOnly()), JsonError);  // text where a number is expected
}

TEST(AgentAuditOutcome, StoredTexts) {
    const std::pair<AgentAuditOutcome, const char*> cases[] = {
        {AgentAuditOutcome::ok, "ok"}, {AgentAuditOutcome::denied, "denied"}, {AgentAuditOutcome::failed, "failed"}};
    for (const auto& [outcome, text] : cases) {
        EXPECT_EQ(toString(outcome), text);
        EXPECT_EQ(agentAuditOutcomeFromString(text), outcome);
    }
    // An unknown text gives an empty result here instead of an exception; turning that into a
    // JsonError is left to the entry's reader.
    for (const char* text : {"OK", "Denied", "", "error"}) EXPECT_EQ(agentAuditOutcomeFromString(text), std::nullopt);
}

}  // namespace
}  // namespace qarn
