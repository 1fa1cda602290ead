#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "model/catalogue/OfficialContentItem.h"
#include "model/catalogue/OfficialTombstone.h"

namespace qarn {

using Json = nlohmann::json;

// One page of the official content change feed. A page reads whole or not at all.
struct OfficialContentChanges {
    int64_t cursor = 0;
    bool hasMore = false;
    std::vector<OfficialContentItem> items;
    std::vector<OfficialTombstone> tombstones;

    OfficialContentChanges() = default;
    OfficialContentChanges(int64_t cursor, bool hasMore, std::vector<OfficialContentItem> items,
                           std::vector<OfficialTombstone> tombstones)
        : cursor(cursor), hasMore(hasMore), items(std::move(items)), tombstones(std::move(tombstones)) {}

    // Every key lenient ("has_more" in snake case); all four written.
    Json toJson() const;
    static OfficialContentChanges fromJson(const Json& json, const std::string& path = {});

    bool operator==(const OfficialContentChanges&) const = default;
};

}  // namespace qarn
