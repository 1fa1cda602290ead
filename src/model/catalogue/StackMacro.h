#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "model/catalogue/MacroMapping.h"
#include "platform/UUID.h"

namespace qarn {

using Json = nlohmann::json;

// A macro of a layered preset: a name and the parameters it drives.
struct StackMacro {
    UUID id = UUID::random();
    std::string name;
    std::vector<MacroMapping> mappings;

    StackMacro() = default;
    StackMacro(UUID id, std::string name, std::vector<MacroMapping> mappings)
        : id(id), name(std::move(name)), mappings(std::move(mappings)) {}

    // Every key lenient (a missing "id" is a new UUID); all three written.
    Json toJson() const;
    static StackMacro fromJson(const Json& json, const std::string& path = {});

    bool operator==(const StackMacro& other) const;
};

}  // namespace qarn
