/*
 * Builds short signals, stores them as sound files and measures what an engine plays back from
 * them. A test makes frames with the sine or constant generator, writes them next to an instrument
 * text, lets a Synth render into a left and a right buffer, then reads pitch or level off one
 * buffer. The helpers share no state, so each call depends on its arguments and on the files it is
 * given.
 */
#pragma once
// Instruments made by the tests: sample files written with libsndfile, and helpers that render an
// engine and measure what it played.
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sfz/Synth.h"

namespace qarn::sfz::testing {

struct Rendered {
    std::vector<float> left, right;
};

// Writes interleaved frames; `format` is a libsndfile major type and encoding.
inline bool writeSound(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels, int rate,
                       int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                       std::optional<std::pair<int, int>> loop = std::nullopt) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    if (loop) {
        SF_INSTRUMENT instrument{};
        instrument.basenote = 60;
        instrument.velocity_hi = 127;
        instrument.key_hi = 127;
        instrument.loop_count = 1;
        instrument.loops[0].mode = SF_LOOP_FORWARD;
        instrument.loops[0].start = static_cast<unsigned>(loop->first);
        instrument.loops[0].end = static_cast<unsigned>(loop->second);
        sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument);
    }
    // The division drops an incomplete last frame: 5 samples in 2 channels give 2 frames. A short
    // write makes the result false.
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
    const bool ok = sf_writef_float(file, interleaved.data(), frames) == frames;
    sf_close(file);
    return ok;
}

inline std::vector<float> sineFrames(double frequency, int rate, double seconds, double amplitude = 0.5) {
    // The length is cut to whole frames, so 0.0101 s at 1000 Hz gives 10.
    std::vector<float> out(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate));
    }
    return out;
}

inline std::vector<float> constantFrames(float value, int rate, double seconds) {
    return std::vector<float>(static_cast<std::size_t>(rate * seconds), value);
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Renders `frames` frames in blocks of at most 512.
inline Rendered render(Synth& synth, std::size_t frames, int block = 512) {
    Rendered out{std::vector<float>(frames), std::vector<float>(frames)};
    // The last block takes what is left: 1000 frames go out as 512 and then 488. The block size
    // must be above zero, or the loop would not advance.
    for (std::size_t at = 0; at < frames; at += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), frames - at));
        synth.render(out.left.data() + at, out.right.data() + at, n);
    }
    return out;
}

// The frequency of a periodic signal from its rising zero crossings, interpolated between frames.
inline double measuredFrequency(const std::vector<float>& signal, double rate, std::size_t from = 0) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < signal.size(); ++i) {
        if (signal[i - 1] < 0 && signal[i] >= 0) {
            // A straight line between the two samples places the crossing: -0.25 at frame 9 and
            // 0.75 at frame 10 cross at 9.25.
            const double at = static_cast<double>(i - 1) + signal[i - 1] / (signal[i - 1] - signal[i]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // Several crossings enclose one period fewer than their number, so 11 crossings span 10
    // periods.
    return (crossings - 1) * rate / (last - first);
}

// The range excludes its end, which must lie above its start and within the signal.
inline double rms(const std::vector<float>& signal, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(signal[i]) * signal[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

inline double decibels(double ratio) { return 20 * std::log10(ratio); }

}  // namespace qarn::sfz::testing
