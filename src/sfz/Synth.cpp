#include "sfz/Synth.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "sfz/FileResolver.h"
#include "sfz/Parser.h"
#include "sfz/Preprocessor.h"
#include "sfz/Wavetables.h"

namespace qarn::sfz {

namespace fs = std::filesystem;

namespace synth_detail {

constexpr double fixedOne = 4294967296.0;  // 2^32
constexpr float fractionScale = 1.0f / 4294967296.0f;
// The fastest a sample position may move: 4096 frames per output frame.
constexpr double maxSampleRatio = 4096.0;

using Voice = Synth::Voice;

// The voice kernels: one plain loop per kind, linear interpolation, the envelope stepped per frame.
void renderMono(Voice& v, float* left, float* right, std::uint32_t n) {
    const float* d = v.data;
    std::uint64_t position = v.position;
    const std::uint64_t step = v.step;
    float level = v.envelope.level;
    const float mul = v.envelope.mul, add = v.envelope.add;
    const float gl = v.gainLeft, gr = v.gainRight;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::size_t index = static_cast<std::size_t>(position >> 32);
        const float fraction = static_cast<float>(static_cast<std::uint32_t>(position)) * fractionScale;
        const float a = d[index];
        const float s = a + fraction * (d[index + 1] - a);
        level = level * mul + add;
        const float x = s * level;
        left[i] += x * gl;
        right[i] += x * gr;
        position += step;
    }
    v.position = position;
    v.envelope.level = level;
}

void renderStereo(Voice& v, float* left, float* right, std::uint32_t n) {
    const float* d = v.data;
    std::uint64_t position = v.position;
    const std::uint64_t step = v.step;
    float level = v.envelope.level;
    const float mul = v.envelope.mul, add = v.envelope.add;
    const float gl = v.gainLeft, gr = v.gainRight;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::size_t index = static_cast<std::size_t>(position >> 32) * 2;
        const float fraction = static_cast<float>(static_cast<std::uint32_t>(position)) * fractionScale;
        const float l0 = d[index], r0 = d[index + 1];
        const float l = l0 + fraction * (d[index + 2] - l0);
        const float r = r0 + fraction * (d[index + 3] - r0);
        level = level * mul + add;
        left[i] += l * level * gl;
        right[i] += r * level * gr;
        position += step;
    }
    v.position = position;
    v.envelope.level = level;
}

void renderTable(Voice& v, float* left, float* right, std::uint32_t n) {
    const auto phaseStep = static_cast<std::uint32_t>(v.step);
    const float* table = Wavetables::shared().table(v.generator, Wavetables::levelFor(phaseStep));
    constexpr int shift = 32 - Wavetables::sizeBits;
    constexpr std::uint32_t mask = (1u << shift) - 1;
    constexpr float scale = 1.0f / static_cast<float>(1u << shift);
    auto phase = static_cast<std::uint32_t>(v.position);
    float level = v.envelope.level;
    const float mul = v.envelope.mul, add = v.envelope.add;
    const float gl = v.gainLeft, gr = v.gainRight;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t index = phase >> shift;
        const float fraction = static_cast<float>(phase & mask) * scale;
        const float a = table[index];
        const float s = a + fraction * (table[index + 1] - a);
        level = level * mul + add;
        const float x = s * level;
        left[i] += x * gl;
        right[i] += x * gr;
        phase += phaseStep;
    }
    v.position = phase;
    v.envelope.level = level;
}

void renderNoise(Voice& v, float* left, float* right, std::uint32_t n) {
    std::uint32_t x = v.noise;
    float level = v.envelope.level;
    const float mul = v.envelope.mul, add = v.envelope.add;
    const float gl = v.gainLeft, gr = v.gainRight;
    for (std::uint32_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        level = level * mul + add;
        const float s = static_cast<float>(static_cast<std::int32_t>(x)) * (1.0f / 2147483648.0f) * level;
        left[i] += s * gl;
        right[i] += s * gr;
    }
    v.noise = x;
    v.envelope.level = level;
}

