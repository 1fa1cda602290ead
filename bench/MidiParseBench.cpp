// Parse throughput of the MIDI file reader on large synthetic files.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "midi/MIDIParser.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The value is cut into 7-bit groups, lowest first, and written back highest first, with the top
// bit set on all bytes but the last. 200 gives the groups 0x48 and 0x01 and is written as 0x81
// 0x48. The do loop runs once even for zero, which therefore takes one byte.
void appendVLQ(Bytes& out, std::uint32_t value) {
    std::uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = std::uint8_t(value & 0x7F);
        value >>= 7;
    } while (value);
    while (count-- > 1) out.push_back(groups[count] | 0x80);
    out.push_back(groups[0]);
}

void appendBytes(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) out.push_back(b);
}

void appendBE32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

// `tracks` tracks of `notesPerTrack` notes each, with controllers and pitch bends between them;
// `running` writes channel messages in running status (the common case in real files).
Bytes makeFile(int tracks, int notesPerTrack, bool running) {
    // The fixed seed and the same draws in both modes mean that files with and without running
    // status hold the same events and differ only in status bytes.
    std::mt19937 random(42);
    Bytes file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    file.push_back(std::uint8_t(tracks >> 8));
    file.push_back(std::uint8_t(tracks));
    // The division 0x01E0 is 480 ticks per quarter note, high byte first.
    file.push_back(0x01);
    file.push_back(0xE0);
    for (int t = 0; t < tracks; ++t) {
        Bytes events;
        const std::uint8_t channel = std::uint8_t(t % 16);
        appendBytes(events, {0x00, 0xFF, 0x03, 0x05, 'T', 'r', 'a', 'c', 'k'});
        // The tempo 0x07A120 is 500000 microseconds per quarter note, or 120 BPM.
        if (t == 0) appendBytes(events, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
        // Zero matches no channel status, so the first channel event of each track writes its
        // status byte in either mode.
        std::uint8_t status = 0;
        auto channelEvent = [&](std::uint32_t delta, std::uint8_t s, std::uint8_t a, int b) {
            appendVLQ(events, delta);
            if (!running || s != status) events.push_back(s);
            status = s;
            events.push_back(a);
            if (b >= 0) events.push_back(std::uint8_t(b));
        };
        for (int n = 0; n < notesPerTrack; ++n) {
            const std::uint8_t note = std::uint8_t(36 + random() % 60);
            channelEvent(random() % 240, 0x90 | channel, note, 1 + int(random() % 127));
            if (n % 8 == 0) channelEvent(0, 0xB0 | channel, 1, int(random() % 128));
            if (n % 16 == 0) channelEvent(0, 0xE0 | channel, 0, int(random() % 128));
            // The note ends as a note-on of velocity 0, which leaves the status unchanged; this is
            // why sounding notes above draw velocities from 1 up.
            channelEvent(random() % 480, 0x90 | channel, note, 0);
        }
        appendBytes(events, {0x00, 0xFF, 0x2F, 0x00});
        appendBytes(file, {'M', 'T', 'r', 'k'});
        // The chunk length is known only once the events, end-of-track included, are complete,
        // hence the separate buffer.
        appendBE32(file, std::uint32_t(events.size()));
        file.insert(file.end(), events.begin(), events.end());
    }
    return file;
}

void BM_ParseLargeFile(benchmark::State& state) {
    const Bytes file = makeFile(16, int(state.range(0)), state.range(1) != 0);
    std::size_t notes = 0;
    for (auto _ : state) {
        auto output = qarn::MIDIParser::parse(std::span<const std::uint8_t>(file));
        // Reset on each pass, so the counter reports the notes of one file.
        notes = 0;
        for (const auto& track : output.tracks) notes += track.notes.size();
        benchmark::DoNotOptimize(output);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file.size()));
    state.counters["fileMB"] = double(file.size()) / 1e6;
    state.counters["notes"] = double(notes);
}
// Notes per track; 1 = running status, 0 = a status byte on every event.
BENCHMARK(BM_ParseLargeFile)->Args({50000, 1})->Args({50000, 0})->Args({500, 1})->Unit(benchmark::kMillisecond);

}  // namespace
