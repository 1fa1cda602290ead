#pragma once
#include <optional>
#include <string_view>

namespace qarn {

// Which host runs a hosted effect or instrument.
enum class PluginFormat { au, vst3 };

inline std::string_view toString(PluginFormat format) {
    switch (format) {
        case PluginFormat::au: return "au";
        case PluginFormat::vst3: return "vst3";
    }
    return "au";
}

template <class E> std::optional<E> fromString(std::string_view text);

// Exact stored names only.
template <> inline std::optional<PluginFormat> fromString<PluginFormat>(std::string_view text) {
    if (text == "au") return PluginFormat::au;
    if (text == "vst3") return PluginFormat::vst3;
    return std::nullopt;
}

}  // namespace qarn
