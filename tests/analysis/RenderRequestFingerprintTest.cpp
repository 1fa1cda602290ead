/*
 * Pins which fingerprints of a mixdown request move when one of its inputs moves. fingerprintBase
 * builds a filled request; the tests alter copies of it and compare three results: the named group
 * fingerprints, the single audio fingerprint over the whole mix, and one fingerprint per track.
 * Changes to solo, routing, buses and master must move the audio fingerprint while leaving the
 * per-track ones alone. Inputs that cannot be written as JSON make the first two throw, whereas
 * the per-track result still comes back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "analysis/PerTrackMatrixEngine.h"
#include "analysis/SpectrogramFingerprint.h"
#include "platform/Json.h"

namespace qarn {
namespace {

// The ids differ from their first character on, which fingerprintBase uses to give each track its
// own MIDI bytes.
const char* const fpTrackA = "11111111-1111-1111-1111-111111111111";
const char* const fpTrackB = "22222222-2222-2222-2222-222222222222";

// Two MIDI tracks, an audio track, a vocal track and a bus, every map filled.
MixdownRequest fingerprintBase() {
    MixdownRequest r;
    for (const char* id : {fpTrackA, fpTrackB}) {
        // The last byte is the character code of the id's first character, 0x31 for fpTrackA and
        // 0x32 for fpTrackB, so the two tracks' MIDI data differ in one byte.
        r.midiData[id] = {0x4d, 0x54, 0x68, 0x64, uint8_t(id[0])};
        r.trackInstruments[id] = "Piano";
        r.trackPrograms[id] = 3;
        r.trackDrumFlags[id] = false;
        r.trackSoundIDs[id] = "gm-3";
        r.trackVolumes[id] = -6;
        r.trackPans[id] = 10;
        r.trackMutes[id] = false;
        r.trackSolos[id] = false;
        r.manualTrackVolumes[id] = -6;
        r.manualTrackPans[id] = 10;
        // One slot has to exist here, on the bus and on the master, because later cases write to
        // element 0 of these lists.
        r.trackEffects[id] = {EffectSlot(EffectType::eq)};
    }
    AudioTrackItem audio("clip", {AudioClip(ClipAssetRef::project("asset-1"), 0, 2.0)});
    r.audioTracks.push_back(audio);
    Track vocal;
    vocal.isVocalSynth = true;
    // A vocal render is set so that a later case can remove it and see the vocal fingerprint move.
    vocal.vocalRender = ClipAssetRef::project("voc-1");
    r.vocalSynthTracks.push_back(vocal);
    MixBus bus("verb");
    bus.effects = {EffectSlot(EffectType::reverb)};
    r.buses.push_back(bus);
    r.masterEffects = {EffectSlot(EffectType::limiter)};
    return r;
}

// Accepts exactly 32 lower-case hex digits, that is 128 bits; upper case fails. The pattern is
// static, so it is compiled once, on the first call.
bool isFingerprintText(const std::string& text) {
    static const std::regex pattern("^[0-9a-f]{32}$");
    return std::regex_match(text, pattern);
}

TEST(RenderRequestFingerprint, InsertionOrderOfTheMapsChangesNothing) {
    const MixdownRequest forward = fingerprintBase();
    // Starting from a copy keeps the audio track, vocal track and bus identical, ids included, so
    // a difference in the results can come from insertion order alone.
    MixdownRequest backward = forward;
    backward.trackVolumes.clear();
    backward.midiData.clear();
    // The same values go back in, with B before A this time.
    for (const char* id : {fpTrackB, fpTrackA}) {
        backward.trackVolumes[id] = -6;
        backward.midiData[id] = {0x4d, 0x54, 0x68, 0x64, uint8_t(id[0])};
    }
    EXPECT_EQ(SpectrogramFingerprint::groupFingerprints(forward), SpectrogramFingerprint::groupFingerprints(backward));
    EXPECT_EQ(SpectrogramFingerprint::audioFingerprint(forward), SpectrogramFingerprint::audioFingerprint(backward));
    EXPECT_EQ(PerTrackMatrixEngine::trackFingerprints(forward), PerTrackMatrixEngine::trackFingerprints(backward));
}

// One row of the table below: a single edit to a copy of the base request, with the group and the
// tracks expected to react to it.
struct FingerprintChange {
    const char* name;
    // The group that must change; the others stay.
    const char* group;
    std::function<void(MixdownRequest&)> apply;
    // Whose per-track fingerprint changes: "all", "A", "audio", "vocal" or "none".
    const char* tracks;
};

// For every row the test demands that the named group moves, that the other groups stay, that the
// audio fingerprint moves, and that exactly the expected tracks move. An input folded into too
// many groups fails just as one folded into none does.
TEST(RenderRequestFingerprint, EveryInputThatChangesTheAudioChangesItsGroupAndTheAudioFingerprint) {
    // A row must set a value that differs from fingerprintBase, as volume does with -7 against -6;
    // repeating the base value would leave the fingerprints equal and fail the row.
    const std::vector<FingerprintChange> cases = {
        {"midi", "midiData", [](MixdownRequest& r) { r.midiData[fpTrackA].push_back(1); }, "A"},
        {"instrument", "trackInstruments", [](MixdownRequest& r) { r.trackInstruments[fpTrackA] = "Organ"; }, "A"},
        {"program", "trackPrograms", [](MixdownRequest& r) { r.trackPrograms[fpTrackA] = 4; }, "A"},
        {"drums", "trackDrumFlags", [](MixdownRequest& r) { r.trackDrumFlags[fpTrackA] = true; }, "A"},
        {"volume", "trackVolumes", [](MixdownRequest& r) { r.trackVolumes[fpTrackA] = -7; }, "A"},
        {"pan", "trackPans", [](MixdownRequest& r) { r.trackPans[fpTrackA] = 0; }, "A"},
        {"mute", "trackMutes", [](MixdownRequest& r) { r.trackMutes[fpTrackA] = true; }, "A"},
        {"effects", "trackEffects", [](MixdownRequest& r) { r.trackEffects[fpTrackA][0].mix = 0.5f; }, "A"},
        {"automation", "automation", [](MixdownRequest& r) { r.automation[fpTrackA] = {AutomationLane()}; }, "A"},
        {"master effects", "masterEffects", [](MixdownRequest& r) { r.masterEffects.clear(); }, "none"},
        {"tempo", "tempoSlots", [](MixdownRequest& r) { r.tempoSlots = {TempoSlot(0, 100)}; }, "all"},
        {"meter", "timeSignatures", [](MixdownRequest& r) { r.timeSignatures = {TimeSignatureSlot(0, 3, 4)}; }, "all"},
        {"sample rate", "renderParams", [](MixdownRequest& r) { r.sampleRate = 48000; }, "all"},
        {"tail", "renderParams", [](MixdownRequest& r) { r.tailSec = 2; }, "all"},
        {"sampler gain", "renderParams", [](MixdownRequest& r) { r.sfizzGain = 0.5f; }, "all"},
        {"audio volume", "audioTracks", [](MixdownRequest& r) { r.audioTracks[0].volumeDb = -1; }, "audio"},
        {"vocal render removed", "vocalSynthTracks",
         [](MixdownRequest& r) { r.vocalSynthTracks[0].vocalRender.reset(); }, "vocal"},
        // Inputs beyond the groups above: each changed the rendered mix without changing any
        // fingerprint, so a cached analysis answered for a mix that had changed.
        {"solo", "soloStates", [](MixdownRequest& r) { r.trackSolos[fpTrackA] = true; }, "none"},
        {"respect solo", "soloStates", [](MixdownRequest& r) { r.respectSolo = true; }, "none"},
        {"audio solo", "soloStates", [](MixdownRequest& r) { r.audioTracks[0].isSolo = true; }, "none"},
        {"route", "trackRoutes",
         [](MixdownRequest& r) { r.trackRoutes[fpTrackA].outputBusID = r.buses[0].id.string(); }, "none"},
        {"send", "trackRoutes",
         [](MixdownRequest& r) { r.trackRoutes[fpTrackA].sends = {BusSend(r.buses[0].id.string(), -6)}; }, "none"},
        {"audio send", "trackRoutes",
         [](MixdownRequest& r) { r.audioTracks[0].sends = {BusSend(r.buses[0].id.string(), -6)}; }, "none"},
        {"bus volume", "buses", [](MixdownRequest& r) { r.buses[0].volumeDb = -3; }, "none"},
        {"bus pan", "buses", [](MixdownRequest& r) { r.buses[0].panPos = 30; }, "none"},
        {"bus mute", "buses", [](MixdownRequest& r) { r.buses[0].isMuted = true; }, "none"},
        {"bus solo", "buses", [](MixdownRequest& r) { r.buses[0].isSolo = true; }, "none"},
        {"bus effects", "buses", [](MixdownRequest& r) { r.buses[0].effects.clear(); }, "none"},
        {"bus added", "buses", [](MixdownRequest& r) { r.buses.push_back(MixBus("delay")); }, "none"},
        {"master volume", "master", [](MixdownRequest& r) { r.masterVolumeDb = -3; }, "none"},
        {"master mute", "master", [](MixdownRequest& r) { r.masterMuted = true; }, "none"},
        {"manual volume", "manualTrackVolumes", [](MixdownRequest& r) { r.manualTrackVolumes[fpTrackA] = 0; }, "A"},
        {"manual pan", "manualTrackPans", [](MixdownRequest& r) { r.manualTrackPans[fpTrackA] = -50; }, "A"},
        {"layers", "aggregateLayers", [](MixdownRequest& r) { r.aggregateLayers[fpTrackA] = {fpTrackB}; }, "A"},
        {"sound", "trackSoundIDs", [](MixdownRequest& r) { r.trackSoundIDs[fpTrackA] = "gm-40"; }, "A"},
        {"instrument state", "trackInstrumentStates",
         [](MixdownRequest& r) {
             r.trackInstrumentStates[fpTrackA] = {1, 2};
         },
         "A"},
        {"glide", "trackGlideConfigs",
         [](MixdownRequest& r) {
             // The base holds no glide config for this track, so emplace inserts one. On an
             // existing key emplace would keep the old entry and the row would change nothing.
             r.trackGlideConfigs.emplace(
                 fpTrackA, SoloTrackGlide::Config(80, 12, GlideSamplePolicy::automatic, false, 12,
                                                  SoloTrackGlide::GlideCurve::easeOut, GlideRegionTable()));
         },
         "A"},
        {"sound injection", "trackSoundInjections",
         [](MixdownRequest& r) { r.trackSoundInjections[fpTrackA].reversesSamples = true; }, "A"},
        {"voice limit", "engineSettings", [](MixdownRequest& r) { r.voiceLimit = 64; }, "all"},
        {"block size", "engineSettings", [](MixdownRequest& r) { r.blockSize = 256; }, "all"},
        {"timeline", "timeline",
         [](MixdownRequest& r) {
             // The timeline is a single field of the request, yet the notes belong to track A, so
             // only that track's fingerprint may move.
             PlaybackTimeline timeline;
             timeline.tracks[fpTrackA].notes = {{0, 480, 60, 100}};
             r.timeline = timeline;
         },
         "A"},
    };
    // The base results are computed once and each row works on a copy of this same request.
    // Building a new base per row could bring new ids for the audio and vocal tracks, and the
    // lookups by id rely on them being equal.
    const MixdownRequest base = fingerprintBase();
    const auto baseGroups = SpectrogramFingerprint::groupFingerprints(base);
    const std::string baseAudio = SpectrogramFingerprint::audioFingerprint(base);
    const auto baseTracks = PerTrackMatrixEngine::trackFingerprints(base);
    for (const FingerprintChange& c : cases) {
        SCOPED_TRACE(c.name);
        MixdownRequest changed = base;
        c.apply(changed);
        const auto groups = SpectrogramFingerprint::groupFingerprints(changed);
        // The set of groups must not depend on which maps are filled: adding a first automation
        // lane changes the value of the automation group but adds no group. Stopping on a size
        // mismatch also keeps the lookups below meaningful.
        ASSERT_EQ(groups.size(), baseGroups.size());
        for (const auto& [name, fingerprint] : baseGroups) {
            // Some rows edit a field of one object but belong to another group. Soloing an audio
            // track moves soloStates and leaves audioTracks as it was, and giving it a send moves
            // trackRoutes.
            if (name == c.group) EXPECT_NE(groups.at(name), fingerprint);
            else EXPECT_EQ(groups.at(name), fingerprint) << name;
        }
        // This holds for the rows marked "none" too: a bus or master edit leaves the tracks alone
        // but still changes the mix.
        EXPECT_NE(SpectrogramFingerprint::audioFingerprint(changed), baseAudio);
        const auto tracks = PerTrackMatrixEngine::trackFingerprints(changed);
        ASSERT_EQ(tracks.size(), baseTracks.size());
        for (const auto& [id, fingerprint] : baseTracks) {
            // Copied into a std::string so that the comparisons below compare text, not pointers.
            const std::string whose = c.tracks;
            // Audio and vocal tracks are recognised by the ids in the base request, since the
            // table cannot know them beforehand.
            const bool shouldChange = whose == "all" || (whose == "A" && id == fpTrackA) ||
                                      (whose == "audio" && id == base.audioTracks[0].id.string()) ||
                                      (whose == "vocal" && id == base.vocalSynthTracks[0].id.string());
            // Comparing the inequality with the expected flag checks both directions at once: a
            // track that should move and does not fails, and so does one that moves without cause.
            EXPECT_EQ(tracks.at(id) != fingerprint, shouldChange) << id;
        }
    }
}

TEST(RenderRequestFingerprint, GroupsKeepTheirNamesAndEveryFingerprintIsThirtyTwoHexDigits) {
    // The default request covers the empty case. It yields no per-track entries, so the last loop
    // has work only for the filled request.
    for (const MixdownRequest& request : {MixdownRequest(), fingerprintBase()}) {
        const auto groups = SpectrogramFingerprint::groupFingerprints(request);
        // This tests for presence, not for the complete set, so additional groups such as buses or
        // soloStates do not disturb it.
        for (const char* name : {"audioTracks", "automation", "masterEffects", "midiData", "renderParams", "tempoSlots",
                                 "timeSignatures", "trackDrumFlags", "trackEffects", "trackInstruments", "trackMutes",
                                 "trackPans", "trackPrograms", "trackVolumes", "vocalSynthTracks"})
            EXPECT_TRUE(groups.contains(name)) << name;
        for (const auto& [name, fingerprint] : groups) EXPECT_TRUE(isFingerprintText(fingerprint)) << name;
        EXPECT_TRUE(isFingerprintText(SpectrogramFingerprint::audioFingerprint(request)));
        for (const auto& [id, fingerprint] : PerTrackMatrixEngine::trackFingerprints(request))
            EXPECT_TRUE(isFingerprintText(fingerprint)) << id;
    }
    // Empty maps leave their groups at the offset basis; the JSON groups fold an empty container.
    const auto empty = SpectrogramFingerprint::groupFingerprints(MixdownRequest());
    // The literal pins the starting value of the hash: a change of algorithm or of how empty maps
    // are treated shows up here.
    EXPECT_EQ(empty.at("midiData"), "6c62272e07bb014262b821756295c58d");
    EXPECT_EQ(empty.at("trackVolumes"), empty.at("midiData"));
    EXPECT_NE(empty.at("trackEffects"), empty.at("midiData"));
    // A request without tracks gives an empty map, not an error.
    EXPECT_TRUE(PerTrackMatrixEngine::trackFingerprints(MixdownRequest()).empty());
}

// The four entries are the two MIDI tracks, the audio track and the vocal track. The bus gets
// none, and a volume stored for an id that has no track does not create one.
TEST(RenderRequestFingerprint, TrackSetComesFromMidiAudioAndVocalTracksAlone) {
    MixdownRequest request = fingerprintBase();
    request.trackVolumes["only-volume"] = -3;
    const auto tracks = PerTrackMatrixEngine::trackFingerprints(request);
    EXPECT_EQ(tracks.size(), 4u);
    EXPECT_FALSE(tracks.contains("only-volume"));
    EXPECT_TRUE(tracks.contains(request.audioTracks[0].id.string()));
    EXPECT_TRUE(tracks.contains(request.vocalSynthTracks[0].id.string()));
}

// NaN and infinity have no JSON form. The group and audio fingerprints must therefore throw
// instead of folding some substitute, while the per-track fingerprints must still be produced,
// even for the track that holds the bad parameter.
TEST(RenderRequestFingerprint, NonFiniteEffectParameterFailsGroupAndAudioButNotPerTrack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::pair<const char*, std::function<void(MixdownRequest&)>>> cases = {
        {"track effect", [&](MixdownRequest& r) { r.trackEffects[fpTrackA][0].params.mutate()["gain"] = nan; }},
        {"master effect", [&](MixdownRequest& r) { r.masterEffects[0].params.mutate()["ceiling"] = INFINITY; }},
        {"bus effect", [&](MixdownRequest& r) { r.buses[0].effects[0].params.mutate()["size"] = nan; }},
        {"audio effect",
         [&](MixdownRequest& r) {
             // The base gives the audio track no effects, so this row assigns a whole list where
             // the others edit an existing slot.
             r.audioTracks[0].effects = {EffectSlot(EffectType::eq, {{"gain", nan}}, 1.0f)};
         }},
    };
    for (const auto& [name, apply] : cases) {
        SCOPED_TRACE(name);
        MixdownRequest request = fingerprintBase();
        apply(request);
        // Both calls are checked separately, so neither may swallow the error that the other
        // reports.
        EXPECT_THROW(SpectrogramFingerprint::groupFingerprints(request), JsonError);
        EXPECT_THROW(SpectrogramFingerprint::audioFingerprint(request), JsonError);
        const auto tracks = PerTrackMatrixEngine::trackFingerprints(request);
        // Checked first because the lookup on the next line would throw for an absent id and end
        // the test.
        ASSERT_TRUE(tracks.contains(fpTrackA));
        EXPECT_TRUE(isFingerprintText(tracks.at(fpTrackA)));
    }
    // A track's broken effect list folds as empty bytes: the fingerprint still tells it apart.
    MixdownRequest broken = fingerprintBase();
    broken.trackEffects[fpTrackA][0].params.mutate()["gain"] = nan;
    // The broken list must not read like the healthy one, or a result computed before the
    // parameter went bad would still match.
    EXPECT_NE(PerTrackMatrixEngine::trackFingerprints(broken).at(fpTrackA),
              PerTrackMatrixEngine::trackFingerprints(fingerprintBase()).at(fpTrackA));
}

// P has two layers and X has none. The sounds of L1 and L2 reach P's fingerprint through
// aggregateLayers, so an edit under a layer's id must move P although nothing stored under P
// itself changed.
TEST(PerTrackFingerprintTest, ALayeredTrackCoversItsLayers) {
    MixdownRequest request;
    request.midiData = {{"P", {1}}, {"X", {2}}};
    request.aggregateLayers = {{"P", {"L1", "L2"}}};
    request.trackSoundIDs = {{"L1", "user-a"}, {"L2", "user-b"}, {"X", "user-c"}};
    const auto before = PerTrackMatrixEngine::trackFingerprints(request);
    // Only the second layer is edited, which shows that folding does not stop at the first one.
    request.trackSoundIDs["L2"] = "user-d";
    const auto after = PerTrackMatrixEngine::trackFingerprints(request);
    EXPECT_NE(before.at("P"), after.at("P"));
    // X has its own sound and no link to the layers, so it acts as the control.
    EXPECT_EQ(before.at("X"), after.at("X"));
    EXPECT_FALSE(after.contains("L2")) << "layers without data of their own get no fingerprint";
}

}  // namespace
}  // namespace qarn