void renderSilence(Voice& v, std::uint32_t n) {
    float level = v.envelope.level;
    const float mul = v.envelope.mul, add = v.envelope.add;
    for (std::uint32_t i = 0; i < n; ++i) level = level * mul + add;
    v.envelope.level = level;
}

// Renders up to `n` frames of one voice into the buffers; false once the voice has ended.
bool renderVoice(Voice& v, float* left, float* right, std::uint32_t n) {
    std::uint32_t done = 0;
    while (done < n) {
        Envelope& envelope = v.envelope;
        if (envelope.finished()) return false;
        std::uint32_t chunk = std::min(n - done, envelope.remaining);
        const bool sampled = v.kind == Voice::Kind::mono || v.kind == Voice::Kind::stereo;
        if (sampled) {
            if (v.position >= v.endPosition) return false;
            const std::uint64_t left_ = (v.endPosition - v.position + v.step - 1) / v.step;
            if (left_ < chunk) chunk = static_cast<std::uint32_t>(left_);
        }
        switch (v.kind) {
            case Voice::Kind::mono: renderMono(v, left + done, right + done, chunk); break;
            case Voice::Kind::stereo: renderStereo(v, left + done, right + done, chunk); break;
            case Voice::Kind::table: renderTable(v, left + done, right + done, chunk); break;
            case Voice::Kind::noise: renderNoise(v, left + done, right + done, chunk); break;
            case Voice::Kind::silence: renderSilence(v, chunk); break;
        }
        done += chunk;
        if (envelope.remaining != Envelope::forever) envelope.remaining -= chunk;
        if (envelope.remaining == 0) envelope.advance();
    }
    if (v.envelope.finished()) return false;
    return !((v.kind == Voice::Kind::mono || v.kind == Voice::Kind::stereo) && v.position >= v.endPosition);
}

float decibelsToGain(double decibels) { return static_cast<float>(std::pow(10.0, decibels / 20.0)); }

}  // namespace synth_detail

Synth::Synth() { allocateVoices(); }
Synth::~Synth() = default;

void Synth::setSampleRate(double sampleRate) {
    if (std::isfinite(sampleRate) && sampleRate >= 1000 && sampleRate <= 768000) sampleRate_ = sampleRate;
    fadeFrames_ = std::max<std::uint32_t>(1, Envelope::framesOf(static_cast<float>(stealFadeSeconds), sampleRate_));
}

void Synth::setSamplesPerBlock(int frames) { samplesPerBlock_ = std::clamp(frames, 1, maxBlock); }

void Synth::setNumVoices(int voices) {
    voiceLimit_ = std::clamp(voices, 1, maxVoices);
    allocateVoices();
}

void Synth::setVolume(float decibels) {
    if (std::isfinite(decibels)) volumeGain_ = synth_detail::decibelsToGain(std::clamp(decibels, -144.0f, 48.0f));
}

void Synth::allocateVoices() {
    const auto slots = static_cast<std::size_t>(voiceLimit_) * 2;
    voices_.assign(slots, Voice{});
    freeList_.clear();
    freeList_.reserve(slots);
    for (std::size_t i = slots; i-- > 0;) freeList_.push_back(static_cast<std::uint32_t>(i));
    active_.clear();
    active_.reserve(slots);
    playing_ = 0;
    activeCount_.store(0, std::memory_order_relaxed);
}

bool Synth::loadFile(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return install(std::nullopt, {});
    return install(Preprocessor::expandFile(absolute), absolute.parent_path());
}

bool Synth::loadString(const std::string& virtualPath, std::string_view text) {
    const fs::path path(virtualPath);
    // Only a real location gives a folder; "gm-osc://kit-0" and the like give none.
    const fs::path folder = path.is_absolute() ? path.parent_path() : fs::path();
    return install(Preprocessor::expand(text, folder, path.is_absolute() ? path : fs::path()), folder);
}

