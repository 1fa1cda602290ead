/*
 * Checks the text and the in-memory form of the agent's RPC messages in both directions. Request
 * and response lines are decoded from raw JSON literals, and values built in code are compared
 * with their exact encoded text, so a changed key order or escape shows up as a failure. The error
 * tests tie the three layers of an error together: the enum code with its number and reason, the
 * AgentAPIError the factories build, and the AgentRPCErrorObject that goes into a response. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "agent/protocol/AgentAPIError.h"
#include "agent/protocol/AgentJSONEncoding.h"
#include "agent/protocol/AgentRPCRequest.h"
#include "agent/protocol/AgentRPCResponse.h"

namespace qarn {
namespace {

using V = AgentJSONValue;

// Returns the description of the decoding error so a test can search it. When the line decodes
// after all, the failure is recorded without stopping the test, and the empty result then also
// fails the caller's search for a fragment, so one such line gives two reports.
std::string decodeFailure(std::string_view line) {
    try {
        AgentRPCRequest::decode(line);
    } catch (const AgentJSONError& e) {
        return e.description();
    }
    ADD_FAILURE() << "decoded: " << line;
    return {};
}

TEST(AgentRPCRequest, Decoding) {
    // The version is kept as sent and not checked against "2.0", and a member the request does not
    // know, here "extra", is skipped instead of refused.
    AgentRPCRequest old = AgentRPCRequest::decode(R"({"jsonrpc":"1.0","method":"ping","extra":[1]})");
    EXPECT_EQ(old.jsonrpc, "1.0");
    EXPECT_EQ(old.method, "ping");
    EXPECT_TRUE(old.isNotification());
    EXPECT_FALSE(old.params);

    // An explicit null for id or params counts as absent, so this request is a notification just
    // as if the id had been left out.
    EXPECT_TRUE(
        AgentRPCRequest::decode(R"({"jsonrpc":"2.0","id":null,"method":"ping","params":null})").isNotification());
    // An id of 0 is a real id. Deciding on whether the number is zero, instead of on whether an id
    // is present, would turn this request into a notification.
    AgentRPCRequest zero = AgentRPCRequest::decode(R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
    EXPECT_FALSE(zero.isNotification());
    EXPECT_EQ(zero.id, V::number(0));

    // The id can be a whole JSON object. It is kept as a value, nesting included, and not reduced
    // to a string or number.
    AgentRPCRequest full = AgentRPCRequest::decode(
        R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"list_notes","params":{"track_id":"T"}})");
    EXPECT_EQ(full.id, V::object({{"k", V::array({V::number(1)})}}));
    // Stops here when params are missing, because the next line dereferences them.
    ASSERT_TRUE(full.params);
    EXPECT_EQ((*full.params)["track_id"]->stringValue(), "T");
}

// A missing member and a member of the wrong type must both name that member in the description,
// which is what tells the sender which part of the line to correct.
TEST(AgentRPCRequest, DecodingFailuresNameTheMember) {
    struct Case {
        const char* line;
        const char* fragment;
    };
    // The first five rows expect the quoted member name. Then come two lines that are JSON but not
    // an object, then 1e999, which is valid JSON grammar but larger than a double can hold and so
    // counts as an unsupported value, and last a line without its closing brace, which is not JSON
    // at all.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1})", "\"method\""},
        {R"({"jsonrpc":"2.0","id":1,"method":7})", "\"method\""},
        {R"({"jsonrpc":"2.0","method":null})", "\"method\""},
        {R"({"id":1,"method":"ping"})", "\"jsonrpc\""},
        {R"({"jsonrpc":2,"method":"ping"})", "\"jsonrpc\""},
        {R"([1,2])", "not a JSON object"},
        {R"("ping")", "not a JSON object"},
        {R"({"jsonrpc":"2.0","method":"ping","params":1e999})", "unsupported JSON value"},
        {R"({"jsonrpc":"2.0","method":"ping")", "invalid JSON"},
    };
    // Searches for a fragment instead of comparing the whole text, so the wording around it can
    // change. The failing line is printed to tell the rows apart.
    for (const Case& c : cases) EXPECT_NE(decodeFailure(c.line).find(c.fragment), std::string::npos) << c.line;
}

TEST(AgentRPCRequest, EncodingLeavesOutAbsentMembers) {
    // This constructor sets neither id nor params, and the encoding then leaves both keys out. A
    // response differs: without an id it writes "id":null.
    AgentRPCRequest notification("2.0", "ping");
    EXPECT_EQ(notification.jsonValue().encodedString(), R"({"jsonrpc":"2.0","method":"ping"})");
    AgentRPCRequest request("2.0", V::string("a/1"), "add_notes", V::object({{"notes", V::array({})}}));
    // Keys come out in alphabetical order, not in the order of the constructor's arguments, and
    // the slash in "a/1" is written as \/. The empty notes list is kept, since it is a value and
    // not an absent member.
    EXPECT_EQ(request.jsonValue().encodedString(),
              R"({"id":"a\/1","jsonrpc":"2.0","method":"add_notes","params":{"notes":[]}})");
    // Decoding turns \/ back into a plain slash, so the decoded request compares equal to the one
    // that was encoded.
    EXPECT_EQ(AgentRPCRequest::decode(request.jsonValue().encodedString()), request);
}

TEST(AgentRPCResponse, EncodedLines) {
    struct Case {
        AgentRPCResponse response;
        const char* line;
    };
    // A result of JSON null is still written, while a result that was not set is left out, as the
    // default response shows. A missing id becomes null in both kinds of response. The last row
    // sets result and error together and gets both in the line: the encoder does not enforce that
    // just one is present.
    const Case cases[] = {
        {AgentRPCResponse::success(V::number(7), V::object({{"ok", V::bool_(true)}})),
         R"({"id":7,"jsonrpc":"2.0","result":{"ok":true}})"},
        {AgentRPCResponse::success(V::string("req-1"), V::null()), R"({"id":"req-1","jsonrpc":"2.0","result":null})"},
        {AgentRPCResponse::failure(std::nullopt, AgentRPCErrorObject(-32700, "Parse error")),
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {AgentRPCResponse::failure(V::number(3), AgentAPIError::scopeDenied(AgentAPIScope::importFiles).rpcObject()),
         R"({"error":{"code":-32002,"data":{"reason":"scope_denied","scope":"import"},"message":"Client is not authorized for scope 'import'."},"id":3,"jsonrpc":"2.0"})"},
        {AgentRPCResponse{}, R"({"id":null,"jsonrpc":"2.0"})"},
        {AgentRPCResponse(V::number(1), V::number(2), AgentRPCErrorObject(-1, "both")),
         R"({"error":{"code":-1,"message":"both"},"id":1,"jsonrpc":"2.0","result":2})"},
    };
    for (const Case& c : cases) {
        // The line is the plain encoding of the JSON value with no line break in it or after it,
        // so whoever sends one message per line has to add the break.
        std::string line = c.response.encodedLine();
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(line, c.response.jsonValue().encodedString());
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    EXPECT_EQ(AgentRPCResponse{}.jsonrpc, "2.0");
    // Each factory fills just its own side: success leaves the error unset, failure leaves the
    // result unset.
    EXPECT_FALSE(AgentRPCResponse::success(std::nullopt, V::number(1)).error);
    EXPECT_FALSE(AgentRPCResponse::failure(std::nullopt, AgentRPCErrorObject{1, "m", std::nullopt}).result);
}

// agentSuccessLine takes a result that is already encoded and puts the rest of the response around
// it. The outcome must equal the full encoding byte for byte, so a change to key order or escaping
// in one path has to be made in the other. In this order "result" comes last, after "id" and
// "jsonrpc".
TEST(AgentRPCResponse, SuccessLineAroundAnEncodedResult) {
    // Holds a slash, quotes, a character outside ASCII, a fraction and an empty list. Were the
    // finished text escaped a second time while being inserted, the slash and the quotes would
    // differ.
    const V result = V::object(
        {{"name", V::string("a/b \"\u4e2d\"")}, {"n", V::number(1.5)}, {"list", V::strings({})}});
    // Covers no id, which must appear as null, a number, and a string whose slash and quotes need
    // escaping by agentSuccessLine itself.
    for (const std::optional<V>& id :
         {std::optional<V>(), std::optional<V>(V::number(7)), std::optional<V>(V::string("req/\"1\""))}) {
        EXPECT_EQ(agentSuccessLine(id, result.encodedString()), AgentRPCResponse::success(id, result).encodedLine());
    }
}

// JSON has no form for NaN. Encoding must throw instead of writing a line that the other side
// cannot parse, even when the number sits deep inside a result or an error's data.
TEST(AgentRPCResponse, EncodingFailsOnNonFiniteNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(AgentRPCResponse::success(V::number(1), V::array({V::number(nan)})).encodedLine(), AgentJSONError);
    // Built outside EXPECT_THROW, so creating a value from NaN has to succeed. The exception is
    // expected once the response is encoded.
    AgentRPCErrorObject error{-32603, "m", V::object({{"x", V::number(nan)}})};
    EXPECT_THROW(AgentRPCResponse::failure(V::number(1), error).encodedLine(), AgentJSONError);
}

TEST(AgentRPCResponse, Decoding) {
    // A null result decodes to no result at all. The line that success writes for a null result
    // therefore does not decode back to an equal response: the decoded one has neither result nor
    // error.
    AgentRPCResponse nullResult = AgentRPCResponse::decode(R"({"jsonrpc":"2.0","id":5,"result":null})");
    EXPECT_FALSE(nullResult.result);
    EXPECT_FALSE(nullResult.error);
    EXPECT_EQ(nullResult.id, V::number(5));

    // The code -32601.0 is accepted because its value is a whole number, and null data is read as
    // absent data.
    AgentRPCResponse failed = AgentRPCResponse::decode(
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601.0,"message":"nope","data":null}})");
    EXPECT_FALSE(failed.id);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, -32601);
    EXPECT_EQ(failed.error->message, "nope");
    EXPECT_FALSE(failed.error->data);

    // Uses an error with extra data (limit_bytes) so that the round trip covers id, code, message
    // and data together.
    AgentRPCResponse original = AgentRPCResponse::failure(V::string("x"),
                                                          AgentAPIError::fileTooLarge("too big", 16777216).rpcObject());
    EXPECT_EQ(AgentRPCResponse::decode(original.encodedLine()), original);

    // In order: no version, no code, a code with a fraction, a code given as a string, a message
    // that is a number, an error that is not an object, a code far beyond the integer range, and a
    // line that is not an object. 1e30 is a whole number, so it passes a check for fractions and
    // has to be caught by range.
    for (const char* line : {R"({"id":1,"result":1})", R"({"jsonrpc":"2.0","error":{"message":"m"}})",
                             R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"m"}})",
                             R"({"jsonrpc":"2.0","error":{"code":"1","message":"m"}})",
                             R"({"jsonrpc":"2.0","error":{"code":1,"message":2}})", R"({"jsonrpc":"2.0","error":[]})",
                             R"({"jsonrpc":"2.0","error":{"code":1e30,"message":"m"}})", "[]"})
        EXPECT_THROW(AgentRPCResponse::decode(line), AgentJSONError) << line;
}

// These numbers and reason strings are what clients see, so changing one here means changing the
// protocol.
TEST(AgentAPIErrorCode, NumbersAndReasons) {
    struct Case {
        AgentAPIErrorCode code;
        int number;
        const char* reason;
    };
    const Case cases[] = {
        {AgentAPIErrorCode::parseError, -32700, "parse_error"},
        {AgentAPIErrorCode::invalidRequest, -32600, "invalid_request"},
        {AgentAPIErrorCode::methodNotFound, -32601, "method_not_found"},
        {AgentAPIErrorCode::invalidParams, -32602, "invalid_params"},
        {AgentAPIErrorCode::internalError, -32603, "internal_error"},
        {AgentAPIErrorCode::unauthorized, -32001, "unauthorized"},
        {AgentAPIErrorCode::scopeDenied, -32002, "scope_denied"},
        {AgentAPIErrorCode::destructiveDenied, -32003, "destructive_denied"},
        {AgentAPIErrorCode::appState, -32004, "app_state"},
        {AgentAPIErrorCode::invalidPath, -32005, "invalid_path"},
        {AgentAPIErrorCode::fileTooLarge, -32006, "file_too_large"},
        {AgentAPIErrorCode::notFound, -32007, "not_found"},
        {AgentAPIErrorCode::busy, -32008, "busy"},
        {AgentAPIErrorCode::unsupported, -32009, "unsupported"},
        {AgentAPIErrorCode::ioFailure, -32010, "io_failure"},
    };
    // A code added to the list without a row here fails at once. The check also keeps the loop
    // below from indexing past the end of the list.
    ASSERT_EQ(allAgentAPIErrorCodes.size(), std::size(cases));
    // Rows are matched by position, so the table must keep the order of allAgentAPIErrorCodes.
    // Each code is taken to its number and back.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(allAgentAPIErrorCodes[i], c.code);
        EXPECT_EQ(rawValue(c.code), c.number);
        EXPECT_EQ(reason(c.code), c.reason);
        EXPECT_EQ(agentAPIErrorCodeFromRawValue(c.number), c.code);
    }
    // Numbers that are no code must give nothing, not the nearest code. The list has close
    // neighbours such as -32011, one past ioFailure, then 32700 with the sign lost, and 1 << 40,
    // which does not fit in 32 bits.
    for (int64_t number :
         {int64_t{-32000}, int64_t{0}, int64_t{-32011}, int64_t{-32604}, int64_t{32700}, int64_t{1} << 40})
        EXPECT_EQ(agentAPIErrorCodeFromRawValue(number), std::nullopt) << number;
}

TEST(AgentAPIError, Factories) {
    struct Case {
        AgentAPIError error;
        AgentAPIErrorCode code;
        const char* message;
        const char* data;
    };
    // The data holds the reason, plus a detail where the factory has one: the field for
    // invalidParams when it is given, the scope for scopeDenied, the limit for fileTooLarge. The
    // scope is written by its wire name, so importFiles appears as "import" and export_ as
    // "export".
    const Case cases[] = {
        {AgentAPIError::invalidParams("bad"), AgentAPIErrorCode::invalidParams, "bad",
         R"({"reason":"invalid_params"})"},
        {AgentAPIError::invalidParams("bad track", "track_id"), AgentAPIErrorCode::invalidParams, "bad track",
         R"({"field":"track_id","reason":"invalid_params"})"},
        {AgentAPIError::unauthorized("Client is temporarily disabled."), AgentAPIErrorCode::unauthorized,
         "Client is temporarily disabled.", R"({"reason":"unauthorized"})"},
        {AgentAPIError::scopeDenied(AgentAPIScope::importFiles), AgentAPIErrorCode::scopeDenied,
         "Client is not authorized for scope 'import'.", R"({"reason":"scope_denied","scope":"import"})"},
        {AgentAPIError::scopeDenied(AgentAPIScope::export_), AgentAPIErrorCode::scopeDenied,
         "Client is not authorized for scope 'export'.", R"({"reason":"scope_denied","scope":"export"})"},
        {AgentAPIError::destructiveDenied(), AgentAPIErrorCode::destructiveDenied,
         "Destructive operations are disabled for this client.", R"({"reason":"destructive_denied"})"},
        {AgentAPIError::appState("no project"), AgentAPIErrorCode::appState, "no project", R"({"reason":"app_state"})"},
        {AgentAPIError::invalidPath("p"), AgentAPIErrorCode::invalidPath, "p", R"({"reason":"invalid_path"})"},
        {AgentAPIError::fileTooLarge("big", 16777216), AgentAPIErrorCode::fileTooLarge, "big",
         R"({"limit_bytes":16777216,"reason":"file_too_large"})"},
        {AgentAPIError::notFound("gone"), AgentAPIErrorCode::notFound, "gone", R"({"reason":"not_found"})"},
        {AgentAPIError::ioFailure("disk"), AgentAPIErrorCode::ioFailure, "disk", R"({"reason":"io_failure"})"},
        {AgentAPIError::unsupported("no"), AgentAPIErrorCode::unsupported, "no", R"({"reason":"unsupported"})"},
    };
    // Follows each error through to its RPC form: rpcObject must carry the number of the code, the
    // same message and the same data, and what() must agree with message().
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_STREQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.data().encodedString(), c.data);
        AgentRPCErrorObject object = c.error.rpcObject();
        EXPECT_EQ(object.code, rawValue(c.code));
        EXPECT_EQ(object.message, c.message);
        EXPECT_EQ(object.data, c.error.data());
    }
}

TEST(AgentAPIError, ConstructorSuppliesReasonDataOnlyWhenAbsent) {
    AgentAPIError busy(AgentAPIErrorCode::busy, "any");
    // With no data given, the constructor builds the reason object from the code, so errors made
    // without a factory still carry a reason.
    EXPECT_EQ(busy.data(), V::object({{"reason", V::string("busy")}}));
    EXPECT_EQ(busy.rpcObject().code, -32008);

    // Data that is passed in is kept as it is. No reason is merged into it.
    AgentAPIError custom(AgentAPIErrorCode::internalError, "x", V::object({{"detail", V::number(1)}}));
    EXPECT_EQ(custom.data().encodedString(), R"({"detail":1})");
    // A JSON null counts as data that was given, so it is not replaced by the reason object.
    AgentAPIError nullData(AgentAPIErrorCode::methodNotFound, "x", V::null());
    EXPECT_TRUE(nullData.data().isNull());

    // Two errors are equal when code, message and data agree. The third comparison fails on data
    // alone: an empty object is not the same as the reason object that is filled in by default.
    EXPECT_EQ(AgentAPIError(AgentAPIErrorCode::busy, "any"), busy);
    EXPECT_FALSE(AgentAPIError(AgentAPIErrorCode::busy, "other") == busy);
    EXPECT_FALSE(AgentAPIError(AgentAPIErrorCode::busy, "any", V::object({})) == busy);
    EXPECT_EQ(AgentAPIError::scopeDenied(AgentAPIScope::mix).describe(),
              "scopeDenied(\"Client is not authorized for scope 'mix'.\")");

    // Caught by the base type Error, so handlers that know nothing of the agent protocol still get
    // the message.
    try {
        throw AgentAPIError::notFound("missing");
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "missing");
    }
}

TEST(AgentRPCErrorObject, EqualityComparesEveryField) {
    AgentRPCErrorObject a{-1, "m", std::nullopt};
    EXPECT_EQ(a, (AgentRPCErrorObject{-1, "m", std::nullopt}));
    EXPECT_NE(a, (AgentRPCErrorObject{-2, "m", std::nullopt}));
    EXPECT_NE(a, (AgentRPCErrorObject{-1, "n", std::nullopt}));
    // Absent data and JSON null are different values here, although a decoded error turns null
    // data into absent data.
    EXPECT_NE(a, (AgentRPCErrorObject{-1, "m", V::null()}));
    // The first string has é as one character, the second as e followed by a combining accent.
    // Their bytes differ, C3 A9 against 65 CC 81, yet they must compare equal, so a plain byte
    // comparison of strings would break this.
    EXPECT_EQ((AgentRPCErrorObject{-1, "m", V::string("caf\u00e9")}),
              (AgentRPCErrorObject{-1, "m", V::string("cafe\u0301")}));
}

}  // namespace
}  // namespace qarn
