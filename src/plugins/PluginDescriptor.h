#pragma once
#include <string>

#include "plugins/PluginFormat.h"

namespace qarn {

// One installed plug-in as the last scan found it.
struct PluginDescriptor {
    std::string id;  // "au:..." or "vst3:..."
    PluginFormat format = PluginFormat::vst3;
    std::string name;
    std::string manufacturerName;
    std::string version;
    std::string path;
    std::string category;
    bool hasEditor = false;
    bool isInstrument = false;

    bool operator==(const PluginDescriptor&) const = default;
};

}  // namespace qarn
