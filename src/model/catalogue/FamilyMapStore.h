#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/catalogue/InstrumentFamily.h"
#include "model/catalogue/InstrumentMember.h"

namespace qarn {

// The family map "family_map.json" of the resource bundle: per family stored name, the known
// instruments by bank and program. Loaded on first use; a failed load is tried again on the next
// call. Any thread: the lock is held for each whole look-up, loading included.
class FamilyMapStore {
public:
    using Locator = std::function<std::optional<std::filesystem::path>()>;
    using Map = std::map<std::string, std::vector<InstrumentMember>>;

    static FamilyMapStore& shared();
    // Drops the shared instance's map so that the next look-up loads again.
    static void resetForTesting();

    // `locator` finds the map file; the shared store asks the resource bundle.
    explicit FamilyMapStore(Locator locator);

    // The family's members in file order; empty when the map has none or cannot be loaded.
    std::vector<InstrumentMember> members(InstrumentFamily family);

    // The decoded map of a file's text; throws JsonError when it is malformed.
    static Map decode(const std::string& text);

private:
    std::optional<Map> load() const;

    Locator locator_;
    std::mutex lock_;
    std::optional<Map> cache_;
};

}  // namespace qarn
