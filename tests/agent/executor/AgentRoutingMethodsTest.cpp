/*
 * Exercises the agent methods that route tracks: output, buses and sends. Requests go through the
 * executor, and the tests then compare the answer or error, the arranger's routing and the undo
 * stack. The rule they share is that a call that changes something adds exactly one undo step
 * labelled with the method's wire name, while a refusal or a call that changes nothing adds none.
 * For this reason the tests read depth() after their setup, which goes to the arranger directly,
 * and count from there.
 */
#include <gtest/gtest.h>

#include <memory>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;
using M = AgentAPIMethod;

struct RoutingFixture {
    // Declared first, so it is in place before the arranger is built and is destroyed after it.
    testing::SoundLibraryHome home;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    AgentClient client;
    // Held by pointer because it is created in the constructor body, once the client has been set
    // up.
    std::unique_ptr<AgentCommandExecutor> executor;
    std::string lead;
    std::string vox;

    RoutingFixture() {
        // Gives the client leave for destructive methods, so that the removal tests reach the
        // methods' own checks.
        client.allowsDestructive = true;
        // The folder callback returns nothing: these tests run without a project folder.
        executor = std::make_unique<AgentCommandExecutor>(arranger, nullptr,
                                                          [] { return std::optional<std::filesystem::path>(); });
        lead = arranger->addTrackWithSound("gm-0", "Lead").id.string();
        // The id is read from the local item after it was added. That works because the arranger
        // keeps the item's id, by which later calls find the track.
        AudioTrackItem item("Vox");
        arranger->addAudioTrack(item);
        vox = item.id.string();
    }
    // Gives back the whole outcome, including auditObject, and lets an AgentAPIError pass through
    // to the caller. call() and refusal() are both built on it.
    AgentCommandExecutor::Outcome run(M method, Value params) {
        return executor->execute(method, std::optional<Value>(std::move(params)), client);
    }
    Value call(M method, Value params) { return run(method, std::move(params)).result; }
    // Returns the error by value so that a test can look at its code, message and data. Another
    // type of exception is not caught and fails the test by itself. If the call succeeds, a
    // failure is recorded and an appState error returned, so the caller's checks still have an
    // object to read.
    AgentAPIError refusal(M method, Value params) {
        try {
            call(method, std::move(params));
        } catch (const AgentAPIError& error) {
            return error;
        }
        ADD_FAILURE() << "no AgentAPIError";
        return AgentAPIError::appState("none");
    }
    // Goes straight to the arranger, so tests of other methods do not depend on M::addBus. The
    // result is dereferenced, so the name must be one the arranger accepts.
    std::string addBus(const std::string& name) { return arranger->addBus(name)->string(); }
    size_t depth() const { return arranger->undoStack().depth(); }
    // Undoes on a copy of the stack to learn the label of the latest step, which leaves the
    // arranger's own stack, and so depth(), as they were. With nothing to undo it gives an empty
    // string.
    std::string topLabel() const {
        UndoStack copy = arranger->undoStack();
        const auto step = copy.undoWithLabel(arranger->arrangement());
        return step ? step->label : std::string();
    }
    size_t busCount() const { return arranger->arrangement().buses.size(); }
};

// Gives nothing both when the error data has no "field" and when the field is not a string.
std::optional<std::string> routingFieldOf(const AgentAPIError& error) {
    const Value* field = error.data()["field"];
    return field ? field->stringValue() : std::nullopt;
}

// Builds requests as well as expected answers. Comparing a whole object means that an extra key in
// an answer fails a test just as a missing one does.
Value routingParams(std::initializer_list<std::pair<const std::string, Value>> members) {
    return Value::object(members);
}

Value text(const std::string& s) { return Value::string(s); }

// --- set_track_output ---------------------------------------------------------------------------

