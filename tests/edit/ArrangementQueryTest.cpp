/*
 * Checks how a reference typed by a person or a model turns into a track identifier, and how
 * tracks are numbered and labelled. Two resolvers are exercised: one over MIDI tracks alone, which
 * trims and ignores case, and one that also takes audio tracks and compares exactly. The helpers
 * build tracks in memory, a layer being a track whose aggregateID holds its parent's id. Vector
 * order matters, because a number is a position among the top-level tracks. Sound names come from
 * a fake except in the last test, which goes through the shared sound library.
 */
#include <gtest/gtest.h>

#include <map>

#include "edit/ArrangementQuery.h"
#include "support/LogCapture.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

using namespace ArrangementQuery;

// Sound names by sound identifier; unknown identifiers are named "Piano".
class FakeNaming final : public TrackSoundNaming {
public:
    // Looks at soundID alone, so flags such as isVocalSynth have no effect on names here. The
    // "none" entry gives an empty name, which is not the same as an unknown identifier.
    std::string soundName(const Track& track) const override {
        static const std::map<std::string, std::string> names{
            {"gm-0", "Piano"}, {"gm-33", "Bass"}, {"gm-48", "Strings"}, {"gm-88", "Pad"}, {"none", ""}};
        auto it = names.find(track.soundID);
        return it == names.end() ? "Piano" : it->second;
    }
};

const FakeNaming naming;

// Leaving name out keeps customName absent, which differs from passing an empty string: an absent
// name gives way to the sound name, while an empty one is shown as it is (see NameMap).
Track midi(const std::string& soundID, std::optional<std::string> name = std::nullopt) {
    Track t;
    t.soundID = soundID;
    t.customName = std::move(name);
    return t;
}

// Writes only the child's side of the link. The parent must exist first because its id is copied,
// and its isAggregate flag stays as it was, so tests that want it set do so themselves.
Track layerOf(const Track& parent, const std::string& soundID, std::optional<std::string> name = std::nullopt) {
    Track t = midi(soundID, std::move(name));
    t.aggregateID = parent.id;
    return t;
}

AudioTrackItem audio(const std::string& name) { return AudioTrackItem(name); }

// The cast to unsigned char is needed because std::tolower is undefined for negative char values
// other than EOF.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(ArrangementQueryTest, ResolvesIdentifiersNumbersAndNames) {
    const Track piano = midi("gm-0");
    const Track bass = midi("gm-33", "Low End");
    const Track strings = midi("gm-48");
    const Track pad = layerOf(piano, "gm-88");
    // The layer sits at index 1 on purpose, so that track numbers and vector positions differ:
    // bass is number 2 among top-level tracks and also index 2, while strings is number 3 at index
    // 3.
    const std::vector<Track> tracks{piano, pad, bass, strings};
    const auto id = [](const Track& t) { return std::optional<std::string>(t.id.string()); };

    struct Case {
        std::string reference;
        std::optional<std::string> id;
    };
    // Bass answers both to its custom name "Low End" and to its sound name "Bass". A sign is
    // accepted in "+3", but "-1", "00" and the out-of-range "4" find nothing. The empty reference
    // fails because piano, pad and strings all lack a custom name, which makes it ambiguous.
    const Case cases[] = {
        {piano.id.string(), id(piano)},
        {lower(bass.id.string()), id(bass)},  // any letter case, canonical answer
        {"  " + pad.id.string() + "\n", id(pad)},
        {"1", id(piano)},
        {" 2 ", id(bass)},  // numbers skip layers
        {"+3", id(strings)},
        {"4", std::nullopt},
        {"-1", std::nullopt},
        {"00", std::nullopt},
        {"low end", id(bass)},
        {"BASS", id(bass)},
        {"pad", id(pad)},  // a layer resolves by name
        {"strings", id(strings)},
        {"Piano", id(piano)},
        {"", std::nullopt},
        {"Drums", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolveTrackID(c.reference, tracks, naming), c.id) << '"' << c.reference << '"';

    // The result is a position in the whole vector with layers counted, not the track number less
    // one: "2" gives index 2, since pad occupies index 1.
    EXPECT_EQ(resolveTrackIndex("2", tracks, naming), 2u);
    EXPECT_EQ(resolveTrackIndex("pad", tracks, naming), 1u);
    EXPECT_EQ(resolveTrackIndex("x", tracks, naming), std::nullopt);
    EXPECT_EQ(trackIndex(bass.id.string(), tracks), 2u);
    // trackIndex compares the identifier as written, unlike resolveTrackID, which accepted the
    // same lower-case text above.
    EXPECT_EQ(trackIndex(lower(bass.id.string()), tracks), std::nullopt);
    EXPECT_EQ(topLevelTracks(tracks), (std::vector<Track>{piano, bass, strings}));
}

