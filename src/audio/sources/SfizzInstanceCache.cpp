/*
 * Builds SFZ instances from files or text and keeps them for reuse, applying load-time edits to
 * the text before the synth parses it. Both load methods look up the full key first and install
 * only what loaded, so a failure is tried again on the next call. The vector's order is the use
 * order, and the list of active paths decides what may be evicted. The public methods that touch
 * these take the lock; the private helpers expect it to be held.
 */
#include "audio/sources/SfizzInstanceCache.h"

#include <algorithm>

#include "audio/playback/PlaybackCrashDiagnostics.h"
#include "audio/sources/SfzTextInjection.h"
#include "platform/Unicode.h"
#include "sfz/Preprocessor.h"

namespace qarn {

SfizzInstanceCache::SfizzInstanceCache(std::size_t capacity, double sampleRate, int numVoices)
    : capacity_(capacity), sampleRate_(sampleRate), numVoices_(numVoices) {}

SfizzInstanceCache::~SfizzInstanceCache() = default;

std::shared_ptr<SfizzSynth> SfizzInstanceCache::find(const Key& key) {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    if (it == entries_.end()) return nullptr;
    // Moves the hit to the end and keeps the rest in order: finding A in A, B, C leaves B, C, A.
    std::rotate(it, it + 1, entries_.end());
    return entries_.back().second;
}

// Expects a key that `find` has just missed, as duplicates are not checked. Eviction goes by path
// alone, so each variant of an active file is spared. If no entry can go, the list grows beyond
// the capacity rather than dropping a playing instance.
void SfizzInstanceCache::install(const Key& key, std::shared_ptr<SfizzSynth> synth) {
    if (entries_.size() >= capacity_) {
        const auto victim = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) {
            return std::find(activePaths_.begin(), activePaths_.end(), e.first.path) == activePaths_.end();
        });
        if (victim != entries_.end()) {
            // Taken out before the erase so that the log can still read its file and address; the
            // cache's reference ends with this block.
            std::shared_ptr<SfizzSynth> evicted = std::move(victim->second);
            entries_.erase(victim);
            PlaybackCrashDiagnostics::record("evict file=" + evicted->fileURL().filename().string() +
                                             " inst=" + PlaybackCrashDiagnostics::address(evicted.get()));
        }
    }
    entries_.emplace_back(key, std::move(synth));
}

std::shared_ptr<SfizzSynth> SfizzInstanceCache::load(const std::filesystem::path& file,
                                                     std::optional<std::int64_t> bendRangeSemitones,
                                                     const SoundLoadInjection& injection) {
    std::lock_guard guard(lock_);
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    const std::filesystem::path& location = error ? file : absolute;
    // The key holds the options as requested, so an out-of-range bend range gets its own entry
    // although it edits nothing.
    const Key key{location.string(), bendRangeSemitones, injection};
    if (auto cached = find(key)) return cached;

    const bool bend = bendRangeSemitones && *bendRangeSemitones >= SfizzBendRangeInjection::minSemitones &&
                      *bendRangeSemitones <= SfizzBendRangeInjection::maxSemitones;
    const bool envelope = injection.envelope.isActive();
    std::shared_ptr<SfizzSynth> synth;
    // Without an active edit, the synth reads the file itself. The same happens below when
    // expansion fails, the text is not valid UTF-8 or no edit changes it.
    if (bend || envelope || injection.reversesSamples) {
        const auto expanded = sfz::Preprocessor::expandFile(location);
        if (expanded && unicode::isValidUTF8(expanded->text)) {
            std::string text = expanded->text;
            bool changed = false;
            // Each edit works on the result of the one before; an empty or identical result leaves
            // the text as it was.
            const auto apply = [&](std::optional<std::string> edited) {
                if (edited && *edited != text) {
                    text = std::move(*edited);
                    changed = true;
                }
            };
            if (bend) apply(SfizzBendRangeInjection::inject(text, static_cast<int>(*bendRangeSemitones)));
            if (envelope) {
                apply(SfizzEnvelopeInjection::inject(text, injection.envelope.attackMs, injection.envelope.releaseMs));
            }
            if (injection.reversesSamples) apply(SfizzReverseInjection::inject(text));
            if (changed) synth = SfizzSynth::fromText(text, key.path, sampleRate_, numVoices_);
            // Once the text has changed, its result is final: if it fails to load, the caller gets
            // null, not the unedited instrument.
            if (changed) {
                if (synth) install(key, synth);
                return synth;
            }
        }
    }
    synth = SfizzSynth::fromFile(location, sampleRate_, numVoices_);
    if (synth) install(key, synth);
    return synth;
}

std::shared_ptr<SfizzSynth> SfizzInstanceCache::loadSynthesized(const std::string& virtualPath, const std::string& text,
                                                                const SoundEnvelopeForLoad& envelope) {
    std::lock_guard guard(lock_);
    // The text is not part of the key, so a virtual path must always stand for the same text; a
    // hit ignores the text passed in.
    const Key key{virtualPath, std::nullopt, SoundLoadInjection{envelope, false}};
    if (auto cached = find(key)) return cached;
    std::string source = text;
    if (envelope.isActive()) {
        if (auto edited = SfizzEnvelopeInjection::inject(text, envelope.attackMs, envelope.releaseMs)) {
            source = std::move(*edited);
        }
    }
    auto synth = SfizzSynth::fromText(source, virtualPath, sampleRate_, numVoices_);
    if (synth) install(key, synth);
    return synth;
}

void SfizzInstanceCache::markActive(const std::vector<std::filesystem::path>& files) {
    std::lock_guard guard(lock_);
    activePaths_.clear();
    for (const auto& file : files) {
        std::error_code error;
        // Files are made absolute just as `load` does, since eviction compares the strings;
        // virtual paths stay as they are.
        const auto absolute = file.string().find("://") == std::string::npos ? std::filesystem::absolute(file, error)
                                                                             : file;
        activePaths_.push_back(error ? file.string() : absolute.string());
    }
    for (const std::string& path : activePaths_) {
        // Active entries move to the end as the most recently used, the others keep their order:
        // with B active, A, B, C becomes A, C, B.
        std::stable_partition(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first.path != path; });
    }
}

std::size_t SfizzInstanceCache::count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace qarn
