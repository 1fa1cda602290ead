#pragma once
#include <string>

#include "platform/Date.h"
#include "platform/Json.h"

namespace qarn {

// The project's written musical direction.
struct CreativeBrief {
    struct Intent {
        std::string rhythm, melody, harmony, layering;

        Json toJSON() const;
        static Intent fromJSON(const JsonReader& reader);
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

    Json toJSON() const;
    static CreativeBrief fromJSON(const JsonReader& reader);
    bool operator==(const CreativeBrief&) const = default;
};

}  // namespace qarn
