#pragma once
// The host's part in plug-in hosting, as the graphical shell does it: the shared scan service is
// made at start, which installs its catalogue as the list the hosted effects, plug-in instruments
// and the assistant's effect table read, and one scan starts in the background. The scan runs the
// scanner only when the installed bundles changed since the catalogue was written.
#include <memory>

#include "platform/Subscription.h"

namespace qarn {

class PluginScanService;

struct HostPluginScan {
    std::shared_ptr<PluginScanService> service;
    // Prints "Plug-ins:" with the count each time a catalogue is published.
    Subscription published;
};

// Returns at once; the catalogue reaches the main thread when the scan ends. Main thread.
HostPluginScan startHostPluginScan();

// At quit: a scan under way ends at once, its scanner killed, and none starts after. Main thread.
void stopHostPluginScan(HostPluginScan& scan);

}  // namespace qarn