bool Synth::install(std::optional<Preprocessor::Result> expanded, const fs::path& folder) {
    regions_.clear();
    play_.clear();
    for (auto& list : byKey_) list.clear();
    report_ = {};
    allocateVoices();
    eventCount_ = 0;
    if (!expanded) return false;

    ParsedInstrument parsed = Parser::parse(expanded->text);
    expanded->text = {};
    report_ = std::move(parsed.report);
    report_.skippedDirectives = expanded->skippedDirectives;
    regions_ = std::move(parsed.regions);

    // Look every sample up once, then have the pool decode what it does not hold yet.
    FileResolver resolver;
    std::vector<fs::path> paths;
    std::map<std::string, std::size_t> pathIndex;
    std::vector<std::ptrdiff_t> regionPath(regions_.size(), -1);
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        const Region& region = regions_[i];
        if (generatorNamed(region.sample) != Generator::none) continue;
        const fs::path named(region.sample);
        if (region.sample.empty() || (folder.empty() && !named.is_absolute())) continue;
        const auto resolved = resolver.resolve(folder, region.sample);
        if (!resolved) continue;
        const auto [at, inserted] = pathIndex.try_emplace(resolved->string(), paths.size());
        if (inserted) paths.push_back(*resolved);
        regionPath[i] = static_cast<std::ptrdiff_t>(at->second);
    }
    const auto samples = SamplePool::shared().acquire(paths);

    for (std::size_t i = 0; i < regions_.size(); ++i) {
        const Region& region = regions_[i];
        PlayRegion play;
        play.region = region;
        play.generator = generatorNamed(region.sample);
        // Tables are built here, never on the render thread.
        if (play.generator != Generator::none) (void)Wavetables::shared();
        if (play.generator == Generator::none) {
            if (regionPath[i] >= 0) play.sample = samples[static_cast<std::size_t>(regionPath[i])];
            if (!play.sample) {
                ++report_.missingSamples;
                if (report_.missingSampleNames.size() < Parser::reportedNames) {
                    report_.missingSampleNames.push_back(region.sample.empty() ? "(no sample)" : region.sample);
                }
                continue;
            }
        }
        play.baseGain = synth_detail::decibelsToGain(region.volume) * region.amplitude / 100.0f;
        const double angle = (region.pan / 100.0 + 1.0) * M_PI / 4.0;
        play.panLeft = static_cast<float>(std::sqrt(2.0) * std::cos(angle));
        play.panRight = static_cast<float>(std::sqrt(2.0) * std::sin(angle));
        const auto index = static_cast<std::uint32_t>(play_.size());
        play_.push_back(std::move(play));
        if (region.trigger != Trigger::attack || region.hikey < 0) continue;
        for (int key = std::max<int>(0, region.lokey); key <= region.hikey; ++key) {
            byKey_[static_cast<std::size_t>(key)].push_back(index);
        }
    }
    report_.regions = play_.size();
    return !play_.empty();
}

void Synth::push(const Event& event) {
    if (eventCount_ >= eventCapacity) {
        ++droppedEvents_;
        return;
    }
    // Insert after every queued event of the same or an earlier delay.
    std::size_t at = eventCount_;
    while (at > 0 && events_[at - 1].delay > event.delay) {
        events_[at] = events_[at - 1];
        --at;
    }
    events_[at] = event;
    ++eventCount_;
}

namespace {
std::int32_t synthDelay(int delay) { return std::max(0, delay); }
}  // namespace

void Synth::noteOn(int delay, int key, int velocity) {
    if (key < 0 || key > 127) return;
    push({Event::Type::noteOn, static_cast<std::uint8_t>(key), static_cast<std::int16_t>(std::clamp(velocity, 0, 127)),
          synthDelay(delay)});
}

