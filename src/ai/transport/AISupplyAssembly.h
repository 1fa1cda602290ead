#pragma once
// Where one assistant request goes, by the supply the user chose: the official relay with the
// account's token, a public service with the user's own key, or the local model server.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/settings/AISupplyMode.h"

namespace qarn {

struct AppSettings;

namespace AISupplyAssembly {

struct Destination {
    std::string endpoint;  // the full chat-completions URL
    std::string apiKey;    // sent as "Bearer " + key; may be empty
    std::map<std::string, std::string> extraHeaders;
    bool isOfficialRelay = false;
    bool operator==(const Destination&) const = default;
};

// `qarn`: the relay's endpoint, the token (empty without one) and the task header; `byok` and
// `local`: endpoint and key exactly as given. Nothing is trimmed or checked here.
Destination resolve(AISupplyMode mode, std::string_view taskID, std::string_view endpoint, std::string_view apiKey,
                    const std::optional<std::string>& token);

// What a chat turn sends from the settings: their mode, endpoint and key. The local server needs
// no key, and its port is one any program on the machine can bind, so `local` sends none.
Destination resolve(const AppSettings& settings, std::string_view taskID, const std::optional<std::string>& token);

}  // namespace AISupplyAssembly

}  // namespace qarn
