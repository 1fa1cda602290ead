// The piano-roll model on a 100,000-note block (a generated song part of 2,000 bars, four
// voices): opening it, the note under the pointer, a marquee over one screen, selecting all, and
// a move of 10,000 selected notes by one snap step. Floors measured in the same run: a plain copy
// of the note array (open, move, select all) and hand-written loops over a plain array of the
// same note rectangles (hit test, marquee).
//
// The same notes spread over 200 blocks of 8 tracks, with 50 controller events per block, opened
// together: the context and the assembled working copy, and the split back into one commit per
// block after 10,000 notes moved; the floor is a plain copy of all notes and events.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "editors/pianoroll/RollDocumentModel.h"
#include "editors/pianoroll/RollMultiSession.h"
#include "model/document/Arrangement.h"

namespace {

using namespace qarn;

constexpr uint32_t songBars = 2000;
constexpr uint32_t barTicks = 1920;
constexpr int voices = 4;
constexpr int notesPerVoice = 25000;
constexpr double blockStartTick = 4 * barTicks;
constexpr double zoom = 96;       // points per quarter: a screen shows about four bars
constexpr double rowHeight = 12;  // a screen shows 75 rows
const Rect screen{8000, 400, 1600, 900};

std::vector<MIDINote> songPart() {
    std::vector<MIDINote> notes;
    notes.reserve(static_cast<size_t>(voices) * notesPerVoice);
    const double spacing = double(songBars) * barTicks / notesPerVoice;
    for (int i = 0; i < notesPerVoice; ++i) {
        for (int v = 0; v < voices; ++v) {
            const auto start = static_cast<uint32_t>(i * spacing) + static_cast<uint32_t>(v * 7);
            const auto pitch = static_cast<uint8_t>(36 + v * 12 + (i * 5 + v * 3) % 12);
            const auto velocity = static_cast<uint8_t>(60 + (i * 7 + v) % 60);
            notes.emplace_back(pitch, velocity, start, static_cast<uint32_t>(120 + (i % 3) * 30));
        }
    }
    return notes;
}

const std::vector<MIDINote>& block() {
    static const std::vector<MIDINote> notes = songPart();
    return notes;
}

std::vector<TimeSignatureSlot> fourFour() { return {TimeSignatureSlot(0, 4, 4)}; }

RollDocumentModel openModel() {
    return RollDocumentModel(block(), {}, blockStartTick, fourFour(), songBars * barTicks, zoom, rowHeight, 0);
}

// The note rectangles in document coordinates, as a shell could cache them.
std::vector<Rect> noteRects(const RollDocumentModel& model) {
    std::vector<Rect> rects;
    rects.reserve(model.notes().size());
    const double offset = model.viewOffsetX();
    for (const auto& n : model.notes())
        rects.push_back(Rect{offset + model.tickToX(n.startTick), model.noteToY(n.note),
                             std::max(model.tickToX(n.durationTicks), 4.0), model.noteHeight});
    return rects;
}

// A point on the screen in a row no voice reaches: every note is tested.
Point emptyPoint(const RollDocumentModel& model) { return Point{screen.x + 800, model.noteToY(120) + 3}; }

void BM_CopyNotesFloor(benchmark::State& state) {
    const auto& notes = block();
    for (auto _ : state) {
        std::vector<MIDINote> copy = notes;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyNotesFloor)->Unit(benchmark::kMillisecond);

void BM_OpenModel(benchmark::State& state) {
    for (auto _ : state) {
        RollDocumentModel model = openModel();
        benchmark::DoNotOptimize(model.notes().data());
    }
}
BENCHMARK(BM_OpenModel)->Unit(benchmark::kMillisecond);

void BM_HitTestFloor(benchmark::State& state) {
    const RollDocumentModel model = openModel();
    const std::vector<Rect> rects = noteRects(model);
    const Point p = emptyPoint(model);
    for (auto _ : state) {
        ptrdiff_t hit = -1;
        for (size_t i = rects.size(); i-- > 0;) {
            const Rect& r = rects[i];
            if (p.x >= r.x && p.x <= r.x + r.width && p.y >= r.y && p.y <= r.y + r.height) {
                hit = static_cast<ptrdiff_t>(i);
                break;
            }
        }
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_HitTestFloor)->Unit(benchmark::kMicrosecond);

void BM_NoteUnderPoint(benchmark::State& state) {
    const RollDocumentModel model = openModel();
    const Point p = emptyPoint(model);
    for (auto _ : state) benchmark::DoNotOptimize(model.note(p));
}
BENCHMARK(BM_NoteUnderPoint)->Unit(benchmark::kMicrosecond);

// The first hit test after an edit re-indexes the notes.
void BM_NoteUnderPointAfterEdit(benchmark::State& state) {
    RollDocumentModel model = openModel();
    const Point p = emptyPoint(model);
    const UUID edited = model.notes()[500].id;
    uint32_t start = model.notes()[500].startTick;
    for (auto _ : state) {
        model.setNoteStart(start ^= 1, edited);
        benchmark::DoNotOptimize(model.note(p));
    }
}
BENCHMARK(BM_NoteUnderPointAfterEdit)->Unit(benchmark::kMicrosecond);

void BM_MarqueeFloor(benchmark::State& state) {
    const RollDocumentModel model = openModel();
    const std::vector<Rect> rects = noteRects(model);
    size_t found = 0;
    for (auto _ : state) {
        std::vector<size_t> hits;
        for (size_t i = 0; i < rects.size(); ++i)
            if (rects[i].intersects(screen)) hits.push_back(i);
        found = hits.size();
        benchmark::DoNotOptimize(hits.data());
    }
    state.counters["notes"] = double(found);
}
BENCHMARK(BM_MarqueeFloor)->Unit(benchmark::kMicrosecond);

void BM_MarqueeOneScreen(benchmark::State& state) {
    RollDocumentModel model = openModel();
    for (auto _ : state) {
        model.selectNotes(screen, false);
        benchmark::DoNotOptimize(model.selectedNoteIDs.size());
    }
    state.counters["notes"] = double(model.selectedNoteIDs.size());
}
BENCHMARK(BM_MarqueeOneScreen)->Unit(benchmark::kMicrosecond);

void BM_SelectAll(benchmark::State& state) {
    RollDocumentModel model = openModel();
    for (auto _ : state) {
        model.selectAll();
        benchmark::DoNotOptimize(model.selectedNoteIDs.size());
    }
}
BENCHMARK(BM_SelectAll)->Unit(benchmark::kMillisecond);

// Every tenth note selected; each iteration is one pointer event of a drag, one snap step left
// or right of where the drag began.
void BM_MoveTenThousand(benchmark::State& state) {
    RollDocumentModel model = openModel();
    RollMoveOriginals originals;
    for (size_t i = 0; i < model.notes().size(); i += 10) {
        const auto& n = model.notes()[i];
        originals.emplace(n.id, RollMoveOrigin{n.startTick, n.note});
    }
    int64_t step = static_cast<int64_t>(model.snapTicks);
    for (auto _ : state) {
        model.moveNotesFromOriginals(originals, step, 0);
        step = -step;
        benchmark::DoNotOptimize(model.notes().data());
    }
    state.counters["moved"] = double(originals.size());
}
BENCHMARK(BM_MoveTenThousand)->Unit(benchmark::kMillisecond);

// Per pointer event besides the hit test: the snapped drag position and the edge probe.
void BM_PointerSnapAndEdges(benchmark::State& state) {
    const RollDocumentModel model = openModel();
    const MIDINote& n = model.notes()[model.notes().size() / 2];
    double current = n.startTick;
    double tick = n.startTick;
    for (auto _ : state) {
        tick += 37;
        benchmark::DoNotOptimize(model.crossingSnapWorldTick(tick, current));
        benchmark::DoNotOptimize(model.snappedTick(static_cast<uint32_t>(tick)));
        benchmark::DoNotOptimize(model.isNearRightEdge(n, tick * model.pixelsPerTick(), 4));
    }
}
BENCHMARK(BM_PointerSnapAndEdges);

constexpr int multiTracks = 8;
constexpr int blocksPerTrack = 25;
constexpr uint32_t blockBars = songBars / blocksPerTrack;
constexpr int eventsPerBlock = 50;

// Block b of a track takes every 200th slice of 500 notes, its start ticks rebased into the block.
const Arrangement& multiBlockSong() {
    static const Arrangement song = [] {
        Arrangement doc;
        const auto& notes = block();
        const size_t perBlock = notes.size() / (multiTracks * blocksPerTrack);
        const uint32_t blockTicks = blockBars * barTicks;
        for (int t = 0; t < multiTracks; ++t) {
            Track track;
            for (int b = 0; b < blocksPerTrack; ++b) {
                Block part(double(b) * blockTicks + t * 240, blockTicks);
                part.transpose = (t % 3 - 1) * 12;
                std::vector<MIDINote> own;
                const size_t first = size_t(t * blocksPerTrack + b) * perBlock;
                for (size_t i = first; i < first + perBlock; ++i) {
                    MIDINote n = notes[i];
                    n.startTick %= blockTicks;
                    own.push_back(n);
                }
                std::vector<MIDICCEvent> events;
                for (int e = 0; e < eventsPerBlock; ++e)
                    events.emplace_back(uint8_t(1 + e % 2), uint8_t(e * 2), uint32_t(e) * blockTicks / eventsPerBlock);
                part.notes = std::move(own);
                part.ccEvents = std::move(events);
                track.blocks.push_back(std::move(part));
            }
            doc.trackOrder.push_back(track.id.string());
            doc.tracks.push_back(std::move(track));
        }
        return doc;
    }();
    return song;
}

std::vector<std::string> multiBlockIDs() {
    std::vector<std::string> ids;
    for (const auto& track : multiBlockSong().tracks)
        for (const auto& part : track.blocks) ids.push_back(part.id.string());
    return ids;
}

void BM_MultiCopyFloor(benchmark::State& state) {
    const Arrangement& song = multiBlockSong();
    for (auto _ : state) {
        size_t noteCount = 0;
        size_t eventCount = 0;
        for (const auto& track : song.tracks) {
            for (const auto& part : track.blocks) {
                noteCount += part.notes.size();
                eventCount += part.ccEvents.size();
            }
        }
        std::vector<MIDINote> notes;
        std::vector<MIDICCEvent> events;
        notes.reserve(noteCount);
        events.reserve(eventCount);
        for (const auto& track : song.tracks) {
            for (const auto& part : track.blocks) {
                notes.insert(notes.end(), part.notes.begin(), part.notes.end());
                events.insert(events.end(), part.ccEvents.begin(), part.ccEvents.end());
            }
        }
        benchmark::DoNotOptimize(notes.data());
        benchmark::DoNotOptimize(events.data());
    }
}
BENCHMARK(BM_MultiCopyFloor)->Unit(benchmark::kMillisecond);

// What the working copy's owner map alone costs: one entry per note, as the model keeps it.
void BM_MultiOwnerMapPeer(benchmark::State& state) {
    const RollOwner owner(multiBlockSong().tracks[0].blocks[0].id.string());
    for (auto _ : state) {
        OwnerMap owners;
        owners.reserve(block().size());
        for (const auto& n : block()) owners[n.id] = owner;
        benchmark::DoNotOptimize(owners.size());
    }
}
BENCHMARK(BM_MultiOwnerMapPeer)->Unit(benchmark::kMillisecond);

void BM_MultiContextAndAssemble(benchmark::State& state) {
    const Arrangement& song = multiBlockSong();
    const std::vector<std::string> ids = multiBlockIDs();
    size_t notes = 0;
    for (auto _ : state) {
        const auto context = RollMultiSession::context(ids, song, std::nullopt);
        const auto copy = RollMultiSession::assembleFromArrangement(*context, song);
        notes = copy.notes.size();
        benchmark::DoNotOptimize(copy.notes.data());
    }
    state.counters["notes"] = double(notes);
}
BENCHMARK(BM_MultiContextAndAssemble)->Unit(benchmark::kMillisecond);

void BM_MultiDecomposeAfterMove(benchmark::State& state) {
    const Arrangement& song = multiBlockSong();
    const std::vector<std::string> ids = multiBlockIDs();
    const auto context = RollMultiSession::context(ids, song, std::nullopt);
    auto copy = RollMultiSession::assemble(*context, RollMultiSession::contents(ids, song));
    for (size_t i = 0; i < copy.notes.size(); i += 10) copy.notes[i].startTick += 240;
    for (auto _ : state) {
        const auto commits = RollMultiSession::decompose(*context, copy.notes, copy.ccEvents, copy.noteOwners,
                                                         copy.ccOwners, std::nullopt, copy.storedPitches);
        benchmark::DoNotOptimize(commits.size());
    }
}
BENCHMARK(BM_MultiDecomposeAfterMove)->Unit(benchmark::kMillisecond);

}  // namespace
