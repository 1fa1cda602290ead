// The 64-track project of the offline render benchmarks: 3 minutes at 48 kHz and 120 BPM; 44 MIDI
// tracks on SFZ instruments made from generated samples (a 30-region multi-sample of 3-second
// samples, a one-shot drum kit, generator sounds) playing parts that sound about half the time
// with about three voices at once; 20 audio tracks of 44.1 kHz WAV clips (resampled); an EQ on
// every second track and a compressor on every fourth; sends from 32 tracks to two reverb buses
// and a delay bus; master EQ, compressor and limiter; volume automation on 8 tracks and one
// effect-parameter lane. The same in every run (no random source); built in a home of its own.
#pragma once

#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/mix/MixdownRequest.h"
#include "audio/mix/PlaybackTimelineBuilder.h"
#include "library/SoundLibraryStore.h"
#include "model/document/Arrangement.h"

namespace qarn::bench {

namespace mix_project_detail {

namespace fs = std::filesystem;

inline constexpr double kRate = 48000;
inline constexpr double kSongSeconds = 180;
// Ticks in a 4/4 bar: four beats of 480.
inline constexpr std::uint32_t kBar = 1920;
inline constexpr std::uint32_t kBars = 90;  // 3 minutes at 120 BPM in 4/4
inline constexpr int kMidiTracks = 44;
inline constexpr int kAudioTracks = 20;

// One synthesised signal is copied to every channel and stored as 16-bit PCM. The percussive form
// is a decaying tone with much noise; the other is a steady tone with a trace of it. The folder
// must already exist.
inline void writeWav(const fs::path& path, int rate, int channels, double seconds, double hz, bool percussive) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> data(frames * static_cast<std::size_t>(channels));
    // The seed depends only on the whole part of the frequency, so the same arguments give the
    // same samples in every run.
    std::uint32_t noise = 22222u + static_cast<std::uint32_t>(hz);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        // Unsigned arithmetic wraps modulo 2^32, which this generator step relies on.
        noise = noise * 1664525u + 1013904223u;
        // The low eight bits, the least random in such a generator, are dropped; the other 24 are
        // scaled to the range from -1 up to just below 1.
        const double n = (double(noise >> 8) / double(1u << 24)) * 2 - 1;
        // The decay reaches about 0.17 after 0.1 s and about 0.00002 at 0.6 s, the length of the
        // drum samples, so they end without a click.
        const double env = percussive ? std::exp(-t * 18) : 1.0;
        const double tone = 0.35 * std::sin(2 * M_PI * hz * t) + 0.1 * std::sin(2 * M_PI * hz * 2.01 * t);
        // The peak stays below 0.47 for the steady form and 0.57 for the percussive one, so the
        // conversion to 16 bits cannot clip.
        const double v = env * (percussive ? 0.6 * tone + 0.3 * n : tone + 0.02 * n);
        for (int c = 0; c < channels; ++c) data[i * std::size_t(channels) + std::size_t(c)] = float(v);
    }
    // This call counts frames, not single samples, so a stereo file passes half the size of the
    // data.
    sf_writef_float(file, data.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
}

inline void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// The id serves as folder name, file name and display name: "bench-kit" points to
// bench-kit/bench-kit.sfz. The files written by installSounds must keep to this layout.
inline Sound userSound(const std::string& id) {
    Sound s;
    s.id = id;
    s.origin = SoundOrigin::user;
    s.name = id;
    s.asset = SoundAssetRef::userFile(id + "/" + id + ".sfz");
    return s;
}

// The project's instruments, written into the shared library's folder and listed there.
inline void installSounds() {
    SoundLibraryStore& library = SoundLibraryStore::shared();
    const fs::path sounds = library.baseDirectory();

    // A 30-region multi-sample, 3-second samples at 48 kHz.
    fs::create_directories(sounds / "bench-multi");
    std::string multi = "<group> ampeg_release=0.2\n";
    for (int r = 0; r < 30; ++r) {
        // Each region covers three keys, from 24-26 up to 111-113, without gaps or overlaps. The
        // middle key is the pitch centre, so no note is transposed by more than a semitone.
        const int key = 24 + r * 3;
        const std::string name = "m" + std::to_string(r) + ".wav";
        writeWav(sounds / "bench-multi" / name, 48000, 1, 3.0, 440.0 * std::pow(2.0, (key - 69) / 12.0), false);
        multi += "<region> sample=" + name + " pitch_keycenter=" + std::to_string(key + 1) +
                 " lokey=" + std::to_string(key) + " hikey=" + std::to_string(key + 2) + "\n";
    }
    writeText(sounds / "bench-multi" / "bench-multi.sfz", multi);
    // A one-shot drum kit.
    fs::create_directories(sounds / "bench-kit");
    std::string kit;
    const double drumHz[] = {55, 180, 3000, 110};
    // Paired by index with the frequencies above. The drum parts in midiTracks use these key
    // numbers directly, so a change here must be made there too.
    const int drumKeys[] = {36, 38, 42, 45};
    for (int d = 0; d < 4; ++d) {
        const std::string name = "d" + std::to_string(d) + ".wav";
        writeWav(sounds / "bench-kit" / name, 48000, 1, 0.6, drumHz[d], true);
        // A one-shot region ignores the note's end: the 120-tick drum notes last 0.125 s at 120
        // BPM, yet the whole 0.6 s sample plays.
        kit += "<region> sample=" + name + " key=" + std::to_string(drumKeys[d]) + " loop_mode=one_shot\n";
    }
    writeText(sounds / "bench-kit" / "bench-kit.sfz", kit);
    // Generator sounds.
    const char* generators[] = {"*saw", "*square", "*triangle", "*sine"};
    for (int g = 0; g < 4; ++g) {
        // These ids must match the names midiTracks builds from t % 4.
        const std::string id = "bench-gen" + std::to_string(g);
        fs::create_directories(sounds / id);
        writeText(sounds / id / (id + ".sfz"),
                  std::string("<region> sample=") + generators[g] + " ampeg_attack=0.005 ampeg_release=0.1\n");
    }
    for (const char* id : {"bench-multi", "bench-kit", "bench-gen0", "bench-gen1", "bench-gen2", "bench-gen3"})
        library.upsert(userSound(id));
}

// The 44 MIDI tracks, each on one of the installed instruments.
inline std::vector<Track> midiTracks() {
    std::vector<Track> tracks;
    for (int t = 0; t < kMidiTracks; ++t) {
        Track track;
        // Eight of the 44 tracks are drums: 3, 7, 14, 18, 25, 29, 36 and 40. Of the rest, twelve
        // play the multi-sample and 24 a generator sound.
        const bool drums = t % 11 == 3 || t % 11 == 7;
        track.soundID = drums ? "bench-kit" : t % 3 == 0 ? "bench-multi" : "bench-gen" + std::to_string(t % 4);
        std::vector<MIDINote> notes;
        for (std::uint32_t bar = 0; bar < kBars; ++bar) {
            // Two bars on, two bars off, each track at its own phase: sounding half the time.
            if (((bar + std::uint32_t(t)) / 2) % 2 == 1) continue;
            for (std::uint32_t beat = 0; beat < 4; ++beat) {
                const std::uint32_t at = bar * kBar + beat * 480;
                if (drums) {
                    notes.emplace_back(std::uint8_t(beat % 2 == 0 ? 36 : 38), 100, at, 120);
                    notes.emplace_back(std::uint8_t(42), 80, at, 120);
                    notes.emplace_back(std::uint8_t(42), 70, at + 240, 120);
                } else {
                    // The root lies between 40 and 69, so with the fifth on top no note exceeds
                    // 76, well within the multi-sample's keys. Track 5 on beat 3 of bar 0 gets 40
                    // + 1 + 6 = 47.
                    const int root = 40 + (t * 5) % 24 + int((bar + beat) % 4) * 2;
                    // A major triad, held for 470 of the beat's 480 ticks, so a note ends before
                    // the next beat can strike the same key.
                    for (const int step : {0, 4, 7}) notes.emplace_back(std::uint8_t(root + step), 90, at, 470);
                }
            }
        }
        track.blocks = {Block(0, double(kBars) * kBar, std::move(notes))};
        tracks.push_back(std::move(track));
    }
    return tracks;
}

}  // namespace mix_project_detail