TEST(ArrangementQueryTest, ZeroMeansTrackOneWithAWarning) {
    const std::vector<Track> tracks{midi("gm-0"), midi("gm-33")};
    testing::LogCapture log;
    EXPECT_EQ(resolveTrackID("0", tracks, naming), tracks[0].id.string());
    EXPECT_EQ(log.messages(LogLevel::warn),
              (std::vector<std::string>{"[ArrangementQuery] track=0 无效，修正为 track=1"}));
    // Emptied so that the final check sees only what the next two calls log.
    log.clear();
    // Only a plain "0" is corrected, and only when there is a track to correct it to. Neither of
    // these calls logs a warning.
    EXPECT_EQ(resolveTrackID("+0", tracks, naming), std::nullopt);
    EXPECT_EQ(resolveTrackID("0", {}, naming), std::nullopt);
    EXPECT_TRUE(log.messages().empty());
    // Without a top-level track "0" is a name.
    Track named = midi("gm-0", "0");
    // Any aggregateID makes the track a layer, even one that matches no track. With no top-level
    // track left, the correction to track 1 cannot apply and the custom name "0" is matched
    // instead.
    named.aggregateID = UUID::random();
    EXPECT_EQ(resolveTrackID("0", {named}, naming), named.id.string());
}

TEST(ArrangementQueryTest, AmbiguousNames) {
    const Track a = midi("gm-0", "Lead");
    const Track b = midi("gm-0", "lead");
    // Ignoring case, both tracks match and neither is preferred. The exact resolver below sees
    // only one "Lead".
    EXPECT_EQ(resolveTrackID("lead", {a, b}, naming), std::nullopt);
    EXPECT_EQ(resolveTrackID("Lead", {a, b}, {}, naming), a.id.string());  // the exact resolver
    // A name shared by one top-level track and layers means the top-level track in both resolvers;
    // shared by two top-level tracks, or by layers only, it stays ambiguous.
    Track parent = midi("gm-48", "Keys");
    parent.isAggregate = true;
    const Track layer = layerOf(parent, "gm-0", "Keys");
    const Track second = layerOf(parent, "gm-0", "keys");
    Track otherParent = midi("gm-48", "Other");
    otherParent.isAggregate = true;
    const Track otherLayer = layerOf(otherParent, "gm-0", "Keys");
    const Track plain = midi("gm-0", "Keys");
    struct Case {
        const char* name;
        std::vector<Track> tracks;
        std::optional<std::string> id;
        std::optional<std::string> exactID;  // the MIDI-and-audio resolver
    };
    const std::string parentID = parent.id.string();
    // In the second row a layer comes before the parent, so the answer cannot depend on list
    // order. In "layers only" the parent is present but named "Other", so both matches for "Keys"
    // are layers and nothing breaks the tie.
    const Case cases[] = {
        {"a layered track and its layer", {parent, layer}, parentID, parentID},
        {"a layered track and two layers", {layer, parent, second}, parentID, parentID},
        {"another track's layer too", {parent, layer, otherParent, otherLayer}, parentID, parentID},
        {"a plain track and a layer", {otherParent, otherLayer, plain}, plain.id.string(), plain.id.string()},
        {"two top-level tracks", {parent, plain}, std::nullopt, std::nullopt},
        {"layers only", {otherParent, layer, otherLayer}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolveTrackID("Keys", c.tracks, naming), c.id) << c.name;
        // The empty braces are the audio list, and their presence selects the exact resolver.
        EXPECT_EQ(resolveTrackID("Keys", c.tracks, {}, naming), c.exactID) << c.name;
    }
    // A blank reference matches tracks whose custom name is absent or empty.
    EXPECT_EQ(resolveTrackID("  ", {midi("gm-0", "A")}, naming), std::nullopt);
    // This track still has the sound name "Piano", yet a blank reference finds it, because only
    // the custom name counts there. A second track without a custom name makes the reference
    // ambiguous again.
    const Track unnamed = midi("gm-0");
    EXPECT_EQ(resolveTrackID("", {midi("gm-0", "A"), unnamed}, naming), unnamed.id.string());
    EXPECT_EQ(resolveTrackID("", {unnamed, midi("gm-33")}, naming), std::nullopt);
    EXPECT_EQ(resolveTrackID("", {unnamed, layerOf(parent, "gm-33")}, naming), std::nullopt)
        << "a blank reference prefers no top-level track";
}

