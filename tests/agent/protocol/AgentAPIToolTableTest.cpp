/*
 * Checks how AgentAPIToolTable treats request parameters with undeclared keys. The cases build
 * parameter values for add_notes, pass them to the key check, and take a thrown AgentAPIError as
 * the refusal, whose message and data are then compared with the case. A call that returns
 * normally is right only where the case names no field.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/protocol/AgentAPIError.h"
#include "agent/protocol/AgentAPIToolTable.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;

// With an extra name the note gets one more member, so note("pitchh") holds tick, note and pitchh.
Value note(std::optional<std::string> extra = std::nullopt) {
    Value::Object members{{"tick", Value::int64(0)}, {"note", Value::int64(60)}};
    if (extra) members.emplace(*extra, Value::int64(1));
    return Value::object(std::move(members));
}

// The refusal names the key by its whole path, through objects and array items alike, and the
// object that holds it; a request whose keys are all declared passes.
TEST(AgentAPIToolTable, AnUnknownKeyIsRefusedByItsWholePathAndItsOwner) {
    struct Case {
        const char* what;
        Value params;
        // Both are set for a refusal and both empty for a pass; start is dereferenced once field
        // is known to be set, so a case must not give field alone.
        std::optional<std::string> field, start;
    };
    const Case cases[] = {
        {"declared keys only",
         Value::object({{"track", Value::string("T")}, {"notes", Value::array({note(), note()})}}), std::nullopt,
         std::nullopt},
        {"at the top", Value::object({{"trak", Value::string("T")}}), "trak", "Unknown key 'trak'; add_notes takes: "},
        {"in the third note",
         Value::object({{"track", Value::string("T")}, {"notes", Value::array({note(), note(), note("pitchh")})}}),
         "notes[2].pitchh", "Unknown key 'notes[2].pitchh'; 'notes[2]' takes: "},
        {"null counts as not given",
         Value::object({{"notes", Value::array({Value::object({{"tick", Value::int64(0)}, {"x", Value::null()}})})}}),
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            AgentAPIToolTable::checkParameterKeys(AgentAPIMethod::addNotes, c.params);
            EXPECT_FALSE(c.field) << "accepted";
        } catch (const AgentAPIError& error) {
            ASSERT_TRUE(c.field) << error.message();
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test and the list of accepted keys after it stays unchecked.
            EXPECT_EQ(error.message().rfind(*c.start, 0), 0u) << error.message();
            // The quotes make the path match as a complete JSON string, so "pitchh" alone would
            // not do for "notes[2].pitchh".
            EXPECT_NE(error.data().encodedString().find("\"" + *c.field + "\""), std::string::npos)
                << error.data().encodedString();
        }
    }
}

}  // namespace
}  // namespace qarn
