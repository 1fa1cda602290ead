/*
 * Turns the overlapping notes of a one-voice track into pitch-bend ramps. A track's settings
 * become a clamped Config, which live controllers 65 and 5 may change for each pair of notes. The
 * core is apply: it sorts the notes, walks neighbouring pairs, and either holds the sounding
 * sample and bends it to the new pitch, or restarts the sample bent towards the old pitch and lets
 * it return to centre. GlideWalk carries the chain of linked glides from pair to pair and collects
 * the bends, which are sorted and thinned at the end. Separately, one process-wide bend range
 * applicator is kept behind a mutex.
 */
#include "audio/mix/SoloTrackGlide.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include "model/document/Arrangement.h"
#include "model/document/Track.h"

namespace qarn {

namespace solo_glide_detail {

// The finite test comes first because std::clamp passes NaN through unchanged. An infinite value
// also takes the fallback, not the nearer limit.
double clampFinite(double value, double fallback, SoloTrackGlide::Range range) {
    if (!std::isfinite(value)) return fallback;
    return std::clamp(value, range.lower, range.upper);
}

// Rounded half away from zero and held inside the 16-bit range before the conversion.
uint16_t bendFrom(double value) {
    const double rounded = std::round(value);
    // Written as a negation so that NaN lands here as well; converting NaN or a negative number to
    // an unsigned integer would be undefined.
    if (!(rounded >= 0)) return 0;
    if (rounded > 65535) return 65535;
    return static_cast<uint16_t>(rounded);
}

// Sample counts: not finite or negative gives 0, far beyond any song saturates.
uint64_t samplesFrom(double value) {
    const double rounded = std::round(value);
    if (!(rounded > 0)) return 0;
    // The cap still fits 64 bits when two such counts are added, so a start sample plus a ramp
    // length cannot wrap at this limit.
    if (rounded >= 9.0e18) return 9'000'000'000'000'000'000ULL;
    return static_cast<uint64_t>(rounded);
}

// A local static is built on first use, so the lock exists even when another static's initialiser
// asks for it.
std::mutex& applicatorLock() {
    static std::mutex lock;
    return lock;
}

// Hands out a bare reference, so callers must hold applicatorLock for as long as they use it.
std::shared_ptr<BendRangeApplicator>& applicatorSlot() {
    static std::shared_ptr<BendRangeApplicator> slot;
    return slot;
}

}  // namespace solo_glide_detail

SoloTrackGlide::Config::Config(double timeMs, double rangeSemitones, GlideSamplePolicy samplePolicy, bool timeAdaptive,
                               double timePerSemitoneMs, GlideCurve curve, GlideRegionTable regionTable)
    : timeMs(clampTimeMs(timeMs)), rangeSemitones(clampRange(rangeSemitones)), samplePolicy(samplePolicy),
      timeAdaptive(timeAdaptive), timePerSemitoneMs(clampPerSemitone(timePerSemitoneMs)), curve(curve),
      regionTable(std::move(regionTable)) {}

double SoloTrackGlide::Config::clampTimeMs(double value) {
    return solo_glide_detail::clampFinite(value, defaultTimeMs, timeMsRange);
}

double SoloTrackGlide::Config::clampRange(double value) {
    return solo_glide_detail::clampFinite(value, defaultRangeSemitones, rangeSemitonesRange);
}

double SoloTrackGlide::Config::clampPerSemitone(double value) {
    return solo_glide_detail::clampFinite(value, defaultTimePerSemitoneMs, timePerSemitoneRange);
}

std::optional<SoloTrackGlide::Config> SoloTrackGlide::config(const Track& track) {
    if (!track.glideEnabled || isPluginSoundID(track.soundID)) return std::nullopt;
    return Config(track.glideTimeMs, track.glideRangeSemitones, track.glideSamplePolicy, track.glideTimeAdaptive,
                  track.glideTimePerSemitoneMs, track.glideCurve, GlideRegionTable::empty());
}

std::map<std::string, SoloTrackGlide::Config> SoloTrackGlide::configs(const Arrangement& arrangement) {
    std::map<std::string, Config> result;
    for (const auto& track : arrangement.tracks) {
        // When two tracks share an identifier text the later one wins. Config has no default
        // constructor, which rules out operator[] here.
        if (auto glide = config(track)) result.insert_or_assign(track.id.string(), std::move(*glide));
    }
    return result;
}

// Controller 5 counts only once controller 65 has been seen; without a 65 value the base settings
// pass through, subject to the zero-time test at the end.
std::optional<SoloTrackGlide::Config> SoloTrackGlide::effectiveConfig(const Config& base, std::optional<uint8_t> cc65,
                                                                      std::optional<uint8_t> cc5) {
    double time = base.timeMs;
    double perSemitone = base.timePerSemitoneMs;
    if (cc65) {
        if (!isGlideCCOn(*cc65)) return std::nullopt;
        if (cc5) {
            const double t = glideTimeMs(*cc5);
            if (t == 0) return std::nullopt;
            if (base.timeAdaptive) {
                // In adaptive mode controller 5 scales the time per semitone by its ratio to the
                // base time. With base 80 ms, 12 ms per semitone and a value of 10, t is about
                // 157.5 ms and the result about 23.6 ms. A base time of 0 gives no ratio, so the
                // factor is 1.
                perSemitone = Config::clampPerSemitone(perSemitone * (time > 0 ? t / time : 1));
            } else {
                time = t;
            }
        }
    }
    // An adaptive configuration may have a time of 0, since its ramp length comes from the
    // interval instead.
    if (!base.timeAdaptive && !(time > 0)) return std::nullopt;
    return Config(time, base.rangeSemitones, base.samplePolicy, base.timeAdaptive, perSemitone, base.curve,
                  base.regionTable);
}

double SoloTrackGlide::glideTimeMs(uint8_t fromCC5) {
    return std::clamp(static_cast<double>(fromCC5) / 127.0 * 2000.0, timeMsRange.lower, timeMsRange.upper);
}

// Scaling by 8191 keeps both directions symmetric around 8192. Three semitones in a range of 12
// give 0.25 × 8191, rounded to 2048, so the bend is 10240.
uint16_t SoloTrackGlide::bend14(double semitones, double domainSemitones) {
    if (!(domainSemitones > 0) || !std::isfinite(semitones)) return centerBend;
    const double deflection = std::clamp(semitones / domainSemitones, -1.0, 1.0);
    const double value = centerBend + std::round(deflection * 8191.0);
    return static_cast<uint16_t>(std::clamp(value, 0.0, 16383.0));
}

double SoloTrackGlide::semitones(uint16_t fromBend, double domainSemitones) {
    if (!(domainSemitones > 0) || !std::isfinite(domainSemitones)) return 0;
    // The clamp makes bend 0 read as the full downward range, the same as bend 1, which is the
    // lowest value bend14 produces.
    return domainSemitones * std::clamp((static_cast<double>(fromBend) - centerBend) / 8191.0, -1.0, 1.0);
}

double SoloTrackGlide::foldStartSemitones(double semitones, double domain) {
    if (!std::isfinite(semitones) || !(domain > 0) || !std::isfinite(domain)) return 0;
    if (std::abs(semitones) <= domain) return semitones;
    // The span from -domain to +domain in octaves. Only a whole number lets the fold keep the note
    // name: with domain 12 the span is 24, and 19 semitones become -5. With domain 2 the span is a
    // third of an octave, so 19 is clamped to 2.
    const double octaves = 2 * domain / 12;
    if (std::abs(octaves - std::round(octaves)) < 1e-9)
        return semitones - 2 * domain * std::round(semitones / (2 * domain));
    return std::clamp(semitones, -domain, domain);
}

int64_t SoloTrackGlide::injectedBendDomain(const Config& config) {
    // The configuration clamps the range to 1...24, so the rounding always fits.
    const double rounded = std::round(config.rangeSemitones);
    return rounded > 0 ? static_cast<int64_t>(rounded) : 2;
}

double SoloTrackGlide::curveProgress(double progress, GlideCurve curve) {
    if (!std::isfinite(progress)) return 0;
    const double x = std::clamp(progress, 0.0, 1.0);
    switch (curve) {
        case GlideCurve::easeOut: return 1 - (1 - x) * (1 - x);
        case GlideCurve::linear: return x;
        case GlideCurve::sCurve: return x * x * (3 - 2 * x);
    }
    return x;
}

// Adaptive time grows with the interval in either direction: 7 semitones at 12 ms take 84 ms,
// while a zero interval still takes 10 ms and very wide ones stop at 500 ms.
double SoloTrackGlide::timeMs(double distanceSemitones, const Config& config) {
    if (!config.timeAdaptive || !std::isfinite(distanceSemitones)) return config.timeMs;
    return std::clamp(std::abs(distanceSemitones) * config.timePerSemitoneMs, adaptiveTimeMsRange.lower,
                      adaptiveTimeMsRange.upper);
}

// Samples the curve at evenly spaced points, with offsets counted from the ramp's start. Bad input
// never fails: a time that is not finite counts as 80 ms, and an unusable rate gives length 0 and
// so a single step on the target.
std::vector<SoloTrackGlide::RampStep> SoloTrackGlide::rampBetween(uint16_t from, uint16_t to, double timeMs,
                                                                  double sampleRate, GlideCurve curve) {
    double seconds;
    if (!std::isfinite(timeMs)) {
        seconds = 0.08;
    } else if (!(timeMs > 0)) {
        seconds = 0;
    } else if (timeMs > timeMsRange.upper) {
        seconds = timeMsRange.upper / 1000;
    } else {
        seconds = timeMs / 1000;
    }
    const double rate = sampleRate > 0 && std::isfinite(sampleRate) ? sampleRate : 0;
    const uint64_t length = solo_glide_detail::samplesFrom(rate * seconds);
    if (from == to || length < 2) return {{0, to}};

    const double lengthD = static_cast<double>(length);
    // The spacing is the largest of 5 ms, a thirty-second of the ramp and one sample. At 48000 Hz
    // an 80 ms ramp is 3840 samples, spaced by 240, giving 16 intervals; a 2000 ms ramp is limited
    // to 32.
    const double stepLength = std::max({0.005 * rate, lengthD / 32, 1.0});
    const auto count = static_cast<uint64_t>(std::clamp(std::ceil(lengthD / stepLength), 1.0, 32.0));
    std::vector<RampStep> steps{{0, from}};
    steps.reserve(count + 1);
    for (uint64_t k = 1; k <= count; ++k) {
        // Preset to the exact end, so the last step keeps the target value instead of one rounded
        // from the curve.
        RampStep step{length, to};
        if (k != count) {
            const double m = static_cast<double>(k) / static_cast<double>(count);
            const double p = curveProgress(m, curve);
            step.offset = std::min(solo_glide_detail::samplesFrom(lengthD * m), length);
            step.bend = solo_glide_detail::bendFrom(from + (static_cast<double>(to) - from) * p);
        }
        // Offsets have to rise strictly, so a step that rounds onto the sample of its predecessor
        // is left out.
        if (step.offset > steps.back().offset) steps.push_back(step);
    }
    if (steps.size() == 1) steps.push_back({length, to});
    return steps;
}

// Works on a copy. The positions in this order are the indices used throughout apply and in its
// droppedNoteIndices.
std::vector<SampleTimeline::Note> SoloTrackGlide::sortedForGlide(const std::vector<SampleTimeline::Note>& notes) {
    std::vector<SampleTimeline::Note> sorted = notes;
    std::stable_sort(sorted.begin(), sorted.end(), [](const SampleTimeline::Note& a, const SampleTimeline::Note& b) {
        if (a.onSample != b.onSample) return a.onSample < b.onSample;
        return a.note < b.note;
    });
    return sorted;
}

namespace solo_glide_detail {

// The walk of one track's glide pass: the chain in progress and everything it has produced.
struct GlideWalk {
    using Note = SampleTimeline::Note;

