#pragma once
#include <string>

#include "platform/Date.h"
#include "platform/Json.h"

namespace qarn {

// The project's written musical direction.
struct CreativeBrief {
    struct Intent {
        std::string rhythm, melody, harmony, layering;

        Json toJson() const;
        static Intent fromJson(const Json& json, const std::string& path = {});
        bool operator==(const Intent&) const = default;
    };

    std::string vibe;
    Intent intent;
    std::string narrative;
    std::string boundary;
    std::string mix;
    Date updatedAt;

    // Nothing is trimmed: a lone space is content; the timestamp plays no part.
    bool isEmpty() const;

    Json toJson() const;
    static CreativeBrief fromJson(const Json& json, const std::string& path = {});
    bool operator==(const CreativeBrief&) const = default;
};

}  // namespace qarn