TEST(AgentRoutingMethodsTest, OutputGoesToABusByNameAndBackToTheMaster) {
    RoutingFixture f;
    const std::string fx = f.addBus("FX Verb");
    const size_t before = f.depth();

    // Blanks around the name and its letter case are ignored: "  fx verb " finds "FX Verb", and
    // the answer gives the bus's own spelling, not the caller's.
    auto outcome = f.run(M::setTrackOutput, routingParams({{"track", text(f.lead)}, {"output", text("  fx verb ")}}));
    EXPECT_EQ(outcome.auditObject, "track:" + f.lead);
    EXPECT_EQ(outcome.result, routingParams({{"id", text(f.lead)},
                                             {"track_id", text(f.lead)},
                                             {"output", text("FX Verb")},
                                             {"bus_id", text(fx)},
                                             {"changed", Value::bool_(true)}}));
    EXPECT_EQ(f.arranger->trackOutputBusID(f.lead), fx);
    EXPECT_EQ(f.depth(), before + 1);
    EXPECT_EQ(f.topLabel(), "set_track_output");

    // The same bus again: success, nothing recorded.
    EXPECT_EQ(
        *f.call(M::setTrackOutput, routingParams({{"track", text(f.lead)}, {"output", text("FX VERB")}}))["changed"],
        Value::bool_(false));
    // Still one step after two calls, so an undo is not spent on a request that changed nothing.
    EXPECT_EQ(f.depth(), before + 1);

    // "master" in any letter case.
    const Value back = f.call(M::setTrackOutput, routingParams({{"track", text(f.lead)}, {"output", text("MASTER")}}));
    // The answer says "master" in lower case however the caller wrote it.
    EXPECT_EQ(*back["output"], text("master"));
    // The key must be present and null, not left out, since the pointer is dereferenced.
    EXPECT_TRUE(back["bus_id"]->isNull());
    EXPECT_EQ(*back["changed"], Value::bool_(true));
    // In the arranger, no output bus means the track goes to the master.
    EXPECT_EQ(f.arranger->trackOutputBusID(f.lead), std::nullopt);
    EXPECT_EQ(f.depth(), before + 2);

    // Master to master is no change.
    EXPECT_EQ(
        *f.call(M::setTrackOutput, routingParams({{"track", text(f.vox)}, {"output", text("Master")}}))["changed"],
        Value::bool_(false));
    EXPECT_EQ(f.depth(), before + 2);

    // Audio tracks route the same way.
    f.call(M::setTrackOutput, routingParams({{"track", text(f.vox)}, {"output", text("fx verb")}}));
    EXPECT_EQ(f.arranger->trackOutputBusID(f.vox), fx);
}

TEST(AgentRoutingMethodsTest, OutputRefusals) {
    RoutingFixture f;
    // A bus with the reserved word as its name, needed for the last check of this test.
    const std::string master = f.addBus("Master");
    const size_t before = f.depth();

    auto error = f.refusal(M::setTrackOutput, routingParams({{"output", text("master")}}));
    EXPECT_EQ(error.message(), "Missing required string parameter 'track'.");
    EXPECT_EQ(routingFieldOf(error), "track");
    // A value of the wrong type is reported as missing here, not as a type error.
    error = f.refusal(M::setTrackOutput, routingParams({{"track", text(f.lead)}, {"output", Value::number(1)}}));
    EXPECT_EQ(error.message(), "Missing required string parameter 'output'.");
    EXPECT_EQ(routingFieldOf(error), "output");

    // Both values are unknown, yet the error is about the track, which shows that the track is
    // looked up before the output.
    error = f.refusal(M::setTrackOutput, routingParams({{"track", text("nope")}, {"output", text("nowhere")}}));
    EXPECT_EQ(error.code(), AgentAPIErrorCode::notFound);
    EXPECT_EQ(error.message(), "Unknown track id 'nope'.");

    error = f.refusal(M::setTrackOutput, routingParams({{"track", text(f.lead)}, {"output", text(" Drums ")}}));
    EXPECT_EQ(error.code(), AgentAPIErrorCode::notFound);
    // The name is quoted as sent, blanks included. The bus and send methods differ: their
    // unknown-bus message quotes the trimmed name.
    EXPECT_EQ(error.message(), "Unknown bus name ' Drums '.");
    // Only errors about a parameter's own value name a field; this lookup error does not.
    EXPECT_EQ(routingFieldOf(error), std::nullopt);

    // The word master is taken first, so a bus of that name is never chosen by name.
    const Value result = f.call(M::setTrackOutput,
                                routingParams({{"track", text(f.lead)}, {"output", text("Master")}}));
    EXPECT_TRUE(result["bus_id"]->isNull());
    EXPECT_NE(f.arranger->trackOutputBusID(f.lead), master);
    // The track was on the master already, so choosing the master adds no step. Taking the bus
    // called Master would have added one.
    EXPECT_EQ(f.depth(), before);
}

// --- add_bus and remove_bus ---------------------------------------------------------------------