    double sampleRate;
    // Bend range in whole semitones; the walk's bends are all measured against it.
    double domain;
    std::vector<Note> sorted;  // S: unedited
    // Same length and indices as `sorted`; only the ends change. Absorbed notes stay in place so
    // that indices remain valid.
    std::vector<Note> edited;  // W
    // Latest end among the notes up to and including this index; empty from the first note that
    // never ends.
    std::vector<std::optional<uint64_t>> runningEnd;
    std::vector<bool> dropped;
    std::set<std::size_t> droppedIndices;
    // Sample and bend, in the order written, which is not always ascending until apply sorts them.
    std::vector<std::pair<uint64_t, uint16_t>> events;
    // Half-open sample ranges in which a ramp runs; the track's own pitch bends inside them are
    // suppressed.
    std::vector<std::pair<uint64_t, uint64_t>> windows;

    // True while no chain is in progress; the fields below then hold their reset values.
    bool idle = true;
    // The bend the chain's latest glide arrives at, not the momentary value within a ramp.
    uint16_t bend = SoloTrackGlide::centerBend;  // B
    // Index of the note whose sample is sounding. Held glides extend this note instead of starting
    // another.
    std::size_t anchor = 0;                      // A
    // Note number that sounds at centre bend: the anchor's, even after held glides have moved the
    // audible pitch elsewhere.
    int pitch = 0;                               // P
    // End of the chain's latest note, or 0 when there is none to go by.
    uint64_t pendingEnd = 0;                     // Q
    bool lastEndOpen = false;                    // O

