#pragma once
#include <optional>
#include <string>

namespace qarn {

// The account as the chat panel shows it: the state's wire text, the masked phone number or
// e-mail address, and the WeChat flag (both absent while no profile is known).
struct QarnAccountWire {
    std::string state;
    std::optional<std::string> identifier;
    std::optional<bool> wechat;

    bool operator==(const QarnAccountWire&) const = default;
};

}  // namespace qarn