TEST(AgentRoutingMethodsTest, AddBusTrimsTheNameAndKeepsNamesUnique) {
    RoutingFixture f;
    // Takes index 0, so the bus added by the agent must land at index 1, and the count it reports,
    // 2, includes itself.
    f.addBus("Drums");
    const size_t before = f.depth();

    const auto outcome = f.run(M::addBus, routingParams({{"name", text("  Verb \n")}}));
    ASSERT_EQ(f.busCount(), 2u);
    // Refers to the element in the arranger's own list, so read it before a later call changes the
    // buses.
    const MixBus& bus = f.arranger->arrangement().buses[1];
    EXPECT_EQ(bus.name, "Verb");
    EXPECT_EQ(bus.volumeDb, 0.0f);
    EXPECT_EQ(outcome.auditObject, "bus:" + bus.id.string());
    EXPECT_EQ(outcome.result, routingParams({{"bus_id", text(bus.id.string())},
                                             {"name", text("Verb")},
                                             {"index", Value::int_(1)},
                                             {"bus_count", Value::int_(2)}}));
    EXPECT_EQ(f.depth(), before + 1);
    EXPECT_EQ(f.topLabel(), "add_bus");

    struct Case {
        Value name;
        const char* message;
    };
    // Null and the empty string count as missing, while blanks alone are a given name that trims
    // to nothing and get their own message. "VERB" clashes with the bus added above, so these rows
    // must run after it. " drums " is trimmed before it is compared and quoted.
    const Case cases[] = {
        {Value::null(), "Missing required string parameter 'name'."},
        {text(""), "Missing required string parameter 'name'."},
        {text(" \t\n"), "'name' must not be empty."},
        {text("VERB"), "Bus name 'VERB' already exists (names are unique, case-insensitive)."},
        {text(" drums "), "Bus name 'drums' already exists (names are unique, case-insensitive)."},
    };
    for (const auto& c : cases) {
        const auto error = f.refusal(M::addBus, routingParams({{"name", c.name}}));
        EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(routingFieldOf(error), "name");
    }
    EXPECT_EQ(f.busCount(), 2u);
    EXPECT_EQ(f.depth(), before + 1);
}

TEST(AgentRoutingMethodsTest, RemoveBusRefusesABusStillInUse) {
    RoutingFixture f;
    const std::string fx = f.addBus("FX");
    f.addBus("Other");
    // Two different uses of the same bus, the output of one track and a send of the other, so the
    // refusal has to look at both kinds.
    f.arranger->setTrackOutputBus(f.lead, fx);
    f.arranger->setTrackSend(f.vox, fx, -6);
    const size_t before = f.depth();

    auto error = f.refusal(M::removeBus, routingParams({{"bus", text("fx")}}));
    EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
    EXPECT_EQ(error.message(), "Bus 'FX' is still routed by Lead, Vox — clear those routes first.");
    // The data carries a fixed reason and the track names as a list, so a client need not take the
    // message apart.
    EXPECT_EQ(error.data(),
              routingParams({{"reason", text("bus_in_use")}, {"tracks", Value::strings({"Lead", "Vox"})}}));
    EXPECT_EQ(f.busCount(), 2u);
    EXPECT_EQ(f.depth(), before);

    // Both routes have to go before the bus can. Each of these calls adds an undo step of its own,
    // so the depth is read again afterwards.
    f.call(M::setTrackOutput, routingParams({{"track", text(f.lead)}, {"output", text("master")}}));
    f.call(M::removeSend, routingParams({{"track", text(f.vox)}, {"bus", text(fx)}}));
    const size_t cleared = f.depth();
    const auto outcome = f.run(M::removeBus, routingParams({{"bus", text(" fX\n")}}));
    EXPECT_EQ(outcome.auditObject, "bus:" + fx);
    // The id and name of the removed bus are still reported, while bus_count is taken after the
    // removal: one, for "Other".
    EXPECT_EQ(outcome.result, routingParams({{"bus_id", text(fx)},
                                             {"name", text("FX")},
                                             {"removed", Value::bool_(true)},
                                             {"bus_count", Value::int_(1)}}));
    EXPECT_EQ(f.busCount(), 1u);
    EXPECT_EQ(f.depth(), cleared + 1);
    EXPECT_EQ(f.topLabel(), "remove_bus");
}