    void emitCenter(uint64_t at) {
        if (!events.empty() && events.back().first == at) {
            events.back().second = SoloTrackGlide::centerBend;
        } else {
            events.emplace_back(at, SoloTrackGlide::centerBend);
        }
    }

    // A centre bend is written only if a held glide left the pitch deflected; a chain whose last
    // glide was a restart is already back at centre. Clearing the fields lets the next pair start
    // from its own first note.
    void endChain(uint64_t resetPoint) {
        if (!idle && bend != SoloTrackGlide::centerBend) emitCenter(resetPoint);
        idle = true;
        bend = SoloTrackGlide::centerBend;
        anchor = 0;
        pitch = 0;
        pendingEnd = 0;
        lastEndOpen = false;
    }

    // The steps of a ramp from the note's start, never past `end`, each later than the last event;
    // then the target pinned at `end`.
    void appendRamp(const std::vector<SoloTrackGlide::RampStep>& steps, uint64_t start, uint64_t end, uint16_t target) {
        // Steps beyond `end` collapse onto it and only the first of them is kept. The pinning
        // below then replaces its value, so a ramp cut short by the note's end still arrives at
        // the target.
        for (const auto& step : steps) {
            const uint64_t at = std::min(start + step.offset, end);
            if (events.empty() || at > events.back().first) events.emplace_back(at, step.bend);
        }
        if (events.empty() || events.back().first < end) {
            events.emplace_back(end, target);
        } else if (events.back().first == end) {
            events.back().second = target;
        }
    }

