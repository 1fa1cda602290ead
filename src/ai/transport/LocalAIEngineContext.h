#pragma once
// The context sizes around the local model server: the size it is started with, and the window the
// assistant may fill while it runs.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn {

class LocalAIEngineContext {
public:
    // The largest context the automatic size choice allocates.
    static constexpr int64_t maxSafeContextSize = 65536;

    // The engine is switched on and the endpoint is on this machine.
    static bool isLocalEngineActive(bool engineEnabled, std::string_view endpoint);

    // The model's limit (`modelLimit`, else the model-limit table's), cut to the context the
    // running local server allocated when the engine is on, its size known and the endpoint local.
    static int64_t effectiveWindow(std::string_view model, bool engineEnabled, std::string_view endpoint,
                                   int64_t engineContextSize, std::optional<int64_t> modelLimit);

    // Without a known model limit the user's size; with `autoSize` the limit, at most
    // maxSafeContextSize; otherwise the smaller of the limit and the user's size.
    static int64_t effectiveContextSize(int64_t userContextSize, bool autoSize, std::optional<int64_t> modelLimit);
};

}  // namespace qarn
