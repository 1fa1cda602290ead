#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qarn {

using Json = nlohmann::json;

// One instrument of a family in the family map, found by bank and program.
struct InstrumentMember {
    int64_t bank = 0;
    int64_t program = 0;
    std::string name;
    std::string subcategory;

    // All four keys written and required.
    Json toJson() const;
    static InstrumentMember fromJson(const Json& json, const std::string& path = {});

    bool operator==(const InstrumentMember& other) const;
};

}  // namespace qarn

template <> struct std::hash<qarn::InstrumentMember> {
    size_t operator()(const qarn::InstrumentMember& member) const noexcept;
};