void Synth::noteOff(int delay, int key, int /*velocity*/) {
    if (key < 0 || key > 127) return;
    push({Event::Type::noteOff, static_cast<std::uint8_t>(key), 0, synthDelay(delay)});
}

void Synth::cc(int delay, int controller, int value) {
    if (controller < 0 || controller > 127) return;
    push({Event::Type::cc, static_cast<std::uint8_t>(controller), static_cast<std::int16_t>(std::clamp(value, 0, 127)),
          synthDelay(delay)});
}

void Synth::pitchWheel(int delay, int value) {
    push({Event::Type::pitchWheel, 0, static_cast<std::int16_t>(std::clamp(value, -8192, 8191)), synthDelay(delay)});
}

void Synth::apply(const Event& event) noexcept {
    switch (event.type) {
        case Event::Type::noteOn:
            // A note-on of velocity 0 is a note-off, as on the wire.
            if (event.b <= 0) {
                releaseKey(event.a);
            } else {
                startNote(event.a, event.b);
            }
            break;
        case Event::Type::noteOff: releaseKey(event.a); break;
        case Event::Type::cc:
            controllers_[event.a] = static_cast<std::uint8_t>(event.b);
            if (event.a == 123) releaseAll();
            break;
        case Event::Type::pitchWheel:
            pitchWheel_ = event.b;
            for (const std::uint32_t index : active_) updateStep(voices_[index]);
            break;
    }
}

void Synth::startNote(int key, int velocity) noexcept {
    for (const std::uint32_t index : byKey_[static_cast<std::size_t>(key)]) {
        const PlayRegion& play = play_[index];
        if (velocity < play.region.lovel || velocity > play.region.hivel) continue;
        startVoice(play, key, velocity);
    }
}

void Synth::steal() noexcept {
    Voice* victim = nullptr;
    for (const std::uint32_t index : active_) {
        Voice& v = voices_[index];
        if (!v.counted) continue;
        const bool releasing = v.envelope.stage == Envelope::Stage::release;
        const bool victimReleasing = victim && victim->envelope.stage == Envelope::Stage::release;
        if (!victim || (releasing && !victimReleasing) ||
            (releasing == victimReleasing && v.started < victim->started)) {
            victim = &v;
        }
    }
    if (!victim) return;
    victim->envelope.fade(fadeFrames_);
    victim->counted = false;
    --playing_;
}

Synth::Voice* Synth::freeVoice() noexcept {
    if (!freeList_.empty()) {
        const std::uint32_t index = freeList_.back();
        freeList_.pop_back();
        active_.push_back(index);
        return &voices_[index];
    }
    // Every slot busy with fades: cut the quietest fade short; it is already nearly silent.
    Voice* quietest = nullptr;
    for (const std::uint32_t index : active_) {
        Voice& v = voices_[index];
        if (!v.counted && (!quietest || v.envelope.level < quietest->envelope.level)) {
            quietest = &v;
        }
    }
    return quietest;
}

void Synth::updateStep(Voice& v) const noexcept {
    if (v.kind == Voice::Kind::noise || v.kind == Voice::Kind::silence) return;
    const int wheel = std::max(pitchWheel_, -8191);
    const double bendCents = wheel >= 0 ? v.bendUp * (wheel / 8191.0) : -v.bendDown * (wheel / 8191.0);
    double ratio = v.baseRatio * std::exp2(bendCents / 1200.0);
    if (v.kind == Voice::Kind::table) {
        // Cycles per frame, kept below the Nyquist frequency.
        ratio = std::min(ratio, 0.4999);
        v.step = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ratio * synth_detail::fixedOne));
    } else {
        ratio = std::min(ratio, synth_detail::maxSampleRatio);
        v.step = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ratio * synth_detail::fixedOne));
    }
}

