/*
 * Resolves a slot's parameters in layers, `sanitized` asking `def` and `def` asking `defs`, so a
 * key that `defs` leaves out can be neither found nor given a value.
 */
#include "edit/EffectParamDefs.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "plugins/PluginParamCatalog.h"

namespace qarn::EffectParamDefs {

std::vector<EffectParamDef> defs(const EffectSlot& slot) {
    if (const auto* builtin = std::get_if<EffectSlot::Builtin>(&slot.kind)) {
        std::vector<EffectParamDef> list = EffectParamDef::defaults(builtin->type);
        const auto& uiOnly = EffectParamDef::uiOnlyKeys();
        std::erase_if(list, [&](const EffectParamDef& d) { return uiOnly.count(d.key) != 0; });
        return list;
    }
    if (const auto* external = std::get_if<EffectSlot::External>(&slot.kind))
        return PluginParamCatalog::shared(external->ref.format)
            ->cachedDefs(external->ref.fingerprint, external->ref.pluginVersion);
    return {};
}

std::optional<EffectParamDef> def(const EffectSlot& slot, std::string_view key) {
    // `defs` returns its list by value, so moving the match out changes no shared table.
    for (EffectParamDef& d : defs(slot))
        if (d.key == key) return std::move(d);
    return std::nullopt;
}

std::optional<float> sanitized(std::string_view key, float value, const EffectSlot& slot) {
    const auto d = def(slot, key);
    if (!d) return std::nullopt;
    // Must come before the range checks: not-a-number fails both comparisons and would pass
    // through, and an infinity would become a limit.
    if (!std::isfinite(value)) return d->defaultValue;
    if (value < d->minValue) return d->minValue;
    if (value > d->maxValue) return d->maxValue;
    return value;
}

}  // namespace qarn::EffectParamDefs
