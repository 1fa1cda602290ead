/*
 * Turns the bytes of a Standard MIDI File into tracks of notes and controls, with one tempo map
 * and one time signature map for the whole file. parse checks the header and walks the chunks by
 * their declared lengths; readTrack decodes each track chunk and passes meta events to readMeta. A
 * note is stored when its note-off meets the earliest matching note-on in OpenNotes, which serves
 * every track in turn and is emptied after each. The maps are sorted and thinned only after the
 * last chunk. Of the content, only a bad header raises ParseError; cut-off track data just ends
 * the track early.
 */
#include "midi/MIDIParser.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "midi/ByteReading.h"
#include "platform/Unicode.h"

namespace qarn::MIDIParser {

namespace {

using bytes::ByteSpan;
using bytes::readByte;
using bytes::readUInt16BE;
using bytes::readUInt32BE;
using bytes::readVLQ;

// Ticks stop here instead of wrapping round.
constexpr std::uint32_t maxTickValue = std::numeric_limits<std::uint32_t>::max();

// The array size 5 counts the terminating zero of a four-letter literal; only the four letters are
// compared, and only after the bounds check.
bool hasIdentifier(ByteSpan data, std::size_t at, const char (&id)[5]) {
    return bytes::hasBytes(data, at, 4) && std::memcmp(data.data() + at, id, 4) == 0;
}

// ---- Track names: UTF-8 when valid, Mac OS Roman otherwise, trimmed of white space.

constexpr std::array<char16_t, 128> macRomanHigh = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Plain ASCII is valid UTF-8 and takes the first path.
std::string decodeName(ByteSpan body) {
    std::string_view raw(reinterpret_cast<const char*>(body.data()), body.size());
    if (unicode::isValidUTF8(raw)) return unicode::trimmed(raw);
    std::string text;
    // Each table entry is a 16-bit code point, which takes at most three bytes in UTF-8.
    text.reserve(body.size() * 3);
    for (std::uint8_t byte : body)
        unicode::appendUTF8(text, byte < 0x80 ? char32_t(byte) : char32_t(macRomanHigh[byte - 0x80]));
    return unicode::trimmed(text);
}

// ---- Open notes: first in, first out per channel and pitch (key = channel * 256 + note).

class OpenNotes {
public:
    // The value -1 means "no node" in the heads, tails and links, because 0 is a valid index.
    OpenNotes() {
        head_.fill(-1);
        tail_.fill(-1);
        listed_.fill(false);
    }

    // Appends to the queue of the key. Nodes freed by close are reused first, so storage grows
    // with the notes open at once, not with all notes of the chunk.
    void open(std::size_t key, std::uint32_t tick, std::uint8_t velocity) {
        std::int32_t index;
        if (free_ >= 0) {
            index = free_;
            // The link to the next free node must be read before the node is overwritten on the
            // following line.
            free_ = nodes_[std::size_t(index)].next;
            nodes_[std::size_t(index)] = {tick, -1, velocity};
        } else {
            // Only a chunk of gigabytes of unanswered note-ons gets here; such notes stay unread.
            if (nodes_.size() >= std::size_t(std::numeric_limits<std::int32_t>::max())) return;
            index = std::int32_t(nodes_.size());
            nodes_.push_back({tick, -1, velocity});
        }
        if (tail_[key] >= 0) {
            nodes_[std::size_t(tail_[key])].next = index;
        } else {
            head_[key] = index;
            // A key is listed once per chunk, even when its queue empties and fills again, so
            // used_ holds at most 4096 entries.
            if (!listed_[key]) {
                listed_[key] = true;
                used_.push_back(std::uint16_t(key));
            }
        }
        tail_[key] = index;
    }

    // The earliest open note of `key`, removed; nothing when none is open.
    bool close(std::size_t key, std::uint32_t& startTick, std::uint8_t& velocity) {
        // With note-ons at ticks 0 and 10 and note-offs at 20 and 30, the first close returns 0
        // and the second 10, giving notes 0 to 20 and 10 to 30.
        std::int32_t index = head_[key];
        if (index < 0) return false;
        Node& node = nodes_[std::size_t(index)];
        startTick = node.startTick;
        velocity = node.velocity;
        head_[key] = node.next;
        // An emptied queue must lose its tail as well, or the next open would link its note behind
        // a freed node and leave the head empty.
        if (head_[key] < 0) tail_[key] = -1;
        // The same field now links the free list, so the head had to take its value first.
        node.next = free_;
        free_ = index;
        return true;
    }

