/*
 * Renders the value with the platform JSON writer and copies its characters unchanged, adding no
 * terminating zero.
 */
#include "analysis/DeterministicJSON.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn::DeterministicJSON {

std::vector<uint8_t> bytes(const nlohmann::json& value) {
    const std::string text = json::write(value, json::Style::compact);
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace qarn::DeterministicJSON
