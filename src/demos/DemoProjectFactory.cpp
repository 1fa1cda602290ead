/*
 * Composes the welcome song, synthesises its drum loop and saves both as a project folder.
 * ensureDemoProject() drives it: it settles what is already in the folder, writes the loop to a
 * temporary file, imports it as an asset, and only then builds the arrangement, because the audio
 * clips refer to the asset's identifier. Waveform peaks are filled in next and the document is
 * saved last. The helpers at the top turn bars into ticks and pitches into notes, and take the
 * time signatures as an argument, so positions follow one list. Noise is the one helper with
 * running state, and each loop gets a fresh one.
 */
#include "demos/DemoProjectFactory.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <numbers>
#include <system_error>
#include <utility>

#include "audio/sources/WaveformExtractor.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "foundation/Logger.h"
#include "foundation/PCMWAVWriter.h"
#include "library/SoundLibraryStore.h"
#include "model/document/AppConstants.h"
#include "platform/Files.h"
#include "storage/AssetRepository.h"
#include "storage/AssetResolver.h"
#include "storage/ProjectDocument.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

constexpr double tpq = 480;

// firstBar counts from 0, so a section covers firstBar up to, but not including, firstBar + bars.
struct SectionRow {
    const char* name;
    double firstBar;
    double bars;
    int64_t colorIndex;
};
// The rows join without gaps: bars 0 to 4, 4 to 12 and 12 to 20. makeArrangement() repeats these
// bar numbers for its blocks, so moving a section means moving its blocks and loopBars as well.
constexpr SectionRow sectionBars[] = {{"前奏", 0, 4, 0}, {"主歌", 4, 8, 2}, {"副歌", 12, 8, 4}};
constexpr double loopBars[] = {4.0, 12.0};

double barTick(double bar, const std::vector<TimeSignatureSlot>& ts) { return AppConstants::barToTick(bar, ts, tpq); }

// Positions inside a block are whole ticks, truncated; out-of-range values are pinned to the
// representable range rather than left to undefined conversion.
uint32_t wholeTicks(double value) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also ends
    // up as 0.
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

// Bar counts are truncated to whole bars; none for negative or non-finite counts.
int64_t wholeBars(double value) {
    if (!(value > 0) || !std::isfinite(value)) return 0;
    // The cap keeps the cast defined for huge counts; 8.9 gives 8.
    return value >= 1e9 ? int64_t(1e9) : static_cast<int64_t>(value);
}

MIDINote note(uint8_t pitch, uint8_t velocity, double start, double duration) {
    return MIDINote(pitch, velocity, wholeTicks(start), wholeTicks(duration));
}

// The length is the distance between two bar positions, not a bar length times a count, so it
// stays right if the time signature changes inside the block.
Block block(const std::string& name, double firstBar, double barCount, std::vector<MIDINote> notes,
            const std::vector<TimeSignatureSlot>& ts) {
    const double start = barTick(firstBar, ts);
    Block b(start, barTick(firstBar + barCount, ts) - start, std::move(notes));
    b.name = name;
    return b;
}

Track track(const char* name, const char* soundID, std::vector<Block> blocks) {
    Track t(soundID, std::move(blocks));  // a "drumkit-" sound makes it a drum track
    t.customName = name;
    return t;
}

using Triad = std::vector<uint8_t>;

void addChord(std::vector<MIDINote>& notes, const Triad& chord, uint8_t velocity, double start, double duration) {
    for (uint8_t pitch : chord) notes.push_back(note(pitch, velocity, start, duration));
}

// Notes of `length` ticks from `barStart` on, as many as fit a bar (at least one).
void addRepeated(std::vector<MIDINote>& notes, uint8_t pitch, uint8_t velocity, double barStart, double length,
                 double barLength) {
    // The inner maximum prevents a division by zero for lengths below one tick. In a bar of 1920
    // ticks, a length of 480 gives 4 notes and 960 gives 2; 3840 gives 0, raised to 1.
    const int64_t count = std::max<int64_t>(wholeTicks(barLength) / std::max<uint32_t>(wholeTicks(length), 1), 1);
    for (int64_t i = 0; i < count; ++i)
        notes.push_back(note(pitch, velocity, barStart + static_cast<double>(i) * length, length));
}

// A unit is a quarter of a bar, so 4 units last a whole bar whatever its length in ticks.
struct MelodyNote {
    uint8_t pitch;
    int units;
};

