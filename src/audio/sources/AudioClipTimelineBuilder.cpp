/*
 * Walks the clips of one track in order and turns each into a placed buffer: check the numbers,
 * find and open the file, get the base buffer from the cache or decode it, then cut, bake, stretch
 * and push. A clip that fails a step is skipped and the loop goes on, while a cancel ends the loop
 * and keeps what is placed so far. The base buffer holds nothing of the playhead, so everything
 * that depends on it comes after the cache store. DecodedReads sits below the cache and lets
 * builds that run at once share one decode of the same frames.
 */
#include "audio/sources/AudioClipTimelineBuilder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/sources/AudioClipBaseBufferCache.h"
#include "audio/sources/AudioFileProcessor.h"
#include "audio/sources/PitchAnalysisStore.h"
#include "audio/sources/PitchAnalyzer.h"
#include "audio/sources/PitchTimelineBake.h"
#include "audio/sources/TimeStretcher.h"
#include "foundation/AIDebug.h"
#include "foundation/AudioFileHandle.h"
#include "foundation/Logger.h"
#include "model/document/AppConstants.h"
#include "platform/Numeric.h"
#include "storage/AssetResolver.h"

namespace qarn::AudioClipTimelineBuilder {

namespace {

using Planes = std::vector<std::vector<float>>;
constexpr double ticksPerQuarter = AppConstants::defaultTPQ;

// The trace lines cost their formatting only while the debug log is on.
template <class MakeLine> void trace(MakeLine&& line) {
    // A relaxed load is enough because the flag guards no other data here. The line is built by a
    // callable, so its string work is skipped while the flag is off.
    if (AIDebug::enabled.load(std::memory_order_relaxed)) AIDebug::log(line());
}

bool hasEnvelope(const AudioClip& clip) { return clip.fadeInSec > 0 || clip.fadeOutSec > 0 || clip.gain != 1.0f; }

// Multiplies gain and two linear fades into the planes in place. Fade-in runs on time since the
// trim start, fade-out on time left to the end of these samples, and where both cover a sample
// they multiply. With gain 0.5 and a 2 s fade-in, the sample at 1 s gets 0.5 * 0.5 = 0.25.
void applyEnvelope(Planes& planes, double sampleRate, const AudioClip& clip, double segStartSec) {
    if (!hasEnvelope(clip)) return;
    const float g = clip.gain;
    const double fi = clip.fadeInSec > 0 ? clip.fadeInSec : 0;
    const double fo = clip.fadeOutSec > 0 ? clip.fadeOutSec : 0;
    // Works on two planes, the count the decode below asks the converter for; fewer planes or an
    // empty first one return unchanged.
    if (planes.size() < 2 || planes[0].empty()) return;
    const auto n = planes[0].size();
    const std::size_t both = std::min(n, planes[1].size());
    // Both calls in build pass the clip's own trim start, so the offset is 0 there and the total
    // is simply the buffer's length in seconds.
    const double off = segStartSec - clip.trimStart;
    const double total = static_cast<double>(n) / sampleRate + off;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = off + static_cast<double>(i) / sampleRate;
        float m = g;
        if (fi > 0 && t < fi) m = g * static_cast<float>(t / fi);
        if (fo > 0) {
            // The last sample still has one sample period left, so the fade ends just above zero.
            // Four samples at 4 Hz with a 0.5 s fade-out: sample 2 has 0.5 s left and keeps its
            // level, sample 3 has 0.25 s left and is halved.
            const double r = total - t;
            if (r < fo) m = m * static_cast<float>(r / fo);
        }
        if (m == 1.0f) continue;
        planes[0][i] *= m;
        if (i < both) planes[1][i] *= m;
    }
}

// What the base buffer was made from, for the note segments baked into it.
std::string sourceText(const AudioClipBaseBufferCache::Key& key) {
    // The clip identifier is not part of this text; the bake receives it as an argument of its
    // own. A new field in the key that changes the samples belongs here too, or two different
    // sources would give the same text.
    return key.asset + "|" + realText(key.trimStart) + "|" + realText(key.trimLength) + "|" + floatText(key.gain) +
           "|" + realText(key.fadeIn) + "|" + realText(key.fadeOut) + "|" + realText(key.sampleRate);
}

// Removes the first `drop` samples of every non-empty plane.
Planes cutFront(const Planes& planes, std::int64_t drop) {
    Planes out;
    out.reserve(planes.size());
    for (const auto& plane : planes) {
        // A plane no longer than the drop becomes an empty plane instead of disappearing, so the
        // plane indices stay left and right and the iterator below is not moved past the end.
        // Dropping 3 from 5 samples leaves the last 2.
        if (drop <= 0 || plane.empty()) out.push_back(plane);
        else if (static_cast<std::int64_t>(plane.size()) <= drop) out.emplace_back();
        else out.emplace_back(plane.begin() + drop, plane.end());
    }
    return out;
}

// Figures for the diagnostic line in build; the bounds stay at -1 when no note counts.
struct EditSummary {
    std::int64_t count = 0;
    double lo = -1;
    double hi = -1;
};

EditSummary editedNotes(const AudioClip& clip) {
    EditSummary summary;
    if (!clip.pitchEdit) return summary;
    for (const auto& note : clip.pitchEdit->notes) {
        if (!note.hasOverlay()) continue;
        // The first counted note sets both bounds, since a minimum taken against the initial -1
        // would stay at -1.
        summary.lo = summary.count == 0 ? note.startSec : std::min(summary.lo, note.startSec);
        summary.hi = summary.count == 0 ? note.endSec : std::max(summary.hi, note.endSec);
        ++summary.count;
    }
    return summary;
}

}  // namespace

