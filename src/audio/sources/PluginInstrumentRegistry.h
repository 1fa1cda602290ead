#pragma once
// The process-wide owner of plug-in instrument sources, one per track: playback and monitoring
// share a track's instance, kept from one playback to the next while the track's sound stays the
// same. Offline renders get instances of their own.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qarn {

class ExternalInstrumentBackend;
struct ExternalEffectRef;

class PluginInstrumentRegistry {
public:
    // Posted on the default notification centre, with the track identifier as "object", while the
    // dropped source is still registered.
    static constexpr const char* willDestroyInstrument = "pluginInstrumentWillDestroy";
    static constexpr std::int64_t maxFrames = 8192;

    virtual ~PluginInstrumentRegistry();

    // The track's shared source: the one held while its sound matches (rate and state untouched),
    // else a new one restored from `initialState`; nothing for a sound that is no plug-in or a
    // plug-in that cannot be made. A source for another sound is dropped first.
    virtual std::shared_ptr<ExternalInstrumentBackend> backend(const std::string& trackID, const std::string& soundID,
                                                               double sampleRate,
                                                               const std::vector<std::uint8_t>& initialState);
    // An instance of the track's plug-in for one offline render, at that render's rate: it starts
    // from the shared instance's current state when one plays this sound, else from `storedState`.
    // Never registered, so a render never shares an instance with playback.
    virtual std::shared_ptr<ExternalInstrumentBackend> renderInstance(const std::string& trackID,
                                                                      const std::string& soundID, double sampleRate,
                                                                      const std::vector<std::uint8_t>& storedState);

    std::shared_ptr<ExternalInstrumentBackend> existing(const std::string& trackID) const;
    // The sound the track's source was made for.
    std::optional<std::string> soundID(const std::string& trackID) const;
    void remove(const std::string& trackID);
    void removeAll();
    void prune(const std::set<std::string>& aliveTrackIDs);
    std::vector<std::string> trackIDs() const;

    // "ext:" and a fingerprint beginning with "au:" or "vst3:".
    static std::optional<ExternalEffectRef> parseRef(const std::string& soundID);

    static std::shared_ptr<PluginInstrumentRegistry> shared();
    // Replaces the shared registry (nullptr: a fresh one).
    static void install(std::shared_ptr<PluginInstrumentRegistry> registry);

private:
    struct Entry {
        std::string soundID;
        std::shared_ptr<ExternalInstrumentBackend> backend;
    };

    std::shared_ptr<ExternalInstrumentBackend> make(const std::string& soundID, double sampleRate,
                                                    const std::vector<std::uint8_t>* state);

    // Recursive: observers of the drop notification may ask the registry again.
    mutable std::recursive_mutex lock_;
    std::map<std::string, Entry> entries_;
};

}  // namespace qarn