TEST(AgentRoutingMethodsTest, BusesAreFoundByIdOrByNameOnly) {
    RoutingFixture f;
    const std::string fx = f.addBus("FX");
    // By exact id, also with spaces around it.
    EXPECT_EQ(*f.call(M::setSend, routingParams({{"track", text(f.lead)},
                                                 {"bus", text(" " + fx + " ")},
                                                 {"level", Value::number(-3)}}))["bus_id"],
              text(fx));

    // Ids match in exact letter case, unlike names, so the lowered id must not be found. This
    // needs an id with at least one capital letter; otherwise lowerID would equal fx. The cast to
    // unsigned char is required because tolower is undefined for negative values.
    std::string lowerID = fx;
    for (auto& c : lowerID) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "F X" shows that blanks inside a name count and only the outer ones are dropped; "Reverb"
    // matches no bus at all. With three methods for each text this makes nine refusals.
    for (const std::string& bus : {lowerID, std::string("F X"), std::string("Reverb")}) {
        for (const M method : {M::removeBus, M::setSend, M::removeSend}) {
            // Each method is given only the keys it takes.
            Value::Object params{{"bus", text(" " + bus + " ")}};
            if (method != M::removeBus) params.emplace("track", text(f.lead));
            if (method == M::setSend) params.emplace("level", Value::number(0));
            const auto error = f.refusal(method, Value::object(std::move(params)));
            EXPECT_EQ(error.code(), AgentAPIErrorCode::notFound);
            // The text was sent with a blank on each side, and the message quotes it without them.
            EXPECT_EQ(error.message(), "Unknown bus '" + bus + "' (pass the unique bus name).");
        }
    }
    const auto error = f.refusal(M::removeBus, routingParams({{"bus", Value::bool_(true)}}));
    EXPECT_EQ(error.message(), "Missing required string parameter 'bus'.");
    EXPECT_EQ(routingFieldOf(error), "bus");
    EXPECT_EQ(f.busCount(), 1u);
}

// --- set_send and remove_send -------------------------------------------------------------------

TEST(AgentRoutingMethodsTest, SetSendAddsUpdatesAndClamps) {
    RoutingFixture f;
    const std::string fx = f.addBus("FX");
    // A running count, raised only where a step is expected, so a step too many or too few shows
    // at the call that caused it.
    size_t depth = f.depth();

    auto outcome = f.run(
        M::setSend, routingParams({{"track", text(f.vox)}, {"bus", text("fx")}, {"level", Value::number(-12.345678)}}));
    EXPECT_EQ(outcome.auditObject, "track:" + f.vox);
    // The answer rounds the level, -12.345678 to -12.3457, while the arranger keeps the full
    // float, as the check on amountDb below shows.
    EXPECT_EQ(outcome.result, routingParams({{"id", text(f.vox)},
                                             {"track_id", text(f.vox)},
                                             {"bus", text("FX")},
                                             {"bus_id", text(fx)},
                                             {"level_db", Value::number(-12.3457)},
                                             {"changed", Value::bool_(true)}}));
    ASSERT_EQ(f.arranger->trackSends(f.vox).size(), 1u);
    EXPECT_EQ(f.arranger->trackSends(f.vox)[0].amountDb, -12.345678f);
    EXPECT_EQ(f.depth(), ++depth);
    EXPECT_EQ(f.topLabel(), "set_send");

    // The rows build on each other, so their order matters: each starts from the level the one
    // before it left. 10 is held to 6 and is a change from -12.345678; 6 then equals the stored
    // value and is none. -500 is held to -120, and 1 and 0 are stored as sent. Whether something
    // changed is thus judged on the stored level after clamping, and the table adds four undo
    // steps.
    struct Case {
        Value level;
        float stored;
        double reported;
        bool changed;
    };
    // clang-format off
    const Case cases[] = {
        {Value::number(10),     6,    6,    true},
        {Value::number(6),      6,    6,    false},
        {Value::number(-500),   -120, -120, true},
        {Value::number(1),      1,    1,    true},
        {Value::number(0),      0,    0,    true},
        {Value::number(0),      0,    0,    false},
        {Value::number(0),      0,    0,    false},
    };
    // clang-format on
    for (const auto& c : cases) {
        const Value result = f.call(M::setSend,
                                    routingParams({{"track", text(f.vox)}, {"bus", text(fx)}, {"level", c.level}}));
        EXPECT_EQ(*result["level_db"], Value::number(c.reported));
        EXPECT_EQ(*result["changed"], Value::bool_(c.changed));
        ASSERT_EQ(f.arranger->trackSends(f.vox).size(), 1u) << "an update never adds a second send";
        EXPECT_EQ(f.arranger->trackSends(f.vox)[0].amountDb, c.stored);
        if (c.changed) ++depth;
        EXPECT_EQ(f.depth(), depth);
    }
}

