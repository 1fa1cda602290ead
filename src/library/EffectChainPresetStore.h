#pragma once
// Insert-effect chains the user keeps under names of their own, in one JSON file.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/mixer/EffectSlot.h"
#include "platform/Observable.h"

namespace qarn {

class EffectChainPresetStore {
public:
    struct Entry {
        std::string id;  // lower-case UUID text for entries made here
        std::string name;
        std::vector<EffectSlot> slots;

        Entry() = default;
        Entry(std::string id, std::string name, std::vector<EffectSlot> slots)
            : id(std::move(id)), name(std::move(name)), slots(std::move(slots)) {}

        Json toJson() const;
        // All three keys required.
        static Entry fromJson(const Json& json, const std::string& path = {});
        bool operator==(const Entry&) const = default;
    };

    static constexpr const char* fileName = "chains.json";
    static constexpr const char* logSource = "QarnKit/EffectChainPresetStore";

    // Works on "chains.json" in `directory`, else in "EffectChains" of the application-support
    // root; reads it. Creates and writes nothing.
    explicit EffectChainPresetStore(const std::optional<std::filesystem::path>& directory = std::nullopt);
    EffectChainPresetStore(const EffectChainPresetStore&) = delete;
    EffectChainPresetStore& operator=(const EffectChainPresetStore&) = delete;

    static EffectChainPresetStore& shared();
    // The next shared() makes a new store; the old one stays alive.
    static void resetForTesting();

    // Trims the name; refuses a blank name or an empty chain. Updates the slots of the first entry
    // of that name (exact text, canonically equivalent forms equal), else appends a new one.
    std::optional<Entry> save(const std::string& name, const std::vector<EffectSlot>& slots);
    void rename(const std::string& id, const std::string& newName);
    void deleteChain(const std::string& id);

    // The saved chains in file order. Observers see each change before the file is written.
    Observable<std::vector<Entry>> presets;

    const std::filesystem::path& fileURL() const { return fileURL_; }

private:
    void load();
    void publish(std::vector<Entry> list);
    void persist();

    std::filesystem::path fileURL_;
    // Set while the file holds content that could not be used: kept aside before the first
    // write replaces it. `bytes` when it could be read.
    struct Unusable {
        std::optional<std::string> bytes;
    };
    std::optional<Unusable> unusable_;
};

}  // namespace qarn
