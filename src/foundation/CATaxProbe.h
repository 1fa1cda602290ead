#pragma once
#include <map>
#include <string>

namespace qarn {

// Counts layer resizes under free-form labels while switched on. Main thread only.
class CATaxProbe {
public:
    static bool isEnabled;

    // The cost is accepted and not kept.
    static void noteLayerResize(const std::string& label, double cost);
    static std::map<std::string, int> resizeCountsForTesting();
    static void resetForTest();
};

}  // namespace qarn
