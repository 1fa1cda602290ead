// The JSON form of LayerFilter, apart so that users of the filter alone need no JSON code.
#include <nlohmann/json.hpp>

#include "model/layers/LayerFilter.h"
#include "platform/Json.h"

namespace qarn {

LayerFilter LayerFilter::fromJson(const nlohmann::json& json, const std::string& path) {
    const JsonReader reader(json, path);
    return LayerFilter(reader.get<std::int64_t>("keyLow", 0), reader.get<std::int64_t>("keyHigh", 127),
                       reader.get<std::int64_t>("velLow", 1), reader.get<std::int64_t>("velHigh", 127),
                       reader.get<std::int64_t>("transpose", 0));
}

nlohmann::json LayerFilter::toJson() const {
    return nlohmann::json{
        {"keyLow", keyLow}, {"keyHigh", keyHigh}, {"velLow", velLow}, {"velHigh", velHigh}, {"transpose", transpose}};
}

}  // namespace qarn