    // Another voice than the pair's sounds at the next note's start.
    bool overlapBehind(std::size_t i) const {
        const uint64_t start = sorted[i].onSample;
        for (std::size_t k = i; k-- > 0;) {
            // Every note up to k has ended by now, so nothing earlier can sound and the search
            // stops. After a note without an end this never applies, and the search runs back to
            // the first note.
            if (runningEnd[k] && *runningEnd[k] <= start) return false;
            // The previous note, absorbed notes and the anchor belong to the gliding voice itself,
            // so they do not count as overlap.
            if (k == i - 1 || dropped[k] || (!idle && k == anchor)) continue;
            const Note& other = edited[k];
            if (other.onSample == start) return true;
            if (other.onSample < start && (!other.offSample || *other.offSample > start)) return true;
        }
        return false;
    }
};

}  // namespace solo_glide_detail

std::optional<SoloTrackGlide::Applied> SoloTrackGlide::apply(
    const std::vector<SampleTimeline::Note>& notes, const std::vector<SampleTimeline::SampledControl>& controls,
    double sampleRate, const Config& config) {
    if (notes.size() < 2 || !(sampleRate > 0) || !std::isfinite(sampleRate)) return std::nullopt;
    solo_glide_detail::GlideWalk walk;
    walk.sampleRate = sampleRate;
    walk.domain = static_cast<double>(injectedBendDomain(config));
    walk.sorted = sortedForGlide(notes);
    walk.edited = walk.sorted;
    const std::size_t n = walk.sorted.size();
    walk.runningEnd.resize(n);
    walk.dropped.assign(n, false);
    walk.events.reserve(n * 4);
    // Fills the running maximum that overlapBehind stops on: ends of 100, 300, 200 give 100, 300,
    // 300. One open note clears it for all that follow.
    std::optional<uint64_t> end = uint64_t{0};
    for (std::size_t i = 0; i < n; ++i) {
        if (end && walk.sorted[i].offSample) {
            end = std::max(*end, *walk.sorted[i].offSample);
        } else {
            end.reset();
        }
        walk.runningEnd[i] = end;
    }

    // Controller values last from pair to pair, and the read position only moves forward, which is
    // why `controls` must be ascending.
    std::optional<uint8_t> cc65, cc5;
    std::size_t readPosition = 0;
    const double domain = walk.domain;
    for (std::size_t i = 1; i < n; ++i) {
        const SampleTimeline::Note p = walk.sorted[i - 1];
        const SampleTimeline::Note x = walk.edited[i];
        uint64_t resetPoint = x.onSample;
        // A chain that ended before this note is centred at its own end, not at the new start:
        // with an end at 900 and a start at 1000, the reset goes to 900.
        if (walk.pendingEnd != 0 && !walk.lastEndOpen && walk.pendingEnd < resetPoint) resetPoint = walk.pendingEnd;

        // Only a real pause counts: a note that starts on the very sample where the previous one
        // ends still glides.
        const bool gap = p.offSample && *p.offSample < x.onSample;
        const bool repeat = x.note == p.note;
        const bool together = p.onSample >= x.onSample;
        // Chords never glide. The first note of a chord is caught here by looking ahead, the
        // others by `together`.
        const bool chordAhead = i + 1 < n && !walk.dropped[i + 1] && walk.sorted[i + 1].onSample == x.onSample;
        if (gap || repeat || together || chordAhead || walk.overlapBehind(i)) {
            walk.endChain(resetPoint);
            continue;
        }

        // Reached only for pairs that may glide. Skipped pairs lose nothing, because the next
        // eligible one catches up on all controls up to its start, including those on the same
        // sample.
        for (; readPosition < controls.size() && controls[readPosition].sample <= x.onSample; ++readPosition) {
            if (const auto* cc = std::get_if<SampleTimeline::CC>(&controls[readPosition].event)) {
                if (cc->controller == glideSwitchCC) cc65 = cc->value;
                if (cc->controller == glideTimeCC) cc5 = cc->value;
            }
        }
        const auto live = effectiveConfig(config, cc65, cc5);
        if (!live) {
            walk.endChain(resetPoint);
            continue;
        }

        bool hold = false;
        switch (live->samplePolicy) {
            case GlideSamplePolicy::automatic: {
                const auto from = live->regionTable.region(p.note), to = live->regionTable.region(x.note);
                // Automatic holds only when the table is known and both pitches fall in the same
                // region; in every other case the new note restarts.
                hold = live->regionTable.isKnown() && from && to && *from == *to;
                break;
            }
            case GlideSamplePolicy::hold: hold = true; break;
            case GlideSamplePolicy::retrigger: hold = false; break;
        }
        // Reach is measured from the anchor, not from the previous note. In a chain anchored at 60
        // with range 12, a step from 67 to 73 is 13 away from the anchor and becomes a restart.
        if (hold) {
            const int base = walk.idle ? p.note : walk.pitch;
            hold = std::abs(static_cast<int>(x.note) - base) <= domain;
        }

        // Pitch the chain has arrived at, in semitones: anchor 60 with the bend for 7 semitones in
        // a range of 12 gives about 67.
        const double current = walk.idle ? static_cast<double>(p.note)
                                         : walk.pitch + domain * std::clamp((walk.bend - 8192.0) / 8191.0, -1.0, 1.0);
        double time = live->timeMs;
        if (live->timeAdaptive)
            time = std::clamp(live->timePerSemitoneMs * std::abs(x.note - current), adaptiveTimeMsRange.lower,
                              adaptiveTimeMsRange.upper);
        uint64_t rampEnd = x.onSample + solo_glide_detail::samplesFrom(sampleRate * time / 1000);
        // A ramp may not outlast its note: start 1000 plus 3840 samples would end at 4840, but a
        // note ending at 3000 stops it there.
        if (x.offSample) rampEnd = std::min(rampEnd, *x.offSample);

        if (hold) {
            if (walk.idle) {
                walk.anchor = i - 1;
                walk.pitch = p.note;
                walk.bend = centerBend;
                walk.pendingEnd = p.offSample.value_or(0);
            }
            // The new note is absorbed: the anchor keeps sounding and takes over its end, even
            // when that is open.
            walk.dropped[i] = true;
            walk.droppedIndices.insert(i);
            walk.edited[walk.anchor].offSample = x.offSample;
            if (x.offSample) walk.pendingEnd = *x.offSample;
            walk.lastEndOpen = !x.offSample;
            // The target is relative to the anchor's pitch, since that sample is still the one
            // playing.
            const uint16_t target = bend14(x.note - walk.pitch, domain);
            walk.appendRamp(rampBetween(walk.bend, target, time, sampleRate, live->curve), x.onSample, rampEnd, target);
            if (x.onSample < rampEnd) walk.windows.emplace_back(x.onSample, rampEnd);
            walk.bend = target;
        } else {
            // With held notes before this one, the sounding voice is the anchor rather than note i
            // - 1, so the anchor must be cut at the new start too.
            if (!walk.idle && walk.anchor < i - 1) walk.edited[walk.anchor].offSample = x.onSample;
            if (!p.offSample || *p.offSample > x.onSample) walk.edited[i - 1].offSample = x.onSample;
            walk.lastEndOpen = !x.offSample;
            walk.pendingEnd = x.offSample.value_or(0);
            // The new sample starts bent back to the old pitch: from 60 to 67 in a range of 12 the
            // offset is -7, which is bend 3414, and the ramp returns to 8192.
            const uint16_t start = bend14(foldStartSemitones(current - x.note, domain), domain);
            // Appended without comparing times. An earlier ramp may reach past this start, which
            // is why the events are sorted later.
            walk.events.emplace_back(x.onSample, start);
            if (x.onSample < rampEnd) {
                walk.appendRamp(rampBetween(start, centerBend, time, sampleRate, live->curve), x.onSample, rampEnd,
                                centerBend);
                walk.windows.emplace_back(x.onSample, rampEnd);
            } else {
                // No room for a ramp, because the time rounds to no samples or the note has no
                // length; centre follows one sample after the start bend.
                walk.events.emplace_back(x.onSample + 1, centerBend);
            }
            walk.anchor = i;
            walk.pitch = x.note;
            walk.bend = centerBend;
        }
        walk.idle = false;
    }
    if (walk.events.empty()) return std::nullopt;

    Applied applied;
    for (std::size_t c = 0; c < controls.size(); ++c) {
        if (!std::holds_alternative<SampleTimeline::PitchBend>(controls[c].event)) continue;
        const uint64_t at = controls[c].sample;
        for (const auto& [from, to] : walk.windows) {
            // The end is exclusive, so a track bend on the ramp's last sample is kept.
            if (from <= at && at < to) {
                applied.suppressedIndices.insert(c);
                break;
            }
        }
    }
    auto earlier = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Mostly written in order already: only a retriggered start or a centre bend goes back.
    if (!std::is_sorted(walk.events.begin(), walk.events.end(), earlier))
        std::stable_sort(walk.events.begin(), walk.events.end(), earlier);
    applied.glideEvents.reserve(walk.events.size());
    for (std::size_t e = 0; e < walk.events.size(); ++e) {
        // Keeps the last event of each sample. As the sort is stable, that is the one written
        // last.
        if (e + 1 < walk.events.size() && walk.events[e + 1].first == walk.events[e].first) continue;
        applied.glideEvents.push_back({walk.events[e].first, SampleTimeline::PitchBend{walk.events[e].second}});
    }
    applied.notes = std::move(walk.edited);
    applied.droppedNoteIndices = std::move(walk.droppedIndices);
    return applied;
}

// Works in cents, so fractions survive: 1.5 semitones give 150 up and -150 down. Values up to 1
// become 100, and the upper limit is 2400.
std::string SoloTrackGlide::preludeText(double rangeSemitones) {
    double cents;
    if (!std::isfinite(rangeSemitones)) {
        cents = 1200;
    } else if (rangeSemitones <= 1) {
        cents = 100;
    } else {
        cents = std::min(rangeSemitones, rangeSemitonesRange.upper) * 100;
    }
    const auto c = static_cast<int64_t>(std::round(cents));
    return "<global> bend_up=" + std::to_string(c) + " bend_down=" + std::to_string(-c) + " bend_smooth=0\n";
}

double SoloTrackGlide::effectiveBendRangeSemitones() {
    // The local shared pointer keeps the applicator alive during the call, and the lock is already
    // released by then.
    if (const auto applicator = bendRangeApplicator()) {
        const auto range = applicator->appliedRangeSemitones();
        if (range && *range > 0 && std::isfinite(*range)) return *range;
    }
    return sfizzDefaultBendRangeSemitones;
}

std::shared_ptr<BendRangeApplicator> SoloTrackGlide::bendRangeApplicator() {
    std::lock_guard guard(solo_glide_detail::applicatorLock());
    return solo_glide_detail::applicatorSlot();
}

void SoloTrackGlide::setBendRangeApplicator(std::shared_ptr<BendRangeApplicator> applicator) {
    std::lock_guard guard(solo_glide_detail::applicatorLock());
    // The assignment lets go of the previous applicator under the lock, so its destructor must not
    // call back into these accessors.
    solo_glide_detail::applicatorSlot() = std::move(applicator);
}

GlideSamplePolicy next(GlideSamplePolicy policy) {
    switch (policy) {
        case GlideSamplePolicy::automatic: return GlideSamplePolicy::hold;
        case GlideSamplePolicy::hold: return GlideSamplePolicy::retrigger;
        case GlideSamplePolicy::retrigger: return GlideSamplePolicy::automatic;
    }
    return GlideSamplePolicy::automatic;
}

SoloTrackGlide::GlideCurve next(SoloTrackGlide::GlideCurve curve) {
    switch (curve) {
        case SoloTrackGlide::GlideCurve::easeOut: return SoloTrackGlide::GlideCurve::linear;
        case SoloTrackGlide::GlideCurve::linear: return SoloTrackGlide::GlideCurve::sCurve;
        case SoloTrackGlide::GlideCurve::sCurve: return SoloTrackGlide::GlideCurve::easeOut;
    }
    return SoloTrackGlide::GlideCurve::easeOut;
}

double GlideRamp::position(double elapsedMs, double timeMs) {
    const double total = SoloTrackGlide::Config::clampTimeMs(timeMs);
    // A glide without length counts as finished, which also avoids dividing by zero. Otherwise 20
    // ms into 80 ms gives 0.75.
    if (total == 0) return 0;
    const double elapsed = std::isfinite(elapsedMs) ? std::clamp(elapsedMs, 0.0, total) : 0.0;
    return 1 - elapsed / total;
}

}  // namespace qarn