// Owns a temporary folder with the sound library and the clip files. The request refers to those
// clips by path, so the object must outlive every render that uses it. The constructor fills the
// request first and then derives the document from it, so both describe the same mix.
struct MixBenchProject {
    std::filesystem::path home;
    MixdownRequest request;
    // The same project as a document, for the paths that play one (the arranger and the live engine).
    Arrangement document;

    MixBenchProject() {
        using namespace mix_project_detail;
        // mkdtemp replaces the X characters in place, so this must be a writable array, not a
        // pointer to a literal.
        char pattern[] = "/tmp/q-mixbench-XXXXXX";
        home = mkdtemp(pattern);
        // Set before installSounds, which is the first step here to use the shared library. The
        // variable holds for the whole process.
        setenv("QARN_APP_SUPPORT_HOME", home.c_str(), 1);
        installSounds();
        Arrangement song("bench");
        // Holds the MIDI tracks at 0 to 43 and the audio tracks at 44 to 63. The insert, send and
        // automation loops below pick tracks by this index, so the order of filling decides who
        // gets what.
        std::vector<std::string> trackIDs;
        for (Track& track : midiTracks()) {
            // The id is read before the track is moved away on the next line.
            trackIDs.push_back(track.id.string());
            song.tracks.push_back(std::move(track));
        }
        request.timeline = PlaybackTimelineBuilder::build(song, {}, true);
        request.sampleRate = kRate;
        request.tailSec = 0;
        for (std::size_t t = 0; t < song.tracks.size(); ++t) {
            const std::string id = song.tracks[t].id.string();
            request.trackSoundIDs[id] = song.tracks[t].soundID;
            request.trackVolumes[id] = -14;
            request.manualTrackVolumes[id] = -14;
            // Pans run from -80 to 80 in steps of 20; track 4 sits in the centre. The cast comes
            // before the subtraction because t is unsigned and would wrap below zero.
            request.trackPans[id] = float((t % 9) * 20) - 80;
        }

        // Audio tracks: 8-second 44.1 kHz clips placed every 16 seconds.
        for (int a = 0; a < kAudioTracks; ++a) {
            const fs::path clipFile = home / ("clip" + std::to_string(a) + ".wav");
            writeWav(clipFile, 44100, 2, 8.0, 110.0 + 37.0 * a, false);
            AudioTrackItem item("audio " + std::to_string(a));
            // A clip of 8 seconds fills four bars, and starts are eight bars apart, staggered by
            // up to three bars between tracks. The bound keeps the last clip inside the song: a
            // start at bar 88 would need 92 bars, so each track gets eleven clips.
            for (std::uint32_t bar = std::uint32_t(a % 4); bar + 4 <= kBars; bar += 8)
                item.clips.emplace_back(ClipAssetRef::external(clipFile.string()), double(bar * kBar), 8.0);
            item.volumeDb = -16;
            trackIDs.push_back(item.id.string());
            request.audioTracks.push_back(std::move(item));
        }

        // Buses: two reverbs and a delay.
        const EffectType busTypes[] = {EffectType::reverb, EffectType::reverb, EffectType::delay};
        // The sends below select buses by position, so all three must exist before that loop runs.
        for (int b = 0; b < 3; ++b) {
            MixBus bus("bus " + std::to_string(b));
            bus.volumeDb = -4;
            bus.effects = {EffectSlot(busTypes[b], {}, 1.0f)};
            request.buses.push_back(bus);
        }
        // Inserts, sends and automation.
        for (std::size_t t = 0; t < trackIDs.size(); ++t) {
            std::vector<EffectSlot> slots;
            if (t % 2 == 0) slots.emplace_back(EffectType::eq, EffectParamMap{}, 1.0f);
            // Added after the EQ, so on track 0 the compressor is the last slot, which the
            // parameter lane below depends on.
            if (t % 4 == 0) slots.emplace_back(EffectType::compressor, EffectParamMap{}, 1.0f);
            if (!slots.empty()) request.trackEffects[trackIDs[t]] = slots;
            // Odd tracks go round the buses in turn: 1 to the first, 3 to the second, 5 to the
            // third, 7 to the first again.
            if (t % 2 == 1)
                request.trackRoutes[trackIDs[t]].sends = {BusSend(request.buses[(t / 2) % 3].id.string(), -12)};
        }
        // Takes every fifth track from 0 to 35, all of them MIDI tracks. The volume swings between
        // -10 at bar 0 and -20 at bar 4 and back, with the last of 23 points at bar 88.
        for (std::size_t t = 0; t < 8; ++t) {
            AutomationLane lane;
            lane.target = AutomationTarget::volume();
            for (std::uint32_t bar = 0; bar <= kBars; bar += 4)
                lane.points.push_back(
                    {bar * kBar, (bar / 4) % 2 ? -20.0f : -10.0f, AutomationPoint::Interpolation::linear});
            request.automation[trackIDs[t * 5]].push_back(lane);
        }
        {
            // The lane finds its effect by slot id, so it must use the id of the slot already
            // stored in the request; a newly made slot would not serve.
            const EffectSlot& compressor = request.trackEffects[trackIDs[0]].back();
            AutomationLane lane;
            lane.target = AutomationTarget::effectParam(compressor.id, "threshold");
            lane.points = {{0, 0.2f, AutomationPoint::Interpolation::linear},
                           {kBars * kBar, 0.8f, AutomationPoint::Interpolation::linear}};
            // Appended, since track 0 already has a volume lane from the loop above.
            request.automation[trackIDs[0]].push_back(lane);
        }
        request.masterEffects = {EffectSlot(EffectType::eq, {}, 1.0f), EffectSlot(EffectType::compressor, {}, 1.0f),
                                 EffectSlot(EffectType::limiter, {}, 1.0f)};

        // The copy is made from the same song the timeline was built from, so the track ids still
        // match the keys of the request's maps.
        document = song;
        document.audioTracks = request.audioTracks;
        document.buses = request.buses;
        document.masterEffects = request.masterEffects;
        document.automation = request.automation;
        // Even tracks have no route entry and get a default routing. Using find instead of
        // operator[] avoids adding empty entries to the request.
        const auto routeOf = [this](const std::string& id) {
            auto route = request.trackRoutes.find(id);
            return route == request.trackRoutes.end() ? TrackRouting{} : route->second;
        };
        for (Track& track : document.tracks) {
            const std::string id = track.id.string();
            // Only MIDI tracks have entries in the volume and pan maps, and at() throws if one is
            // missing. Audio items already carry their volume from the copy above.
            track.volumeDb = request.trackVolumes.at(id);
            track.panPos = request.trackPans.at(id);
            if (auto effects = request.trackEffects.find(id); effects != request.trackEffects.end())
                track.effects = effects->second;
            track.outputBusID = routeOf(id).outputBusID;
            track.sends = routeOf(id).sends;
        }
        // The request keeps the effects and sends of audio tracks in maps keyed by id, while the
        // document needs them on the items themselves.
        for (AudioTrackItem& item : document.audioTracks) {
            const std::string id = item.id.string();
            if (auto effects = request.trackEffects.find(id); effects != request.trackEffects.end())
                item.effects = effects->second;
            item.outputBusID = routeOf(id).outputBusID;
            item.sends = routeOf(id).sends;
        }
    }
    ~MixBenchProject() {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor; the folder is then simply left behind.
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    // A copy would share the folder and delete it when destroyed, while the other object still
    // needs it. Declaring these also rules out moves, so the project is passed by reference.
    MixBenchProject(const MixBenchProject&) = delete;
    MixBenchProject& operator=(const MixBenchProject&) = delete;
};

}  // namespace qarn::bench
