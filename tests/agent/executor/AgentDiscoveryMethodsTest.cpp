/*
 * Sends the two discovery calls, one listing effect types and one listing sounds, through a live
 * AgentCommandExecutor and compares the answers with the effect tables and the sound library they
 * are drawn from. Each test builds its own DiscoveryFixture, puts the sounds and categories it
 * needs into the fixture's library, and then makes its calls. A call goes through run, which
 * returns the whole outcome, or through call, which keeps just the result. Rejected parameters go
 * through refusal, which turns the thrown AgentAPIError into a value whose code, message and field
 * can be compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "edit/EffectParamDefs.h"
#include "model/mixer/EffectSlot.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;
using M = AgentAPIMethod;

// Members are destroyed in reverse order, so the executor goes first and the arranger and the
// sound library home outlive it. Keep home at the top and executor at the bottom when adding
// members.
struct DiscoveryFixture {
    testing::SoundLibraryHome home;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    AgentClient client;
    std::unique_ptr<AgentCommandExecutor> executor;

    DiscoveryFixture() {
        // The executor is made in the constructor body, when the arranger it shares already
        // exists. The callback returns an empty optional, so no path is ever supplied through it.
        executor = std::make_unique<AgentCommandExecutor>(arranger, nullptr,
                                                          [] { return std::optional<std::filesystem::path>(); });
    }
    // The parameters always arrive as an engaged optional: passing a JSON null sends a null value,
    // which is not the same as sending no parameters. Use this instead of call when a test also
    // needs auditObject.
    AgentCommandExecutor::Outcome run(M method, Value params) {
        return executor->execute(method, std::optional<Value>(std::move(params)), client);
    }
    Value call(M method, Value params = Value::object({})) { return run(method, std::move(params)).result; }
    // Catches AgentAPIError alone, so an exception of another type escapes and fails the test by
    // itself. When nothing is thrown, the failure is recorded without stopping, and a placeholder
    // error is returned because a function with a return value cannot use the ASSERT macros.
    AgentAPIError refusal(M method, Value params) {
        try {
            call(method, std::move(params));
        } catch (const AgentAPIError& error) {
            return error;
        }
        ADD_FAILURE() << "no AgentAPIError";
        return AgentAPIError::appState("none");
    }
    // The category is the identifier that addCategory gave, not the category's name. The fallback
    // is fixed at 33 so that a test can compare a complete entry, gm_fallback included.
    void addUserSound(const std::string& id, const std::string& name, bool isDrum = false,
                      std::optional<std::string> category = std::nullopt) {
        Sound sound = testing::SoundLibraryHome::userSound(id, name);
        sound.isDrum = isDrum;
        sound.categoryID = std::move(category);
        sound.gmFallback = 33;
        home.library().upsert(sound);
    }
    // Keeps the order of the answer, so comparing the returned list checks the sorting as well as
    // the membership. It needs a "sounds" array whose entries carry a string "sound_id".
    std::vector<std::string> soundIDs(const Value& result) const {
        std::vector<std::string> ids;
        for (const auto& entry : *result["sounds"]->arrayValue()) ids.push_back(*entry["sound_id"]->stringValue());
        return ids;
    }
};

// Gives nullopt both when the error data has no "field" and when that member is not a string.
std::optional<std::string> discoveryFieldOf(const AgentAPIError& error) {
    const Value* field = error.data()["field"];
    return field ? field->stringValue() : std::nullopt;
}

// The order expected in the error message, which differs from the order of the list itself: here
// Distortion follows Delay, while the list puts Chorus there and Distortion after StereoWiden. The
// two orders are therefore written out separately.
constexpr const char* knownEffectNames =
    "Gain, EQ, Compressor, Limiter, OptoCompressor, Reverb, Delay, Distortion, Chorus, Flanger, Phaser, Tremolo, "
    "StereoWiden";

// --- list_effect_types --------------------------------------------------------------------------

TEST(AgentDiscoveryMethodsTest, EffectTypesComeInDeclarationOrderWithTheirParameters) {
    DiscoveryFixture f;
    const auto outcome = f.run(M::listEffectTypes, Value::object({}));
    EXPECT_EQ(outcome.auditObject, std::nullopt);
    const Value& result = outcome.result;
    EXPECT_EQ(*result["count"], Value::int_(13));
    const auto& types = *result["types"]->arrayValue();
    // Fatal on purpose, since the loops below index the array up to 12.
    ASSERT_EQ(types.size(), 13u);
    // Written by hand instead of being taken from effect_type::allCases, so reordering the
    // enumeration fails here even though the second loop would follow the new order.
    const char* order[] = {"Gain",   "EQ",      "Compressor",  "Limiter",    "OptoCompressor", "Reverb", "Delay",
                           "Chorus", "Flanger", "StereoWiden", "Distortion", "Phaser",         "Tremolo"};
    for (size_t i = 0; i < 13; ++i) EXPECT_EQ(types[i]["type"]->stringValue(), order[i]) << i;

    for (size_t i = 0; i < 13; ++i) {
        // The answer and allCases are paired by position, which the order check above has to hold
        // for.
        const EffectType type = effect_type::allCases[i];
        const Value& entry = types[i];
        EXPECT_EQ(entry["display_name"]->stringValue(), std::string(displayName(type)));
        EXPECT_EQ(entry["supports_mix"]->boolValue(), supportsMix(type));
        // The comparison is exact, so the answer has to be a rounded number: the float 0.3f
        // widened to double is about 0.300000012 and would not equal 0.3.
        EXPECT_EQ(entry["mix_default"]->doubleValue(), type == EffectType::reverb ? 0.3 : 1.0) << order[i];
        const auto defs = EffectParamDefs::defs(EffectSlot(type));
        const auto& params = *entry["params"]->arrayValue();
        EXPECT_EQ(*entry["param_count"], Value::int_(static_cast<int64_t>(defs.size())));
        // The row loop indexes params by the size of defs, so a shorter answer must stop the test
        // here.
        ASSERT_EQ(params.size(), defs.size()) << order[i];
        EXPECT_FALSE(params.empty()) << order[i];
        for (size_t p = 0; p < defs.size(); ++p) {
            const Value& row = params[p];
            EXPECT_EQ(row["key"]->stringValue(), defs[p].key);
            // "time_link" must stay out of the advertised keys; the chain parser rejects it as an
            // unknown parameter of Delay.
            EXPECT_NE(defs[p].key, "time_link");
            EXPECT_EQ(row["label"]->stringValue(), defs[p].label);
            EXPECT_EQ(row["unit"]->stringValue(), defs[p].unit);
            // The table holds floats, so the expected side goes through the same rounding to four
            // places before the exact comparison.
            EXPECT_EQ(row["min"]->doubleValue(), AgentCommandExecutor::rounded4(defs[p].minValue));
            EXPECT_EQ(row["max"]->doubleValue(), AgentCommandExecutor::rounded4(defs[p].maxValue));
            EXPECT_EQ(row["default"]->doubleValue(), AgentCommandExecutor::rounded4(defs[p].defaultValue));
            EXPECT_EQ(row["log"]->boolValue(), defs[p].isLogarithmic);
            EXPECT_EQ(row["integer"]->boolValue(), defs[p].isInteger);
            // The member is dereferenced, so it has to be present in every row, even for a
            // parameter that has no enum values.
            EXPECT_EQ(*row["enum"], Value::strings(defs[p].enumValues));
            EXPECT_EQ(row["description"]->stringValue(), defs[p].description);
        }
    }
    // Index 5 is Reverb and index 0 is Gain. These two fixed answers catch a change inside
    // supportsMix, which the loop above cannot see because it takes its expectation from that same
    // function.
    EXPECT_EQ(*types[5]["supports_mix"], Value::bool_(true));
    EXPECT_EQ(*types[0]["supports_mix"], Value::bool_(false));

    // The whole answer is writable: every number finite and stored values rounded, so 0.7f
    // becomes 0.7, not 0.699999988.
    EXPECT_NO_THROW(result.encodedString());
    const Value& eq = types[1];
    // Found by key, so the test does not depend on where the row stands among the EQ parameters.
    // The pointer refers into outcome and is valid as long as outcome lives.
    const Value* q = nullptr;
    for (const auto& row : *eq["params"]->arrayValue())
        if (row["key"]->stringValue() == "band0_q") q = &row;
    ASSERT_TRUE(q);
    EXPECT_EQ(q->operator[]("default")->doubleValue(), 0.7);
}

TEST(AgentDiscoveryMethodsTest, OneEffectTypeByALooseName) {
    DiscoveryFixture f;
    for (const char* name : {"opto compressor", "  OPTOCOMPRESSOR ", "Opto Compressor"}) {
        const Value result = f.call(M::listEffectTypes, Value::object({{"type", Value::string(name)}}));
        EXPECT_EQ(*result["count"], Value::int_(1)) << name;
        EXPECT_EQ((*result["types"]->arrayValue())[0]["type"]->stringValue(), "OptoCompressor");
    }
    // Absent, blank or null: the whole list; not a string: refused.
    for (const Value& type : {Value::string("  "), Value::null()}) {
        EXPECT_EQ(*f.call(M::listEffectTypes, Value::object({{"type", type}}))["count"], Value::int_(13));
    }
    EXPECT_EQ(f.refusal(M::listEffectTypes, Value::object({{"type", Value::number(3)}})).message(),
              "'type' must be a string.");
    // Here the null replaces the whole parameter object, not just "type", and it still gives the
    // full list.
    EXPECT_EQ(*f.call(M::listEffectTypes, Value::null())["count"], Value::int_(13));

    // A hyphen is not skipped the way a space is, so "Opto-Compressor" is unknown although "opto
    // compressor" was accepted above.
    for (const char* name : {"Opto-Compressor", "Plate", "\tbitcrusher "}) {
        const auto error = f.refusal(M::listEffectTypes, Value::object({{"type", Value::string(name)}}));
        EXPECT_EQ(error.code(), AgentAPIErrorCode::notFound);
        // The message quotes the name with its outer blanks removed and its letter case kept:
        // "\tbitcrusher " is reported as 'bitcrusher' and "Plate" as 'Plate'.
        std::string trimmed = name;
        trimmed.erase(0, trimmed.find_first_not_of(" \t"));
        trimmed.erase(trimmed.find_last_not_of(" \t") + 1);
        std::string expected = "Unknown effect type '";
        expected += trimmed;
        expected += "'. Known: ";
        expected += knownEffectNames;
        EXPECT_EQ(error.message(), expected);
        // An unknown name is a notFound error, and it carries no field, unlike the invalidParams
        // errors for a bad value in the sound tests.
        EXPECT_EQ(discoveryFieldOf(error), std::nullopt);
    }
}

// --- list_sounds --------------------------------------------------------------------------------

TEST(AgentDiscoveryMethodsTest, SoundsListTheWholeLibraryInItsOrder) {
    DiscoveryFixture f;
    f.addUserSound("my-pad", "Warm Pad");
    const auto all = f.home.library().allSounds();
    // Makes sure the comparison below runs over a sizeable library and not just the one sound
    // added here.
    ASSERT_GT(all.size(), 137u);

    const auto outcome = f.run(M::listSounds, Value::object({}));
    EXPECT_EQ(outcome.auditObject, std::nullopt);
    const Value& result = outcome.result;
    const auto total = static_cast<int64_t>(all.size());
    EXPECT_EQ(*result["total"], Value::int_(total));
    EXPECT_EQ(*result["limit"], Value::int_(500));
    // With a total of 138 the answer returns 138 and is not truncated; with 600 it would return
    // 500 and be truncated. The formulas hold for either, so the built-in set can grow without
    // breaking the test.
    EXPECT_EQ(*result["returned"], Value::int_(std::min<int64_t>(total, 500)));
    EXPECT_EQ(*result["truncated"], Value::bool_(total > 500));
    const auto ids = f.soundIDs(result);
    // Runs over the returned identifiers, not the library, so a list cut at the limit is still
    // checked as the leading part of the library's order.
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], all[i].id) << i;

    const auto& sounds = *result["sounds"]->arrayValue();
    // Comparing the complete object also catches a missing or an extra member. A sound without a
    // category must say so with an explicit null, and one without tags with an empty list.
    EXPECT_EQ(sounds[0], Value::object({{"sound_id", Value::string("my-pad")},
                                        {"name", Value::string("Warm Pad")},
                                        {"is_drum", Value::bool_(false)},
                                        {"origin", Value::string("user")},
                                        {"category_id", Value::null()},
                                        {"tags", Value::strings({})},
                                        {"gm_fallback", Value::int_(33)}}));
    // The user's sound comes ahead of the built-in ones, although it was added last.
    EXPECT_EQ(sounds[1]["sound_id"]->stringValue(), "gm-0");
    EXPECT_EQ(*sounds[1]["origin"], Value::string("builtin"));
}

TEST(AgentDiscoveryMethodsTest, SoundFilters) {
    DiscoveryFixture f;
    const auto keys = *f.home.library().addCategory("Keys");
    f.home.library().addCategory("Beats");
    // The word "zebra" stands in the summary and the tags but not in the id or name, so a query
    // for it finds something only if those two are searched by mistake.
    Sound tagged = testing::SoundLibraryHome::userSound("tag-only", "Plain");
    tagged.summary = "zebra summary";
    tagged.tags = {"zebra"};
    f.home.library().upsert(tagged);
    f.addUserSound("my-keys", "Bright Keys", false, keys.id);
    f.addUserSound("my-kit", "Garage Kit", true, keys.id);
    // Builds the parameters from a brace list and reduces the answer to its identifiers. The
    // fixture is captured by reference, so sounds added later would be seen too.
    const auto ids = [&](Value::Object params) {
        return f.soundIDs(f.call(M::listSounds, Value::object(std::move(params))));
    };
    using V = std::vector<std::string>;

    // Query: id or name, letter case ignored; summary and tags are not searched.
    EXPECT_EQ(ids({{"query", Value::string(" ZEBRA ")}}), V{});
    // Matches through the name "Garage Kit", while the next query matches through the ids.
    EXPECT_EQ(ids({{"query", Value::string("GARAGE")}}), V{"my-kit"});
    EXPECT_EQ(ids({{"query", Value::string("My-K")}}), (V{"my-keys", "my-kit"}));
    // A query and an origin given together must both hold, so user sounds cannot join the two
    // expected pianos.
    EXPECT_EQ(ids({{"query", Value::string("grand piano")}, {"origin", Value::string("builtin")}}),
              (V{"gm-0", "gm-2"}));

    // Category by id or by name in any letter case; "all" in any case is no filter.
    EXPECT_EQ(ids({{"category", Value::string(keys.id)}}), (V{"my-keys", "my-kit"}));
    EXPECT_EQ(ids({{"category", Value::string(" kEYS ")}}), (V{"my-keys", "my-kit"}));
    // The category exists but holds no sound, which gives an empty list. An unknown category is
    // refused instead.
    EXPECT_EQ(ids({{"category", Value::string("beats")}}), V{});
    // The unfiltered count is the yardstick for "all" here and for the four null filters further
    // down.
    const int64_t total = *f.call(M::listSounds, Value::object({}))["total"]->intValue();
    EXPECT_EQ(*f.call(M::listSounds, Value::object({{"category", Value::string("ALL")}}))["total"]->intValue(), total);

    // Origin, trimmed and in any letter case; drum flag only as a JSON Boolean.
    EXPECT_EQ(ids({{"origin", Value::string(" User ")}}), (V{"tag-only", "my-keys", "my-kit"}));
    EXPECT_EQ(ids({{"origin", Value::string("user")}, {"is_drum", Value::bool_(true)}}), V{"my-kit"});
    // Null must not be read as false: that would drop my-kit, the one drum sound among the three,
    // and leave 2.
    EXPECT_EQ(ids({{"origin", Value::string("user")}, {"is_drum", Value::null()}}).size(), 3u);
    // The origin keeps my-kit out, so the count covers the built-in drum sounds alone.
    const Value drums = f.call(M::listSounds,
                               Value::object({{"is_drum", Value::bool_(true)}, {"origin", Value::string("builtin")}}));
    EXPECT_EQ(*drums["total"], Value::int_(9));
    for (const auto& entry : *drums["sounds"]->arrayValue()) EXPECT_EQ(*entry["is_drum"], Value::bool_(true));

    // Everything together.
    EXPECT_EQ(ids({{"query", Value::string("kit")},
                   {"category", Value::string("Keys")},
                   {"origin", Value::string("USER")},
                   {"is_drum", Value::bool_(true)}}),
              V{"my-kit"});
    // Null counts as absent; any other wrong kind is refused, naming the key.
    EXPECT_EQ(*f.call(M::listSounds, Value::object({{"query", Value::null()},
                                                    {"category", Value::null()},
                                                    {"origin", Value::null()},
                                                    {"is_drum", Value::null()}}))["total"]
                   ->intValue(),
              total);
    // The text "true" is in the list because a Boolean spelled as a string must be refused, not
    // converted.
    for (const auto& [key, value] : std::vector<std::pair<std::string, Value>>{{"query", Value::number(1)},
                                                                               {"category", Value::bool_(true)},
                                                                               {"origin", Value::number(2)},
                                                                               {"is_drum", Value::string("true")}}) {
        const auto error = f.refusal(M::listSounds, Value::object({{key, value}}));
        EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams) << key;
        EXPECT_EQ(discoveryFieldOf(error), key);
    }
}

TEST(AgentDiscoveryMethodsTest, SoundLimits) {
    DiscoveryFixture f;
    const int64_t all = static_cast<int64_t>(f.home.library().allSounds().size());
    // The applied limit is the requested one rounded and then capped. 4.5 gives 5, which rules out
    // both truncation and rounding to even; 5000 is cut to 2000; null falls back to 500.
    struct Case {
        Value limit;
        int64_t applied;
    };
    // clang-format off
    const Case cases[] = {
        {Value::number(5),       5},
        {Value::number(4.5),     5},
        {Value::number(1),       1},
        {Value::number(5000),    2000},
        {Value::null(),          500},
    };
    // clang-format on
    for (const auto& c : cases) {
        const Value result = f.call(M::listSounds, Value::object({{"limit", c.limit}}));
        EXPECT_EQ(*result["limit"], Value::int_(c.applied)) << c.applied;
        EXPECT_EQ(*result["total"], Value::int_(all));
        // For a limit of 5 and a library of 138 this expects 5 returned, a total of 138 and
        // truncated true. When the limit equals the library size nothing is left out, so truncated
        // is false.
        EXPECT_EQ(*result["returned"], Value::int_(std::min(all, c.applied)));
        EXPECT_EQ(result["sounds"]->arrayValue()->size(), static_cast<size_t>(std::min(all, c.applied)));
        EXPECT_EQ(*result["truncated"], Value::bool_(c.applied < all));
    }
    // Text is no number, and 1e300 no integer.
    EXPECT_EQ(f.refusal(M::listSounds, Value::object({{"limit", Value::string("10")}})).message(),
              "'limit' must be a number.");
    EXPECT_EQ(f.refusal(M::listSounds, Value::object({{"limit", Value::bool_(true)}})).message(),
              "'limit' must be a number.");
    EXPECT_EQ(f.refusal(M::listSounds, Value::object({{"limit", Value::number(1e300)}})).message(),
              "'limit' is out of range.");
    // 0.4 is positive but rounds to 0, so the lower bound has to be tested after rounding.
    for (const Value& limit : {Value::number(0), Value::number(-3), Value::number(0.4)}) {
        const auto error = f.refusal(M::listSounds, Value::object({{"limit", limit}}));
        EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
        EXPECT_EQ(error.message(), "'limit' must be >= 1.");
        EXPECT_EQ(discoveryFieldOf(error), "limit");
    }
}

TEST(AgentDiscoveryMethodsTest, SoundRefusalsInOrder) {
    DiscoveryFixture f;
    // The library has no category yet, which is why the message lists "(none)". Adding one before
    // this call would change the expected text.
    auto error = f.refusal(M::listSounds, Value::object({{"category", Value::string("Keys")}}));
    EXPECT_EQ(error.code(), AgentAPIErrorCode::notFound);
    EXPECT_EQ(error.message(), "Unknown sound category 'Keys'. Known categories: (none).");
    EXPECT_EQ(discoveryFieldOf(error), std::nullopt);

    f.home.library().addCategory("Keys");
    f.home.library().addCategory("Pads");
    // The name is quoted without its outer spaces, and the known categories are listed by name,
    // separated by commas.
    error = f.refusal(M::listSounds, Value::object({{"category", Value::string(" Strings ")}}));
    EXPECT_EQ(error.message(), "Unknown sound category 'Strings'. Known categories: Keys, Pads.");

    error = f.refusal(M::listSounds, Value::object({{"origin", Value::string("factory")}}));
    EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
    EXPECT_EQ(error.message(), "'origin' must be 'builtin' or 'user'.");
    EXPECT_EQ(discoveryFieldOf(error), "origin");

    // The limit is checked first, then the category, then the origin.
    error = f.refusal(M::listSounds, Value::object({{"limit", Value::number(0)},
                                                    {"category", Value::string("Strings")},
                                                    {"origin", Value::string("factory")}}));
    EXPECT_EQ(discoveryFieldOf(error), "limit");
    // The same two wrong values without the limit. The code alone shows which check spoke: a bad
    // category gives notFound, a bad origin invalidParams.
    error = f.refusal(M::listSounds,
                      Value::object({{"category", Value::string("Strings")}, {"origin", Value::string("factory")}}));
    EXPECT_EQ(error.code(), AgentAPIErrorCode::notFound);
}

}  // namespace
}  // namespace qarn
