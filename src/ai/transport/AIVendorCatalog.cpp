/*
 * Loads the bundled vendor catalogue, answers lookups of models by name and endpoint, and writes
 * the catalogue back as JSON. Loading runs from the resource file through a parse to vendor,
 * endpoint and model decoders, which fill gaps with defaults and drop unusable entries instead of
 * failing the whole document. Lookups return pointers into the catalogue's own vectors, so the
 * catalogue must outlive them and stay unchanged while they are in use. The shared instance is
 * const and loaded once.
 */
#include "ai/transport/AIVendorCatalog.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/AIDebug.h"
#include "foundation/KitResources.h"
#include "platform/URLParts.h"
#include "platform/Unicode.h"

namespace qarn {

const char* toString(AIVendorProtocol kind) {
    switch (kind) {
        case AIVendorProtocol::openai: return "openai";
        case AIVendorProtocol::anthropic: return "anthropic";
        case AIVendorProtocol::other: return "other";
    }
    return "other";
}

// Never fails: case is ignored, so "OpenAI" gives openai, and an unknown word gives other.
AIVendorProtocol vendorProtocolFromString(std::string_view text) {
    const std::string lowered = unicode::lowercased(text);
    if (lowered == "openai") return AIVendorProtocol::openai;
    if (lowered == "anthropic") return AIVendorProtocol::anthropic;
    return AIVendorProtocol::other;
}

const char* toString(AIReasoningModeKind kind) {
    switch (kind) {
        case AIReasoningModeKind::none: return "none";
        case AIReasoningModeKind::toggle: return "toggle";
        case AIReasoningModeKind::effort: return "effort";
        case AIReasoningModeKind::automatic: return "automatic";
        case AIReasoningModeKind::other: return "other";
    }
    return "none";
}

// Compares against the output of toString, so both directions share one spelling. Unlike the
// protocol reader it is case-sensitive and reports an unknown word as nothing, which lets
// decodeModel choose a default. A new kind must be added to this list too, or its text will not be
// recognised.
std::optional<AIReasoningModeKind> reasoningModeKindFromString(std::string_view text) {
    for (auto kind : {AIReasoningModeKind::none, AIReasoningModeKind::toggle, AIReasoningModeKind::effort,
                      AIReasoningModeKind::automatic, AIReasoningModeKind::other})
        if (text == toString(kind)) return kind;
    return std::nullopt;
}

const char* toString(AIModelMatch::Quality quality) {
    switch (quality) {
        case AIModelMatch::Quality::exact: return "exact";
        case AIModelMatch::Quality::fuzzy: return "fuzzy";
        case AIModelMatch::Quality::corrected: return "corrected";
    }
    return "exact";
}

bool AIVendorModel::isVisible(std::string_view endpointID) const {
    // An empty list means no restriction, so the model shows on every endpoint; a filled list
    // admits only the ids in it.
    if (endpoints.empty()) return true;
    for (const auto& id : endpoints)
        if (id == endpointID) return true;
    return false;
}

// The first entry with the id wins if there are duplicates. The pointer refers into the endpoints
// vector and dangles once that vector is reallocated.
const AIVendorEndpoint* AIVendor::endpoint(std::string_view id) const {
    for (const auto& entry : endpoints)
        if (entry.id == id) return &entry;
    return nullptr;
}

namespace {

// The catalogue's own forgiving reading: a field that is missing, null or of the wrong JSON type
// takes its default, silently. Neither the strict nor the lenient record reader fits, since both
// refuse a mistyped field.
class ForgivingFields {
public:
    // Keeps a reference, not a copy, so the JSON object must outlive this reader and the pointers
    // it hands out.
    explicit ForgivingFields(const Json& object) : object_(object) {}

