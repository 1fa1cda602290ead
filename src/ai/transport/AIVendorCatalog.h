#pragma once
// The read-only table of model vendors, their endpoints and models, shipped as
// "AICatalog/vendors.json" in the core library's resource bundle: what a model named by the user
// can do (context window, output limit, tools, images, reasoning).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"

namespace qarn {

class ResourceBundle;

enum class AIVendorProtocol { openai, anthropic, other };
const char* toString(AIVendorProtocol kind);
// Lower-cased first; any unlisted text is `other`.
AIVendorProtocol vendorProtocolFromString(std::string_view text);

enum class AIReasoningModeKind { none, toggle, effort, automatic, other };
const char* toString(AIReasoningModeKind kind);
// Exact and case-sensitive.
std::optional<AIReasoningModeKind> reasoningModeKindFromString(std::string_view text);

struct AIVendorEndpoint {
    std::string id;
    std::string label;
    std::string url;
    AIVendorProtocol protocolKind = AIVendorProtocol::other;
    bool operator==(const AIVendorEndpoint&) const = default;
};

struct AIVendorModel {
    std::string id;
    std::string displayName;
    int64_t contextWindow = 0;  // 0: unknown
    int64_t maxOutput = 8192;
    bool toolSupport = true;
    bool supportsImage = false;
    AIReasoningModeKind reasoningMode = AIReasoningModeKind::none;
    std::vector<std::string> reasoningTiers;
    std::vector<std::string> endpoints;  // empty: every endpoint of the vendor
    std::optional<std::string> note;

    bool isVisible(std::string_view endpointID) const;
    bool operator==(const AIVendorModel&) const = default;
};

struct AIVendor {
    std::string id;
    std::string name;
    std::optional<std::string> nameEn;
    std::optional<std::string> homepage;
    std::optional<std::string> note;
    bool custom = false;
    std::optional<std::string> logoKey;
    std::vector<AIVendorEndpoint> endpoints;
    std::vector<AIVendorModel> models;  // the first is the vendor's default

    const AIVendorModel* defaultModel() const { return models.empty() ? nullptr : &models.front(); }
    const AIVendorEndpoint* endpoint(std::string_view id) const;
    bool operator==(const AIVendor&) const = default;
};

struct AIModelMatch;

struct AIVendorCatalog {
    int64_t schemaVersion = 1;
    std::optional<std::string> updated;
    std::vector<AIVendor> vendors;  // file order is the priority of every look-up

    struct Resolved {
        const AIVendor* vendor = nullptr;
        const AIVendorModel* model = nullptr;
    };

    // Loaded from the core bundle on first use; empty when that failed.
    static const AIVendorCatalog& shared();
    static AIVendorCatalog empty() { return {}; }
    // Never fails: any failure gives the empty catalogue (and a debug-log line).
    static AIVendorCatalog loadBundled(const ResourceBundle& bundle);
    // Forgiving: a missing, null or mistyped field takes its default, an element without a usable
    // id is skipped; only text that is not a JSON object fails the whole catalogue (to empty).
    static AIVendorCatalog decode(std::string_view bytes);

    const AIVendor* vendor(std::string_view id) const;
    // The model whose id equals the name without letter case, preferring a vendor that serves the
    // endpoint's host. The pointers point into this catalogue.
    std::optional<Resolved> resolve(std::string_view model, const std::optional<std::string>& endpoint) const;
    const AIVendorModel* exactModel(std::string_view model, const std::optional<std::string>& endpoint) const;
    std::optional<AIModelMatch> matchModel(std::string_view typed) const;
    // The catalogue as the chat panel reads it (no "updated", no model notes).
    Json wirePayload() const;

    static std::optional<int64_t> subsequenceScore(std::string_view candidate, std::string_view query);
    static int64_t commonPrefixLength(std::string_view a, std::string_view b);

    bool operator==(const AIVendorCatalog&) const = default;
};

struct AIModelMatch {
    enum class Quality { exact, fuzzy, corrected };
    AIVendor vendor;
    AIVendorModel model;
    Quality quality = Quality::exact;
    bool isVendorDefaultFallback = false;
    bool operator==(const AIModelMatch&) const = default;
};

const char* toString(AIModelMatch::Quality quality);

// The records' own JSON (the file's keys; absent optionals left out).
Json toJson(const AIVendorEndpoint& endpoint);
Json toJson(const AIVendorModel& model);
Json toJson(const AIVendor& vendor);
Json toJson(const AIVendorCatalog& catalog);

}  // namespace qarn
