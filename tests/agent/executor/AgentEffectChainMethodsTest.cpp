/*
 * Tests the parsing and comparing of effect chains in agent_effect_chain directly, then the
 * setEffectChain call through the executor of LayeredFixture. The parser tests decode JSON text
 * and look at the resulting slots or at the thrown error. The call tests build their request with
 * chainParams, read the answer, and then use storedChain to see what the arranger really holds.
 * The count from pushes shows whether an undo step was recorded, so it has to be read before the
 * call under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "agent/executor/AgentEffectChain.h"
#include "agent/executor/AgentLayeredFixture.h"
#include "edit/EffectParamDefs.h"
#include "platform/Unicode.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;
using M = AgentAPIMethod;
using testing::LayeredFixture;

// Plain concatenation with no escaping: the track is put in quotes, while the effects must already
// be JSON text. chainParams("nope", "[]") gives {"track": "nope", "effects": []}.
std::string chainParams(const std::string& track, const std::string& effects) {
    return "{\"track\": \"" + track + "\", \"effects\": " + effects + "}";
}

// The request's text of a double, exact.
std::string chainNumberText(double value) { return Value::number(value).encodedString(); }

// Looks among the tracks first and then among the audio tracks, so the id must belong to one of
// the two. The chain is returned as a copy, and a snapshot taken before a call therefore stays
// unchanged after it.
std::vector<EffectSlot> storedChain(const LayeredFixture& f, const std::string& id) {
    if (const auto index = f.arranger->trackIndex(id)) return f.arranger->arrangement().tracks[*index].effects;
    return f.arranger->arrangement().audioTracks[*f.arranger->audioTrackIndex(id)].effects;
}

TEST(AgentEffectTypeNameTest, IgnoresSpacesAndLetterCaseOnly) {
    namespace chain = agent_effect_chain;
    // An empty type means the name must not be recognised. Spaces are ignored anywhere, even
    // between single letters, but a tab or a hyphen is an ordinary character that spoils the
    // match, and a name of nothing but spaces matches no type.
    struct Case {
        const char* name;
        std::optional<EffectType> type;
    };
    const Case cases[] = {
        {"StereoWiden", EffectType::stereoWiden},
        {"stereo widen", EffectType::stereoWiden},
        {"STEREOWIDEN", EffectType::stereoWiden},
        {" s t e r e o w i d e n ", EffectType::stereoWiden},
        {"eq", EffectType::eq},
        {"Opto Compressor", EffectType::optoCompressor},
        {"reverb", EffectType::reverb},
        {"Stereo-Widen", std::nullopt},
        {"stereo\twiden", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Reverb2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(chain::effectType(c.name), c.type) << c.name;
    // The name that toString gives must lead back to the same type, so a newly added effect is
    // covered without a new row.
    for (const EffectType type : effect_type::allCases) EXPECT_EQ(chain::effectType(toString(type)), type);
}

TEST(AgentEffectChainParseTest, BuildsSlotsFromFactoryValuesAndTheRequest) {
    namespace chain = agent_effect_chain;
    // Takes whichever parameter stands first in the table, with its own limits, so the test
    // survives a change of keys or ranges.
    const EffectParamDef gainRow = EffectParamDef::defaults(EffectType::gain).front();
    const EffectParamDef reverbRow = EffectParamDef::defaults(EffectType::reverb).front();
    // The nine elements are checked below by index. Elements 5 and 6 ask for a gain 1000 above the
    // maximum and 1000 below the minimum, 7 asks for 1e300, and 8 gives true where a number is
    // expected.
    const auto slots = chain::parseEffectChain(Value::decode(
        "[{\"type\": \"Reverb\"}, {\"type\": \"gain\", \"enabled\": false, \"mix\": 1.5},"
        " {\"type\": \"Delay\", \"mix\": -0.2, \"enabled\": null}, {\"type\": \"Chorus\", \"mix\": null},"
        " {\"type\": \"Phaser\", \"mix\": 1}, {\"type\": \"Gain\", \"params\": {\"" +
        gainRow.key + "\": " + chainNumberText(static_cast<double>(gainRow.maxValue) + 1000) +
        "}}, {\"type\": \"Gain\", \"params\": {\"" + gainRow.key + "\": " +
        chainNumberText(static_cast<double>(gainRow.minValue) - 1000) + "}}, {\"type\": \"Gain\", \"params\": {\"" +
        gainRow.key + "\": 1e300}}, {\"type\": \"Reverb\", \"params\": {\"" + reverbRow.key + "\": true}}]"));
    // Fatal, because the checks below read slots up to index 8.
    ASSERT_EQ(slots.size(), 9u);
    EXPECT_EQ(slots[0].builtinType(), EffectType::reverb);
    // With no mix in the request the slot takes the factory value, which is 0.3 for Reverb and 1
    // for the Chorus of slot 3.
    EXPECT_FLOAT_EQ(slots[0].mix, 0.3f);
    EXPECT_TRUE(slots[0].isEnabled);
    EXPECT_EQ(slots[0].params, EffectSlot(EffectType::reverb).params);
    EXPECT_FALSE(slots[1].isEnabled);
    // The mix is clamped to the range 0 to 1 and not refused: 1.5 becomes 1 here, and -0.2 becomes
    // 0 in the next slot.
    EXPECT_EQ(slots[1].mix, 1.0f);
    EXPECT_EQ(slots[2].mix, 0.0f);
    // A null "enabled" counts as absent, so the slot stays on.
    EXPECT_TRUE(slots[2].isEnabled);
    EXPECT_EQ(slots[3].mix, 1.0f);
    EXPECT_EQ(slots[4].mix, 1.0f);
    // A finite value outside the range is moved to the nearest limit. 1e300 in slot 7 is handled
    // differently because it cannot be held in a float.
    EXPECT_EQ(slots[5].params.at(gainRow.key), gainRow.maxValue);
    EXPECT_EQ(slots[6].params.at(gainRow.key), gainRow.minValue);
    // Beyond the float range the parameter keeps its default.
    EXPECT_EQ(slots[7].params.at(gainRow.key), gainRow.defaultValue);
    // True counts as 1 for a parameter and is then clamped like any other number, so the
    // expectation holds even if the row's range does not include 1.
    EXPECT_EQ(slots[8].params.at(reverbRow.key), std::clamp(1.0f, reverbRow.minValue, reverbRow.maxValue));
    // Every slot is new.
    for (size_t i = 1; i < slots.size(); ++i) EXPECT_NE(slots[i].id, slots[0].id);
    // A flag or mix of another kind is refused, not passed over.
    for (const auto& [effects, message] : std::vector<std::pair<std::string, std::string>>{
             {R"([{"type": "Delay", "enabled": "no"}])", "'effects[0].enabled' must be a boolean."},
             {R"([{"type": "Chorus", "mix": "half"}])", "'effects[0].mix' must be a number."},
             // A switch among the parameters takes true; the mix is no switch.
             {R"([{"type": "Chorus", "mix": true}])", "'effects[0].mix' must be a number."}}) {
        try {
            // The result is dropped on purpose: returning at all is the failure, which the next
            // line records.
            chain::parseEffectChain(Value::decode(effects));
            ADD_FAILURE() << effects;
        } catch (const AgentAPIError& error) {
            EXPECT_EQ(error.message(), message);
        }
    }
}

TEST(AgentEffectChainParseTest, ReportsTheFirstInvalidElement) {
    namespace chain = agent_effect_chain;
    // Joins the keys in table order with ", ", the form in which the error message lists the valid
    // keys.
    std::string delayKeys;
    for (const auto& def : EffectParamDefs::defs(EffectSlot(EffectType::delay))) {
        if (!delayKeys.empty()) delayKeys += ", ";
        delayKeys += def.key;
    }
    const std::string delayKey = EffectParamDef::defaults(EffectType::delay).front().key;
    // One slot more than the permitted 16. The separator is left out before the first element so
    // that the text stays valid JSON and the count is what gets refused.
    std::string seventeen = "[";
    for (int i = 0; i < 17; ++i) seventeen += std::string(i ? ", " : "") + "{\"type\": \"Gain\"}";
    seventeen += "]";
    // The field is the path to the offending value inside the request, such as
    // effects[0].params.aa, and not just the name of the top-level parameter.
    struct Case {
        std::string effects;
        AgentAPIErrorCode code;
        std::string message;
        std::optional<std::string> field;
    };
    // A missing type and a type of another kind give the same message with an empty name, whereas
    // an unknown string is quoted as sent. In the rows with two elements the first one is valid,
    // so the index 1 in the path proves that the position is counted.
    const Case cases[] = {
        {"{}", AgentAPIErrorCode::invalidParams, "'effects' must be an array.", "effects"},
        {"\"Reverb\"", AgentAPIErrorCode::invalidParams, "'effects' must be an array.", "effects"},
        {seventeen, AgentAPIErrorCode::invalidParams, "'effects' exceeds 16 slots.", "effects"},
        {"[{\"type\": \"Gain\"}, \"Reverb\"]", AgentAPIErrorCode::invalidParams, "effects[1] must be an object.",
         "effects[1]"},
        {"[{}]", AgentAPIErrorCode::invalidParams, "effects[0].type '' is not a known effect type.", "effects[0].type"},
        {"[{\"type\": 3}]", AgentAPIErrorCode::invalidParams, "effects[0].type '' is not a known effect type.",
         "effects[0].type"},
        {"[{\"type\": \"Stereo-Widen\"}]", AgentAPIErrorCode::invalidParams,
         "effects[0].type 'Stereo-Widen' is not a known effect type.", "effects[0].type"},
        {"[{\"type\": \"Gain\"}, {\"type\": \"Delay\", \"params\": []}]", AgentAPIErrorCode::invalidParams,
         "effects[1].params must be an object.", "effects[1].params"},
        {"[{\"type\": \"Delay\", \"params\": {\"" + delayKey + "\": \"0.5\"}}]", AgentAPIErrorCode::invalidParams,
         "effects[0].params." + delayKey + " must be a finite number.", "effects[0].params." + delayKey},
        {"[{\"type\": \"Delay\", \"params\": {\"time_link\": 1}}]", AgentAPIErrorCode::invalidParams,
         "Unknown parameter 'time_link' for 'Delay'. valid keys: " + delayKeys, "effects[0].params.time_link"},
        // Members are checked in key order: "aa" before "zz" whatever the order sent.
        {"[{\"type\": \"Delay\", \"params\": {\"zz\": 1, \"aa\": 2}}]", AgentAPIErrorCode::invalidParams,
         "Unknown parameter 'aa' for 'Delay'. valid keys: " + delayKeys, "effects[0].params.aa"},
        // A null value is no value: the next member is the one at fault.
        {"[{\"type\": \"Delay\", \"params\": {\"zz\": 1, \"" + delayKey + "\": null}}]",
         AgentAPIErrorCode::invalidParams, "Unknown parameter 'zz' for 'Delay'. valid keys: " + delayKeys,
         "effects[0].params.zz"},
    };
    for (const auto& c : cases) {
        try {
            chain::parseEffectChain(Value::decode(c.effects));
            ADD_FAILURE() << "accepted " << c.effects;
        } catch (const AgentAPIError& error) {
            EXPECT_EQ(error.code(), c.code) << c.effects;
            EXPECT_EQ(error.message(), c.message) << c.effects;
            // The path is compared as well as the message, since a caller can use it to find the
            // faulty element without parsing text.
            EXPECT_EQ(LayeredFixture::fieldOf(error), c.field) << c.effects;
        }
    }
    // Null params, or a null parameter, are not given: the slot keeps its defaults.
    const auto plain = chain::parseEffectChain(Value::decode(R"([{"type": "Delay"}])"));
    // The first text nulls the whole params object; the second nulls one parameter, the mix and
    // the flag. Both must equal a bare Delay.
    for (const std::string& given :
         {std::string(R"([{"type": "Delay", "params": null}])"),
          R"([{"type": "Delay", "params": {")" + delayKey + R"(": null}, "mix": null, "enabled": null}])"}) {
        const auto parsed = chain::parseEffectChain(Value::decode(given));
        // Fatal, as the next lines read the first slot.
        ASSERT_EQ(parsed.size(), 1u) << given;
        EXPECT_EQ(parsed[0].params, plain[0].params) << given;
        EXPECT_EQ(parsed[0].mix, plain[0].mix) << given;
        EXPECT_EQ(parsed[0].isEnabled, plain[0].isEnabled) << given;
    }
    // A mix that is not finite never comes from JSON text, only from values built in the process.
    try {
        // Built from values because JSON has no way to write infinity. Unlike 1.5, which is
        // clamped, an infinite mix is refused.
        chain::parseEffectChain(Value::array({Value::object(
            {{"type", Value::string("Chorus")}, {"mix", Value::number(std::numeric_limits<double>::infinity())}})}));
        ADD_FAILURE() << "accepted an infinite mix";
    } catch (const AgentAPIError& error) {
        EXPECT_EQ(error.message(), "effects[0].mix must be finite.");
        EXPECT_EQ(LayeredFixture::fieldOf(error), "effects[0].mix");
    }
    // Cutting at the last ", {" removes the seventeenth element together with the closing bracket,
    // which is then put back. The 16 slots that remain are accepted, so the limit is inclusive.
    EXPECT_EQ(chain::parseEffectChain(Value::decode(seventeen.substr(0, seventeen.rfind(", {")) + "]")).size(), 16u);
    // An empty array is a valid chain, and it is how a caller clears a track.
    EXPECT_TRUE(chain::parseEffectChain(Value::decode("[]")).empty());
}

TEST(AgentEffectChainParseTest, ComparesChainsWithoutIdentifiers) {
    namespace chain = agent_effect_chain;
    const EffectSlot reverb(EffectType::reverb);
    // Has a fresh identifier and otherwise the same content, so equality here can only come from
    // ignoring the identifier.
    const EffectSlot copy = EffectSlot(UUID::random(), reverb.kind, reverb.isEnabled, reverb.params, reverb.mix);
    EXPECT_TRUE(chain::sameChain({reverb}, {copy}));
    EXPECT_TRUE(chain::sameChain({}, {}));
    // Each of the next three slots departs from the copy in a single property: the mix, the flag
    // or one parameter value. A comparison that forgot one of them would accept that slot as the
    // same.
    EffectSlot quieter = copy;
    quieter.mix = 0.25f;
    EffectSlot off = copy;
    off.isEnabled = false;
    // withParam gives back a changed slot and leaves the constant copy as it was. The value is
    // passed directly, without going through the parser.
    const EffectSlot tweaked = copy.withParam(EffectParamDef::defaults(EffectType::reverb).front().key, -1234.5f);
    const EffectSlot chorus(EffectType::chorus);
    for (const auto& other : {quieter, off, tweaked, chorus}) EXPECT_FALSE(chain::sameChain({reverb}, {other}));
    // The first slots are equal, so the difference in length has to decide.
    EXPECT_FALSE(chain::sameChain({reverb}, {reverb, reverb}));

    ExternalEffectRef ref;
    ref.fingerprint = "abc";
    // Both special slots have no parameters and a mix of 1, which leaves their kind as the
    // difference that sameChain must notice below.
    const EffectSlot plugin(EffectSlot::Kind{EffectSlot::External{ref}}, {}, 1.0f);
    const EffectSlot retired(EffectSlot::Kind{EffectSlot::RetiredCustom{}}, {}, 1.0f);
    EXPECT_EQ(chain::effectAPIName(reverb), "Reverb");
    EXPECT_EQ(chain::effectAPIName(EffectSlot(EffectType::stereoWiden)), "StereoWiden");
    // Slots that are not built-in effects have no type name, so they are reported under the fixed
    // words "external" and "retired".
    EXPECT_EQ(chain::effectAPIName(plugin), "external");
    EXPECT_EQ(chain::effectAPIName(retired), "retired");
    EXPECT_FALSE(chain::sameChain({plugin}, {retired}));
    EXPECT_TRUE(chain::sameChain({plugin, retired}, {plugin, retired}));
}

TEST(AgentSetEffectChainTest, ReplacesAMidiChainAsOneLabelledStep) {
    LayeredFixture f;
    const std::string track = f.plainTrack();
    // Read before the call, so that the difference counts the undo steps of this call alone.
    const uint64_t pushes = f.pushes();
    const auto outcome = f.run(M::setEffectChain,
                               chainParams(track,
                                           "[{\"type\": \"eq\"}, {\"type\": \"Reverb\", \"mix\": 0.123456},"
                                           " {\"type\": \"Delay\", \"enabled\": false}]"));
    const Value& result = outcome.result;
    EXPECT_EQ(result["id"]->stringValue(), track);
    EXPECT_EQ(result["track_id"]->stringValue(), track);
    EXPECT_EQ(result["track_type"]->stringValue(), "midi");
    EXPECT_EQ(result["changed"]->boolValue(), true);
    EXPECT_EQ(result["effect_count"]->intValue(), 3);
    // The audit object names the track that was written, with the prefix "track:".
    EXPECT_EQ(outcome.auditObject, "track:" + track);
    const Value::Array& effects = *result["effects"]->arrayValue();
    ASSERT_EQ(effects.size(), 3u);
    EXPECT_EQ(effects[1]["index"]->intValue(), 1);
    EXPECT_EQ(effects[1]["type"]->stringValue(), "Reverb");
    // The answer rounds the mix to four places: 0.123456 becomes 0.1235.
    EXPECT_EQ(effects[1]["mix"]->doubleValue(), 0.1235);
    EXPECT_EQ(effects[2]["enabled"]->boolValue(), false);
    // An effect sent without params still reports its full set, because the slot starts from the
    // factory values.
    EXPECT_EQ(effects[0]["param_count"]->intValue(), static_cast<int64_t>(EffectSlot(EffectType::eq).params.size()));
    // Three slots are written but a single step is recorded, so one undo takes the whole chain
    // back.
    EXPECT_EQ(f.pushes(), pushes + 1);
    EXPECT_EQ(storedChain(f, track).size(), 3u);
    // The undo returns the label of the step. The track started with no effects, so the chain must
    // be empty again afterwards.
    EXPECT_EQ(f.arranger->undoReportingAction(), "set_effect_chain");
    EXPECT_TRUE(storedChain(f, track).empty());
}

TEST(AgentSetEffectChainTest, AnUnchangedChainRecordsNothing) {
    LayeredFixture f;
    const std::string track = f.plainTrack();
    const std::string chain = "[{\"type\": \"Compressor\", \"mix\": 0.5}, {\"type\": \"Reverb\"}]";
    f.call(M::setEffectChain, chainParams(track, chain));
    // Taken after the first call, so it is the state that the repeated request must leave
    // untouched.
    const auto stored = storedChain(f, track);
    const uint64_t pushes = f.pushes();
    // The request is the same text, yet parsing it makes new slots with new identifiers. It counts
    // as unchanged because the comparison leaves identifiers out.
    const Value again = f.call(M::setEffectChain, chainParams(track, chain));
    EXPECT_EQ(again["changed"]->boolValue(), false);
    EXPECT_EQ(again["effect_count"]->intValue(), 2);
    EXPECT_EQ(f.pushes(), pushes);
    EXPECT_EQ(storedChain(f, track), stored);

    // Going from two effects to none is a real change and records one step. Repeating it below
    // changes nothing, so the count stays at that one step.
    EXPECT_EQ(f.call(M::setEffectChain, chainParams(track, "[]"))["changed"]->boolValue(), true);
    EXPECT_TRUE(storedChain(f, track).empty());
    EXPECT_EQ(f.pushes(), pushes + 1);
    const Value cleared = f.call(M::setEffectChain, chainParams(track, "[]"));
    EXPECT_EQ(cleared["changed"]->boolValue(), false);
    EXPECT_EQ(cleared["effect_count"]->intValue(), 0);
    EXPECT_EQ(f.pushes(), pushes + 1);
}

TEST(AgentSetEffectChainTest, SlotsKeepTheirIdentityWherePositionAndTypeStay) {
    LayeredFixture f;
    const std::string track = f.plainTrack();
    // Stands at position 2 of the starting chain and carries state, so the test can show that a
    // built-in effect put in its place inherits nothing from it.
    ExternalEffectRef ref;
    ref.fingerprint = "plugin";
    ref.stateBlob = std::vector<uint8_t>{1, 2, 3};
    const EffectSlot eq(EffectType::eq);
    const EffectSlot reverb(EffectType::reverb);
    const EffectSlot plugin(EffectSlot::Kind{EffectSlot::External{ref}}, {}, 1.0f);
    const EffectSlot delay(EffectType::delay);
    // Sets the starting chain through the arranger and not through a request, because the test has
    // to know the identifiers and the call accepts no external effects.
    f.arranger->setTrackEffects(static_cast<int64_t>(*f.arranger->trackIndex(track)), {eq, reverb, plugin, delay});

    // Five slots against four stored ones. Positions 0 and 3 repeat the stored type with other
    // settings, positions 1 and 2 bring another type, and position 4 has no stored counterpart.
    const Value result = f.call(M::setEffectChain, chainParams(track,
                                                               "[{\"type\": \"EQ\", \"enabled\": false},"
                                                               " {\"type\": \"Chorus\"}, {\"type\": \"Gain\"},"
                                                               " {\"type\": \"Delay\", \"mix\": 0.4},"
                                                               " {\"type\": \"Delay\"}]"));
    EXPECT_EQ(result["changed"]->boolValue(), true);
    const auto chain = storedChain(f, track);
    ASSERT_EQ(chain.size(), 5u);
    // EQ stays at position 0, so the slot keeps its identifier while taking the new flag.
    EXPECT_EQ(chain[0].id, eq.id);
    EXPECT_FALSE(chain[0].isEnabled);
    EXPECT_NE(chain[1].id, reverb.id);
    EXPECT_NE(chain[2].id, plugin.id);
    EXPECT_FALSE(chain[2].isExternal());
    EXPECT_EQ(chain[3].id, delay.id);
    EXPECT_FLOAT_EQ(chain[3].mix, 0.4f);
    // The second Delay is new although its type was in the old chain: slots are matched by
    // position and type together, and the old Delay belongs to position 3.
    EXPECT_NE(chain[4].id, delay.id);

    // On an audio track as well.
    const std::string audio = f.audioTrack();
    f.call(M::setEffectChain, chainParams(audio, "[{\"type\": \"Limiter\"}]"));
    // The first call creates the slot, so its identifier has to be read here, before the second
    // call switches the effect off.
    const UUID limiter = storedChain(f, audio).front().id;
    const Value audioResult = f.call(M::setEffectChain,
                                     chainParams(audio, "[{\"type\": \"Limiter\", \"enabled\": false}]"));
    EXPECT_EQ(audioResult["changed"]->boolValue(), true);
    EXPECT_EQ(storedChain(f, audio).front().id, limiter);
}

TEST(AgentSetEffectChainTest, WritesAudioTracksAndLayersButNotParents) {
    LayeredFixture f;
    const std::string audio = f.audioTrack();
    const std::string parent = f.aggregate(2);
    // Takes the second of the two layers, so that a write which always went to the first one would
    // be noticed.
    const std::string layer = f.layerIDs(parent)[1];
    const auto outcome = f.run(M::setEffectChain, chainParams(audio, "[{\"type\": \"stereo widen\"}]"));
    EXPECT_EQ(outcome.result["track_type"]->stringValue(), "audio");
    // The loosely written "stereo widen" comes back in the standard spelling.
    EXPECT_EQ((*outcome.result["effects"]->arrayValue())[0]["type"]->stringValue(), "StereoWiden");
    EXPECT_EQ(outcome.auditObject, "track:" + audio);
    EXPECT_EQ(storedChain(f, audio).size(), 1u);
    // A layer can be addressed by its own id like a plain track, and it reports the same track
    // type, "midi".
    EXPECT_EQ(f.call(M::setEffectChain, chainParams(layer, "[{\"type\": \"Tremolo\"}]"))["track_type"]->stringValue(),
              "midi");
    EXPECT_EQ(storedChain(f, layer).size(), 1u);

    const uint64_t pushes = f.pushes();
    // Even an empty chain is refused for a parent, so the refusal depends on the kind of track and
    // not on what is sent.
    const AgentAPIError parentError = f.refusal(M::setEffectChain, chainParams(parent, "[]"));
    EXPECT_EQ(parentError.code(), AgentAPIErrorCode::unsupported);
    EXPECT_EQ(parentError.message(), "Aggregate parent tracks have no insert chain; set the chain on its layers.");
    EXPECT_EQ(f.pushes(), pushes);
}

TEST(AgentSetEffectChainTest, ChecksTheChainBeforeTheTrack) {
    LayeredFixture f;
    const std::string track = f.plainTrack();
    // The rows follow the order of the checks: a track must be given, then effects, then the chain
    // must be valid, and the track is looked up last. The third row has both an unknown track and
    // an unknown effect, and the effect is reported. The last row shows that track ids are
    // compared with their letter case.
    const std::vector<LayeredFixture::RefusalCase> cases = {
        {"{\"effects\": []}", AgentAPIErrorCode::invalidParams, "Missing required string parameter 'track'.", "track"},
        {"{\"track\": \"" + track + "\"}", AgentAPIErrorCode::invalidParams, "'effects' is required (an array).",
         "effects"},
        {chainParams("nope", "[{\"type\": \"Fuzz\"}]"), AgentAPIErrorCode::invalidParams,
         "effects[0].type 'Fuzz' is not a known effect type.", "effects[0].type"},
        {chainParams("nope", "[]"), AgentAPIErrorCode::notFound, "Unknown track id 'nope'.", std::nullopt},
        {chainParams(unicode::lowercased(track), "[]"), AgentAPIErrorCode::notFound,
         "Unknown track id '" + unicode::lowercased(track) + "'.", std::nullopt},
    };
    f.expectRefusals(M::setEffectChain, cases);
    // Calls the executor directly because this case needs an empty optional in place of
    // parameters. If nothing is thrown, the placeholder error is returned and its message fails
    // the comparison below.
    const AgentAPIError none = [&] {
        try {
            f.executor.execute(M::setEffectChain, std::nullopt, f.client);
        } catch (const AgentAPIError& error) {
            return error;
        }
        return AgentAPIError::appState("none");
    }();
    // Sending no parameters at all gives the same message as an object without "track".
    EXPECT_EQ(none.message(), "Missing required string parameter 'track'.");
}

}  // namespace
}  // namespace qarn