void Synth::startVoice(const PlayRegion& play, int key, int velocity) noexcept {
    if (playing_ >= voiceLimit_) steal();
    Voice* v = freeVoice();
    if (!v) return;
    const Region& region = play.region;
    *v = Voice{};
    v->key = static_cast<std::uint8_t>(key);
    v->started = ++noteCounter_;
    v->bendUp = region.bendUp;
    v->bendDown = region.bendDown;
    v->counted = true;

    const double cents = (key - region.pitchKeycenter) * double(region.pitchKeytrack) + region.tune +
                         region.transpose * 100.0;
    const double pitch = std::exp2(cents / 1200.0);
    if (play.sample) {
        const SampleData& sample = *play.sample;
        v->kind = sample.channels == 2 ? Voice::Kind::stereo : Voice::Kind::mono;
        v->data = sample.data.data();
        v->endPosition = static_cast<std::uint64_t>(sample.frames) << 32;
        v->baseRatio = pitch * sample.sampleRate / sampleRate_;
    } else {
        switch (play.generator) {
            case Generator::noise: v->kind = Voice::Kind::noise; break;
            case Generator::silence: v->kind = Voice::Kind::silence; break;
            default: v->kind = Voice::Kind::table; break;
        }
        v->generator = play.generator;
        const double keycenterHz = 440.0 * std::exp2((region.pitchKeycenter - 69) / 12.0);
        v->baseRatio = keycenterHz * pitch / sampleRate_;
        v->noise = static_cast<std::uint32_t>(noteCounter_ * 2654435761u) | 1u;
    }
    updateStep(*v);

    const double curve = (velocity / 127.0) * (velocity / 127.0);
    const double track = region.ampVeltrack / 100.0;
    const double velocityGain = track >= 0 ? 1.0 - track * (1.0 - curve) : 1.0 + track * curve;
    const float gain = volumeGain_ * play.baseGain * static_cast<float>(velocityGain);
    v->gainLeft = gain * play.panLeft;
    v->gainRight = gain * play.panRight;
    v->envelope.start(region.ampeg, sampleRate_);
    ++playing_;
    activeCount_.store(playing_, std::memory_order_relaxed);
}

void Synth::releaseKey(int key) noexcept {
    for (const std::uint32_t index : active_) {
        Voice& v = voices_[index];
        if (v.key != key || v.released) continue;
        v.released = true;
        v.envelope.release();
    }
}

void Synth::releaseAll() noexcept {
    for (const std::uint32_t index : active_) {
        voices_[index].released = true;
        voices_[index].envelope.release();
    }
}

void Synth::renderVoices(float* left, float* right, int frames) noexcept {
    for (std::size_t i = 0; i < active_.size();) {
        const std::uint32_t index = active_[i];
        Voice& v = voices_[index];
        if (synth_detail::renderVoice(v, left, right, static_cast<std::uint32_t>(frames))) {
            ++i;
            continue;
        }
        if (v.counted) --playing_;
        v.counted = false;
        v.envelope.enter(Envelope::Stage::done, 0);
        active_[i] = active_.back();
        active_.pop_back();
        freeList_.push_back(index);
    }
}

void Synth::render(float* left, float* right, int frames) noexcept {
    if (frames <= 0 || !left || !right) {
        eventCount_ = 0;
        return;
    }
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    std::size_t next = 0;
    int cursor = 0;
    while (cursor < frames) {
        // Events at or before the cursor (those beyond the block count as its last frame).
        while (next < eventCount_ && std::min(events_[next].delay, frames - 1) <= cursor) apply(events_[next++]);
        int until = next < eventCount_ ? std::min<int>(events_[next].delay, frames - 1) : frames;
        until = std::min(until, cursor + samplesPerBlock_);
        renderVoices(left + cursor, right + cursor, until - cursor);
        cursor = until;
    }
    eventCount_ = 0;
    activeCount_.store(playing_, std::memory_order_relaxed);
}

}  // namespace qarn::sfz
