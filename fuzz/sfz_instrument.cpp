// The SFZ instrument reader on arbitrary text: the input is a small file tree (parts separated by
// NUL bytes: main.sfz, inc/a.sfz, inc/sub/b.sfz, c.sfz) so that #include has something to find.
// Every region's numbers lie in their opcode's range; the expansion of the main file is a fixed
// point and reads as the same instrument; an engine loading it plays a few notes with finite output
// and within its voice count, through note-offs, the pedal and controller resets. Two small WAV
// files (mono, and stereo with a loop) sit beside the instrument for its regions to name; a check
// of its samples without reading them finds no more missing than the load does.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "sfz/Parser.h"
#include "sfz/Preprocessor.h"
#include "sfz/SampleCheck.h"
#include "sfz/Synth.h"

namespace {

namespace fs = std::filesystem;
using namespace qarn::sfz;

bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

void requireInRange(const Region& r) {
    QARN_FUZZ_REQUIRE(within(r.lokey, -1, 127) && within(r.hikey, -1, 127));
    QARN_FUZZ_REQUIRE(r.lovel <= 127 && r.hivel <= 127 && r.pitchKeycenter <= 127);
    QARN_FUZZ_REQUIRE(within(r.pitchKeytrack, -1200, 1200) && within(r.tune, -9600, 9600));
    QARN_FUZZ_REQUIRE(within(r.transpose, -127, 127));
    QARN_FUZZ_REQUIRE(within(r.bendUp, -9600, 9600) && within(r.bendDown, -9600, 9600));
    QARN_FUZZ_REQUIRE(within(r.volume, -144, 48) && within(r.amplitude, 0, 100));
    QARN_FUZZ_REQUIRE(within(r.pan, -100, 100) && within(r.ampVeltrack, -100, 100));
    for (float time : {r.ampeg.delay, r.ampeg.attack, r.ampeg.hold, r.ampeg.decay, r.ampeg.release})
        QARN_FUZZ_REQUIRE(within(time, 0, 100));
    QARN_FUZZ_REQUIRE(within(r.ampeg.start, 0, 100) && within(r.ampeg.sustain, 0, 100));
    for (std::int64_t frame : {r.loopStart, r.loopEnd, r.offset, r.end})
        QARN_FUZZ_REQUIRE(within(double(frame), -1, 4294967295.0));
    QARN_FUZZ_REQUIRE(within(r.seqLength, 1, 100) && within(r.seqPosition, 1, 100));
    QARN_FUZZ_REQUIRE(within(r.lorand, 0, 1) && within(r.hirand, 0, 1));
    QARN_FUZZ_REQUIRE(r.sample.size() <= 8192);
    for (std::int16_t key : {r.swLokey, r.swHikey, r.swLast, r.swDown, r.swUp, r.swDefault})
        QARN_FUZZ_REQUIRE(within(key, -1, 127));
    QARN_FUZZ_REQUIRE(r.polyphony <= Parser::maxPolyphony && r.notePolyphony <= Parser::maxPolyphony);
    QARN_FUZZ_REQUIRE(within(r.rtDecay, 0, 200) && within(r.bendSmooth, 0, 10000));
    QARN_FUZZ_REQUIRE(within(r.width, -100, 100) && within(r.position, -100, 100));
    for (int v : {r.xfinLovel, r.xfinHivel, r.xfoutLovel, r.xfoutHivel}) QARN_FUZZ_REQUIRE(v <= 127);
    QARN_FUZZ_REQUIRE(r.ampVelcurve.size() <= 128);
    for (std::size_t i = 0; i < r.ampVelcurve.size(); ++i) {
        QARN_FUZZ_REQUIRE(r.ampVelcurve[i].velocity <= 127 && within(r.ampVelcurve[i].gain, 0, 1));
        QARN_FUZZ_REQUIRE(i == 0 || r.ampVelcurve[i - 1].velocity < r.ampVelcurve[i].velocity);
    }
    for (const auto* list : {&r.xfinCc, &r.xfoutCc, &r.ccRange}) {
        QARN_FUZZ_REQUIRE(list->size() <= 128);
        for (const ControllerRange& range : *list)
            QARN_FUZZ_REQUIRE(range.controller <= 127 && range.low <= 127 && range.high <= 127);
    }
    for (const auto* list : {&r.amplitudeOncc, &r.volumeOncc, &r.panOncc}) {
        QARN_FUZZ_REQUIRE(list->size() <= 128);
        for (const ControllerAmount& amount : *list)
            QARN_FUZZ_REQUIRE(amount.controller <= 127 && within(amount.amount, -200, 200));
    }
}

void putLittle(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A 16-bit PCM WAV of a short ramp, with a `smpl` loop when asked.
std::string smallWav(int channels, bool loop) {
    constexpr std::uint32_t frames = 600;
    std::string data;
    for (std::uint32_t i = 0; i < frames * std::uint32_t(channels); ++i) putLittle(data, (i * 97) & 0xFFFF, 2);
    std::string chunks = "fmt ";
    putLittle(chunks, 16, 4);
    putLittle(chunks, 1, 2);
    putLittle(chunks, std::uint32_t(channels), 2);
    putLittle(chunks, 44100, 4);
    putLittle(chunks, 44100 * 2 * std::uint32_t(channels), 4);
    putLittle(chunks, 2 * std::uint32_t(channels), 2);
    putLittle(chunks, 16, 2);
    if (loop) {
        chunks += "smpl";
        putLittle(chunks, 60, 4);
        for (std::uint32_t field : {0u, 0u, 22676u, 60u, 0u, 0u, 0u, 1u, 0u}) putLittle(chunks, field, 4);
        for (std::uint32_t field : {0u, 0u, 100u, 399u, 0u, 0u}) putLittle(chunks, field, 4);
    }
    chunks += "data";
    putLittle(chunks, std::uint32_t(data.size()), 4);
    chunks += data;
    std::string out = "RIFF";
    putLittle(out, std::uint32_t(chunks.size() + 4), 4);
    return out + "WAVE" + chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const fs::path root = qarn::fuzz::scratch() / "sfz";
    fs::create_directories(root);
    qarn::fuzz::empty(root);

    static const char* const names[] = {"main.sfz", "inc/a.sfz", "inc/sub/b.sfz", "c.sfz"};
    const std::string_view input = qarn::fuzz::text(data, size);
    std::size_t at = 0;
    for (std::size_t part = 0; part < 4 && at <= input.size(); ++part) {
        const std::size_t end = std::min(input.find('\0', at), input.size());
        qarn::fuzz::writeFile(root / names[part], input.substr(at, end - at));
        at = end + 1;
    }

    static const std::string mono = smallWav(1, false), stereo = smallWav(2, true);
    qarn::fuzz::writeFile(root / "s.wav", mono);
    qarn::fuzz::writeFile(root / "st.wav", stereo);

    const auto expanded = Preprocessor::expandFile(root / "main.sfz");
    if (!expanded) return 0;
    const ParsedInstrument parsed = Parser::parse(expanded->text);
    QARN_FUZZ_REQUIRE(parsed.regions.size() <= Parser::maxRegions);
    QARN_FUZZ_REQUIRE(parsed.report.regions == parsed.regions.size());
    for (const Region& region : parsed.regions) requireInRange(region);

    const auto again = Preprocessor::expand(expanded->text, {});
    QARN_FUZZ_REQUIRE(again.has_value());
    QARN_FUZZ_REQUIRE(again->text == expanded->text);
    QARN_FUZZ_REQUIRE(again->skippedDirectives == 0);
    ParsedInstrument reread = Parser::parse(again->text);
    QARN_FUZZ_REQUIRE(reread == parsed);

    // The check without samples finds what a load misses for want of a file; a load also misses
    // what is there but no audio.
    const auto checked = checkInstrumentFile(root / "main.sfz");
    QARN_FUZZ_REQUIRE(checked.has_value());
    QARN_FUZZ_REQUIRE(checked->regions == parsed.regions.size());
    QARN_FUZZ_REQUIRE(checked->missingSamples <= parsed.regions.size());
    QARN_FUZZ_REQUIRE(checked->missingSampleNames.size() <= Parser::reportedNames);

    Synth synth;
    synth.setSampleRate(48000);
    synth.setNumVoices(8);
    const bool loaded = synth.loadFile(root / "main.sfz");
    QARN_FUZZ_REQUIRE(checked->missingSamples <= synth.loadReport().missingSamples);
    if (!loaded) return 0;
    QARN_FUZZ_REQUIRE(synth.regions() == parsed.regions);
    std::vector<float> left(512), right(512);
    for (int block = 0; block < 6; ++block) {
        for (int key = block; key < 128; key += 9) {
            synth.noteOn(key % 512, key, 1 + key);
            if (block % 2 == 1) synth.noteOff((key * 7) % 512, key, 0);
        }
        synth.pitchWheel(100, block == 1 ? 8191 : -8192);
        // The pedal, a controller sweep, reset-all and all-notes-off, and numbers out of range.
        synth.cc(50, 64, block < 3 ? 127 : 0);
        synth.cc(60, block * 23, block * 31);
        synth.cc(70, 1, 127 - block * 20);
        if (block == 4) synth.cc(200, 121, 0);
        if (block == 5) synth.cc(300, 123, 0);
        synth.noteOn(10, 300, 90);
        synth.cc(10, 300, 1);
        synth.render(left.data(), right.data(), 512);
        for (std::size_t i = 0; i < 512; ++i) QARN_FUZZ_REQUIRE(std::isfinite(left[i]) && std::isfinite(right[i]));
        QARN_FUZZ_REQUIRE(synth.activeVoices() >= 0 && synth.activeVoices() <= 8);
    }
    return 0;
}
