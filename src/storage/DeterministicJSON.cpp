/*
 * Turns a JSON value into text in the shared writer's compact style.
 */
#include "storage/DeterministicJSON.h"

#include <nlohmann/json.hpp>

namespace qarn::DeterministicJSON {

std::string bytes(const Json& value) { return json::write(value, json::Style::compact); }

}  // namespace qarn::DeterministicJSON