// The map lock is held just long enough to find or add the slot, and the decode runs under the
// slot's own once flag. Different keys can therefore decode at the same time, while calls for one
// key wait for a single decode.
std::shared_ptr<const DecodedReads::Planes> DecodedReads::obtain(const Key& key,
                                                                 const std::function<std::optional<Planes>()>& decode) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard guard(lock_);
        auto& found = slots_[key];
        if (!found) found = std::make_shared<Slot>();
        slot = found;
    }
    // A decode that returns nothing still completes the flag, so the null result stays and is not
    // tried again; one that throws leaves the flag open for the next caller. The lock is free
    // again by now, otherwise taking it inside for the counter would deadlock.
    std::call_once(slot->once, [&] {
        if (auto planes = decode()) slot->planes = std::make_shared<const Planes>(std::move(*planes));
        std::lock_guard guard(lock_);
        ++decodes_;
    });
    // Needs no lock: returning from call_once orders this read after the write of the planes.
    return slot->planes;
}

std::int64_t DecodedReads::decodeCount() const {
    std::lock_guard guard(lock_);
    return decodes_;
}

Built build(const std::string& trackID, const std::vector<AudioClip>& clips,
            const std::optional<std::filesystem::path>& projectRoot, double sampleRate,
            const std::vector<TempoSlot>& tempoSlots, double startBar,
            const std::vector<TimeSignatureSlot>& timeSignatures, const std::function<double(double)>& barToSec,
            const std::string& origin, const std::function<bool()>& isCancelled, DecodedReads* reads,
            const ResolvedFiles* files) {
    Built built;
    auto cancelled = [&] { return isCancelled && isCancelled(); };
    // Clip starts go through the same barToSec below, so their differences from the playhead are
    // taken on one time scale.
    const double playheadSec = barToSec(startBar);

    for (const auto& clip : clips) {
        if (cancelled()) break;
        const std::string assetText = clip.asset().storageDescription();

        // Positions that are not finite have no sample index: such a clip cannot be placed.
        const double rate = clip.playbackRate;
        if (!std::isfinite(rate) || !(rate > 0) || !std::isfinite(clip.trimStart) || !std::isfinite(clip.trimLength) ||
            !std::isfinite(clip.durationSec) || !std::isfinite(clip.startTick) || !std::isfinite(sampleRate) ||
            !(sampleRate > 0)) {
            trace([&] {
                return "[TD-1116] 片段跳过·位置无效: track=" + trackID + " asset=" + assetText +
                       " rate=" + realText(rate) + " trimStart=" + realText(clip.trimStart) +
                       " trimLength=" + realText(clip.trimLength) + " sr=" + realText(sampleRate);
            });
            continue;
        }

        const double clipStartBar = AppConstants::tickToBar(clip.startTick, timeSignatures, ticksPerQuarter);
        const double sourceLen = clip.trimLength > 0 ? clip.trimLength : clip.durationSec;
        // Source seconds become timeline seconds: 6 s of source at rate 1.5 lasts 4 s.
        const double playLen = sourceLen / rate;
        // The end is found by going from ticks to seconds, adding the length and going back,
        // because the tempo may change under the clip. Without a positive length the end stays at
        // the start.
        double endTick = clip.startTick;
        if (playLen > 0)
            endTick = AppConstants::secToTick(
                AppConstants::tickToSec(clip.startTick, tempoSlots, ticksPerQuarter) + playLen, tempoSlots,
                ticksPerQuarter);
        const double clipEndBar = AppConstants::tickToBar(endTick, timeSignatures, ticksPerQuarter);
        // A clip that ends exactly on the start bar has nothing left to play, hence the equality.
        if (clipEndBar <= startBar) {
            trace([&] {
                return "[TD-1116] 片段跳过·播放头已过: track=" + trackID + " startBar=" + realText(startBar) +
                       " clipEndBar=" + realText(clipEndBar);
            });
            Logger::warn("[TD-190] 片段跳过（播放头已过）: startBar=" + realText(startBar) +
                         " clipEndBar=" + realText(clipEndBar) + " duration=" + realText(clip.durationSec));
            continue;
        }

        // Starts as missing, so a clip absent from a given file map falls into the failure branch
        // below without asking the resolver.
        AssetResolver::Resolved resolved = AssetResolver::Resolved::missing(clip.asset());
        if (!files) resolved = AssetResolver::resolve(clip.asset(), projectRoot);
        else if (auto file = files->find(assetText); file != files->end())
            resolved = AssetResolver::Resolved::ok(file->second);
        if (!resolved.isOK()) {
            trace([&] {
                return "[TD-1116] 片段跳过·资产不可解析: track=" + trackID + " asset=" + assetText +
                       " projectRoot=" + (projectRoot ? projectRoot->string() : std::string("nil"));
            });
            Logger::warn("[TD-190] 片段文件不可读: " + assetText);
            continue;
        }
        const auto handle = AudioFileHandle::open(resolved.url);
        if (!handle) {
            trace(
                [&] { return "[TD-1116] 片段跳过·文件打开失败: track=" + trackID + " url=" + resolved.url.string(); });
            Logger::warn("[TD-190] 片段文件不可读: " + assetText);
            continue;
        }
        const auto& metadata = handle->metadata();
        const double fileRate = metadata.sampleRate;
        const std::int64_t fileFrames = metadata.frameCount;

        // These two indices count frames at the file's own rate; the drop and start positions
        // further down count at the engine's rate.
        const auto startFrame = AudioFileProcessor::frameIndex(clip.trimStart, fileRate);
        const auto trimFrames = AudioFileProcessor::frameIndex(clip.trimLength, fileRate);
        if (!startFrame || !trimFrames) continue;
        // A trim length of 0 is "not set": the clip plays from its trim start to the file's end.
        const std::int64_t readFrames = clip.trimLength > 0 ? *trimFrames
                                                            : (*startFrame > 0 ? fileFrames - *startFrame : fileFrames);
        // Catches a trim start at or past the end of the file when no length is set, and a trim
        // length shorter than one frame.
        if (readFrames < 1) continue;

        // Timeline seconds already passed, times the rate, give the source seconds to leave out. A
        // clip at rate 2 that began 3 s before the playhead loses its first 6 s of source.
        const double offsetSec = clipStartBar < startBar ? rate * (playheadSec - barToSec(clipStartBar)) : 0;
        double delaySec = barToSec(clipStartBar) - playheadSec;
        // Written as a negation so that NaN becomes 0 as well as a negative delay. A clip already
        // running at the playhead starts at sample 0.
        if (!(delaySec >= 0)) delaySec = 0;
        // Counted at the engine's rate because the cut happens on the converted base buffer: 6 s
        // at 48000 is 288000 frames.
        const auto dropFrames = AudioFileProcessor::frameIndex(offsetSec, sampleRate);
        const auto startSample = AudioFileProcessor::frameIndex(delaySec, sampleRate);
        if (!dropFrames || !startSample) {
            trace([&] {
                return "[TD-1116] 片段跳过·位置无效: track=" + trackID + " asset=" + assetText +
                       " offsetSec=" + realText(offsetSec) + " delaySec=" + realText(delaySec);
            });
            continue;
        }

        const AudioClipBaseBufferCache::Key key(clip, sampleRate);
        std::shared_ptr<const Planes> base;
        bool cacheHit = false;
        // A hit saves the decode but not the opening of the file above, whose frame count is
        // needed when no trim length is set. Cached planes that are empty count as a miss.
        if (auto cached = AudioClipBaseBufferCache::get(key); cached && !cached->empty()) {
            cacheHit = true;
            base = std::move(cached);
        } else {
            if (cancelled()) break;
            auto readFailed = [&](const std::string& why) {
                trace([&] {
                    return "[TD-1116] 片段跳过·读段失败: track=" + trackID +
                           " url=" + resolved.url.filename().string() + " startFrame=" + std::to_string(*startFrame) +
                           " 段帧=" + std::to_string(readFrames) + " 元数据帧=" + std::to_string(fileFrames) +
                           " sr=" + realText(fileRate) + why;
                });
            };
            // The file's own claim bounds what is read, before anything is decoded.
            if (auto refusal = AudioFileFace::decodeRefusal(metadata, readFrames, AudioFileFace::maxDecodeBytes)) {
                readFailed(" " + *refusal);
                continue;
            }
            // Captures by reference, which holds because both paths below run it, if at all,
            // before they return. An empty result covers a failed read, a failed conversion and a
            // first channel without samples, so later code can use plane 0 freely.
            const auto decode = [&]() -> std::optional<Planes> {
                std::optional<PCMSampleBuffer> converted;
                if (*startFrame <= INT64_MAX - readFrames)
                    if (auto read = handle->readFrameRange(*startFrame, *startFrame + readFrames))
                        converted = AudioFileFace::convertToStandard(*read, sampleRate, 2);
                if (!converted || converted->channels.empty() || converted->channels[0].empty()) return std::nullopt;
                return std::move(converted->channels);
            };
            // A shared read stays shared (the base buffer is the read itself) unless the envelope
            // changes it.
            if (reads) {
                // The key names the frames of a file and not the clip, so copies with other gains
                // or fades share this decode and get their envelope afterwards.
                base = reads->obtain({resolved.url.string(), *startFrame, readFrames, sampleRate}, decode);
                if (base && hasEnvelope(clip)) {
                    // The planes from obtain are const and may be held by other clips, so the
                    // envelope goes on a copy.
                    Planes planes = *base;
                    applyEnvelope(planes, sampleRate, clip, clip.trimStart);
                    base = std::make_shared<const Planes>(std::move(planes));
                }
            } else if (auto decoded = decode()) {
                applyEnvelope(*decoded, sampleRate, clip, clip.trimStart);
                base = std::make_shared<const Planes>(std::move(*decoded));
            }
            if (!base) {
                readFailed("");
                continue;
            }
            // Checked before the store, so a cancelled build leaves this buffer out of the cache.
            if (cancelled()) break;
            // Stored after the envelope because the key includes gain and fades. Storing the bare
            // read here would make a later hit play without them.
            AudioClipBaseBufferCache::put(key, base);
        }
        const auto baseFrames = static_cast<std::int64_t>((*base)[0].size());
        // The playhead lies at or past the last base frame, so no sample is left.
        if (baseFrames == 0 || (*dropFrames >= 1 && *dropFrames >= baseFrames)) continue;
        // Built through shared reads (an offline render), a clip that plays its base buffer as it
        // is shares it instead of copying it: copies of a loop cost no memory.
        const bool hasPitchEdits = clip.pitchEdit && clip.pitchEdit->hasEdits();
        // Pitch edits and stretching rewrite samples, so those clips need planes of their own. The
        // cut at the playhead does not prevent sharing, since it can be expressed as an offset.
        const bool sharesBase = reads && !hasPitchEdits && rate == 1;
        Planes work;
        if (!sharesBase) {
            work = cutFront(*base, *dropFrames);
            if (work.empty() || work[0].empty()) continue;
        }

        PitchTimelineBake::Counts baked;
        std::size_t analysisFrames = 0;
        // Runs before the stretch, while the samples still lie in source time, and passes the
        // offset because the front has been cut off. If no analysis loads, the clip plays without
        // its edits.
        if (hasPitchEdits) {
            if (const auto analysis = PitchAnalysisStore::load(clip.asset(), projectRoot)) {
                analysisFrames = analysis->frames.size();
                baked = PitchTimelineBake::apply(clip.id, analysis->frames, clip.pitchEdit->notes, work, sampleRate,
                                                 offsetSec, sourceText(key));
            }
        }
        if (PitchEditDiag::enabled()) {
            const auto edits = editedNotes(clip);
            const std::string label = (cacheHit ? "缓存命中/" : "重建/") + origin;
            char numbers[256];
            // The length limit makes snprintf shorten a long text instead of running past the
            // array.
            std::snprintf(numbers, sizeof numbers, "%lld 段域=%.1f…%.1fs 分析帧=%zu 应用段=%lld 写样本=%lld 起点=%.1fs",
                          static_cast<long long>(edits.count), edits.lo, edits.hi, analysisFrames,
                          static_cast<long long>(baked.segments), static_cast<long long>(baked.samples),
                          barToSec(std::max(startBar, 0.0)) - barToSec(0));
            AIDebug::log("[TD-1334] 烘焙判定(" + label + ") track=" + trackID + " 编辑段=" + numbers);
        }

        if (rate != 1) work = TimeStretcher::stretch(std::move(work), rate, sampleRate);

        AudioClipBackend::TimelineClip placed;
        placed.startSample = *startSample;
        // The shared form is a window into the base planes: with 480000 base frames and 288000
        // dropped, it starts at 288000 and spans 192000.
        if (sharesBase) {
            placed.shared = base;
            placed.sharedFrom = *dropFrames;
            placed.sharedFrames = baseFrames - *dropFrames;
        } else {
            placed.left = std::move(work[0]);
            // A single plane is copied to the right side, so left has to be filled first.
            placed.right = work.size() > 1 ? std::move(work[1]) : placed.left;
        }
        const auto frames = placed.frameCount();
        Logger::debug("[TD-185][VocalSynth] 音频片段加载: " + resolved.url.filename().string() + " frames=" +
                      std::to_string(frames) + " sr=" + realText(sampleRate) + " delay=" + realText(delaySec) + "s");
        // The latest end counts, not the last clip's: a 2 s delay plus 96000 frames at 48000 ends
        // at 4 s. The frame count is taken after the stretch, so this is timeline time.
        built.endSec = std::max(built.endSec, delaySec + static_cast<double>(frames) / sampleRate);
        built.timeline.push_back(std::move(placed));
    }

    trace([&] {
        return "[TD-1116] 轨构建收口: track=" + trackID + " clips=" + std::to_string(clips.size()) +
               " 段=" + std::to_string(built.timeline.size()) + " endSec=" + realText(built.endSec);
    });
    return built;
}

}  // namespace qarn::AudioClipTimelineBuilder
