/*
 * Plays audition notes through a real engine and arranger into fake samplers, and checks which
 * sounds are loaded, which events reach them and what is heard in the mix. A note enters with a
 * track id. A plain track plays the sound named in the call through a single channel, while a
 * layered parent, or one of its layers, plays through one channel per layer, with filter, script
 * and velocity curve taken from the arranger's document. Channels are kept from note to note and
 * rebuilt when the injection or a layer's sound changes. An edited document counts only once it is
 * handed back to the arranger, before the next note.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "arranger/Arranger.h"
#include "audio/mix/PlaybackTimeline.h"
#include "audio/mix/TrackLevelStore.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "model/document/Track.h"

namespace qarn {
namespace {

using AuditionEvent = testing::EventSource::Event;

// Tests compare whole events, so the fixed zeros have to match too.
AuditionEvent auditionOn(std::uint8_t note, std::uint8_t velocity) { return {AuditionEvent::on, 0, note, velocity, 0}; }
AuditionEvent auditionOff(std::uint8_t note) { return {AuditionEvent::off, 0, note, 0, 0}; }

// A plain track, and a layered parent whose layers have their own sounds and rules, played by a
// real arranger through the engine on a stepped null device. Single audition sources and layer
// channels are fakes, recorded by sound.
struct AuditionRig : testing::SteppedDevice {
    std::shared_ptr<PlaybackEngine> engine;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::map<std::string, std::vector<std::shared_ptr<testing::EventSource>>> made;  // by sound
    std::map<std::string, std::shared_ptr<testing::EventSource>> playback;           // by track
    Track plain{"plain"}, parent{"parent"}, shifted{"shifted"}, scripted{"scripted"};

    AuditionRig() : SteppedDevice(48000) {
        engine = std::make_shared<PlaybackEngine>(services());
        auto factory = [this](const std::string& soundID) -> std::shared_ptr<SamplerBackend> {
            // A null backend stands for a sound that cannot be loaded. It is not recorded in made,
            // so a test sees only sources that were really handed out.
            if (soundID == "unloadable") return nullptr;
            auto source = std::make_shared<testing::EventSource>();
            made[soundID].push_back(source);
            return source;
        };
        // The single channel and the layer channels share one factory, so made lists the sources
        // of both kinds in the order they were created.
        engine->auditionBackendFactory = factory;
        engine->monitorMemberBackendFactory = factory;
        engine->playbackBackendFactory = [this](const std::string& trackID, double) {
            auto source = std::make_shared<testing::EventSource>();
            playback[trackID] = source;
            return std::shared_ptr<SamplerBackend>(source);
        };
        parent.isAggregate = true;
        // The relation is stored on both sides: the parent lists its layers and each layer names
        // its parent. A test that removes a layer has to update the parent's list as well.
        parent.layerIDs = {shifted.id, scripted.id};
        shifted.aggregateID = parent.id;
        LayerFilter window;
        window.keyLow = 48;
        window.keyHigh = 72;
        // A key is tested against the window before it is moved: 60 lies within 48 to 72 and
        // sounds as 72, while 40 is dropped.
        window.transpose = 12;
        shifted.layerFilter = window;
        scripted.aggregateID = parent.id;
        scripted.layerScript = "pitch + 7";
        // One entry for each velocity from 1 to 127, all set to 127, so this layer plays at full
        // velocity however softly the key is pressed.
        scripted.velocityCurve = std::vector<std::uint8_t>(127, 127);
        Arrangement doc;
        doc.tracks = {plain, parent, shifted, scripted};
        arranger->setArrangement(doc);
        arranger->setMixPlayer(engine);
    }
    ~AuditionRig() {
        // The arranger is detached before the rig lets go of the engine. The loop is drained last,
        // while the rig's members still exist, because work left on it may reach the factories,
        // which hold a pointer to this rig.
        arranger->setMixPlayer(nullptr);
        engine.reset();
        session.reset();
        loop.drain();
    }

    testing::EventSource& latest(const std::string& soundID) { return *made.at(soundID).back(); }
    std::vector<std::string> auditionEntries() const {
        std::vector<std::string> names;
        // Mix entries hold playback channels too; the prefix picks out those made for auditions.
        for (const auto& entry : engine->buildMixEntries())
            if (entry.trackID.rfind(PlaybackEngine::auditionLevelPrefix, 0) == 0) {
                EXPECT_FALSE(entry.dispatchesMIDI);
                // The gain key is the plain track id, without the prefix. That is how a volume set
                // for the track also reaches its audition channel.
                EXPECT_EQ(entry.trackID, PlaybackEngine::auditionLevelPrefix + entry.gainKey);
                names.push_back(entry.trackID);
            }
        return names;
    }
    // Left channel of one 512-frame block, with the main thread's share a second later.
    std::vector<float> block() {
        auto out = device->step(512);
        clock.advance(1.0);
        loop.drain();
        return out.empty() ? std::vector<float>{} : out[0];
    }
};

std::string auditionKey(const Track& track) { return PlaybackEngine::auditionLevelPrefix + track.id.string(); }

TEST(PlaybackAudition, PlainLayeredAndSingleLayerTargetsSoundThroughTheirChannels) {
    struct Case {
        const char* name;
        // The targets are member pointers because every case builds a rig of its own, and track
        // ids belong to that rig.
        const Track AuditionRig::*target;
        // Per sound: the events of key 60 pressed at velocity 90 and released.
        std::map<std::string, std::vector<AuditionEvent>> events;
        std::vector<const Track AuditionRig::*> entries;
    };
    const Case cases[] = {
        {"plain track", &AuditionRig::plain, {{"piano", {auditionOn(60, 45), auditionOff(60)}}}, {&AuditionRig::plain}},
        {"layered track",
         &AuditionRig::parent,
         {{"shifted", {auditionOn(72, 90), auditionOff(72)}}, {"scripted", {auditionOn(67, 127), auditionOff(67)}}},
         {&AuditionRig::shifted, &AuditionRig::scripted}},
        {"one layer",
         &AuditionRig::scripted,
         {{"scripted", {auditionOn(67, 127), auditionOff(67)}}},
         {&AuditionRig::scripted}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuditionRig rig;
        const Track& target = rig.*c.target;
        // A halving curve: only the plain track uses the response given here.
        std::vector<std::uint8_t> half(127);
        // Entry i belongs to velocity i + 1, so velocity 90 reads entry 89 and becomes 45.
        // Velocity 1 would halve to 0, which MIDI treats as a release, so it is kept at 1.
        for (std::size_t i = 0; i < half.size(); ++i)
            half[i] = static_cast<std::uint8_t>(std::max<std::size_t>(1, (i + 1) / 2));
        // The second pass shows that the channels are reused: each source must hold the same press
        // and release twice.
        for (int pass = 0; pass < 2; ++pass) {
            rig.engine->startAuditionNote(target.id.string(), "piano", 60, 90, {}, VelocityResponse(half));
            rig.engine->stopAuditionNote(60);
        }

        std::vector<std::string> sounds;
        for (const auto& [sound, sources] : rig.made) {
            sounds.push_back(sound);
            // Repeated notes reuse the one loaded source.
            EXPECT_EQ(sources.size(), 1u) << sound;
        }
        std::vector<std::string> wantedSounds;
        for (const auto& [sound, events] : c.events) wantedSounds.push_back(sound);
        // Every case passes "piano" to the engine, but only the plain track may load it. For a
        // layered target the sounds come from its layers.
        EXPECT_EQ(sounds, wantedSounds);
        for (const auto& [sound, events] : c.events) {
            auto twice = events;
            twice.insert(twice.end(), events.begin(), events.end());
            EXPECT_EQ(rig.latest(sound).events(), twice) << sound;
        }
        std::vector<std::string> wantedEntries;
        for (auto member : c.entries) wantedEntries.push_back(auditionKey(rig.*member));
        // The engine's entries are compared in the order it returns them, which is expected to be
        // by key and not by the layers' order in the parent.
        std::sort(wantedEntries.begin(), wantedEntries.end());
        EXPECT_EQ(rig.auditionEntries(), wantedEntries);
    }
}

TEST(PlaybackAudition, AuditionMixesWithPlaybackUnderTheTracksGainAndOutlivesTheTransport) {
    AuditionRig rig;
    const std::string id = rig.plain.id.string();
    PlaybackTimeline timeline;
    // This note plays through the track's playback channel and gives the level of 1.0 to which the
    // audition note is added.
    timeline.tracks[id].notes = {{0, 480 * 64, 50, 127}};
    ASSERT_TRUE(rig.engine->play(timeline, 120, 0, 4, 4, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}));
    rig.block();
    EXPECT_FLOAT_EQ(rig.block()[100], 1.0f);

    rig.engine->startAuditionNote(id, "piano", 60, 127, {}, VelocityResponse());
    // Playback and audition have a channel each, and two voices at velocity 127 add up to 2.0.
    EXPECT_FLOAT_EQ(rig.block()[100], 2.0f);
    rig.engine->setVolume(-6, id);
    // Had the gain reached only one of the two channels, the sum would be about 1.5. With both
    // lowered by 6 dB it is about 1.0.
    EXPECT_NEAR(rig.block()[100], 2.0f * std::pow(10.0f, -6.0f / 20.0f), 1e-5);
    // The store shows a block's levels one block later.
    EXPECT_TRUE(rig.engine->levelStore().isInstalled(auditionKey(rig.plain)));
    rig.engine->setVolume(0, id);

    // The transport ends; the audition note goes on until it is released.
    rig.engine->stop();
    // The playback voice is gone and the gain is back at 0 dB, so the 1.0 left over is the
    // audition note alone.
    EXPECT_FLOAT_EQ(rig.block()[100], 1.0f);
    rig.engine->stopAuditionNote(60);
    EXPECT_FLOAT_EQ(rig.block()[100], 0.0f);
}

TEST(PlaybackAudition, ReleasingEndsEveryVoiceAndChangingTheInjectionRebuildsTheSingleChannel) {
    AuditionRig rig;
    const std::string plainID = rig.plain.id.string();
    rig.engine->startAuditionNote(plainID, "piano", 60, 100, {}, VelocityResponse());
    // Only the attack differs from the default injection used for the first note. That is enough
    // to need a new source, although track and sound are the same.
    SoundLoadInjection slow;
    slow.envelope.attackMs = 300;
    rig.engine->startAuditionNote(plainID, "piano", 62, 100, slow, VelocityResponse());
    ASSERT_EQ(rig.made["piano"].size(), 2u);
    // The replaced source has to be silenced as it is dropped, since key 60 was never released on
    // it.
    EXPECT_EQ(rig.made["piano"][0]->allOff.load(), 1);
    EXPECT_EQ(rig.engine->auditionSoundInjection(), slow);

    // A layered track leaves the single channel alone, also when releasing its notes.
    rig.engine->startAuditionNote(rig.parent.id.string(), "piano", 60, 100, {}, VelocityResponse());
    // Key 62 still sounds on the single channel, but the layered track was auditioned last, so
    // this release must not reach it. The event list checked next therefore holds no note-off.
    rig.engine->stopAuditionNote(62);
    EXPECT_EQ(rig.latest("piano").events(), std::vector<AuditionEvent>{auditionOn(62, 100)});
    // The plain track's channel stays in the mix beside the two layer channels.
    EXPECT_EQ(rig.auditionEntries().size(), 3u);

    rig.engine->releaseAuditionChannel();
    EXPECT_EQ(rig.latest("piano").allOff.load(), 1);
    EXPECT_EQ(rig.latest("shifted").allOff.load(), 1);
    EXPECT_EQ(rig.latest("scripted").allOff.load(), 1);
    EXPECT_TRUE(rig.auditionEntries().empty());
    EXPECT_FALSE(rig.engine->auditionBackend());
    EXPECT_FALSE(rig.engine->auditionTrackID());
    EXPECT_TRUE(rig.engine->auditionLayerChannels().empty());
    // The injection returns to its default together with the channel, so nothing of the slow
    // attack is left for the next audition.
    EXPECT_EQ(rig.engine->auditionSoundInjection(), SoundLoadInjection{});
}

TEST(PlaybackAudition, LayersFollowTheDocumentAndOnesThatCannotBeBuiltStaySilent) {
    AuditionRig rig;
    const std::string parentID = rig.parent.id.string();
    rig.engine->startAuditionNote(parentID, "piano", 40, 100, {}, VelocityResponse());
    // Key 40 lies outside the shifted layer's window; the scripted layer plays it.
    EXPECT_TRUE(rig.latest("shifted").events().empty());
    EXPECT_EQ(rig.latest("scripted").events(), std::vector<AuditionEvent>{auditionOn(47, 127)});
    rig.engine->stopAuditionNote(40);

    // A changed script re-routes in place; a changed sound or a layer whose sound has no usable
    // asset rebuilds the channels, the failing one silent.
    Arrangement doc = rig.arranger->arrangement();
    // The document is a local copy whose tracks keep the order given in the rig: 2 is the shifted
    // layer and 3 the scripted one.
    doc.tracks[3].layerScript = "pitch + 5";
    rig.arranger->setArrangement(doc);
    rig.engine->startAuditionNote(parentID, "piano", 60, 100, {}, VelocityResponse());
    // Still one source, so the new script took effect without a reload. Key 60 now sounds as 65
    // instead of 67.
    EXPECT_EQ(rig.made["scripted"].size(), 1u);
    EXPECT_EQ(rig.latest("scripted").events().back(), auditionOn(65, 127));
    doc.tracks[2].soundID = "unloadable";
    rig.arranger->setArrangement(doc);
    rig.engine->startAuditionNote(parentID, "piano", 61, 100, {}, VelocityResponse());
    // Only the shifted layer's sound changed, yet the scripted layer gets a new source too,
    // because the channels are rebuilt as a set. The new source has heard nothing but key 61,
    // moved up by 5 to 66.
    EXPECT_EQ(rig.made["scripted"].size(), 2u);
    EXPECT_EQ(rig.latest("scripted").events(), std::vector<AuditionEvent>{auditionOn(66, 127)});
    EXPECT_EQ(rig.auditionEntries(), std::vector<std::string>{auditionKey(rig.scripted)});

    // A layer that left the document is no longer auditioned.
    doc.tracks = {doc.tracks[0], doc.tracks[1], doc.tracks[2]};
    // The parent's list has to lose the scripted layer along with the track itself. The shifted
    // layer gets a loadable sound again, so it can be heard.
    doc.tracks[1].layerIDs = {rig.shifted.id};
    doc.tracks[2].soundID = "shifted";
    rig.arranger->setArrangement(doc);
    rig.engine->startAuditionNote(parentID, "piano", 62, 100, {}, VelocityResponse());
    // Key 62 is moved up 12 to 74 and keeps its velocity of 100, as this layer has no curve. A new
    // source was made for it, so no earlier event comes before this one.
    EXPECT_EQ(rig.latest("shifted").events(), std::vector<AuditionEvent>{auditionOn(74, 100)});
    EXPECT_EQ(rig.auditionEntries(), std::vector<std::string>{auditionKey(rig.shifted)});
    EXPECT_EQ(rig.engine->monitorChannelTrackIDs(), std::vector<std::string>{rig.shifted.id.string()});
}

}  // namespace
}  // namespace qarn
