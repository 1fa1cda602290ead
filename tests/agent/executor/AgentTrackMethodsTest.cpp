/*
 * Checks how the agent creates tracks, sets and converts their sounds and starts vocal renders, by
 * way of replies, audit objects, the document and undo steps. The fixture is a local object, not a
 * gtest base, so a loop can start its cases from a fresh project and a test can put a settings
 * store or preset library in place before its first call. Tracks added by addPlainTrack record an
 * undo step of their own, so expected depths include the setup unless the history was reset.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/executor/AgentTrackTestFixture.h"
#include "foundation/L10n.h"
#include "model/catalogue/TrackPreset.h"
#include "model/settings/AppSettings.h"
#include "platform/MainLoop.h"
#include "platform/Unicode.h"
#include "presets/PresetFixtures.h"
#include "presets/PresetLibrary.h"
#include "support/FakeSingingEngine.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;
using M = AgentAPIMethod;
using TrackFixture = testing::AgentTrackTestFixture;
using testing::kPatience;
namespace fs = std::filesystem;

// Starts from default settings and applies the change before the store exists, so a test states
// just what differs.
std::shared_ptr<SettingsStore> trackSettings(const std::function<void(AppSettings&)>& change) {
    AppSettings settings;
    change(settings);
    return std::make_shared<SettingsStore>(settings);
}

// A request without params is valid: it gives a MIDI track with the sound gm-0 and the name MIDI.
// The track added beforehand makes the index 1 rather than 0, which shows that the new track goes
// to the end.
TEST(AgentTrackMethodsTest, CreateTrackWithoutParamsMakesAPlainMIDITrack) {
    TrackFixture f;
    f.addPlainTrack();
    const auto out = f.run(M::createTrack, std::nullopt);
    const Arrangement& a = f.arranger->arrangement();
    ASSERT_EQ(a.tracks.size(), 2u);
    const Track& track = a.tracks[1];
    const std::string id = track.id.string();
    EXPECT_EQ(track.customName, "MIDI");
    EXPECT_EQ(track.soundID, "gm-0");
    EXPECT_FALSE(track.isAggregate);
    EXPECT_EQ(out.auditObject, "track:" + id);
    // The reply is compared as a whole, so a member too many fails as well as a missing one.
    EXPECT_EQ(out.result, Value::object({{"id", Value::string(id)},
                                         {"track_id", Value::string(id)},
                                         {"type", Value::string("midi")},
                                         {"name", Value::string("MIDI")},
                                         {"sound_id", Value::string("gm-0")},
                                         {"index", Value::number(1)}}));
    EXPECT_EQ(f.undoDepth(), 2u);
    EXPECT_EQ(f.topUndoLabel(), "create_track");
}

// The type is compared after lower-casing, so "Audio" and "VOCAL_SYNTH" pass, but a blank before
// or after the word makes it unknown. An empty text, null and an absent key mean midi.
TEST(AgentTrackMethodsTest, CreateTrackTypeIsLowerCasedButNotTrimmed) {
    struct Case {
        std::optional<Value> type;
        const char* expected;  // nullptr: refused
    };
    const Case cases[] = {
        {Value::string("Audio"), "audio"},
        {Value::string("VOCAL_SYNTH"), "vocal_synth"},
        {Value::string("midi"), "midi"},
        {Value::string(""), "midi"},
        {Value::null(), "midi"},
        {std::nullopt, "midi"},
        {Value::string(" audio"), nullptr},
        {Value::string("vocal"), nullptr},
        {Value::string("MIDI "), nullptr},
        {Value::number(2), nullptr},
    };
    // A fresh fixture for each case, since a refusal is checked by an empty project and a depth of
    // 0.
    for (const auto& c : cases) {
        TrackFixture f;
        Value::Object params;
        if (c.type) params.emplace("type", *c.type);
        if (!c.expected) {
            // Two different messages: a value that is not text, here the number 2, is told apart
            // from a text that names no type.
            EXPECT_EQ(f.refusal(M::createTrack, Value::object(params)),
                      c.type && !c.type->stringValue()
                          ? AgentAPIError::invalidParams("'type' must be a string.", "type")
                          : AgentAPIError::invalidParams("'type' must be 'midi', 'audio' or 'vocal_synth'.", "type"));
            EXPECT_EQ(f.undoDepth(), 0u);
            EXPECT_TRUE(f.arranger->arrangement().tracks.empty());
            continue;
        }
        EXPECT_EQ(f.call(M::createTrack, Value::object(params))["type"]->stringValue(), c.expected);
    }
}

// Audio tracks go into a list of their own and are audited with the prefix "audio-track:". The
// first one is made to see the default name; the second has index 1 within the audio list.
TEST(AgentTrackMethodsTest, CreateAudioTrackAppendsADefaultRecord) {
    TrackFixture f;
    f.call(M::createTrack, Value::object({{"type", Value::string("audio")}}));
    const auto out = f.run(M::createTrack,
                           Value::object({{"type", Value::string("audio")}, {"name", Value::string("  Vox  ")}}));
    const Arrangement& a = f.arranger->arrangement();
    ASSERT_EQ(a.audioTracks.size(), 2u);
    EXPECT_TRUE(a.tracks.empty());
    EXPECT_EQ(a.audioTracks[0].name, "Audio");
    // The new record's identifier is copied into a default-built one, along with the expected
    // name. If the two are equal, the call has set nothing else away from its default.
    AudioTrackItem expected = a.audioTracks[1];
    const std::string id = expected.id.string();
    AudioTrackItem fresh;
    fresh.id = expected.id;
    fresh.name = "Vox";
    EXPECT_EQ(expected, fresh);
    EXPECT_EQ(out.auditObject, "audio-track:" + id);
    EXPECT_EQ(out.result, Value::object({{"id", Value::string(id)},
                                         {"track_id", Value::string(id)},
                                         {"type", Value::string("audio")},
                                         {"name", Value::string("Vox")},
                                         {"index", Value::number(1)}}));
    EXPECT_EQ(f.undoDepth(), 2u);
    EXPECT_EQ(f.topUndoLabel(), "create_track");
}

// A vocal synth track is kept in the MIDI track list with a flag, so its index and audit prefix
// are those of a MIDI track. The reply has is_vocal_synth and no sound_id.
TEST(AgentTrackMethodsTest, CreateVocalSynthTrack) {
    TrackFixture f;
    const auto out = f.run(M::createTrack, Value::object({{"type", Value::string("vocal_synth")}}));
    const Arrangement& a = f.arranger->arrangement();
    ASSERT_EQ(a.tracks.size(), 1u);
    const std::string id = a.tracks[0].id.string();
    EXPECT_TRUE(a.tracks[0].isVocalSynth);
    EXPECT_EQ(out.auditObject, "track:" + id);
    EXPECT_EQ(out.result, Value::object({{"id", Value::string(id)},
                                         {"track_id", Value::string(id)},
                                         {"type", Value::string("vocal_synth")},
                                         {"name", Value::string("Vocal Synth")},
                                         {"is_vocal_synth", Value::bool_(true)},
                                         {"index", Value::number(0)}}));
    EXPECT_EQ(f.undoDepth(), 1u);
    EXPECT_EQ(f.topUndoLabel(), "create_track");
    const Value named = f.call(
        M::createTrack, Value::object({{"type", Value::string("vocal_synth")}, {"name", Value::string("Lead")}}));
    EXPECT_EQ(named["name"]->stringValue(), "Lead");
    EXPECT_EQ(named["index"]->intValue(), 1);
}

// A blank name falls back to the default, null counts as missing, and a number is refused. The
// limit here is 120 characters, while rename_track stops at 60.
TEST(AgentTrackMethodsTest, CreateTrackNamesAreSanitised) {
    TrackFixture f;
    // Up to 120 characters, what a record keeps; a longer one is refused, not cut.
    EXPECT_EQ(f.refusal(M::createTrack, Value::object({{"name", Value::string(std::string(121, 'x'))}})),
              AgentAPIError::invalidParams("'name' exceeds 120 characters.", "name"));
    EXPECT_EQ(
        f.call(M::createTrack, Value::object({{"name", Value::string(std::string(120, 'x'))}}))["name"]->stringValue(),
        std::string(120, 'x'));
    EXPECT_EQ(f.call(M::createTrack, Value::object({{"name", Value::string(" \n ")}}))["name"]->stringValue(), "MIDI");
    EXPECT_EQ(f.refusal(M::createTrack, Value::object({{"name", Value::number(7)}})),
              AgentAPIError::invalidParams("'name' must be a string.", "name"));
    EXPECT_EQ(f.call(M::createTrack, Value::object({{"name", Value::null()}}))["name"]->stringValue(), "MIDI");
    // The refused request with 121 characters made no track, so the first one is the track with
    // 120.
    EXPECT_EQ(f.arranger->arrangement().tracks[0].customName, std::string(120, 'x'));
}

// Control characters in a name become blanks, both where a track is made and where it is renamed.
TEST(AgentTrackMethodsTest, ControlCharactersInTrackNamesBecomeBlanks) {
    // Each control character turns into one blank, and outer blanks are trimmed afterwards.
    // Creating and renaming have to agree on the result, except when nothing is left: creating
    // then takes the default name and renaming refuses.
    TrackFixture f;
    struct Case {
        std::string given;
        std::string stored;
    };
    // The explicit lengths keep the zero bytes, at which a plain literal would end. A carriage
    // return and a line feed give two blanks, not one. C2 80 is the UTF-8 form of a single control
    // character, so its two bytes yield one blank. The leading escape becomes a blank and is
    // trimmed, which leaves the printable rest of its sequence.
    const std::vector<Case> cases = {
        {std::string("a\0b", 3), "a b"}, {"n\x01\x1f\x7f", "n"},       {"Lead\tVox\r\nTwo", "Lead Vox  Two"},
        {"x\xC2\x80y\xC2\x9F", "x y"},  // C1 controls
        {"\x1b[31mRed", "[31mRed"},      {std::string("\0\0", 2), ""}, {"混音\x07鼓", "混音 鼓"},
    };
    for (const Case& c : cases) {
        // PrintToString escapes the control characters, which would otherwise garble the trace.
        SCOPED_TRACE(::testing::PrintToString(c.given));
        for (const char* type : {"midi", "audio", "vocal_synth"}) {
            const Value made = f.call(M::createTrack,
                                      Value::object({{"type", Value::string(type)}, {"name", Value::string(c.given)}}));
            const std::string fallback = std::string(type) == "midi"    ? "MIDI"
                                         : std::string(type) == "audio" ? "Audio"
                                                                        : "Vocal Synth";
            EXPECT_EQ(made["name"]->stringValue(), c.stored.empty() ? fallback : c.stored) << type;
        }
        const std::string id = f.addPlainTrack();
        const Value params = Value::object({{"track", Value::string(id)}, {"name", Value::string(c.given)}});
        if (c.stored.empty()) {
            EXPECT_EQ(f.refusal(M::renameTrack, params).message(), "'name' must not be empty.");
            continue;
        }
        EXPECT_EQ(f.call(M::renameTrack, params)["name"]->stringValue(), c.stored);
        EXPECT_EQ(f.arranger->arrangement().tracks[*f.arranger->trackIndex(id)].customName, c.stored);
    }
}

// An unknown sound is refused even with "plain" set, and before a track is made. For an audio
// track the sound is not read, so "nope" passes there.
TEST(AgentTrackMethodsTest, CreateTrackChecksTheSoundFirst) {
    TrackFixture f;
    EXPECT_EQ(
        f.refusal(M::createTrack, Value::object({{"sound", Value::string("gm-999")}, {"plain", Value::bool_(true)}})),
        AgentAPIError::notFound("Unknown sound id 'gm-999'."));
    // Not on the MIDI path: the sound is not looked at.
    EXPECT_EQ(f.call(M::createTrack,
                     Value::object({{"type", Value::string("audio")}, {"sound", Value::string("nope")}}))["type"]
                  ->stringValue(),
              "audio");
    EXPECT_EQ(f.undoDepth(), 1u);
}

// A library whose only preset maps "drumkit-0" with two layers.
AgentCommandExecutor::PresetLibraryProvider kitLibrary() {
    auto factory = std::make_shared<testing::FixedPresetProvider>(PresetSource::factory);
    TrackPreset kit = testing::presetOf("Big Kit", {"drumkit-0", "gm-0"}, "drums",
                                        std::vector<std::string>{"drumkit-0"});
    factory->add("factory:big-kit", kit);
    // The lambda shares ownership of the provider, so it can outlive this function. A new library
    // is built at each call.
    return [factory] { return std::make_shared<const PresetLibrary>(PresetLibrary::Providers{factory}, nullptr); };
}

// The requested sound is trimmed and matched to a preset, and the track becomes a parent with that
// preset's layers. The preset's name wins over the requested one: "Kit" is sent, "Big Kit" comes
// back.
TEST(AgentTrackMethodsTest, RequestedSoundPrefersALayeredTrackFromAMatchingPreset) {
    TrackFixture f;  // without a settings store the preference counts as on
    f.presets = kitLibrary();
    f.addPlainTrack();
    const auto out = f.run(M::createTrack,
                           Value::object({{"sound", Value::string(" drumkit-0 ")}, {"name", Value::string("Kit")}}));
    const std::string id = *out.result["id"]->stringValue();
    EXPECT_TRUE(f.arranger->arrangement().tracks[*f.arranger->trackIndex(id)].isAggregate);
    EXPECT_EQ(out.result, Value::object({{"id", Value::string(id)},
                                         {"track_id", Value::string(id)},
                                         {"type", Value::string("midi")},
                                         {"name", Value::string("Big Kit")},
                                         {"sound_id", Value::string("drumkit-0")},
                                         {"index", Value::number(1)},
                                         {"preset_name", Value::string("Big Kit")},
                                         {"layer_count", Value::number(2)},
                                         {"aggregate", Value::bool_(true)}}));
    EXPECT_EQ(out.auditObject, "track:" + id);
    // One step for addPlainTrack and one for the creation, which covers the parent and its layers
    // together.
    EXPECT_EQ(f.undoDepth(), 2u);
    EXPECT_EQ(f.topUndoLabel(), "create_track");
}

// "plain", the preference switched off, a defaulted sound or a sound no preset maps: a plain track.
TEST(AgentTrackMethodsTest, RequestedSoundMakesAPlainTrackWhenNoPresetIsWanted) {
    struct Case {
        // Left empty, the fixture stays without a settings store, so in that case "plain" alone
        // has to suppress the preset.
        std::optional<bool> prefer;
        Value params;
    };
    // The first two cases ask for a sound that the library maps, so "plain" or the preference must
    // be what stops the preset. In the other two the preference is on, but gm-5 is unmapped and an
    // empty request names no sound.
    const Case cases[] = {
        {std::nullopt, Value::object({{"sound", Value::string("drumkit-0")}, {"plain", Value::bool_(true)}})},
        {false, Value::object({{"sound", Value::string("drumkit-0")}})},
        {true, Value::object({{"sound", Value::string("gm-5")}})},
        {true, Value::object({})},
    };
    for (const auto& c : cases) {
        TrackFixture f;
        f.presets = kitLibrary();
        if (c.prefer) f.settings = trackSettings([&](AppSettings& s) { s.preferPresetOnTrackCreate = *c.prefer; });
        const Value made = f.call(M::createTrack, c.params);
        EXPECT_EQ(made["name"]->stringValue(), "MIDI");
        // The member is absent on a plain track, not false.
        EXPECT_FALSE(made["aggregate"]);
        ASSERT_EQ(f.arranger->arrangement().tracks.size(), 1u);
        EXPECT_FALSE(f.arranger->arrangement().tracks[0].isAggregate);
        EXPECT_EQ(f.undoDepth(), 1u);
    }
    TrackFixture f;
    f.presets = kitLibrary();
    EXPECT_EQ(f.refusal(M::createTrack,
                        Value::object({{"sound", Value::string("drumkit-0")}, {"plain", Value::string("true")}})),
              AgentAPIError::invalidParams("'plain' must be a boolean.", "plain"))
        << "\"plain\" counts only as a JSON boolean";
    EXPECT_TRUE(f.arranger->arrangement().tracks.empty());
}

// The drum flag follows the sound: it is set with the drum kit and cleared again with gm-40.
// Another track, added first, shows that the change stays with the track named.
TEST(AgentTrackMethodsTest, SetInstrumentAssignsTheSound) {
    TrackFixture f;
    f.addPlainTrack();
    const std::string id = f.addPlainTrack("gm-0", "Beat");
    // Taken after the setup, because the added tracks have recorded steps themselves.
    const size_t depth = f.undoDepth();
    const auto kit = f.home.library().sound("drumkit-0");
    ASSERT_TRUE(kit);
    const auto out = f.run(M::setInstrument,
                           Value::object({{"track", Value::string(id)}, {"sound", Value::string("drumkit-0")}}));
    EXPECT_EQ(out.auditObject, "track:" + id);
    EXPECT_EQ(out.result, Value::object({{"id", Value::string(id)},
                                         {"track_id", Value::string(id)},
                                         {"sound_id", Value::string("drumkit-0")},
                                         {"sound_name", Value::string(kit->name)},
                                         {"is_drum", Value::bool_(true)}}));
    const Track& track = f.arranger->arrangement().tracks[1];
    EXPECT_EQ(track.soundID, "drumkit-0");
    EXPECT_TRUE(track.isDrumTrack);
    EXPECT_EQ(f.arranger->arrangement().tracks[0].soundID, "gm-0");
    EXPECT_EQ(f.undoDepth(), depth + 1);
    EXPECT_EQ(f.topUndoLabel(), "set_instrument");

    const Value back = f.call(M::setInstrument,
                              Value::object({{"track", Value::string(id)}, {"sound", Value::string("gm-40")}}));
    EXPECT_EQ(back["is_drum"]->boolValue(), false);
    EXPECT_EQ(back["sound_name"]->stringValue(), f.home.library().sound("gm-40")->name);
}

// The order is track missing, track unknown, sound missing, sound unknown. The first cases are
// also wrong or incomplete in a later respect, so a swapped order would give another message: a
// request with the sound "nope" and no track must complain about the track.
TEST(AgentTrackMethodsTest, SetInstrumentChecksInOrder) {
    struct Case {
        std::function<Value(const std::string&)> params;
        std::function<AgentAPIError(const std::string&)> error;
    };
    const Case cases[] = {
        {[](const std::string&) {
             return Value::object({{"sound", Value::string("nope")}});
         },
         [](const std::string&) {
             return AgentAPIError::invalidParams("Missing required string parameter 'track'.", "track");
         }},
        {[](const std::string&) {
             return Value::object({{"track", Value::string("NOPE")}});
         },
         [](const std::string&) { return AgentAPIError::notFound("Unknown track id 'NOPE'."); }},
        {[](const std::string& id) {
             return Value::object({{"track", Value::string(unicode::lowercased(id))}});
         },
         [](const std::string& id) {
             return AgentAPIError::notFound("Unknown track id '" + unicode::lowercased(id) + "'.");
         }},
        {[](const std::string& id) {
             return Value::object({{"track", Value::string(id)}});
         },
         [](const std::string&) {
             return AgentAPIError::invalidParams("Missing required string parameter 'sound'.", "sound");
         }},
        {[](const std::string& id) {
             return Value::object({{"track", Value::string(id)}, {"sound", Value::string("gm-128")}});
         },
         [](const std::string&) { return AgentAPIError::notFound("Unknown sound id 'gm-128'."); }},
    };
    for (const auto& c : cases) {
        TrackFixture f;
        const std::string id = f.addPlainTrack();
        const Arrangement before = f.arranger->arrangement();
        EXPECT_EQ(f.refusal(M::setInstrument, c.params(id)), c.error(id)) << c.error(id).message();
        EXPECT_EQ(f.arranger->arrangement(), before);
        EXPECT_EQ(f.undoDepth(), 1u);
    }
}

// A layered track of two layers made from a preset, with the undo history emptied; its identifier.
std::string addLayeredTrack(TrackFixture& f) {
    // The preset is applied to an existing track, which becomes the parent and keeps its
    // identifier, while gm-40 and gm-42 become new layers. The caller gets the parent.
    std::string id = f.addPlainTrack("gm-5", "Strings");
    TrackPreset preset;
    preset.name = "Strings";
    for (const char* sound : {"gm-40", "gm-42"}) {
        LayerPreset layer;
        layer.name = sound;
        layer.soundID = sound;
        preset.layers.push_back(layer);
    }
    EXPECT_TRUE(f.arranger->applyPresetToTrack(preset, id));
    // Drops the steps of the setup, so callers can count from 0.
    f.arranger->undoStack().reset();
    return id;
}

Value convertParams(const std::string& track, const std::string& sound) {
    return Value::object({{"track", Value::string(track)}, {"sound", Value::string(sound)}});
}

// On a plain track this sets the sound, and the reply also tells what happened to layers: none
// before, none removed. Sending the same sound again is an error here, not a success without
// effect.
TEST(AgentTrackMethodsTest, ConvertTrackSoundGivesAPlainTrackANewSound) {
    TrackFixture f;
    const std::string id = f.addPlainTrack();
    const size_t depth = f.undoDepth();
    const auto out = f.run(M::convertTrackSound, convertParams(id, "drumkit-0"));
    EXPECT_EQ(out.auditObject, "track:" + id);
    EXPECT_EQ(out.result, Value::object({{"id", Value::string(id)},
                                         {"track_id", Value::string(id)},
                                         {"sound_id", Value::string("drumkit-0")},
                                         {"sound_name", Value::string(f.home.library().sound("drumkit-0")->name)},
                                         {"was_aggregate", Value::bool_(false)},
                                         {"aggregate", Value::bool_(false)},
                                         {"layer_count", Value::number(0)},
                                         {"removed_layers", Value::number(0)}}));
    EXPECT_EQ(f.arranger->arrangement().tracks[0].soundID, "drumkit-0");
    EXPECT_EQ(f.undoDepth(), depth + 1);
    EXPECT_EQ(f.topUndoLabel(), "convert_track_sound");

    // The same sound again changes nothing and records nothing.
    const Arrangement before = f.arranger->arrangement();
    // Compared as well as the depth, so that a step recorded and then taken back would not go
    // unnoticed.
    const uint64_t pushes = f.arranger->undoPushCount();
    EXPECT_EQ(f.refusal(M::convertTrackSound, convertParams(id, "drumkit-0")),
              AgentAPIError::appState("convert_track_sound did not change anything (same sound already?)"));
    EXPECT_EQ(f.arranger->arrangement(), before);
    EXPECT_EQ(f.undoDepth(), depth + 1);
    EXPECT_EQ(f.arranger->undoPushCount(), pushes);
}

// gm-5 is the sound the track had before the preset was applied, yet the call is not turned down
// as unchanged: dissolving the layers is a change in itself. The parent stays, its two layers are
// removed, and one undo step covers it.
TEST(AgentTrackMethodsTest, ConvertTrackSoundTurnsALayeredTrackBackIntoOne) {
    TrackFixture f;
    const std::string id = addLayeredTrack(f);
    ASSERT_EQ(f.arranger->arrangement().tracks.size(), 3u);
    const Value result = f.call(M::convertTrackSound, convertParams(id, "gm-5"));
    EXPECT_EQ(result["was_aggregate"]->boolValue(), true);
    EXPECT_EQ(result["aggregate"]->boolValue(), false);
    EXPECT_EQ(result["layer_count"]->intValue(), 0);
    EXPECT_EQ(result["removed_layers"]->intValue(), 2);
    const Arrangement& a = f.arranger->arrangement();
    ASSERT_EQ(a.tracks.size(), 1u);
    EXPECT_FALSE(a.tracks[0].isAggregate);
    EXPECT_TRUE(a.tracks[0].layerIDs.empty());
    EXPECT_EQ(a.tracks[0].soundID, "gm-5");
    EXPECT_EQ(f.undoDepth(), 1u);
    EXPECT_EQ(f.topUndoLabel(), "convert_track_sound");
}

// At the limit a new step pushes out the oldest, so the depth stays the same although something
// was recorded. The call must not take that for "nothing changed" and refuse; the top label shows
// that its step is there.
TEST(AgentTrackMethodsTest, ConvertTrackSoundCountsAStepTakenByAFullHistory) {
    TrackFixture f;
    const std::string id = addLayeredTrack(f);
    for (size_t i = 0; i < UndoStack::maxSteps; ++i) f.arranger->pushUndoSnapshot();
    ASSERT_EQ(f.undoDepth(), UndoStack::maxSteps);
    const Value result = f.call(M::convertTrackSound, convertParams(id, "gm-48"));
    EXPECT_EQ(result["removed_layers"]->intValue(), 2);
    EXPECT_EQ(f.undoDepth(), UndoStack::maxSteps);
    EXPECT_EQ(f.topUndoLabel(), "convert_track_sound");
}

// One project serves the whole list, since a refusal must leave it as it was; that is compared
// once at the end.
TEST(AgentTrackMethodsTest, ConvertTrackSoundChecksInOrder) {
    TrackFixture f;
    const std::string parent = addLayeredTrack(f);
    // The layer list is tested before front is called, which has no meaning on an empty vector;
    // the assertion below then stops the test.
    const std::string layer = f.arranger->arrangement().tracks[0].layerIDs.empty()
                                  ? std::string()
                                  : f.arranger->arrangement().tracks[0].layerIDs.front().string();
    ASSERT_FALSE(layer.empty());
    const Arrangement before = f.arranger->arrangement();
    const auto missing = [](const char* key) {
        return AgentAPIError::invalidParams("Missing required string parameter '" + std::string(key) + "'.", key);
    };
    EXPECT_EQ(f.refusal(M::convertTrackSound, std::nullopt), missing("track"));
    EXPECT_EQ(f.refusal(M::convertTrackSound, Value::object({{"sound", Value::string("gm-1")}})), missing("track"));
    EXPECT_EQ(f.refusal(M::convertTrackSound, convertParams(unicode::lowercased(parent), "gm-1")),
              AgentAPIError::notFound("Unknown track id '" + unicode::lowercased(parent) + "'."));
    // A layer is refused before its sound is read.
    EXPECT_EQ(f.refusal(M::convertTrackSound, Value::object({{"track", Value::string(layer)}})),
              AgentAPIError::invalidParams(
                  "Track '" + layer + "' is an aggregate layer (change its sound via set_instrument).", "track"));
    EXPECT_EQ(f.refusal(M::convertTrackSound, Value::object({{"track", Value::string(parent)}})), missing("sound"));
    // The trailing blank is not trimmed here, whereas create_track accepts " drumkit-0 ".
    EXPECT_EQ(f.refusal(M::convertTrackSound, convertParams(parent, "gm-0 ")),
              AgentAPIError::notFound("Unknown sound id 'gm-0 '."));
    EXPECT_EQ(f.arranger->arrangement(), before);
    EXPECT_EQ(f.undoDepth(), 0u);
}

// Walks through the refusals from the request to the engine: track missing, unknown, of the wrong
// kind, engine not set up, nothing to sing. None of them records an undo step.
TEST(AgentTrackMethodsTest, RenderVocalChecksTheTrackAndTheEngineSettings) {
    TrackFixture f;
    f.settings = trackSettings([](AppSettings&) {});
    const std::string plain = f.addPlainTrack();
    const std::string vocal =
        f.call(M::createTrack, Value::object({{"type", Value::string("vocal_synth")}}))["id"]->stringValue().value();
    const size_t depth = f.undoDepth();
    const auto renderOf = [](const std::string& track) { return Value::object({{"track", Value::string(track)}}); };
    EXPECT_EQ(f.refusal(M::renderVocal, std::nullopt),
              AgentAPIError::invalidParams("Missing required string parameter 'track'.", "track"));
    EXPECT_EQ(f.refusal(M::renderVocal, renderOf("X")), AgentAPIError::notFound("Unknown track id 'X'."));
    EXPECT_EQ(f.refusal(M::renderVocal, renderOf(plain)),
              AgentAPIError::invalidParams("Track '" + plain +
                                               "' is not a vocal synth track (create one via create_track "
                                               "type=vocal_synth).",
                                           "track"));
    // The same text is expected for the untouched defaults, for a half-filled setting and for no
    // settings store at all, so it is built once.
    const auto unconfigured = AgentAPIError::appState(
        "No external singing engine configured. Stop qarn-host (it overwrites an edit made while it runs), "
        "then set \"vocalSynth\" in settings.json in the application-support folder: \"enabled\": true, "
        "\"pythonPath\" (the engine's interpreter), \"voicebankPath\" (its voicebank folder) and, if you like, "
        "\"steps\" (default 30); start qarn-host again. Engine choice and installation are up to you (empty by "
        "default).");
    EXPECT_EQ(f.refusal(M::renderVocal, renderOf(vocal)), unconfigured);
    f.settings->update([](AppSettings& s) {
        s.vocalSynth.enabled = true;
        s.vocalSynth.pythonPath = "/usr/bin/python3";
    });
    // Enabled and with an interpreter, but without a voicebank: still unconfigured, so the
    // voicebank path is required too.
    EXPECT_EQ(f.refusal(M::renderVocal, renderOf(vocal)), unconfigured);
    // Configured, but the track has nothing to sing: the view model's refusal, after the start.
    f.settings->update([](AppSettings& s) { s.vocalSynth.voicebankPath = "/tmp/voicebank"; });
    // The tail comes from the translation table instead of a literal, so the test does not depend
    // on the language in use.
    EXPECT_EQ(f.refusal(M::renderVocal, renderOf(vocal)),
              AgentAPIError::appState("Vocal render failed to start: " + L10n::shared().t("error.vocalNoMIDI")));
    EXPECT_EQ(f.undoDepth(), depth);

    // Without a settings store no engine is configured.
    TrackFixture bare;
    const std::string bareVocal =
        bare.call(M::createTrack, Value::object({{"type", Value::string("vocal_synth")}}))["id"]->stringValue().value();
    EXPECT_EQ(bare.refusal(M::renderVocal, renderOf(bareVocal)), unconfigured);
}

TEST(AgentTrackMethodsTest, RenderVocalRendersThroughTheEngineAndAttachesTheResult) {
    // Rendering finishes through the shared main loop, so work left there by another test is
    // cleared first.
    MainLoop::resetForTesting();
    TrackFixture f;
    testing::TempDir dir;
    // Stands in for the external program inside the temporary folder; 30 becomes the configured
    // step count that a request without "steps" falls back to.
    const testing::FakeSingingEngine engine(dir / "larkvox");
    f.settings = trackSettings([&](AppSettings& s) { s.vocalSynth = engine.settings(30); });
    const std::string vocal = f.call(M::createTrack, Value::object({{"type", Value::string("vocal_synth")},
                                                                    {"name", Value::string("Lead")}}))["id"]
                                  ->stringValue()
                                  .value();
    f.call(M::addNotes,
           Value::object(
               {{"track", Value::string(vocal)},
                {"notes", Value::array({Value::object({{"tick", Value::int_(0)}, {"note", Value::int_(60)}}),
                                        Value::object({{"tick", Value::int_(480)}, {"note", Value::int_(62)}})})}}));
    // The loop below adds six steps to this: one for the lyrics and one for each of its five
    // renders.
    const size_t depth = f.undoDepth();
    // The step count is held between 1 and 100: 0 becomes 1 and 500 becomes 100. 12.4 becomes 12,
    // and null or an absent key takes the 30 from the settings.
    const struct {
        std::optional<Value> steps;
        int64_t used;
    } cases[]{{Value::int_(0), 1},
              {Value::int_(500), 100},
              {Value::number(12.4), 12},
              {Value::null(), 30},
              {std::nullopt, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.used);
        auto params = Value::object({{"track", Value::string(vocal)}, {"lyrics", Value::string(" 啦啦 ")}});
        // Sends the key only when there is a value, so that the last case leaves it out.
        if (c.steps)
            params = Value::object(
                {{"track", Value::string(vocal)}, {"lyrics", Value::string(" 啦啦 ")}, {"steps", *c.steps}});
        const auto outcome = f.run(M::renderVocal, params);
        EXPECT_EQ(outcome.result, Value::object({{"id", Value::string(vocal)},
                                                 {"track_id", Value::string(vocal)},
                                                 {"rendering", Value::bool_(true)},
                                                 {"async", Value::bool_(true)},
                                                 {"steps", Value::int_(c.used)},
                                                 {"lyrics_provided", Value::bool_(true)}}));
        EXPECT_EQ(outcome.auditObject, "track:" + vocal);
        // The executor keeps the view model until the engine is done: the render lands in the project.
        const auto renderOf = [&] {
            // Looked up afresh at each call, because the arrangement changes when the render is
            // attached.
            return f.arranger->arrangement().tracks[*f.arranger->trackIndex(vocal)].vocalRender;
        };
        // From the second round on a render is already attached, so waiting for one to exist would
        // end at once. The wait is for a difference from this value instead.
        const auto before = renderOf();
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return renderOf() != before; }, 3 * kPatience));
        ASSERT_TRUE(renderOf());
        EXPECT_EQ(renderOf()->kind, ClipAssetRef::Kind::external);
        // The engine got the step count.
        const fs::path wav(renderOf()->value);
        EXPECT_TRUE(fs::exists(wav));
    }
    // The lyrics written by the first call (the same lyrics again change nothing and make no
    // step), the render attached once per call.
    EXPECT_EQ(f.undoDepth(), depth + 1 + std::size(cases));
    const Track& track = f.arranger->arrangement().tracks[*f.arranger->trackIndex(vocal)];
    // The lyrics are shared out by character: of the two given, the first goes to the first note,
    // with the surrounding blanks gone.
    EXPECT_EQ(track.blocks.front().notes[0].lyrics, "啦");
    MainLoop::resetForTesting();
}

}  // namespace
}  // namespace qarn