TEST(AgentRoutingMethodsTest, SetSendChecksInOrder) {
    RoutingFixture f;
    f.addBus("FX");
    const size_t before = f.depth();
    struct Case {
        Value params;
        AgentAPIErrorCode code;
        std::string message;
        // Nothing for the rows where a lookup fails, as those errors name no field.
        std::optional<std::string> field;
    };
    // The rows put right one problem after another, so each shows which check comes next: track
    // given, track known, bus given, bus known, level given, level a number. In the first row the
    // bus is wrong too, but only the track is reported. The text "-3" is not converted to a
    // number, and a null level counts as missing.
    const Case cases[] = {
        {routingParams({{"bus", text("nope")}}), AgentAPIErrorCode::invalidParams,
         "Missing required string parameter 'track'.", "track"},
        {routingParams({{"track", text("nope")}, {"bus", text("nope")}}), AgentAPIErrorCode::notFound,
         "Unknown track id 'nope'.", std::nullopt},
        {routingParams({{"track", text(f.lead)}}), AgentAPIErrorCode::invalidParams,
         "Missing required string parameter 'bus'.", "bus"},
        {routingParams({{"track", text(f.lead)}, {"bus", text("nope")}}), AgentAPIErrorCode::notFound,
         "Unknown bus 'nope' (pass the unique bus name).", std::nullopt},
        {routingParams({{"track", text(f.lead)}, {"bus", text("FX")}}), AgentAPIErrorCode::invalidParams,
         "Missing required number parameter 'level'.", "level"},
        {routingParams({{"track", text(f.lead)}, {"bus", text("FX")}, {"level", text("-3")}}),
         AgentAPIErrorCode::invalidParams, "'level' must be a number.", "level"},
        {routingParams({{"track", text(f.lead)}, {"bus", text("FX")}, {"level", Value::null()}}),
         AgentAPIErrorCode::invalidParams, "Missing required number parameter 'level'.", "level"},
    };
    for (const auto& c : cases) {
        const auto error = f.refusal(M::setSend, c.params);
        // The expected message is printed to tell which row failed.
        EXPECT_EQ(error.code(), c.code) << c.message;
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(routingFieldOf(error), c.field) << c.message;
    }
    // None of the refused calls left a send behind, even those where track and bus were both
    // valid.
    EXPECT_TRUE(f.arranger->trackSends(f.lead).empty());
    EXPECT_EQ(f.depth(), before);
}

TEST(AgentRoutingMethodsTest, RemoveSendRemovesOrNamesTheBusAsSent) {
    RoutingFixture f;
    const std::string fx = f.addBus("FX");
    const std::string other = f.addBus("Other");
    // Two sends on one track, so that the removal can be seen to take only the one asked for.
    f.arranger->setTrackSend(f.lead, fx, -6);
    f.arranger->setTrackSend(f.lead, other, -9);
    const size_t before = f.depth();

    auto error = f.refusal(M::removeSend, routingParams({{"track", text(f.vox)}, {"bus", text("  fx ")}}));
    EXPECT_EQ(error.code(), AgentAPIErrorCode::notFound);
    // The bus itself was found, but this track has no send to it. The message keeps the caller's
    // text, with its blanks, rather than the bus's name.
    EXPECT_EQ(error.message(), "Track '" + f.vox + "' has no send to bus '  fx '.");
    error = f.refusal(M::removeSend, routingParams({{"track", text("nope")}, {"bus", text("fx")}}));
    EXPECT_EQ(error.message(), "Unknown track id 'nope'.");
    EXPECT_EQ(f.depth(), before);

    const auto outcome = f.run(M::removeSend, routingParams({{"track", text(f.lead)}, {"bus", text("FX")}}));
    EXPECT_EQ(outcome.auditObject, "track:" + f.lead);
    EXPECT_EQ(outcome.result, routingParams({{"id", text(f.lead)},
                                             {"track_id", text(f.lead)},
                                             {"bus", text("FX")},
                                             {"bus_id", text(fx)},
                                             {"removed", Value::bool_(true)}}));
    const auto sends = f.arranger->trackSends(f.lead);
    ASSERT_EQ(sends.size(), 1u);
    // The send that is left must be the one to the other bus; a count of one alone would not show
    // which was removed.
    EXPECT_EQ(sends[0].busID, other);
    EXPECT_EQ(f.depth(), before + 1);
    EXPECT_EQ(f.topLabel(), "remove_send");

    // Gone now, so a second removal names the bus as the caller wrote it.
    error = f.refusal(M::removeSend, routingParams({{"track", text(f.lead)}, {"bus", text(fx)}}));
    // Here the caller passed the id, so the message shows the id and not "FX".
    EXPECT_EQ(error.message(), "Track '" + f.lead + "' has no send to bus '" + fx + "'.");
}

}  // namespace
}  // namespace qarn