TEST(ArrangementQueryTest, MidiAndAudioResolver) {
    const Track one = midi("gm-0");
    const Track two = midi("gm-33");
    const Track layer = layerOf(one, "gm-88");
    const Track three = midi("gm-48", "Choir");
    const std::vector<Track> tracks{one, layer, two, three};
    const AudioTrackItem vox = audio("Vox");
    const AudioTrackItem gtr = audio("Guitar");
    const std::vector<AudioTrackItem> audios{vox, gtr};
    struct Case {
        std::string reference;
        std::optional<std::string> id;
    };
    // The three top-level MIDI tracks take 1 to 3 and the audio tracks continue with 4 and 5, so
    // "6" finds nothing. "0" acts as "1". This resolver neither trims (" 2 ") nor folds case
    // ("choir", the lower-cased identifier).
    const Case cases[] = {
        {one.id.string(), one.id.string()},
        {layer.id.string(), layer.id.string()},
        {gtr.id.string(), gtr.id.string()},
        {lower(two.id.string()), std::nullopt},
        {"0", one.id.string()},
        {"1", one.id.string()},
        {"2", two.id.string()},
        {"3", three.id.string()},
        {"4", vox.id.string()},
        {"5", gtr.id.string()},
        {"6", std::nullopt},
        {" 2 ", std::nullopt},
        {"-1", std::nullopt},
        {"Choir", three.id.string()},
        {"choir", std::nullopt},
        {"Pad", layer.id.string()},
        {"Vox", vox.id.string()},
        {"Bass", two.id.string()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolveTrackID(c.reference, tracks, audios, naming), c.id) << '"' << c.reference << '"';
    // "0" falls to the first audio track when there is no top-level MIDI track, else nothing.
    EXPECT_EQ(resolveTrackID("0", {layer}, audios, naming), vox.id.string());
    EXPECT_EQ(resolveTrackID("0", {}, {}, naming), std::nullopt);
    // Several MIDI tracks named alike, one audio track of that name: the audio track.
    const std::vector<Track> twins{midi("gm-0", "Vox"), midi("gm-0", "Vox")};
    EXPECT_EQ(resolveTrackID("Vox", twins, audios, naming), vox.id.string());
}

TEST(ArrangementQueryTest, Candidates) {
    const Track keys = midi("gm-0", "Soft Keys");
    const Track bass = midi("gm-33");
    const Track layer = layerOf(bass, "gm-88", "Keys Layer");
    const Track orphan = midi("gm-88", "keys orphan");
    // Gets a parent id that belongs to no track in the list, so its parent's number is shown as a
    // question mark.
    Track lost = orphan;
    lost.aggregateID = UUID::random();
    const std::vector<Track> tracks{keys, bass, layer, lost};

    // Matches are substrings in any case, in list order. A top-level track is shown with its own
    // number, a layer with the number of its parent: bass is number 2, so its layer ends in 2.
    EXPECT_EQ(trackCandidates("keys", tracks, 5, naming),
              (std::vector<std::string>{"轨1 Soft Keys", "层 Keys Layer@轨2", "层 keys orphan@轨?"}));
    EXPECT_EQ(trackCandidates(" KEYS ", tracks, 1, naming), (std::vector<std::string>{"轨1 Soft Keys"}));
    // The needle may contain the name: "bass guitar" contains "bass".
    EXPECT_EQ(trackCandidates("bass guitar", tracks, 5, naming), (std::vector<std::string>{"轨2 Bass"}));
    // When nothing matches, the top-level tracks are offered instead, up to the limit. Layers are
    // left out of this fallback, so a limit of 9 still gives two entries.
    EXPECT_EQ(trackCandidates("zzz", tracks, 1, naming), (std::vector<std::string>{"轨1 Soft Keys"}));
    EXPECT_EQ(trackCandidates("zzz", tracks, 9, naming), (std::vector<std::string>{"轨1 Soft Keys", "轨2 Bass"}));
    // A blank needle gives an empty list rather than the fallback.
    EXPECT_TRUE(trackCandidates("  ", tracks, 5, naming).empty());
    EXPECT_TRUE(trackCandidates("keys", {}, 5, naming).empty());
    // A track with an empty sound name and no custom name matches nothing.
    EXPECT_EQ(trackCandidates("x", {midi("none")}, 5, naming), (std::vector<std::string>{"轨1 "}));
}

TEST(ArrangementQueryTest, NameMap) {
    const Track piano = midi("gm-0");
    EXPECT_EQ(trackNameMap({piano}, naming),
              (std::map<std::string, std::string>{{piano.id.string(), "Piano(轨1)"}, {"1", "Piano(轨1)"}}));
    const Track bass = midi("gm-33", "");
    const Track layer = layerOf(bass, "gm-88");
    Track lost = midi("gm-48");
    lost.aggregateID = UUID::random();
    const auto map = trackNameMap({piano, layer, bass, lost}, naming);
    // A top-level track has two keys, its id and its number, and a layer has only its id: piano 2,
    // bass 2, layer 1 and lost 1 make 6.
    EXPECT_EQ(map.size(), 6u);
    EXPECT_EQ(map.at("2"), "(轨2)");  // an empty custom name counts as present
    EXPECT_EQ(map.at(layer.id.string()), "层Pad@轨2");
    EXPECT_EQ(map.at(lost.id.string()), "层Strings@轨?");
    // Numbers start at 1 and skip layers, so bass at index 2 is number 2, and a layer has no
    // number at all.
    EXPECT_EQ(trackNumber(bass.id.string(), {piano, layer, bass}), 2u);
    EXPECT_EQ(trackNumber(layer.id.string(), {piano, layer, bass}), std::nullopt);
}

TEST(ArrangementQueryTest, SharedNamingAsksTheSharedSoundLibrary) {
    testing::SoundLibraryHome home;
    Track t = midi("gm-33");
    EXPECT_EQ(TrackSoundNaming::shared()->soundName(t), "Electric Bass (finger)");
    // With this flag set the same soundID no longer decides the name.
    t.isVocalSynth = true;
    EXPECT_EQ(TrackSoundNaming::shared()->soundName(t), "Acoustic Grand Piano");
    EXPECT_EQ(TrackSoundNaming::shared()->soundName(midi("user-unknown")), "Acoustic Grand Piano");

    // The entry must be stored before the lookups below, which pass no naming object and so use
    // the shared one.
    home.library().upsert(testing::SoundLibraryHome::userSound("user-bass", "My Bass"));
    const std::vector<Track> tracks{midi("gm-0"), midi("user-bass")};
    EXPECT_EQ(resolveTrackID("my bass", tracks), tracks[1].id.string());
    // A name must match as a whole: "bass" is only part of "Electric Bass (finger)".
    EXPECT_EQ(resolveTrackID("bass", {midi("gm-33")}), std::nullopt);
}

}  // namespace
}  // namespace qarn
