/*
 * Starts one background plug-in scan on the shared service and reports each published catalogue in
 * the log and on standard output.
 */
#include "HostPluginScan.h"

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "plugins/PluginScanService.h"

namespace qarn {

HostPluginScan startHostPluginScan() {
    HostPluginScan scan;
    scan.service = PluginScanService::shared();
    const std::string catalog = scan.service->storage().catalogFile().string();
    scan.published = scan.service->plugins.subscribe([catalog](const std::vector<PluginDescriptor>& plugins) {
        Logger::info("[Host] 插件目录已更新：" + std::to_string(plugins.size()) + " 个插件");
        std::fputs(("Plug-ins:     " + std::to_string(plugins.size()) + " in " + catalog + "\n").c_str(), stdout);
        // A piped standard output is usually block buffered, so without the flush a reader could
        // wait long for this line.
        std::fflush(stdout);
    });
    // Subscribed before the scan starts, so its result cannot be published unheard.
    scan.service->scanNow();
    Logger::info("[Host] 插件扫描已在后台开始");
    return scan;
}

void stopHostPluginScan(HostPluginScan& scan) {
    if (scan.service) scan.service->close();
}

}  // namespace qarn