    const Json* field(const char* key) const {
        const auto found = object_.find(key);
        return found == object_.end() ? nullptr : &*found;
    }
    std::optional<std::string> text(const char* key) const {
        const Json* value = field(key);
        if (!value || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    }
    std::optional<bool> flag(const char* key) const {
        const Json* value = field(key);
        if (!value || !value->is_boolean()) return std::nullopt;
        return value->get<bool>();
    }
    // Whole numbers in the range of a 64-bit integer; 4.0 is 4, 4.5 is not a whole number.
    std::optional<int64_t> integer(const char* key) const {
        const Json* value = field(key);
        if (!value) return std::nullopt;
        // Unsigned values must be tested first, because is_number_integer is also true for them.
        // The range check stops 9223372036854775808 and above from turning negative in the cast.
        if (value->is_number_unsigned()) {
            const auto number = value->get<uint64_t>();
            if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
            return static_cast<int64_t>(number);
        }
        if (value->is_number_integer()) return value->get<int64_t>();
        if (value->is_number_float()) {
            const double number = value->get<double>();
            // The bounds are -2^63 and 2^63, both exact as doubles. The lower one is allowed
            // because it fits in int64_t, the upper one is refused because the largest int64_t is
            // one less. Casting a double outside this range, or a non-finite one, would be
            // undefined behaviour.
            if (!std::isfinite(number) || std::trunc(number) != number || number < -9.2233720368547758e18 ||
                number >= 9.2233720368547758e18)
                return std::nullopt;
            return static_cast<int64_t>(number);
        }
        return std::nullopt;
    }
    // An array whose every element is a string; anything else is the default.
    std::optional<std::vector<std::string>> texts(const char* key) const {
        const Json* value = field(key);
        if (!value || !value->is_array()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& item : *value) {
            // One wrong element discards the whole list: ["low", 3] yields nothing, not just
            // "low".
            if (!item.is_string()) return std::nullopt;
            out.push_back(item.get<std::string>());
        }
        return out;
    }
    const Json* array(const char* key) const {
        const Json* value = field(key);
        return value && value->is_array() ? value : nullptr;
    }

private:
    const Json& object_;
};

// Only a value that is not an object is refused here. An endpoint without a URL still decodes,
// with an empty string, and it is decodeVendor that drops it. A missing protocol leaves the
// struct's own default in place.
std::optional<AIVendorEndpoint> decodeEndpoint(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const ForgivingFields fields(value);
    AIVendorEndpoint endpoint;
    endpoint.id = fields.text("id").value_or("");
    endpoint.label = fields.text("label").value_or("");
    endpoint.url = fields.text("url").value_or("");
    if (auto kind = fields.text("protocol")) endpoint.protocolKind = vendorProtocolFromString(*kind);
    return endpoint;
}

// Only the id is mandatory; without a non-empty one the model is dropped. Other gaps get defaults,
// for instance 0 for the context window, 8192 for the output limit and the id itself as display
// name.
std::optional<AIVendorModel> decodeModel(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const ForgivingFields fields(value);
    AIVendorModel model;
    auto id = fields.text("id");
    if (!id || id->empty()) return std::nullopt;  // "model.id 缺失"
    model.id = *id;
    model.displayName = fields.text("displayName").value_or(model.id);
    model.contextWindow = fields.integer("contextWindow").value_or(0);
    model.maxOutput = fields.integer("maxOutput").value_or(8192);
    model.toolSupport = fields.flag("toolSupport").value_or(true);
    model.supportsImage = fields.flag("supportsImage").value_or(false);
    // The tiers come first: the mode's default depends on them.
    model.reasoningTiers = fields.texts("reasoningTiers").value_or(std::vector<std::string>{});
    const auto mode = fields.text("reasoningMode");
    const auto kind = mode ? reasoningModeKindFromString(*mode) : std::nullopt;
    // With tiers ["low", "high"] and no mode the result is effort; with neither it is none. An
    // unrecognised mode is handled like a missing one, while an explicit "none" stands even when
    // tiers are listed.
    model.reasoningMode = kind.value_or(model.reasoningTiers.empty() ? AIReasoningModeKind::none
                                                                     : AIReasoningModeKind::effort);
    model.endpoints = fields.texts("endpoints").value_or(std::vector<std::string>{});
    model.note = fields.text("note");
    return model;
}

std::optional<AIVendor> decodeVendor(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const ForgivingFields fields(value);
    AIVendor vendor;
    auto id = fields.text("id");
    if (!id || id->empty()) return std::nullopt;  // "vendor.id 缺失"
    vendor.id = *id;
    vendor.name = fields.text("name").value_or(vendor.id);
    vendor.nameEn = fields.text("nameEn");
    vendor.homepage = fields.text("homepage");
    vendor.note = fields.text("note");
    vendor.custom = fields.flag("custom").value_or(false);
    vendor.logoKey = fields.text("logoKey");
    // Entries are judged one by one, so a bad endpoint or model costs only itself. A vendor left
    // with no endpoints or models is still kept.
    if (const Json* endpoints = fields.array("endpoints")) {
        for (const auto& item : *endpoints)
            if (auto endpoint = decodeEndpoint(item); endpoint && !endpoint->url.empty())
                vendor.endpoints.push_back(std::move(*endpoint));
    }
    if (const Json* models = fields.array("models")) {
        for (const auto& item : *models)
            if (auto model = decodeModel(item)) vendor.models.push_back(std::move(*model));
    }
    return vendor;
}

// Reduces an address to its host for comparison, so scheme, path and letter case play no part in
// matching. Nothing is returned when there is no host to compare.
std::optional<std::string> lowercasedHost(std::string_view address) {
    auto parts = URLParts::parse(address);
    if (!parts || parts->host.empty()) return std::nullopt;
    return unicode::lowercased(parts->host);
}

}  // namespace

// A parse failure or a top level that is not an object is logged and gives an empty catalogue, so
// callers need no error handling for a broken document. Damage further down costs only the
// affected field or entry.
AIVendorCatalog AIVendorCatalog::decode(std::string_view bytes) {
    Json root;
    try {
        root = json::parse(bytes);
    } catch (const std::exception& error) {
        AIDebug::log(std::string("[AICatalog] vendors.json 解码失败：") + error.what());
        return empty();
    }
    if (!root.is_object()) {
        AIDebug::log("[AICatalog] vendors.json 解码失败：顶层不是对象");
        return empty();
    }
    const ForgivingFields fields(root);
    AIVendorCatalog catalog;
    catalog.schemaVersion = fields.integer("schemaVersion").value_or(1);
    catalog.updated = fields.text("updated");
    if (const Json* vendors = fields.array("vendors")) {
        for (const auto& item : *vendors)
            if (auto vendor = decodeVendor(item)) catalog.vendors.push_back(std::move(*vendor));
    }
    return catalog;
}

AIVendorCatalog AIVendorCatalog::loadBundled(const ResourceBundle& bundle) {
    const auto path = bundle.url("vendors", "json", "AICatalog");
    std::string bytes;
    bool read = false;
    if (path) {
        std::ifstream file(*path, std::ios::binary);
        if (file) {
            std::ostringstream buffer;
            buffer << file.rdbuf();
            // Reaching the end of the file does not set the bad flag; only a real read error does.
            // An empty file therefore counts as read and is left for decode to judge.
            read = !file.bad();
            bytes = std::move(buffer).str();
        }
    }
    if (!read) {
        AIDebug::log("[AICatalog] vendors.json 未装载（Bundle.module/AICatalog 缺失）");
        return empty();
    }
    return decode(bytes);
}

// The static is initialised once, even when several threads call at the same time. A failed load
// is kept as well: the empty catalogue then stays for the rest of the process.
const AIVendorCatalog& AIVendorCatalog::shared() {
    static const AIVendorCatalog catalog = loadBundled(KitResources::bundle());
    return catalog;
}

const AIVendor* AIVendorCatalog::vendor(std::string_view id) const {
    for (const auto& entry : vendors)
        if (entry.id == id) return &entry;
    return nullptr;
}

// Searches in two passes, first among vendors serving the endpoint's host, then through the whole
// catalogue in its listed order. If vendors A and B both list a model and the endpoint has B's
// host, B is returned; without an endpoint, A is, being first. The endpoint is thus a preference
// and not a filter, and the result may name a vendor that does not serve it.
std::optional<AIVendorCatalog::Resolved> AIVendorCatalog::resolve(std::string_view model,
                                                                  const std::optional<std::string>& endpoint) const {
    const std::string key = unicode::lowercased(model);
    auto findIn = [&](const AIVendor& vendor) -> const AIVendorModel* {
        for (const auto& entry : vendor.models)
            if (unicode::lowercased(entry.id) == key) return &entry;
        return nullptr;
    };
    if (endpoint && !endpoint->empty()) {
        if (const auto host = lowercasedHost(*endpoint)) {
            for (const auto& vendor : vendors) {
                bool serves = false;
                for (const auto& entry : vendor.endpoints) {
                    // A catalogue URL without a host gives an empty optional, which cannot equal
                    // the host here, since that one is known to hold a value.
                    if (lowercasedHost(entry.url) == host) {
                        serves = true;
                        break;
                    }
                }
                if (!serves) continue;
                // A vendor on the right host that lacks the model does not end the search, as
                // another vendor may share that host.
                if (const AIVendorModel* found = findIn(vendor)) return Resolved{&vendor, found};
            }
        }
    }
    for (const auto& vendor : vendors)
        if (const AIVendorModel* found = findIn(vendor)) return Resolved{&vendor, found};
    return std::nullopt;
}

const AIVendorModel* AIVendorCatalog::exactModel(std::string_view model,
                                                 const std::optional<std::string>& endpoint) const {
    const auto resolved = resolve(model, endpoint);
    // The pointer stays valid after the local result is gone, because it refers to a model stored
    // in the catalogue.
    return resolved ? resolved->model : nullptr;
}

Json toJson(const AIVendorEndpoint& endpoint) {
    return Json{{"id", endpoint.id},
                {"label", endpoint.label},
                {"url", endpoint.url},
                {"protocol", toString(endpoint.protocolKind)}};
}

// The reasoning mode is written even when it was derived from the tiers, so decoding this output
// reads it directly. The note is omitted when unset, which keeps absent distinct from empty.
Json toJson(const AIVendorModel& model) {
    Json out{{"id", model.id},
             {"displayName", model.displayName},
             {"contextWindow", model.contextWindow},
             {"maxOutput", model.maxOutput},
             {"toolSupport", model.toolSupport},
             {"supportsImage", model.supportsImage},
             {"reasoningMode", toString(model.reasoningMode)},
             {"reasoningTiers", model.reasoningTiers},
             {"endpoints", model.endpoints}};
    if (model.note) out["note"] = *model.note;
    return out;
}

Json toJson(const AIVendor& vendor) {
    Json out{{"id", vendor.id}, {"name", vendor.name}, {"custom", vendor.custom}};
    // Optional texts are written only when set, so a decoded copy has the same gaps as the
    // original.
    if (vendor.nameEn) out["nameEn"] = *vendor.nameEn;
    if (vendor.homepage) out["homepage"] = *vendor.homepage;
    if (vendor.note) out["note"] = *vendor.note;
    if (vendor.logoKey) out["logoKey"] = *vendor.logoKey;
    out["endpoints"] = Json::array();
    for (const auto& endpoint : vendor.endpoints) out["endpoints"].push_back(toJson(endpoint));
    out["models"] = Json::array();
    for (const auto& model : vendor.models) out["models"].push_back(toJson(model));
    return out;
}

Json toJson(const AIVendorCatalog& catalog) {
    Json out{{"schemaVersion", catalog.schemaVersion}, {"vendors", Json::array()}};
    if (catalog.updated) out["updated"] = *catalog.updated;
    for (const auto& vendor : catalog.vendors) out["vendors"].push_back(toJson(vendor));
    return out;
}

// Builds a variant of the JSON form with a steadier shape: nameEn and logoKey are present for each
// vendor, as empty strings when unset, so a reader cannot tell unset from empty. The catalogue's
// updated text is left out.
Json AIVendorCatalog::wirePayload() const {
    Json list = Json::array();
    for (const auto& vendor : vendors) {
        Json entry{{"id", vendor.id},
                   {"name", vendor.name},
                   {"nameEn", vendor.nameEn.value_or("")},
                   {"custom", vendor.custom},
                   {"logoKey", vendor.logoKey.value_or("")},
                   {"endpoints", Json::array()},
                   {"models", Json::array()}};
        for (const auto& endpoint : vendor.endpoints) entry["endpoints"].push_back(toJson(endpoint));
        for (const auto& model : vendor.models) {
            Json wire = toJson(model);
            // Model notes are removed from this copy only, while the vendor's own note is still
            // passed on below.
            wire.erase("note");
            entry["models"].push_back(std::move(wire));
        }
        if (vendor.note) entry["note"] = *vendor.note;
        if (vendor.homepage) entry["homepage"] = *vendor.homepage;
        list.push_back(std::move(entry));
    }
    return Json{{"schemaVersion", schemaVersion}, {"vendors", std::move(list)}};
}

}  // namespace qarn
