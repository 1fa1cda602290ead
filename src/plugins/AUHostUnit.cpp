/*
 * Turns down each Audio Unit it is asked to host and serves parameter lists from a cache that
 * several threads can use. The constructor ends in an exception on each path, so no instance comes
 * into being and the error's case is what tells callers why. The catalogue is a single shared
 * object that registers itself for its plug-in format when it is first asked for.
 */
#include "plugins/AUHostUnit.h"

#include <charconv>

#include "model/mixer/ExternalEffectRef.h"

namespace qarn {

// The message goes to the base class as text for people; describe_ holds a form that spells out
// the case and its arguments.
AUHostUnit::LoadError::LoadError(Case c, std::string message, std::string describe)
    : Error(std::move(message)), case_(c), describe_(std::move(describe)) {}

AUHostUnit::LoadError AUHostUnit::LoadError::badFingerprint(const std::string& fingerprint) {
    return LoadError(Case::badFingerprint, "指纹不可解析: " + fingerprint, "badFingerprint(\"" + fingerprint + "\")");
}
AUHostUnit::LoadError AUHostUnit::LoadError::componentNotFound(const std::string& fingerprint) {
    return LoadError(Case::componentNotFound, "组件未安装: " + fingerprint,
                     "componentNotFound(\"" + fingerprint + "\")");
}
AUHostUnit::LoadError AUHostUnit::LoadError::blocked(const std::string& name, const std::string& reason) {
    return LoadError(Case::blocked, "已禁用拒载: " + name + "（" + reason + "）",
                     "blocked(\"" + name + "\", \"" + reason + "\")");
}

AUHostUnit::AUHostUnit(const ExternalEffectRef& ref, double, std::int64_t, Instantiation,
                       const PluginHostContext& context) {
    // The callback may be unset, which skips this check. It comes first, so a blocked fingerprint
    // is reported as blocked even when it would not parse.
    if (context.blockedEntry)
        if (auto entry = context.blockedEntry(ref.fingerprint))
            throw LoadError::blocked(entry->name, std::string(toString(entry->reason)));
    if (!description(ref.fingerprint)) throw LoadError::badFingerprint(ref.fingerprint);
    throw LoadError::componentNotFound(ref.fingerprint);
}

std::optional<AUComponentDescription> AUHostUnit::description(const std::string& fingerprint) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    if (fingerprint.rfind("au:", 0) != 0) return std::nullopt;
    std::vector<std::uint32_t> codes;
    // Skips the three characters of "au:".
    std::size_t at = 3;
    while (at <= fingerprint.size()) {
        std::size_t dash = fingerprint.find('-', at);
        if (dash == std::string::npos) dash = fingerprint.size();
        // Empty pieces are passed over: "au:1-a--ff" gives the codes 1, 10 and 255. A trailing
        // dash is harmless for the same reason.
        if (dash > at) {
            std::uint32_t code = 0;
            const char* first = fingerprint.data() + at;
            const char* last = fingerprint.data() + dash;
            auto [end, error] = std::from_chars(first, last, code, 16);
            // The whole piece must be used up, so "12xy" and "0x10" are refused; a code that does
            // not fit 32 bits, such as "1ffffffff", sets error.
            if (error != std::errc() || end != last) return std::nullopt;
            codes.push_back(code);
        }
        at = dash + 1;
    }
    // Fewer or more than three codes make the fingerprint invalid, so "au:1-2" gives nothing.
    if (codes.size() != 3) return std::nullopt;
    return AUComponentDescription{codes[0], codes[1], codes[2], 0, 0};
}

std::shared_ptr<AUParamCatalog> AUParamCatalog::shared() {
    // The language runs this initialiser once even when several threads arrive together, so the
    // catalogue is registered once, before the first caller gets it.
    static const std::shared_ptr<AUParamCatalog> catalog = [] {
        auto made = std::make_shared<AUParamCatalog>();
        PluginParamCatalog::setShared(PluginFormat::au, made);
        return made;
    }();
    return catalog;
}

std::vector<EffectParamDef> AUParamCatalog::defs(const std::string& fingerprint, const std::string& pluginVersion) {
    const std::string key = fingerprint + "@" + pluginVersion;
    {
        std::lock_guard guard(lock_);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    // Runs without the lock so that other lookups don't wait for it. Two threads that miss the
    // same key may both query, and the later one overwrites the entry.
    std::vector<EffectParamDef> list = query(fingerprint);
    std::lock_guard guard(lock_);
    cache_[key] = list;
    return list;
}

std::vector<EffectParamDef> AUParamCatalog::cachedDefs(const std::string& fingerprint,
                                                       const std::string& pluginVersion) const {
    std::lock_guard guard(lock_);
    if (auto it = cache_.find(fingerprint + "@" + pluginVersion); it != cache_.end()) return it->second;
    // A key that was never looked up gives the same empty list as one cached empty; nothing is
    // queried or stored here.
    return {};
}

void AUParamCatalog::invalidateCache() {
    std::lock_guard guard(lock_);
    cache_.clear();
}

std::vector<EffectParamDef> AUParamCatalog::query(const std::string&) { return {}; }

std::string AUParamCatalog::unitString(AUParameterUnit unit) {
    switch (unit) {
        case AUParameterUnit::percent: return "%";
        case AUParameterUnit::seconds: return "s";
        case AUParameterUnit::phase: return "°";
        case AUParameterUnit::rate: return "×";
        case AUParameterUnit::hertz: return "Hz";
        case AUParameterUnit::decibels: return "dB";
        case AUParameterUnit::milliseconds: return "ms";
        // Leaves the switch, so a parameter without a particular unit gets an empty text.
        case AUParameterUnit::generic: break;
    }
    return {};
}

}  // namespace qarn
