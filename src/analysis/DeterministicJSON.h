#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <vector>

namespace qarn::DeterministicJSON {

// The compact JSON text of `value` with every object's keys sorted, as bytes: equal records give
// equal bytes. Throws JsonError where the writer refuses (a number that is not finite).
std::vector<uint8_t> bytes(const nlohmann::json& value);

}  // namespace qarn::DeterministicJSON