// Back to back from tick 0; stops once the block is full.
std::vector<MIDINote> melody(const std::vector<MelodyNote>& line, double barLength, double blockLength) {
    std::vector<MIDINote> notes;
    double position = 0;
    for (const MelodyNote& entry : line) {
        // The first note is placed whatever the block length. A later one must start before the
        // block's end, but its own end is not cut.
        if (!notes.empty() && !(position < blockLength)) break;
        const double length = barLength * entry.units / 4;
        notes.push_back(note(entry.pitch, 88, position, length));
        position += length;
    }
    return notes;
}

// xorshift64 noise in [-1, 1], the same sequence on every run.
class Noise {
public:
    // Only the low 32 bits of the state are used: 0 maps to -1 and 4294967295 to 1.
    float next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        const auto u = static_cast<uint32_t>(state_);
        const auto unit = static_cast<float>(static_cast<double>(u) / 4294967295.0);
        return 2.0f * unit - 1.0f;
    }

private:
    // Must not be 0: shifts and exclusive-ors of zero give zero, and the sequence would stay at
    // one value.
    uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

constexpr double loopRate = 44100;
// Four seconds at 44100 samples a second, which is two bars of 4/4 at 120 BPM. The hit times in
// makeLoopBuffer() assume this length.
constexpr std::size_t loopFrames = 176400;

// Adds `render(t)` (t in seconds from the hit) for each sample of a hit starting at `at` seconds.
template <typename Render> void addHit(double at, std::size_t length, Render&& render) {
    // The callback gets the absolute index into the loop and the time since the hit. A hit at 0.25
    // s starts at sample 11025; one starting past the end is dropped, and a tail that crosses the
    // end is cut, so the index stays below loopFrames.
    const auto start = static_cast<std::size_t>(loopRate * at);
    if (start >= loopFrames) return;
    const std::size_t end = std::min(start + length, loopFrames);
    for (std::size_t i = start; i < end; ++i) render(i, static_cast<double>(i - start) / loopRate);
}

// Removes the temporary file on every way out that returns or throws.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        // The error-code form keeps the destructor from throwing while another exception is on its
        // way out.
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// The loop's temporary WAV goes into the project folder under the atomic writer's naming, so the
// leftover of a run killed while building is found and removed when the folder is next opened. The
// name says which file it stands for: the repository stores it with that file's ".wav".
fs::path temporaryLoopFile(const fs::path& root) {
    std::string suffix = UUID::random().string();
    suffix.erase(std::remove(suffix.begin(), suffix.end(), '-'), suffix.end());
    return root / (temporaryFileStem(DemoProjectFactory::loopFileName) + suffix);
}

// The loaded document is thrown away; only whether loading succeeds matters. Any exception counts
// as no, whatever its cause.
bool isLoadable(const fs::path& root) {
    try {
        ProjectDocument::load(root);  // refuses newer versions and the legacy format too
        return true;
    } catch (...) {
        return false;
    }
}