    // Forgets every open note (end of a chunk).
    void clear() {
        // Resets only the keys this chunk touched instead of all 4096.
        for (std::uint16_t key : used_) {
            head_[key] = tail_[key] = -1;
            listed_[key] = false;
        }
        used_.clear();
        nodes_.clear();
        free_ = -1;
    }

private:
    // Covers every channel and any byte as a note. Data bytes are below 128, so the largest key
    // readTrack forms is 15 * 256 + 127 = 3967.
    static constexpr std::size_t keyCount = std::size_t{16} * 256;
    struct Node {
        std::uint32_t startTick;
        std::int32_t next;
        std::uint8_t velocity;
    };
    std::vector<Node> nodes_;
    std::int32_t free_ = -1;
    std::array<std::int32_t, keyCount> head_;
    std::array<std::int32_t, keyCount> tail_;
    std::array<bool, keyCount> listed_;
    std::vector<std::uint16_t> used_;
};

// The last tempo and time signature of one chunk in file order. An empty value means the chunk had
// none, and parse then keeps what an earlier chunk set.
struct ChunkResult {
    std::optional<double> lastTempo;
    std::optional<std::pair<int, int>> lastTimeSignature;
};

// The largest exponent whose power of two an int holds; larger ones give 0.
constexpr std::uint8_t maxDenominatorExponent = 30;

// Expects the position just after the 0xFF byte. A missing type or an overlong body ends the call
// without storing anything.
void readMeta(ByteSpan data, std::size_t& pos, std::uint32_t tick, Output::Track& track, Output& output,
              ChunkResult& result) {
    auto type = readByte(data, pos);
    if (!type) return;
    std::uint32_t length = readVLQ(data, pos);
    // A body past the end of the data is not consumed: what follows the length is read as events.
    if (!bytes::hasBytes(data, pos, length)) return;
    ByteSpan body = data.subspan(pos, length);
    pos += length;
    switch (*type) {
        case 0x51: {
            if (length < 3) break;
            // Microseconds per quarter note in three bytes: 07 A1 20 is 500000, which gives 120
            // beats per minute.
            std::uint32_t micros = (std::uint32_t(body[0]) << 16) | (body[1] << 8) | body[2];
            if (micros == 0) break;  // would be an infinite tempo
            double bpm = 60'000'000.0 / double(micros);
            output.tempoMap.push_back({tick, bpm});
            result.lastTempo = bpm;
            break;
        }
        case 0x58: {
            if (length < 4) break;
            int numerator = body[0];
            // The file stores the denominator as a power of two: 3 means 8. The limit keeps the
            // shift within an int.
            int denominator = body[1] <= maxDenominatorExponent ? (1 << body[1]) : 0;
            output.timeSignatureMap.push_back({tick, numerator, denominator});
            result.lastTimeSignature = std::pair{numerator, denominator};
            break;
        }
        case 0x03: {
            // The first usable name wins; later ones are ignored.
            if (length < 1 || track.trackName) break;
            std::string name = decodeName(body);
            // A name of nothing but white space leaves the track unnamed, so a later name event
            // can still supply one.
            if (!name.empty()) track.trackName = std::move(name);
            break;
        }
        // Other types, end of track among them, have been stepped over already; reading stops at
        // the declared chunk end.
        default: break;
    }
}

// Reads the events of one chunk whose content starts at `pos` and is declared to end at `end`
// (events may run past `end`, never past the data).
ChunkResult readTrack(ByteSpan data, std::size_t pos, std::uint64_t end, Output::Track& track, Output& output,
                      OpenNotes& openNotes) {
    ChunkResult result;
    std::uint32_t tick = 0;
    std::uint8_t status = 0;  // 0: no running status yet

    // A note-off without an open note adds nothing. Notes are stored in the order they end, not
    // the order they start. The tick never decreases, so the subtraction cannot wrap.
    const auto closeNote = [&](std::uint8_t channel, std::uint8_t note) {
        std::uint32_t startTick;
        std::uint8_t velocity;
        if (openNotes.close(std::size_t(channel) * 256 + note, startTick, velocity))
            track.notes.push_back({startTick, tick - startTick, note, velocity, channel});
    };

    // A data byte of a channel message, stepping past it; nothing (and `pos` unchanged) at the end
    // of the data or at a status byte, which then starts the next event at the same tick.
    bool interrupted = false;
    // The flag separates a status byte in the wrong place from the end of the data: the first
    // resumes decoding at that byte, the second ends the loop.
    const auto readData = [&](std::size_t& at) -> std::optional<std::uint8_t> {
        if (at >= data.size()) return std::nullopt;
        if (data[at] & 0x80) {
            interrupted = true;
            return std::nullopt;
        }
        return data[at++];
    };

    while (pos < end && pos < data.size()) {
        // For 90 3C 80 3C 40 the note-on lacks its velocity and is dropped, and 80 is taken as the
        // next status at the same tick. Reading a delta here would swallow it.
        if (interrupted) {
            interrupted = false;  // no delta before the interrupting status byte
        } else {
            std::uint32_t delta = readVLQ(data, pos);
            // The comparison is made before adding, so it cannot overflow: at tick 0xFFFFFFF0 a
            // delta of 0x20 exceeds the remaining 0xF and gives the maximum.
            tick = delta > maxTickValue - tick ? maxTickValue : tick + delta;
        }
        // A delta with no event after it still counts towards the track's length.
        if (pos >= data.size()) break;
        if (data[pos] & 0x80) {
            // The status is kept for later events; when a data byte comes first, the previous
            // status applies and the byte is left for the event to read.
            status = data[pos++];
        } else if (status == 0) {
            break;  // a data byte without any status
        }
        const std::uint8_t channel = status & 0x0F;
        switch (status >> 4) {
            case 0x8: {
                auto note = readData(pos);
                // The release velocity must be present but is not kept.
                if (!note || !readData(pos)) break;
                closeNote(channel, *note);
                break;
            }
            case 0x9: {
                auto note = readData(pos);
                if (!note) break;
                auto velocity = readData(pos);
                if (!velocity) break;
                // Velocity 0 on a note-on closes the note, which lets files use running status for
                // both on and off.
                if (*velocity == 0) closeNote(channel, *note);
                else openNotes.open(std::size_t(channel) * 256 + *note, tick, *velocity);
                break;
            }
            case 0xA:
                // Poly pressure is read past, not stored; so is channel pressure below, which has
                // a single byte.
                if (readData(pos)) readData(pos);
                break;
            case 0xB: {
                auto controller = readData(pos);
                if (!controller) break;
                auto value = readData(pos);
                if (!value) break;
                track.controls.push_back({tick, ControlEvent::CC{*controller, *value}, channel});
                break;
            }
            case 0xC: {
                auto program = readData(pos);
                if (program) track.controls.push_back({tick, ControlEvent::ProgramChange{*program}, channel});
                break;
            }
            case 0xD: readData(pos); break;
            case 0xE: {
                auto low = readData(pos);
                if (!low) break;
                auto high = readData(pos);
                if (!high) break;
                // The low seven bits come first in the file: 0 then 64 gives 8192, the centre
                // position.
                track.controls.push_back({tick, ControlEvent::PitchBend{std::uint16_t(*high * 128 + *low)}, channel});
                break;
            }
            default:
                if (status == 0xF0 || status == 0xF7) {
                    std::uint32_t length = readVLQ(data, pos);
                    // System exclusive data is skipped by its length. Unlike a meta body, one that
                    // runs past the data ends the track.
                    pos = bytes::hasBytes(data, pos, length) ? pos + length : data.size();
                } else if (status == 0xFF) {
                    readMeta(data, pos, tick, track, output, result);
                }
                break;  // other system statuses carry no data here
        }
    }
    // The tick of the last delta, which can lie after the end of the last note.
    track.totalTicks = tick;
    openNotes.clear();  // notes never closed yield nothing
    return result;
}

// Orders the events by tick, keeping the last of each tick in file order.
template <class Event> void makeMap(std::vector<Event>& events) {
    // The sort must be stable: events of one tick stay in file order, so the loop below keeps the
    // last. Ticks 480, 0, 480 with tempos 100, 120, 90 become 120 at 0 and 90 at 480.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.tick < b.tick; });
    std::vector<Event> map;
    map.reserve(events.size());
    for (const Event& event : events) {
        if (!map.empty() && map.back().tick == event.tick) map.back() = event;
        else map.push_back(event);
    }
    events = std::move(map);
}

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& url) {
    // Regular files only: the size is known up front, so a device or pipe cannot make the read
    // grow without bound (file_size reports those as unsupported).
    const std::uintmax_t size = std::filesystem::file_size(url);
    if (size > std::uintmax_t(std::numeric_limits<std::streamsize>::max()))
        throw std::filesystem::filesystem_error("cannot read the file", url,
                                                std::make_error_code(std::errc::file_too_large));
    // Cleared so that an old error is not reported for this file. A stream need not set errno,
    // hence the fallback to EIO.
    errno = 0;
    std::ifstream in(url, std::ios::binary);
    if (!in) {
        int error = errno != 0 ? errno : EIO;
        throw std::filesystem::filesystem_error("cannot read the file", url,
                                                std::error_code(error, std::generic_category()));
    }
    std::vector<std::uint8_t> contents(static_cast<std::size_t>(size));
    // A short read sets the end and fail flags but not the bad flag, so a file that shrank passes
    // the check below. Bytes added after the size was taken are not read.
    in.read(reinterpret_cast<char*>(contents.data()), std::streamsize(size));
    if (in.bad())
        throw std::filesystem::filesystem_error("cannot read the file", url, std::make_error_code(std::errc::io_error));
    contents.resize(std::size_t(in.gcount()));  // the file may have shrunk meanwhile
    return contents;
}

}  // namespace

