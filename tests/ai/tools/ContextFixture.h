#pragma once
// A small project for the context and query tests: a bass track and a layered track with two
// layers (top-level 1 and 2), an audio track (3), two tempo slots stored out of order, sections
// with plans, chords out of order, a bus fed by a route and sends, and a creative brief. Sound
// names come from a fresh shared library over a temporary folder.
#include <string>

#include "model/document/Arrangement.h"
#include "platform/Json.h"
#include "support/SoundLibraryHome.h"

namespace qarn::testing {

struct ContextFixture {
    SoundLibraryHome home;
    Arrangement song;
    std::string bassID, layeredID, padLayerID, pianoLayerID, audioID, busID;

    ContextFixture() {
        Track bass("gm-33");
        bass.effects.push_back(EffectSlot(EffectType::reverb));
        Block riff(0, 7680);
        riff.notes = std::vector<MIDINote>{MIDINote(40, 100, 0, 960), MIDINote(43, 80, 1920, 480)};
        riff.ccEvents = std::vector<MIDICCEvent>{MIDICCEvent(11, 90, 1920), MIDICCEvent(1, 10, 0),
                                                 MIDICCEvent(11, 70, 4000)};
        bass.blocks.push_back(riff);

        Track layered("gm-0");
        layered.customName = "Keys";
        layered.isAggregate = true;
        Track pad("gm-48");
        pad.customName = "Pad layer";
        pad.aggregateID = layered.id;
        Track piano("gm-0");
        piano.aggregateID = layered.id;
        layered.layerIDs = {pad.id, UUID::random(), piano.id};  // the middle one names no track

        bassID = bass.id.string();
        layeredID = layered.id.string();
        padLayerID = pad.id.string();
        pianoLayerID = piano.id.string();
        song.tracks = TrackList(std::vector<Track>{bass, layered, pad, piano});

        AudioTrackItem vox;
        vox.name = "Vox";
        vox.isEnabled = false;
        audioID = vox.id.string();

        MixBus verb;
        verb.name = "Verb";
        busID = verb.id.string();
        song.buses = {verb};
        Track& bassRef = song.tracks[0];
        bassRef.outputBusID = busID;
        bassRef.sends = {BusSend(busID, -6), BusSend(busID, 0)};
        vox.sends = {BusSend(busID, -60)};
        song.audioTracks = {vox};

        song.tempos = {TempoSlot(30720, 96.5), TempoSlot(0, 120)};
        song.timeSignatures = {TimeSignatureSlot(0, 4, 4)};
        song.keys = {KeySlot(0, "D")};
        song.mode = "minor";

        SectionPlanNode introPlan(UUID::random(), "Sparse start。bass only",
                                  {SectionPlanNode(UUID::random(), "pad swells")});
        song.sections = {
            SectionMarker(UUID::random(), 0, 7680, "Intro", introPlan, 0),
            SectionMarker(UUID::random(), 7680, 15360, "Verse", SectionPlanNode(UUID::random(), "groove"), 1)};
        song.chords = {ChordSlot(UUID::random(), 1920, 1920, Chord("G", "7", "B")),
                       ChordSlot(UUID::random(), 0, 1920, Chord("A", "min", "E")),
                       ChordSlot(UUID::random(), 7680, 3840, Chord("C", "maj"))};
        CreativeBrief brief;
        brief.vibe = "dark";
        brief.intent.rhythm = "steady";
        song.creativeBrief = brief;
    }
};

}  // namespace qarn::testing
