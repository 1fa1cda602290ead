#pragma once
// Whether the assistant can work without any cloud service: one checklist item for the local model
// server, the singing-voice synthesis and the absence of cloud requests, read from the settings
// and the file system. Changes nothing, starts nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/settings/AppSettings.h"
#include "model/settings/VocalSynthSettings.h"

namespace qarn {

struct OfflineReadinessItem {
    enum class Kind { localAIEngine, larkvox, noCloudDependency };
    enum class State { ready, notConfigured, missing };

    Kind id = Kind::localAIEngine;
    State state = State::notConfigured;
    std::string reason;  // empty when ready

    bool isReady() const { return state == State::ready; }
    bool operator==(const OfflineReadinessItem&) const = default;
};

const char* toString(OfflineReadinessItem::Kind kind);    // "localAIEngine", "larkvox", "noCloudDependency"
const char* toString(OfflineReadinessItem::State state);  // "ready", "notConfigured", "missing"
std::optional<OfflineReadinessItem::Kind> offlineReadinessKindFromString(std::string_view text);
std::optional<OfflineReadinessItem::State> offlineReadinessStateFromString(std::string_view text);

class OfflineReadiness {
public:
    // Always three items: the local engine, the singing synthesis, no cloud dependency. Paths are
    // used as stored.
    static std::vector<OfflineReadinessItem> check(const AppSettings& settings, const VocalSynthSettings& vocalSynth);
    // The first local-engine item and the first no-cloud item are both ready; the singing
    // synthesis does not count.
    static bool isFullyOfflineReady(const std::vector<OfflineReadinessItem>& items);
};

}  // namespace qarn
