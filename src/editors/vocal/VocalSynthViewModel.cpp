/*
 * Turns a track's notes and the typed lyrics into one engine run, and the finished wav into the
 * track's vocal render. render() goes through its refusals first, each setting errorMessage and
 * returning, and resets the published state only once all have passed. sortedNotes() fixes the
 * note order that the lyrics argument, the prefilled text and the diagnostic line share. The
 * engine then reports back through two callbacks, one for progress and one for the result.
 */
#include "editors/vocal/VocalSynthViewModel.h"

#include <algorithm>
#include <cmath>

#include "arranger/Arranger.h"
#include "audio/sources/VocalSynthClipFactory.h"
#include "audio/sources/VocalSynthLyricsBuilder.h"
#include "foundation/L10n.h"
#include "foundation/Logger.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "platform/MainLoop.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn {

namespace vocal_view_model_detail {

// The lyrics text split at spaces, without empty pieces.
std::vector<std::string> pieces(const std::string& lyrics) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= lyrics.size()) {
        // With no space left, find gives npos, which min cuts to the text's size, so the last
        // piece is kept and the next start ends the loop. "a  b" gives "a", then an empty stretch
        // at index 2 that is skipped, then "b".
        const std::size_t end = std::min(lyrics.find(' ', start), lyrics.size());
        if (end > start) out.push_back(lyrics.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace vocal_view_model_detail

std::vector<MIDINote> VocalSynthViewModel::sortedNotes(const Track& track) {
    std::vector<MIDINote> notes;
    for (const Block& block : track.blocks) {
        // The block's start as a whole unsigned 32-bit tick, the fraction dropped.
        const double start = std::isfinite(block.startTick) ? std::clamp(std::trunc(block.startTick), 0.0, 4294967295.0)
                                                            : 0.0;
        // The clamp above makes this cast defined: a double outside the uint32_t range, or NaN,
        // must not be converted. A block at 1920.7 becomes 1920, so its note at tick 240 lands on
        // 2160; a negative or non-finite start becomes 0.
        const auto blockStart = static_cast<uint32_t>(start);
        for (const MIDINote& note : block.notes) {
            MIDINote copy = note;
            copy.startTick = blockStart + note.startTick;  // wraps as unsigned ticks do past the range
            notes.push_back(std::move(copy));
        }
    }
    // Blocks may overlap or be stored out of time order, so sorting runs over the merged list.
    // Notes of a chord share a start tick and keep their stored order, which keeps the lyrics text
    // the same from call to call.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const MIDINote& a, const MIDINote& b) { return a.startTick < b.startTick; });
    return notes;
}

int64_t VocalSynthViewModel::noteCountFor(const Track& track, const Arrangement&) {
    int64_t count = 0;
    for (const Block& block : track.blocks) count += static_cast<int64_t>(block.notes.size());
    return count;
}

std::string VocalSynthViewModel::prefillLyrics(const Track& track, const Arrangement&) {
    std::string text;
    for (const MIDINote& note : sortedNotes(track))
        if (note.lyrics) text += *note.lyrics;
    return text;
}

std::optional<std::string> VocalSynthViewModel::prepareLyrics(const std::string& trackID, const std::string& bulkLyrics,
                                                              Arranger& arranger) {
    if (!unicode::trimmed(bulkLyrics).empty()) arranger.setVocalLyricsBulk(trackID, bulkLyrics);
    // Looked up after the edit, and the notes are read from the arranger's own arrangement, so
    // that lyrics just written are the ones returned.
    const auto index = arranger.trackIndex(trackID);
    if (!index) return std::nullopt;
    const std::vector<MIDINote> notes = sortedNotes(arranger.arrangement().tracks[*index]);
    if (notes.empty()) return std::nullopt;
    return VocalSynthLyricsBuilder::lyricsString(notes);
}

std::string VocalSynthViewModel::diagnosticLine(const std::vector<MIDINote>& notes, std::size_t lyricCount) {
    std::vector<std::string> long_;
    for (const MIDINote& note : notes) {
        // At 480 ticks a beat, 720 ticks are 1.5 beats; a note of exactly 720 is not listed. A
        // note starting at tick 960 and lasting 960 is shown as beat 2 with a length of 2 beats.
        if (note.durationTicks <= 720) continue;
        long_.push_back(std::to_string(note.note) + "@" + realText(note.startTick / 480.0) + "拍+" +
                        realText(note.durationTicks / 480.0) + "拍");
    }
    std::string joined;
    for (std::size_t i = 0; i < long_.size(); ++i) joined += (i ? ", " : "") + long_[i];
    return "[VocalSynth] 渲染诊断: 音符数=" + std::to_string(notes.size()) + " 歌词字数=" + std::to_string(lyricCount) +
           " 长音(>1.5拍)=" + std::to_string(long_.size()) + " [" + joined + "]";
}

void VocalSynthViewModel::render(const Track& track, const std::string& bulkLyrics, const VocalSynthSettings& settings,
                                 const std::shared_ptr<Arranger>& arranger,
                                 const std::optional<std::filesystem::path>& projectRoot) {
    namespace d = vocal_view_model_detail;
    const std::string trackID = track.id.string();
    auto midi = arranger->previewPerTrackMIDI(std::nullopt);
    const auto found = midi.find(trackID);
    if (found == midi.end()) {
        errorMessage.set(L10n::shared().t("error.vocalNoMIDI"));
        return;
    }
    if (!settings.isConfigured()) {
        errorMessage.set(L10n::shared().t("vocal.notConfigured"));
        return;
    }
    // Stays behind the MIDI and settings checks because it may edit the arrangement: a render
    // refused by those leaves the notes as they were.
    const auto lyrics = prepareLyrics(trackID, bulkLyrics, *arranger);
    if (!lyrics) {
        errorMessage.set(L10n::shared().t("error.vocalNoNotes"));
        return;
    }
    const std::vector<std::string> syllables = d::pieces(*lyrics);
    // all_of is true for an empty list, so lyrics without a single piece count as placeholders
    // too.
    const bool onlyPlaceholders = std::all_of(syllables.begin(), syllables.end(),
                                              [](const std::string& piece) { return piece == "a"; });
    // Placeholders stop the render only when nothing was typed; a user who types "a a a" gets it
    // sung.
    if (unicode::trimmed(bulkLyrics).empty() && onlyPlaceholders) {
        errorMessage.set(L10n::shared().t("error.vocalNoLyrics"));
        return;
    }
    Logger::info(diagnosticLine(sortedNotes(track), syllables.size()));

    // Set before the engine is started, so that nothing a callback publishes is overwritten here,
    // and messages of the previous run are gone.
    isRendering.set(true);
    progress.set(0);
    errorMessage.set(std::nullopt);
    successMessage.set(std::nullopt);

    const std::weak_ptr<VocalSynthViewModel> weak = weak_from_this();
    auto onProgress = [weak](double value) {
        // Published state is main-thread state.
        MainLoop::post([weak, value] {
            if (const auto self = weak.lock()) self->progress.set(value);
        });
    };
    // Holds the track by value, since the caller's reference may be gone by the time the engine
    // ends, and shares ownership of the arranger to keep it alive until then.
    auto onCompletion = [weak, arranger, projectRoot, track](VocalSynthRenderer::Result result) {
        const auto self = weak.lock();
        if (!self) return;
        self->isRendering.set(false);
        if (const auto* error = std::get_if<VocalSynthRenderer::RenderError>(&result)) {
            self->errorMessage.set(std::string(error->what()));
            return;
        }
        // Reached only when the result is not an error; std::get would throw otherwise.
        const auto& wav = std::get<std::filesystem::path>(result);
        // The track is given the reference that persist returns, not the engine's own output path.
        // When storing fails, the arranger is not touched and the track keeps the render it had.
        if (const auto ref = VocalSynthClipFactory::persist(wav, projectRoot)) {
            arranger->setVocalRender(track.id.string(), *ref);
            const std::string name = track.customName ? *track.customName
                                                      : TrackSoundResolver::name(track, SoundLibraryStore::shared());
            self->successMessage.set("已渲染到「" + name + "」，播放该轨即为人声");
        } else {
            self->errorMessage.set(L10n::shared().t("error.vocalSaveFailed", {{"file", wav.filename().string()}}));
        }
    };
    const VocalSynthRenderer::Config config{settings.pythonPath, settings.voicebankPath, settings.steps};
    renderer->render(std::move(found->second), *lyrics, config, projectRoot, std::move(onProgress),
                     std::move(onCompletion));
}

}  // namespace qarn
