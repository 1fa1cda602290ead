/*
 * Builds Standard MIDI File bytes from the arrangement, either as one format 1 file for export or
 * as a separate format 0 file for each track that has blocks. Both routes collect events through
 * gather and encode them with MIDIWriter. The export route starts from a file holding just the
 * tempo track, then appends one chunk per enabled track and raises the track count in the header
 * each time. Disk writing, feedback recording and error logging sit in thin wrappers around that
 * builder.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "arranger/Arranger.h"
#include "foundation/Logger.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "midi/ByteWriting.h"
#include "midi/MIDIWriter.h"
#include "model/catalogue/InstrumentName.h"
#include "platform/Files.h"
#include "theory/BlockFeedbackRecorder.h"

namespace qarn {

namespace midi_export_detail {

// Event ticks are written without scaling, so block and note positions are taken to be 480 to the
// quarter note.
constexpr uint16_t exportTPQ = 480;

// A non-negative real tick with the fraction dropped; out-of-range values saturate.
uint32_t wholeTick(double tick) {
    // The negated comparison also catches NaN, which must not reach the cast below: converting a
    // double outside the target's range is undefined.
    if (!(tick > 0)) return 0;
    if (tick >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(tick);
}

struct GatheredEvents {
    std::vector<MIDINote> notes;
    std::vector<MIDICCEvent> ccEvents;
};

// Unmuted notes and all controller events of the unmuted blocks at absolute ticks, pitches moved by
// the block's transposition (kept within MIDI's range) so the file sounds as the song does.
GatheredEvents gather(const std::vector<Block>& blocks) {
    GatheredEvents gathered;
    for (const Block& block : blocks) {
        if (block.isMuted) continue;
        const uint32_t offset = wholeTick(block.startTick);
        for (const MIDINote& note : block.notes) {
            if (note.isMuted) continue;
            MIDINote placed = note;
            placed.startTick = offset + note.startTick;
            // The sum is made in 64 bits so that it cannot wrap before the limit applies. Note 120
            // moved up by 12 gives 132 and is stored as 127.
            placed.note = static_cast<uint8_t>(std::clamp<int64_t>(int64_t(note.note) + block.transpose, 0, 127));
            gathered.notes.push_back(std::move(placed));
        }
        for (const MIDICCEvent& cc : block.ccEvents) {
            MIDICCEvent placed = cc;
            placed.startTick = offset + cc.startTick;
            gathered.ccEvents.push_back(std::move(placed));
        }
    }
    return gathered;
}

uint8_t fallbackProgram(const Track& track) {
    return TrackSoundResolver::sound(track, SoundLibraryStore::shared()).gmFallback;
}

// Keeps the tempo within 40 to 300 beats per minute: 120 gives 500000, 300 or more gives 200000,
// and 40 or less gives 1500000. The largest result still fits the three bytes of a tempo event.
// NaN fails the first comparison and is treated as 300.
uint32_t microsecondsPerQuarter(double tempo) {
    if (!(tempo < 300)) return 200000;
    return static_cast<uint32_t>(60000000.0 / std::max(tempo, 40.0));
}

// The length counts the body alone, without the tag or the length field, so the body must be
// complete, end-of-track event included, before it comes here.
void appendChunk(std::vector<uint8_t>& file, const std::vector<uint8_t>& body) {
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    bytes::append(file, bytes::bigEndianBytes(MIDIWriter::chunkLength(body.size())));
    file.insert(file.end(), body.begin(), body.end());
}

}  // namespace midi_export_detail

std::vector<uint8_t> Arranger::emptyFormat1MIDI(uint16_t tpq, const std::vector<TempoSlot>& tempos,
                                                const std::vector<TimeSignatureSlot>&) {
    using namespace midi_export_detail;
    std::vector<TempoSlot> slots = tempos;
    // Without any tempo the file gets 120 beats per minute at tick 0.
    if (slots.empty()) slots.emplace_back(0, 120);
    // Delta times need ascending ticks. The stable sort keeps slots on the same tick in their
    // given order, so the one listed last is the one that stays in force.
    std::stable_sort(slots.begin(), slots.end(),
                     [](const TempoSlot& a, const TempoSlot& b) { return a.tick < b.tick; });

    std::vector<uint8_t> body;
    uint32_t previous = 0;
    for (const TempoSlot& slot : slots) {
        const uint32_t tick = wholeTick(slot.tick);
        // Events store the distance from the one before: slots at 0, 960 and 1920 are written as
        // 0, 960 and 960.
        bytes::writeVLQ(body, tick >= previous ? tick - previous : 0);
        previous = std::max(previous, tick);
        const uint32_t mpq = microsecondsPerQuarter(slot.tempo);
        // The tempo goes out as three bytes, highest first, so 500000 becomes 07 A1 20.
        body.insert(body.end(), {0xFF, 0x51, 0x03, uint8_t(mpq >> 16), uint8_t(mpq >> 8), uint8_t(mpq)});
    }
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});

    // The header says format 1 with one track, the tempo track. injectTrack later raises that
    // count.
    std::vector<uint8_t> file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 1};
    bytes::append(file, bytes::bigEndianBytes(tpq));
    appendChunk(file, body);
    return file;
}

// Data shorter than the 14-byte header, or without its tag, is returned unchanged and the track is
// not added. Otherwise the big-endian count in bytes 10 and 11 goes up by one, for example from 00
// 01 to 00 02.
std::vector<uint8_t> Arranger::injectTrack(std::vector<uint8_t> file, const std::vector<uint8_t>& trackData) {
    if (file.size() < 14 || std::string_view(reinterpret_cast<const char*>(file.data()), 4) != "MThd") return file;
    const uint16_t count = static_cast<uint16_t>((file[10] << 8 | file[11]) + 1);
    file[10] = uint8_t(count >> 8);
    file[11] = uint8_t(count);
    midi_export_detail::appendChunk(file, trackData);
    return file;
}

std::vector<uint8_t> Arranger::buildExportMIDI(std::optional<TickRange> region) const {
    using namespace midi_export_detail;
    const auto& tracks = arrangement_.tracks;
    // Throws when no track has a block. Disabled tracks count here, so an arrangement whose blocks
    // all lie on disabled tracks yields a file with just the tempo track.
    if (std::none_of(tracks.begin(), tracks.end(), [](const Track& t) { return !t.blocks.empty(); })) {
        throw MIDIExportError();
    }
    std::vector<uint8_t> file = emptyFormat1MIDI(exportTPQ, arrangement_.tempos, arrangement_.timeSignatures);
    const InstrumentName::Mapping drums = InstrumentName::defaultMapping("drum");
    for (const Track& track : tracks) {
        if (!track.isEnabled || track.blocks.empty()) continue;
        GatheredEvents events = gather(track.blocks);
        if (region) {
            // Keeps notes that overlap the region, which excludes its upper end. For 480 to 960, a
            // note from 0 to 480 is dropped and one from 0 to 481 stays. Kept notes are neither
            // cut nor moved, and controller events are not filtered.
            std::erase_if(events.notes, [&](const MIDINote& note) {
                const uint32_t end = note.startTick + note.durationTicks;
                return !(note.startTick < region->upper && end > region->lower);
            });
        }
        // Drum tracks use the mapped drum channel, or 9 if the mapping has none, and also send a
        // bank. The other tracks share channel 0 and are told apart by their chunks.
        const uint8_t channel = track.isDrumTrack ? drums.channel.value_or(9) : 0;
        const std::optional<uint8_t> bank = track.isDrumTrack ? std::optional<uint8_t>(drums.msb) : std::nullopt;
        file = injectTrack(std::move(file), MIDIWriter::encodeTrackEvents(events.notes, events.ccEvents, 0,
                                                                          fallbackProgram(track), channel, bank));
    }
    return file;
}

void Arranger::exportMIDI(const std::filesystem::path& path, std::optional<TickRange> region) {
    // The bytes are built before the path is touched, so an arrangement that cannot be exported
    // leaves an existing file as it was.
    const std::vector<uint8_t> bytes = buildExportMIDI(region);
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    bool annotated = false;
    for (const Track& track : arrangement_.tracks) {
        for (const Block& block : track.blocks) annotated = annotated || block.annotation.has_value();
    }
    BlockFeedbackRecorder::record(BlockFeedbackRecorder::Action::exported, annotated);
    Logger::info("Exported: " + path.string());
}

// Turns a thrown error into a log entry and an empty result, for callers that do not handle
// exceptions.
std::optional<std::vector<uint8_t>> Arranger::exportData() {
    try {
        return buildExportMIDI(std::nullopt);
    } catch (const std::exception& error) {
        Logger::error("exportData: " + std::string(error.what()));
        return std::nullopt;
    }
}

// Disabled tracks are included, unlike in the export, and drum tracks stay on channel 0 without a
// bank. An audition replaces the blocks of its track with those of its snapshot.
std::map<std::string, std::vector<uint8_t>> Arranger::previewPerTrackMIDI(
    const std::optional<TrackAudition>& audition) const {
    using namespace midi_export_detail;
    std::map<std::string, std::vector<uint8_t>> files;
    for (const Track& track : arrangement_.tracks) {
        const std::string id = track.id.string();
        const bool auditioned = audition && audition->trackID == id;
        const std::vector<Block>& blocks = auditioned ? audition->snapshot.blocks : track.blocks;
        if (blocks.empty()) continue;
        const GatheredEvents events = gather(blocks);
        files[id] = MIDIWriter::format0MIDI(
            MIDIWriter::encodeTrackEvents(events.notes, events.ccEvents, 0, fallbackProgram(track), 0, std::nullopt),
            exportTPQ);
    }
    // The result may be empty here, when the auditioned track is unknown or its snapshot has no
    // blocks.
    if (audition && audition->soloOnly) {
        std::erase_if(files, [&](const auto& entry) { return entry.first != audition->trackID; });
    }
    return files;
}

}  // namespace qarn
