/*
 * Pins down the two fingerprints of an arrangement, one of its structure and one of its mix, each
 * a hash over a list of text lines. expectedHash computes the same hash separately, so the first
 * tests can spell out the expected lines and notice a change in their text or order. The edit
 * table then takes copies of one rich document, applies a single edit to each and states which of
 * the two fingerprints must change. The last tests cover the order of map entries, numbers that
 * are not finite and the width of the result.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "storage/ArrangementFingerprint.h"

namespace qarn {
namespace {

// Independent 64-bit FNV-1a over lines, each followed by the unit separator.
std::string expectedHash(const std::vector<std::string>& lines) {
    // With no lines the loop does not run and this starting value is itself the result, which the
    // first test checks as cbf29ce484222325.
    uint64_t h = 0xcbf29ce484222325ull;
    for (const auto& line : lines) {
        // The separator makes line boundaries count: without it {"ab", "c"} and {"a", "bc"} would
        // feed the same bytes and hash alike.
        std::string bytes = line + '\x1f';
        // The bytes must be unsigned. A signed char above 127 would be sign-extended in the xor
        // and flip the upper 56 bits of h too.
        for (unsigned char c : bytes) {
            h ^= c;
            // The product is meant to wrap modulo 2^64, which is well defined for an unsigned
            // type.
            h *= 0x100000001b3ull;
        }
    }
    // Sixteen digits and the terminating zero. The format pads with leading zeros, so a small hash
    // keeps the full width.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Clears the lists a new arrangement starts out with, so that the expected lines hold nothing but
// defaults and what a test puts in itself.
Arrangement bareDocument() {
    Arrangement a("bare");
    a.timeSignatures.clear();
    a.tempos.clear();
    a.keys.clear();
    return a;
}

TEST(ArrangementFingerprint, EmptyDocumentLines) {
    Arrangement a = bareDocument();
    // An empty list still has its line, written as []. Tracks and automation differ: without
    // entries they add no line. The mode major and the chord program 94 are the defaults of a new
    // arrangement.
    EXPECT_EQ(ArrangementFingerprint::structure(a), expectedHash({"mode:major", "chords:[]", "sections:[]", "tempos:[]",
                                                                  "ts:[]", "keys:[]", "order:[]", "chordProg:94"}));
    EXPECT_EQ(ArrangementFingerprint::mix(a), expectedHash({"master:0.0", "mfx:[]", "buses:[]"}));
    EXPECT_EQ(expectedHash({}), "cbf29ce484222325");
}

TEST(ArrangementFingerprint, LineFormsOfASmallDocument) {
    Arrangement a = bareDocument();
    a.mode = "minor";
    // A note's line has its own order: MIDINote(64, 90, 480, 240, "la", true) becomes
    // 64/480/240/90/true, with the 90 moved to fourth place and the lyric left out. Controller
    // events add just their number, hence cc:1.
    Track track("gm-5", {Block(480, 1920, {MIDINote(60, 100, 0, 480), MIDINote(64, 90, 480, 240, "la", true)},
                               {MIDICCEvent(7, 100, 0)})});
    track.volumeDb = -6;
    track.panPos = 0.5f;
    track.outputBusID = "BUS";
    track.sends = {BusSend("BUS", -3.5f)};
    // 0.1f is not exactly 0.1, and widened to a double it would print as 0.10000000149011612. The
    // expected text 0.1 therefore requires the short form of the float itself.
    EffectSlot reverb(EffectType::reverb, {}, 0.1f);
    // Given as b, then a, while the expected line has a first: parameters are sorted by key. The
    // whole number 1 has to print as 1.0.
    reverb.params = {{"b", 0.25f}, {"a", 1}};
    track.effects = {reverb};
    a.tracks = {track};
    AudioTrackItem audio("Voice", {AudioClip(ClipAssetRef::project("ABCDEF123456"), 960, 2.0)});
    // The path holds a space and quotes to show that a clip's line takes it as it is, with no
    // escaping.
    audio.clips.push_back(AudioClip(ClipAssetRef::external("/tmp/a \"b\".wav"), 0, 1.0));
    a.audioTracks = {audio};
    a.chords = {ChordSlot(UUID::random(), 0, 1920, Chord("A", "min", "C"))};
    a.sections = {SectionMarker(UUID::random(), 0, 7680, "Verse", {}, 2)};
    a.tempos = {TempoSlot(0, 96.5)};
    a.timeSignatures = {TimeSignatureSlot(0, 6, 8)};
    a.keys = {KeySlot(0, "F#")};
    a.trackOrder = {track.id.string(), audio.id.string()};
    a.chordProgram = 3;
    a.masterVolumeDb = -1.5f;
    MixBus bus("Bus", -2, 0, true);
    // A bus adds the number of its effects and not their settings, so this slot appears as the 1
    // at the end of the bus entry.
    bus.effects = {EffectSlot(EffectType::delay)};
    a.buses = {bus};
    AutomationLane lane;
    lane.target = AutomationTarget::volume();
    // Two points, because a lane is written as its target and its number of points: volume|2.
    // Ticks and values do not appear.
    lane.points = {AutomationPoint{0, 0.5f}, AutomationPoint{480, 1}};
    a.automation[track.id.string()] = {lane};

    // The ids are read from the local objects, so this relies on the copies placed in the
    // arrangement keeping the same ids.
    const std::string t = track.id.string(), b = track.blocks[0].id.string(), au = audio.id.string();
    const std::string c0 = audio.clips[0].id.string(), c1 = audio.clips[1].id.string();
    // The lines follow the document: each track, then its blocks with their notes and controller
    // count, then audio tracks with their clips, and after these the lists for the whole song. The
    // order counts, since the hash runs over the lines in sequence.
    EXPECT_EQ(ArrangementFingerprint::structure(a),
              expectedHash({"mode:minor", "t:" + t + "|gm-5|false", "b:" + b + "|480.0|1920.0",
                            R"(n:["60/0/480/100/false", "64/480/240/90/true"])", "cc:1", "a:" + au,
                            "c:" + c0 + "|960.0|p:ABCDEF123456", "c:" + c1 + R"(|0.0|e:/tmp/a "b".wav)",
                            R"(chords:["0.0|1920.0|A|min|C"])", R"(sections:["0.0|7680.0|Verse"])",
                            R"(tempos:["0.0|96.5"])", R"(ts:["0.0|6/8"])", R"(keys:["0.0|F#"])",
                            "order:[\"" + t + "\", \"" + au + "\"]", "chordProg:3"}));
    // In this raw string the backslashes are part of the text. The effect's description stands
    // inside a quoted list element, so its own quotes are escaped there, unlike those in the
    // clip's path.
    const std::string fx = R"(builtin(Reverb)|true|0.1|[(key: \"a\", value: 1.0), (key: \"b\", value: 0.25)])";
    // The audio track's line shows what an untouched channel looks like: a dash for no output bus,
    // then empty lists for sends and effects.
    EXPECT_EQ(ArrangementFingerprint::mix(a),
              expectedHash({"m:" + t + R"(|-6.0|0.5|true|false|BUS|["BUS|-3.5"]|[")" + fx + "\"]",
                            "m:" + au + "|0.0|0.0|true|false|-|[]|[]", "master:-1.5", "mfx:[]",
                            "buses:[\"" + bus.id.string() + "|-2.0|0.0|true|1\"]", "auto:" + t + R"(|["volume|2"])"}));
}

// A document that touches every field either fingerprint reads, and some that they ignore.
Arrangement richDocument() {
    Arrangement a("Song", {}, 110);
    Track t1("gm-1", {Block(0, 1920, {MIDINote(60, 100, 0, 480, "la")}, {MIDICCEvent(1, 64, 0)})});
    t1.customName = "Lead";
    t1.effects = {EffectSlot(EffectType::eq, {{"gain", 1}, {"freq", 1000}}, 1)};
    t1.sends = {BusSend("BUS1", -6)};
    Track t2("gm-2", {Block(1920, 1920)});
    a.tracks = {t1, t2};
    AudioTrackItem audio("Audio", {AudioClip(ClipAssetRef::project("ASSET0000001"), 0, 4)});
    audio.effects = {EffectSlot(EffectType::compressor, {{"ratio", 4}}, 1)};
    a.audioTracks = {audio};
    a.chords = {ChordSlot(UUID::random(), 0, 1920, Chord("C", "maj"))};
    a.sections = {SectionMarker(UUID::random(), 0, 7680, "Intro", {}, 1)};
    // Two different entries are needed, as the track order edit swaps them and must see a change.
    a.trackOrder = {t1.id.string(), t2.id.string()};
    a.masterEffects = {EffectSlot(EffectType::limiter, {{"ceiling", -1}}, 1)};
    MixBus bus("Bus 1");
    bus.effects = {EffectSlot(EffectType::reverb, {{"size", 0.5f}}, 0.3f)};
    a.buses = {bus};
    AutomationLane lane;
    lane.target = AutomationTarget::pan();
    lane.points = {AutomationPoint{0, 0.5f}};
    // This is the single automation entry, which is why the edits can reach it through
    // automation.begin() without knowing the track's id.
    a.automation[t1.id.string()] = {lane};
    return a;
}

TEST(ArrangementFingerprint, EditsChangeExactlyTheirFingerprint) {
    // The two flags say whether that fingerprint must differ from the base. A false is as strict
    // as a true: if a fingerprint starts to read a field it ignored, the row for that field fails.
    struct Edit {
        const char* what;
        std::function<void(Arrangement&)> apply;
        bool structure;
        bool mix;
    };
    // Rows that look alike can differ because some things enter a hash as a count. Moving an
    // automation point or changing a controller value leaves both fingerprints alone, while adding
    // a point changes the mix and adding a controller event changes the structure.
    const std::vector<Edit> edits = {
        // Ignored by both.
        {"rename arrangement", [](Arrangement& a) { a.name = "Other"; }, false, false},
        {"rename track", [](Arrangement& a) { a.tracks[0].customName = "Bass"; }, false, false},
        {"rename block", [](Arrangement& a) { a.tracks[0].blocks[0].name = "Hook"; }, false, false},
        {"note lyrics", [](Arrangement& a) { a.tracks[0].blocks[0].notes.mutate()[0].lyrics = "lo"; }, false, false},
        {"cc value", [](Arrangement& a) { a.tracks[0].blocks[0].ccEvents.mutate()[0].value = 1; }, false, false},
        // clang-format off
        {"block transpose and mute", [](Arrangement& a) { a.tracks[0].blocks[0].transpose = 2; a.tracks[0].blocks[0].isMuted = true; }, false, false},
        {"clip gain and trim", [](Arrangement& a) { a.audioTracks[0].clips[0].gain = 0.5f; a.audioTracks[0].clips[0].trimStart = 1; }, false, false},
        {"section colour", [](Arrangement& a) { a.sections[0].colorIndex = 5; }, false, false},
        {"modification time", [](Arrangement& a) { a.modifiedAt = a.modifiedAt.addingTimeInterval(5); }, false, false},
        {"loop region", [](Arrangement& a) { a.loopEnabled = true; a.loopEndBar = 4; }, false, false},
        {"move automation point", [](Arrangement& a) { a.automation.begin()->second[0].points[0].tick = 960; }, false, false},
        {"bus effect parameter", [](Arrangement& a) { a.buses[0].effects[0].params["size"] = 0.9f; }, false, false},
        {"bus name and solo", [](Arrangement& a) { a.buses[0].name = "X"; a.buses[0].isSolo = true; }, false, false},
        // clang-format on
        {"master mute", [](Arrangement& a) { a.masterMuted = true; }, false, false},
        {"lane mute", [](Arrangement& a) { a.automation.begin()->second[0].isMuted = true; }, false, false},
        // Structure only.
        {"note pitch", [](Arrangement& a) { a.tracks[0].blocks[0].notes.mutate()[0].note = 62; }, true, false},
        {"note mute", [](Arrangement& a) { a.tracks[0].blocks[0].notes.mutate()[0].isMuted = true; }, true, false},
        {"add cc event",
         [](Arrangement& a) { a.tracks[0].blocks[0].ccEvents.mutate().push_back(MIDICCEvent(1, 3, 10)); }, true, false},
        {"block start", [](Arrangement& a) { a.tracks[0].blocks[0].startTick = 240; }, true, false},
        {"track sound", [](Arrangement& a) { a.tracks[1].soundID = "gm-40"; }, true, false},
        {"mode", [](Arrangement& a) { a.mode = "minor"; }, true, false},
        {"clip media", [](Arrangement& a) { a.audioTracks[0].clips[0].setAsset(ClipAssetRef::external("/x.wav")); },
         true, false},
        {"chord bass", [](Arrangement& a) { a.chords[0].chord.bass = "E"; }, true, false},
        {"section name", [](Arrangement& a) { a.sections[0].name = "Verse"; }, true, false},
        {"tempo", [](Arrangement& a) { a.tempos[0].tempo = 111; }, true, false},
        {"meter", [](Arrangement& a) { a.timeSignatures[0].beatsPerBar = 3; }, true, false},
        {"key", [](Arrangement& a) { a.keys[0].key = "D"; }, true, false},
        {"track order", [](Arrangement& a) { std::swap(a.trackOrder[0], a.trackOrder[1]); }, true, false},
        {"chord program", [](Arrangement& a) { a.chordProgram = 0; }, true, false},
        // Mix only.
        {"track volume", [](Arrangement& a) { a.tracks[0].volumeDb = -3; }, false, true},
        {"track pan", [](Arrangement& a) { a.tracks[1].panPos = -0.25f; }, false, true},
        {"track enable", [](Arrangement& a) { a.tracks[0].isEnabled = false; }, false, true},
        {"track solo", [](Arrangement& a) { a.audioTracks[0].isSolo = true; }, false, true},
        {"output bus", [](Arrangement& a) { a.tracks[0].outputBusID = "BUS1"; }, false, true},
        {"send amount", [](Arrangement& a) { a.tracks[0].sends[0].amountDb = -5; }, false, true},
        {"track effect parameter", [](Arrangement& a) { a.tracks[0].effects[0].params["gain"] = 2; }, false, true},
        {"track effect mix", [](Arrangement& a) { a.tracks[0].effects[0].mix = 0.5f; }, false, true},
        {"audio effect parameter", [](Arrangement& a) { a.audioTracks[0].effects[0].params["ratio"] = 2; }, false,
         true},
        {"master effect parameter", [](Arrangement& a) { a.masterEffects[0].params["ceiling"] = -2; }, false, true},
        {"master effect bypass", [](Arrangement& a) { a.masterEffects[0].isEnabled = false; }, false, true},
        {"master level", [](Arrangement& a) { a.masterVolumeDb = -1; }, false, true},
        {"add bus effect", [](Arrangement& a) { a.buses[0].effects.push_back(EffectSlot(EffectType::gain)); }, false,
         true},
        {"bus level", [](Arrangement& a) { a.buses[0].volumeDb = -4; }, false, true},
        {"bus mute", [](Arrangement& a) { a.buses[0].isMuted = true; }, false, true},
        // clang-format off
        {"add automation point", [](Arrangement& a) { a.automation.begin()->second[0].points.push_back(AutomationPoint{960, 1}); }, false, true},
        {"add automation lane", [](Arrangement& a) {
             // clang-format on
             AutomationLane lane;
             // The new lane has no points, yet it must count: the entry volume|0 joins pan|1 in
             // the track's automation line.
             lane.target = AutomationTarget::volume();
             a.automation.begin()->second.push_back(lane);
         },
         false, true},
        {"automation target",
         [](Arrangement& a) {
             // The number of points stays at one, so the text of the target alone has to make the
             // difference. The effect's id comes from the copy being edited.
             a.automation.begin()->second[0].target = AutomationTarget::effectParam(a.tracks[0].effects[0].id, "gain");
         },
         false, true},
        // Both.
        {"reorder tracks", [](Arrangement& a) { std::swap(a.tracks[0], a.tracks[1]); }, true, true},
        {"add track", [](Arrangement& a) { a.tracks.push_back(Track("gm-3")); }, true, true},
    };
    // Both fingerprints contain track ids, so the edits work on copies of this one document, which
    // keep its ids, rather than on documents built anew.
    const Arrangement base = richDocument();
    const std::string s0 = ArrangementFingerprint::structure(base), m0 = ArrangementFingerprint::mix(base);
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        Arrangement a = base;
        edit.apply(a);
        // Comparing the outcome of != with the flag checks both directions in one line: a change
        // that must happen and one that must not.
        EXPECT_EQ(ArrangementFingerprint::structure(a) != s0, edit.structure);
        EXPECT_EQ(ArrangementFingerprint::mix(a) != m0, edit.mix);
    }
}

TEST(ArrangementFingerprint, InsertionOrderOfParametersAndKeysDoesNotMatter) {
    Arrangement a = bareDocument();
    Arrangement b = a;
    EffectSlot fx(EffectType::eq);
    // Both slots are copies of one, so after the same two parameters are put in, the order of
    // insertion is the difference left between them.
    EffectSlot fx1 = fx, fx2 = fx;
    fx1.params.clear();
    fx2.params.clear();
    fx1.params["z"] = 1;
    fx1.params["a"] = 2;
    fx2.params["a"] = 2;
    fx2.params["z"] = 1;
    a.masterEffects = {fx1};
    b.masterEffects = {fx2};
    AutomationLane lane;
    // The same check for automation: equal lanes under the same two keys, inserted as Z, A here
    // and as A, Z in b. Lines written in insertion order would hash differently.
    a.automation["Z"] = {lane};
    a.automation["A"] = {lane};
    b.automation["A"] = {lane};
    b.automation["Z"] = {lane};
    EXPECT_EQ(ArrangementFingerprint::mix(a), ArrangementFingerprint::mix(b));
}

TEST(ArrangementFingerprint, AlwaysSixteenLowerCaseDigits) {
    Arrangement a = richDocument();
    // NaN reaches the mix through the master line, and the infinity below reaches the structure
    // through the tempo line. Neither may throw or change the form of the result.
    a.masterVolumeDb = std::numeric_limits<float>::quiet_NaN();
    a.tempos[0].tempo = std::numeric_limits<double>::infinity();
    for (const std::string& fp : {ArrangementFingerprint::structure(a), ArrangementFingerprint::mix(a),
                                  ArrangementFingerprint::structure(bareDocument())}) {
        ASSERT_EQ(fp.size(), 16u);
        EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Same document, same fingerprints; the lineage token plays no part.
    Arrangement copy = a;
    // The copy still holds the NaN, which is unequal to itself as a number. The fingerprints can
    // match all the same, because what they hash is its text.
    copy.restampWorld(UUID::random());
    EXPECT_EQ(ArrangementFingerprint::mix(copy), ArrangementFingerprint::mix(a));
    EXPECT_EQ(ArrangementFingerprint::structure(copy), ArrangementFingerprint::structure(a));
}

}  // namespace
}  // namespace qarn
