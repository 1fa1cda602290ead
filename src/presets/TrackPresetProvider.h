#pragma once
// One source of track presets, preset sets and categories. Identifiers that cross this interface
// carry the source's namespace: "factory:", "user:" or "cloud:".
#include <string>
#include <vector>

#include "model/catalogue/PresetCategory.h"
#include "model/catalogue/PresetSet.h"
#include "model/catalogue/PresetSource.h"
#include "model/catalogue/TrackPreset.h"
#include "model/catalogue/TrackPresetSummary.h"

namespace qarn {

class TrackPresetProvider {
public:
    virtual ~TrackPresetProvider() = default;
    virtual PresetSource source() const = 0;
    virtual std::vector<TrackPresetSummary> list() const = 0;
    // Throws PresetProviderError.
    virtual TrackPreset load(const std::string& id) const = 0;
    virtual std::vector<PresetCategory> categories() const { return {}; }
    virtual std::vector<PresetSet> sets() const { return {}; }
};

// A provider whose presets the user may change (asked for with dynamic_cast).
class MutableTrackPresetProvider {
public:
    virtual ~MutableTrackPresetProvider() = default;
    virtual void rename(const std::string& id, const std::string& newName) const = 0;
    // True when a file was removed.
    virtual bool deletePreset(const std::string& id) const = 0;
};

class MutablePresetSetProvider {
public:
    virtual ~MutablePresetSetProvider() = default;
    virtual void saveSet(const PresetSet& set) const = 0;
    virtual void renameSet(const std::string& id, const std::string& newName) const = 0;
    virtual bool deleteSet(const std::string& id) const = 0;
};

}  // namespace qarn