// The length of the longest track, or 0 when there are no tracks.
std::uint32_t Output::maxTick() const {
    std::uint32_t result = 0;
    for (const Track& track : tracks) result = std::max(result, track.totalTicks);
    return result;
}

ParseError::ParseError(Code code)
    : Error("The file is not a Standard MIDI file: its header is missing or damaged."), code_(code) {}

std::string ParseError::describe() const {
    switch (code_) {
        case Code::invalidHeader: return "invalidHeader";
    }
    return "invalidHeader";
}

// Fourteen bytes are the identifier (4), the length (4) and three 16-bit fields (6). A declared
// length above 6 is accepted.
Output parse(std::span<const std::uint8_t> data) {
    if (data.size() < 14 || !hasIdentifier(data, 0, "MThd") || readUInt32BE(data, 4) < 6)
        throw ParseError(ParseError::Code::invalidHeader);

    Output output;
    output.format = readUInt16BE(data, 8);
    output.numTracks = readUInt16BE(data, 10);
    output.ticksPerQuarter = readUInt16BE(data, 12);

    // The tables hold 4096 entries each, so they live on the heap and one instance is reused for
    // all tracks.
    auto openNotes = std::make_unique<OpenNotes>();
    // Any extra header bytes are skipped by using the declared length. The 64-bit offset cannot
    // wrap when 32-bit lengths are added.
    std::uint64_t chunk = 8 + std::uint64_t(readUInt32BE(data, 4));
    for (unsigned visit = 0; visit < output.numTracks; ++visit) {
        // Fewer than eight bytes cannot hold a chunk's identifier and length, so the walk ends and
        // the tracks read so far are kept.
        if (chunk > data.size() || data.size() - chunk < 8) break;
        const std::size_t start = std::size_t(chunk);
        // May lie past the data when the chunk is cut short: readTrack then stops at the last
        // byte, and the next pass of the loop breaks.
        const std::uint64_t contentEnd = chunk + 8 + readUInt32BE(data, start + 4);
        if (hasIdentifier(data, start, "MTrk")) {
            Output::Track& track = output.tracks.emplace_back();
            ChunkResult result = readTrack(data, start + 8, contentEnd, track, output, *openNotes);
            // Later chunks override earlier ones, so these single values come from the last chunk
            // that has them, whatever its ticks.
            if (result.lastTempo) output.tempo = *result.lastTempo;
            if (result.lastTimeSignature) output.timeSignature = *result.lastTimeSignature;
        }
        // The next chunk starts at the declared end, wherever readTrack stopped.
        chunk = contentEnd;
    }

    // Done after all chunks because the events of several tracks share each map, and a later track
    // can add earlier ticks.
    makeMap(output.tempoMap);
    makeMap(output.timeSignatureMap);
    return output;
}

Output parse(const std::filesystem::path& url) {
    std::vector<std::uint8_t> contents = readWholeFile(url);
    return parse(std::span<const std::uint8_t>(contents));
}

}  // namespace qarn::MIDIParser
