// Both the group and the per-track digests live here: they fold the same fields the same way.
#include "analysis/SpectrogramFingerprint.h"

#include <nlohmann/json.hpp>
#include <set>

#include "analysis/PerTrackMatrixEngine.h"
#include "storage/DeterministicDigest.h"
#include "storage/DeterministicJSON.h"

namespace qarn {

namespace {

using Digest = DeterministicDigest;

// The array keeps the order of the slots, so swapping two effects gives different JSON and with it
// a different digest.
Json effectsJson(const std::vector<EffectSlot>& effects) {
    Json list = Json::array();
    for (const EffectSlot& slot : effects) list.push_back(slot.toJson());
    return list;
}

Json lanesJson(const std::vector<AutomationLane>& lanes) {
    Json list = Json::array();
    for (const AutomationLane& lane : lanes) list.push_back(lane.toJson());
    return list;
}

Json clipsJson(const std::vector<AudioClip>& clips) {
    Json list = Json::array();
    for (const AudioClip& clip : clips) list.push_back(clip.toJson());
    return list;
}

// Lets a JsonError from the encoding reach the caller. The group digests use this form, so
// groupFingerprints can throw where trackFingerprints carries on.
void feedJson(Digest& digest, const Json& value) { digest.feedField(DeterministicJSON::bytes(value)); }

// An encoding failure folds an empty byte field instead of failing.
void feedJsonLeniently(Digest& digest, const Json& value) {
    // The bytes are made before feedField is entered, so a failed encoding has added nothing to
    // the digest when the empty field is folded in its place.
    try {
        digest.feedField(DeterministicJSON::bytes(value));
    } catch (const JsonError&) {
        digest.feedField(std::string_view());
    }
}

// Stands for the rendered vocal in both the group and the per-track digests. A track without a
// render gives an empty string, which is still folded as a field.
std::string renderReference(const Track& track) {
    return track.vocalRender ? track.vocalRender->storageDescription() : std::string();
}

// Takes the slots in list order, tick before tempo. The request's own slots and those of its
// timeline both pass through here, so a change of order or field alters the digests of both.
void foldTempos(Digest& digest, const std::vector<TempoSlot>& slots) {
    for (const TempoSlot& slot : slots) {
        digest.feed(slot.tick);
        digest.feed(slot.tempo);
    }
}

void foldSignatures(Digest& digest, const std::vector<TimeSignatureSlot>& slots) {
    for (const TimeSignatureSlot& slot : slots) {
        digest.feed(slot.tick);
        digest.feed(slot.beatsPerBar);
        digest.feed(slot.beatUnit);
    }
}

// Shared by the renderParams group and every per-track digest, so a new gain, sample rate or tail
// length changes all the per-track digests at once.
void foldRenderParams(Digest& digest, const MixdownRequest& request) {
    digest.feed(request.sfizzGain);
    digest.feed(request.sampleRate);
    digest.feed(request.tailSec);
}

void foldEngineSettings(Digest& digest, const MixdownRequest& request) {
    digest.feed(request.voiceLimit);
    digest.feed(request.blockSize);
}

// The presence flag comes first so that no text and an empty text differ: the former feeds false
// alone, the latter true and then an empty field.
void foldOptionalText(Digest& digest, const std::optional<std::string>& text) {
    digest.feed(text.has_value());
    if (text) digest.feedField(*text);
}

void foldSends(Digest& digest, const std::optional<std::string>& output, const std::vector<BusSend>& sends) {
    foldOptionalText(digest, output);
    // The count marks where this list ends, because callers go on to feed the next track's
    // identifier into the same digest.
    digest.feed(static_cast<int64_t>(sends.size()));
    for (const BusSend& send : sends) {
        digest.feedField(send.busID);
        digest.feed(send.amountDb);
    }
}

void foldGlide(Digest& digest, const SoloTrackGlide::Config& glide) {
    digest.feed(glide.timeMs);
    digest.feed(glide.rangeSemitones);
    // Enums are folded by their numeric value, so reordering the enumerators changes the digests
    // of tracks that use them.
    digest.feed(static_cast<uint8_t>(glide.samplePolicy));
    digest.feed(glide.timeAdaptive);
    digest.feed(glide.timePerSemitoneMs);
    digest.feed(static_cast<uint8_t>(glide.curve));
    const auto& ids = glide.regionTable.ids();
    digest.feed(static_cast<int64_t>(ids.size()));
    // Each entry has its own presence flag, which keeps a gap apart from an identifier of 0. A
    // table of {none, 5} feeds 2, false, true, 5.
    for (const std::optional<int64_t>& id : ids) {
        digest.feed(id.has_value());
        if (id) digest.feed(*id);
    }
}

void foldInjection(Digest& digest, const SoundLoadInjection& injection) {
    // Attack always comes before release, and the flags show which one is set. Only an attack of
    // 80 feeds true, 80, false; only a release of 80 feeds false, true, 80.
    for (const std::optional<int64_t>& ms : {injection.envelope.attackMs, injection.envelope.releaseMs}) {
        digest.feed(ms.has_value());
        if (ms) digest.feed(*ms);
    }
    digest.feed(injection.reversesSamples);
}

void foldTrackEvents(Digest& digest, const PlaybackTimeline::TrackEvents& events) {
    // Notes and controls are each preceded by their count, so the boundary between the two lists
    // is part of the digest.
    digest.feed(static_cast<int64_t>(events.notes.size()));
    for (const PlaybackTimeline::Note& note : events.notes) {
        digest.feed(note.onTick);
        digest.feed(note.offTick);
        digest.feed(note.note);
        digest.feed(note.velocity);
    }
    digest.feed(static_cast<int64_t>(events.controls.size()));
    for (const PlaybackTimeline::TimedControl& control : events.controls) {
        digest.feed(control.tick);
        // The variant index names the kind of event before its payload, so a program change and a
        // pitch bend with the same number stay distinct. Reordering the variant's alternatives
        // would change the digest of every track with controls.
        digest.feed(static_cast<uint8_t>(control.event.index()));
        if (const auto* cc = std::get_if<PlaybackTimeline::CC>(&control.event)) {
            digest.feed(cc->controller);
            digest.feed(cc->value);
        } else if (const auto* program = std::get_if<PlaybackTimeline::ProgramChange>(&control.event)) {
            digest.feed(program->program);
        } else if (const auto* bend = std::get_if<PlaybackTimeline::PitchBend>(&control.event)) {
            digest.feed(static_cast<uint32_t>(bend->value));
        }
    }
}

std::string finished(const Digest& digest) { return digest.finalizeHex(); }

}  // namespace

std::map<std::string, std::string> SpectrogramFingerprint::groupFingerprints(const MixdownRequest& request) {
    std::map<std::string, std::string> groups;
    // Each group starts from a fresh digest, so a changed input shows up only in the groups that
    // fold it. Names must be unique, since a second group of the same name would replace the
    // first.
    auto group = [&groups](const char* name, auto&& fold) {
        Digest digest;
        fold(digest);
        groups[name] = finished(digest);
    };
    // Entries in ascending order of track identifier (std::map's own order), each its key and value.
    const auto keyed = [&group](const char* name, const auto& map, auto&& foldValue) {
        group(name, [&](Digest& d) {
            for (const auto& [id, value] : map) {
                d.feedField(id);
                foldValue(d, value);
            }
        });
    };
    // Two ways to fold a map's value: `field` goes through feedField, for text and data, and
    // `plain` goes through feed, for numbers and flags.
    const auto field = [](Digest& d, const auto& value) { d.feedField(value); };
    const auto plain = [](Digest& d, const auto& value) { d.feed(value); };

    keyed("midiData", request.midiData, field);
    keyed("trackInstruments", request.trackInstruments, field);
    keyed("trackPrograms", request.trackPrograms, plain);
    keyed("trackDrumFlags", request.trackDrumFlags, plain);
    keyed("trackVolumes", request.trackVolumes, plain);
    keyed("trackPans", request.trackPans, plain);
    keyed("trackMutes", request.trackMutes, plain);
    group("trackEffects", [&](Digest& d) {
        // All tracks go into one JSON object keyed by identifier and are encoded together, so one
        // list that cannot be encoded makes the whole call throw.
        Json map = Json::object();
        for (const auto& [id, effects] : request.trackEffects) map[id] = effectsJson(effects);
        feedJson(d, map);
    });
    group("automation", [&](Digest& d) {
        Json map = Json::object();
        for (const auto& [id, lanes] : request.automation) map[id] = lanesJson(lanes);
        feedJson(d, map);
    });
    group("masterEffects", [&](Digest& d) { feedJson(d, effectsJson(request.masterEffects)); });
    group("tempoSlots", [&](Digest& d) { foldTempos(d, request.tempoSlots); });
    group("timeSignatures", [&](Digest& d) { foldSignatures(d, request.timeSignatures); });
    group("audioTracks", [&](Digest& d) {
        // Folded in list order, unlike the maps above, so moving a track changes this group. Its
        // solo flag and its routing are left to the soloStates and trackRoutes groups, so toggling
        // solo leaves this digest as it was.
        for (const AudioTrackItem& item : request.audioTracks) {
            d.feedField(item.id.string());
            d.feed(item.isEnabled);
            d.feed(item.volumeDb);
            d.feed(item.panPos);
            d.feed(item.isMono);
            feedJson(d, effectsJson(item.effects));
            feedJson(d, clipsJson(item.clips));
        }
    });
    group("vocalSynthTracks", [&](Digest& d) {
        for (const Track& track : request.vocalSynthTracks) {
            d.feedField(track.id.string());
            d.feed(track.isEnabled);
            d.feedField(renderReference(track));
        }
    });
    group("renderParams", [&](Digest& d) { foldRenderParams(d, request); });

    // Everything else the renderer reads that changes what it plays; without these an analysis
    // cached under the fingerprint would answer for a mix that has since changed.
    group("soloStates", [&](Digest& d) {
        // Solo flags come from three places: the map, the audio tracks and the vocal tracks. The
        // switch that decides whether they are respected is folded with them, so flipping it
        // changes this group even when no flag moves.
        d.feed(request.respectSolo);
        for (const auto& [id, flag] : request.trackSolos) {
            d.feedField(id);
            d.feed(flag);
        }
        for (const AudioTrackItem& item : request.audioTracks) {
            d.feedField(item.id.string());
            d.feed(item.isSolo);
        }
        for (const Track& track : request.vocalSynthTracks) {
            d.feedField(track.id.string());
            d.feed(track.isSolo);
        }
    });
    group("trackRoutes", [&](Digest& d) {
        // Routes also have three sources. Each one passes through foldSends, so an output bus and
        // its sends are folded alike whichever kind of track they belong to.
        for (const auto& [id, route] : request.trackRoutes) {
            d.feedField(id);
            foldSends(d, route.outputBusID, route.sends);
        }
        for (const AudioTrackItem& item : request.audioTracks) {
            d.feedField(item.id.string());
            foldSends(d, item.outputBusID, item.sends);
        }
        for (const Track& track : request.vocalSynthTracks) {
            d.feedField(track.id.string());
            foldSends(d, track.outputBusID, track.sends);
        }
    });
    group("buses", [&](Digest& d) {
        for (const MixBus& bus : request.buses) {
            d.feedField(bus.id.string());
            d.feed(bus.volumeDb);
            d.feed(bus.panPos);
            d.feed(bus.isMuted);
            d.feed(bus.isSolo);
            feedJson(d, effectsJson(bus.effects));
            foldOptionalText(d, bus.ownerTrackID);
        }
    });
    group("master", [&](Digest& d) {
        d.feed(request.masterVolumeDb);
        d.feed(request.masterMuted);
    });
    keyed("manualTrackVolumes", request.manualTrackVolumes, plain);
    keyed("manualTrackPans", request.manualTrackPans, plain);
    group("aggregateLayers", [&](Digest& d) {
        for (const auto& [id, layers] : request.aggregateLayers) {
            d.feedField(id);
            // The layer count separates one track's layers from the identifier of the next track.
            d.feed(static_cast<int64_t>(layers.size()));
            for (const std::string& layer : layers) d.feedField(layer);
        }
    });
    keyed("trackSoundIDs", request.trackSoundIDs, field);
    keyed("trackInstrumentStates", request.trackInstrumentStates, field);
    keyed("trackGlideConfigs", request.trackGlideConfigs, foldGlide);
    keyed("trackSoundInjections", request.trackSoundInjections, foldInjection);
    group("engineSettings", [&](Digest& d) { foldEngineSettings(d, request); });
    group("timeline", [&](Digest& d) {
        // A request without a timeline feeds just false. One with an empty timeline feeds true, so
        // the two get different digests.
        d.feed(request.timeline.has_value());
        if (!request.timeline) return;
        for (const auto& [id, events] : request.timeline->tracks) {
            d.feedField(id);
            foldTrackEvents(d, events);
        }
        // These are the timeline's own slots; the request's slots have the tempoSlots and
        // timeSignatures groups to themselves.
        foldTempos(d, request.timeline->tempoSlots);
        foldSignatures(d, request.timeline->timeSignatures);
    });
    return groups;
}

// Digests the group digests, each after its name, so a change in one group changes the result.
// Adding, renaming or removing a group changes the fingerprint of every request, and results
// cached under the old ones are no longer found.
std::string SpectrogramFingerprint::audioFingerprint(const MixdownRequest& request) {
    Digest digest;
    // std::map iterates in ascending order of name.
    for (const auto& [name, fingerprint] : groupFingerprints(request)) {
        digest.feedField(name);
        digest.feedField(fingerprint);
    }
    return finished(digest);
}

std::map<std::string, std::string> PerTrackMatrixEngine::trackFingerprints(const MixdownRequest& request) {
    // The set merges the three sources, so an identifier found in more than one still gets a
    // single fingerprint. A layer named only in aggregateLayers gets no entry of its own, but is
    // folded into the track that lists it.
    std::set<std::string> ids;
    for (const auto& entry : request.midiData) ids.insert(entry.first);
    for (const Track& track : request.vocalSynthTracks) ids.insert(track.id.string());
    for (const AudioTrackItem& item : request.audioTracks) ids.insert(item.id.string());

    // Tags set the track's own optional inputs apart, so that one missing entry never reads as
    // another present one.
    enum Tag : uint8_t { soundID = 1, instrumentState, glide, injection, manualVolume, manualPan, events, layerInputs };

    // One track's own inputs; the engine settings sit in the middle, as they always have.
    const auto foldOwn = [&](Digest& d, const std::string& id) {
        // Instrument, program and drum flag are read only for a track with MIDI data; entries
        // under any other identifier are ignored here.
        if (const auto midi = request.midiData.find(id); midi != request.midiData.end()) {
            d.feedField(midi->second);
            const auto instrument = request.trackInstruments.find(id);
            // A missing instrument is folded as an empty field, the same as an instrument whose
            // text is empty.
            d.feedField(instrument == request.trackInstruments.end() ? std::string() : instrument->second);
            if (const auto program = request.trackPrograms.find(id); program != request.trackPrograms.end())
                d.feed(program->second);
            const auto drums = request.trackDrumFlags.find(id);
            // A missing drum flag counts as false, so leaving it out and setting it to false give
            // the same digest.
            d.feed(drums != request.trackDrumFlags.end() && drums->second);
        }
        // From here on the lookups run for every kind of track, and an absent entry feeds nothing.
        if (const auto volume = request.trackVolumes.find(id); volume != request.trackVolumes.end())
            d.feed(volume->second);
        if (const auto pan = request.trackPans.find(id); pan != request.trackPans.end()) d.feed(pan->second);
        if (const auto mute = request.trackMutes.find(id); mute != request.trackMutes.end()) d.feed(mute->second);
        if (const auto effects = request.trackEffects.find(id); effects != request.trackEffects.end())
            feedJsonLeniently(d, effectsJson(effects->second));
        if (const auto lanes = request.automation.find(id); lanes != request.automation.end())
            feedJsonLeniently(d, lanesJson(lanes->second));
        for (const AudioTrackItem& item : request.audioTracks) {
            // Identifiers are compared in their string form, as they were collected into the set,
            // and the scan stops at the first match.
            if (item.id.string() != id) continue;
            d.feed(item.isEnabled);
            d.feed(item.volumeDb);
            d.feed(item.panPos);
            d.feed(item.isMono);
            feedJsonLeniently(d, clipsJson(item.clips));
            break;
        }
        for (const Track& track : request.vocalSynthTracks) {
            if (track.id.string() != id) continue;
            d.feed(track.isEnabled);
            d.feedField(renderReference(track));
            break;
        }

        // The track's own sound and the engine limits change its render as much as its notes.
        foldEngineSettings(d, request);
        // Each optional input from here on follows its tag. A track with a sound identifier and a
        // manual pan feeds 1 and the text, then 6 and the pan. A tag inserted mid-list would
        // renumber the later ones and change the digests that use them.
        if (const auto sound = request.trackSoundIDs.find(id); sound != request.trackSoundIDs.end()) {
            d.feed(static_cast<uint8_t>(soundID));
            d.feedField(sound->second);
        }
        if (const auto state = request.trackInstrumentStates.find(id); state != request.trackInstrumentStates.end()) {
            d.feed(static_cast<uint8_t>(instrumentState));
            d.feedField(state->second);
        }
        if (const auto config = request.trackGlideConfigs.find(id); config != request.trackGlideConfigs.end()) {
            d.feed(static_cast<uint8_t>(glide));
            foldGlide(d, config->second);
        }
        // Tag names such as `injection` and `events` are in scope here, so an iterator of the same
        // name would hide the tag fed on the next line.
        if (const auto found = request.trackSoundInjections.find(id); found != request.trackSoundInjections.end()) {
            d.feed(static_cast<uint8_t>(injection));
            foldInjection(d, found->second);
        }
        if (const auto volume = request.manualTrackVolumes.find(id); volume != request.manualTrackVolumes.end()) {
            d.feed(static_cast<uint8_t>(manualVolume));
            d.feed(volume->second);
        }
        if (const auto pan = request.manualTrackPans.find(id); pan != request.manualTrackPans.end()) {
            d.feed(static_cast<uint8_t>(manualPan));
            d.feed(pan->second);
        }
        if (request.timeline) {
            // Only this track's own events are taken, so editing the notes of another track leaves
            // this digest alone unless that track is one of its layers.
            if (const auto found = request.timeline->tracks.find(id); found != request.timeline->tracks.end()) {
                d.feed(static_cast<uint8_t>(events));
                foldTrackEvents(d, found->second);
            }
        }
    };

    std::map<std::string, std::string> fingerprints;
    for (const std::string& id : ids) {
        Digest d;
        // The shared timing and render settings come first in every digest, so a tempo change
        // renews the fingerprints of all tracks.
        foldTempos(d, request.tempoSlots);
        foldSignatures(d, request.timeSignatures);
        foldRenderParams(d, request);
        // The identifier selects the inputs but is not fed, so two tracks with equal inputs and no
        // layers get equal digests.
        foldOwn(d, id);
        // A layered track sounds through its layers: what they play is part of its matrix.
        if (const auto layers = request.aggregateLayers.find(id); layers != request.aggregateLayers.end()) {
            // Layers are folded in list order: layers A and B feed 8, "A", A's inputs, 8, "B", B's
            // inputs. foldOwn does not look at aggregateLayers, so this goes one level deep and a
            // track listed among its own layers cannot cause endless recursion.
            for (const std::string& layer : layers->second) {
                d.feed(static_cast<uint8_t>(layerInputs));
                d.feedField(layer);
                foldOwn(d, layer);
            }
        }
        fingerprints[id] = finished(d);
    }
    return fingerprints;
}

}  // namespace qarn