// Keeps an unloadable folder whole beside its place; the new location, or nothing when it could
// not be moved.
std::optional<fs::path> moveAside(const fs::path& root) {
    std::error_code ec;
    // Made absolute and normalised first, so that a relative path or one with ".." parts yields a
    // real folder name and parent for the new location.
    fs::path folder = fs::absolute(root, ec).lexically_normal();
    if (ec) return std::nullopt;
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
    const std::string name = folder.filename().string();
    // A path such as "/" has no name to build the new one from, so nothing is moved.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // Only a clash with an existing name is worth another random suffix. Other errors would come
    // back with any name, so they end the attempts at once.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const fs::path target = folder.parent_path() /
                                (name + DemoProjectFactory::unloadableMarker + UUID::random().string().substr(0, 8));
        const int error = renameWithoutReplacing(folder, target);
        if (error == 0) return target;
        if (error != EEXIST && error != ENOTEMPTY) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

fs::path DemoProjectFactory::demoProjectRoot() { return AppPaths::appSupportRoot() / projectDirectoryName; }

fs::path DemoProjectFactory::ensureDemoProject(const std::optional<fs::path>& in) {
    fs::path root = in ? *in : demoProjectRoot();

    // The last save may wait in a temporary file: it is the user's, and no demo replaces it.
    ProjectDocument::recoverTmpIfNeeded(root);
    std::error_code ec;
    if (fs::exists(ProjectDocument::arrangementFileURL(root), ec)) {
        if (isLoadable(root)) return root;
        AIDebug::log("[DemoProjectFactory] 演示工程残档不可载（旧格式/损坏）——重建：" + root.string());
        // The folder may hold the user's own work: it is kept under a new name, never deleted.
        if (auto kept = moveAside(root)) {
            Logger::info("[DemoProjectFactory] 演示工程残档已移至：" + kept->string());
        } else {
            Logger::warn("[DemoProjectFactory] 演示工程残档无法移开，就地重建：" + root.string());
        }
    }

    const PCMSampleBuffer loop = makeLoopBuffer();
    // After a successful move the folder no longer exists, and on a first run it never did; the
    // loop file below needs it.
    fs::create_directories(root, ec);
    // Set up before the file is written, so a partly written loop is removed too when the writer
    // throws.
    const RemoveOnExit temporary{temporaryLoopFile(root)};
    PCMWAVWriter::write(loop, temporary.path, 32);
    // Has to run while the temporary file still exists and before the arrangement is made, since
    // the returned identifier goes into the audio clips.
    const std::string assetID = AssetRepository::collect(temporary.path, AssetRepository::Kind::audio,
                                                         std::string(loopFileName), root);

    // Guards front() against a buffer without channels. For the loop built above, 176400 samples
    // at 44100 Hz give 4 seconds.
    const double frames = loop.channels.empty() ? 0 : static_cast<double>(loop.channels.front().size());
    const double loopDurationSec = frames / loop.sampleRate();
    Arrangement arrangement = makeArrangement(assetID, loopDurationSec);

    // Peaks are optional: if the asset can't be resolved or yields none, the project is saved
    // without them. One result serves every clip because all of them play the same loop.
    if (auto url = AssetResolver::resolvedURL(std::optional<ClipAssetRef>(ClipAssetRef::project(assetID)), root)) {
        if (auto peaks = WaveformExtractor::peaks(*url, WaveformExtractor::defaultBuckets, false)) {
            for (AudioTrackItem& audioTrack : arrangement.audioTracks) {
                for (AudioClip& clip : audioTrack.clips) {
                    clip.waveformMax = peaks->maxL;
                    clip.waveformMin = peaks->minL;
                    clip.waveformRightMax = peaks->maxR;
                    clip.waveformRightMin = peaks->minR;
                }
            }
        }
    }

    // Saved last, so a build that throws earlier writes no new document, and the next call finds
    // no loadable one and builds again.
    ProjectDocument::save(arrangement, root, SoundLibraryStore::shared());
    return root;
}

Arrangement DemoProjectFactory::makeArrangement(const std::string& loopAssetID, double loopDurationSec) {
    Arrangement arrangement("欢迎演示工程");
    arrangement.timeSignatures = {TimeSignatureSlot(0, 4, 4)};
    arrangement.tempos = {TempoSlot(0, 120)};
    arrangement.keys = {KeySlot(0, "C")};
    // A reference to the arrangement's own list, which must not change below, or blocks built
    // before and after the change would disagree about where bars lie.
    const std::vector<TimeSignatureSlot>& ts = arrangement.timeSignatures;
    // One bar length serves the whole song because there is a single time signature.
    const double barLength = barTick(1, ts);

    for (const SectionRow& row : sectionBars) {
        const double start = barTick(row.firstBar, ts);
        // Keeps a section at least one tick long.
        const double length = std::max(barTick(row.firstBar + row.bars, ts) - start, 1.0);
        arrangement.sections.emplace_back(UUID::random(), start, length, row.name, SectionPlanNode(UUID::random(), ""),
                                          row.colorIndex);
    }

    // Track 1: harmony.
    std::vector<MIDINote> pianoIntro;
    addChord(pianoIntro, {60, 64, 67}, 76, 0, barLength);
    std::vector<MIDINote> pianoVerse;
    const Triad verseChords[] = {{60, 64, 67}, {55, 59, 62}, {57, 60, 64}, {53, 57, 60}};
    for (int bar = 0; bar < 4; ++bar) addChord(pianoVerse, verseChords[bar], 76, bar * barLength, barLength);
    std::vector<MIDINote> pianoChorus;
    const Triad chorusChords[] = {{53, 57, 60}, {55, 59, 62}, {60, 64, 67}, {57, 60, 64},
                                  {53, 57, 60}, {55, 59, 62}, {60, 64, 67}, {57, 60, 64}};
    // Two chords a bar, each half a bar long: 16 strikes of 3 notes, 48 notes in all.
    for (int bar = 0; bar < 8; ++bar)
        for (double fraction : {0.0, 0.5})
            addChord(pianoChorus, chorusChords[bar], 82, bar * barLength + fraction * barLength, barLength * 0.5);
    Track piano = track("和声·钢琴", "gm-0",
                        {block("前奏", 0, 2, std::move(pianoIntro), ts), block("主歌", 4, 8, std::move(pianoVerse), ts),
                         block("副歌", 12, 8, std::move(pianoChorus), ts)});

    // Track 2: bass.
    std::vector<MIDINote> bassIntro;
    // One note of 3840 ticks, longer than a bar, which addRepeated() still places once. With bars
    // of 1920 ticks it spans exactly the two-bar intro block.
    addRepeated(bassIntro, 36, 88, 0, 3840, barLength);
    std::vector<MIDINote> bassVerse;
    // Each root lies 24 semitones below the lowest pitch of the piano chord in the same bar: 60
    // and 36, 55 and 31, 57 and 33, 53 and 29. Change a chord and its root together.
    const uint8_t verseRoots[] = {36, 31, 33, 29};
    for (int bar = 0; bar < 4; ++bar) addRepeated(bassVerse, verseRoots[bar], 92, bar * barLength, 960, barLength);
    std::vector<MIDINote> bassChorus;
    // Follows chorusChords in the same way, bar by bar, from 53 and 29 on.
    const uint8_t chorusRoots[] = {29, 31, 36, 33, 29, 31, 36, 33};
    for (int bar = 0; bar < 8; ++bar) addRepeated(bassChorus, chorusRoots[bar], 96, bar * barLength, 480, barLength);
    Track bass = track("贝斯", "gm-33",
                       {block("前奏", 0, 2, std::move(bassIntro), ts), block("主歌", 4, 8, std::move(bassVerse), ts),
                        block("副歌", 12, 8, std::move(bassChorus), ts)});

    // Track 3: melody.
    static const std::vector<MelodyNote> verseLine = {{76, 1}, {74, 1}, {72, 2}, {74, 1}, {76, 1}, {79, 2}, {81, 2},
                                                      {79, 2}, {76, 1}, {74, 1}, {72, 2}, {69, 2}, {72, 2}, {74, 1},
                                                      {72, 1}, {69, 2}, {67, 2}, {69, 2}, {72, 4}};
    // Both melody lines add up to 32 units, which at 4 units a bar fills their eight-bar blocks
    // exactly. Units added beyond that would be dropped by melody().
    static const std::vector<MelodyNote> chorusLine = {
        {76, 1}, {79, 1}, {81, 2}, {84, 1}, {81, 1}, {79, 2}, {76, 1}, {79, 1}, {84, 2}, {81, 1}, {79, 1},
        {76, 2}, {72, 1}, {76, 1}, {79, 2}, {76, 1}, {74, 1}, {72, 2}, {74, 1}, {76, 1}, {79, 2}, {76, 4}};
    // Created empty, because melody() needs the block's length before it can fill in the notes.
    Block melodyVerse = block("主歌", 4, 8, {}, ts);
    melodyVerse.notes = melody(verseLine, barLength, melodyVerse.lengthTicks);
    Block melodyChorus = block("副歌", 12, 8, {}, ts);
    melodyChorus.notes = melody(chorusLine, barLength, melodyChorus.lengthTicks);
    Track lead = track("主旋律", "gm-73", {std::move(melodyVerse), std::move(melodyChorus)});

    // Track 4: drums.
    Track drums = track("鼓组", "drumkit-0", {drumBlock("主歌", 4, 8, 60, ts), drumBlock("副歌", 12, 8, 78, ts)});

    AudioTrackItem loopTrack("节奏循环");
    // Both clips refer to the same asset and play it once in full, at the first bar of the verse
    // and of the chorus.
    for (double bar : loopBars) {
        AudioClip clip(ClipAssetRef::project(loopAssetID), barTick(bar, ts), loopDurationSec);
        clip.name = "鼓机循环";
        loopTrack.clips.push_back(std::move(clip));
    }

    arrangement.tracks = {std::move(piano), std::move(bass), std::move(lead), std::move(drums)};
    arrangement.audioTracks = {std::move(loopTrack)};
    // Filled from the tracks the arrangement now holds, so the order lists their actual
    // identifiers: the four MIDI tracks first, then the audio track.
    arrangement.trackOrder.clear();
    for (const Track& t : arrangement.tracks) arrangement.trackOrder.push_back(t.id.string());
    arrangement.trackOrder.push_back(arrangement.audioTracks.front().id.string());
    return arrangement;
}

// Writes the same one-bar pattern into each whole bar: pitch 36 on beats 1 and 3, pitch 38 on
// beats 2 and 4, pitch 42 on all eight half beats. Only the latter's velocity differs between
// callers. A length of 2.5 bars gives a block that long with notes in its first two bars.
Block DemoProjectFactory::drumBlock(const std::string& name, double start, double len, uint8_t hatVel,
                                    const std::vector<TimeSignatureSlot>& ts) {
    const double startTick = barTick(start, ts);
    Block b(startTick, barTick(start + len, ts) - startTick);
    b.name = name;
    const double barLength = barTick(1, ts);
    const int64_t bars = wholeBars(len);
    auto& notes = b.notes.mutate();
    // Twelve notes a bar: 2 + 2 + 8, so 96 for eight bars. The cap limits only the memory reserved
    // ahead; the loop still writes every bar.
    notes.reserve(static_cast<std::size_t>(std::min<int64_t>(bars, 4096)) * 12);
    for (int64_t i = 0; i < bars; ++i) {
        const double m = barLength * static_cast<double>(i);
        notes.push_back(note(36, 112, m, 120));
        notes.push_back(note(36, 112, m + 0.5 * barLength, 120));
        notes.push_back(note(38, 100, m + 0.25 * barLength, 120));
        notes.push_back(note(38, 100, m + 0.75 * barLength, 120));
        // In a bar of 1920 ticks these fall 240 ticks apart and last 60.
        for (int j = 0; j < 8; ++j) notes.push_back(note(42, hatVel, m + j * 0.125 * barLength, 60));
    }
    return b;
}

PCMSampleBuffer DemoProjectFactory::makeLoopBuffer() {
    std::vector<float> left(loopFrames, 0.0f);
    std::vector<float> right(loopFrames, 0.0f);
    // One generator feeds both noisy kinds of hit below, so the order of the loops decides which
    // values each sample gets. Reordering them changes the loop's samples.
    Noise noise;
    constexpr double twoPi = 2 * std::numbers::pi;

    // Each pass adds one bar of 2 seconds, with a beat every half second.
    for (double h : {0.0, 2.0}) {
        for (double offset : {0.0, 1.0}) {
            // A sine whose frequency factor falls from 185 (45 + 140) towards 45 while its level
            // decays, so the pitch drops. It lasts 9702 samples, 0.22 s, and goes equally to both
            // channels.
            addHit(h + offset, 9702, [&](std::size_t i, double t) {
                const double v = std::sin(twoPi * t * (45 + 140 * std::exp(-22 * t))) * std::exp(-11 * t) * 0.9;
                const float half = static_cast<float>(v) * 0.5f;
                left[i] += half;
                right[i] += half;
            });
        }
        for (double offset : {0.5, 1.5}) {
            // A 185 Hz tone mixed with noise, lasting 0.14 s. The shares 0.42 and 0.58 add up to 1
            // and lean to the right; the short noise hits below use them the other way round and
            // lean to the left.
            addHit(h + offset, 6174, [&](std::size_t i, double t) {
                const float n = noise.next();
                const auto v = static_cast<float>(
                    (std::sin(twoPi * 185 * t) * std::exp(-28 * t) * 0.5 + n * std::exp(-24 * t) * 0.7) * 0.8);
                left[i] += v * 0.42f;
                right[i] += v * 0.58f;
            });
        }
        for (int j = 0; j < 8; ++j) {
            addHit(h + j * 0.25, 1984, [&](std::size_t i, double t) {
                const auto v = static_cast<float>(0.3 * std::exp(-90 * t) * noise.next());
                left[i] += v * 0.58f;
                right[i] += v * 0.42f;
            });
        }
    }

    // Hits are added on top of each other, for instance at 0 s, so this bounds the sum however the
    // levels above are set.
    for (std::vector<float>* channel : {&left, &right})
        for (float& sample : *channel) sample = std::clamp(sample, -0.98f, 0.98f);

    std::vector<PCMSampleBuffer::Plane> planes;
    planes.push_back(std::move(left));
    planes.push_back(std::move(right));
    return PCMSampleBuffer(std::move(planes), loopRate);
}

}  // namespace qarn
