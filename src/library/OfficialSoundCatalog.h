#pragma once
// The official sound catalogue: the sounds the maker publishes on top of the General MIDI
// library, each pointing at one instrument file of the official sample library. Read from
// "OfficialSounds/official-sounds.json" in the resource bundle; reading never fails: a bad file
// gives the empty catalogue, a bad entry is dropped and a value out of range clamped, each with
// one text in `issues`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalogue/InstrumentFamily.h"
#include "model/catalogue/Sound.h"

namespace qarn {

struct OfficialSoundCatalog {
    static constexpr int64_t currentSchemaVersion = 2;
    // Official sound identifiers begin with it; reading neither requires nor adds it.
    static constexpr const char* idPrefix = "official-";
    static constexpr const char* logSource = "QarnKit/OfficialSoundCatalog";

    struct Entry {
        std::string id;
        std::string nameZH;  // never empty in a read catalogue
        std::optional<std::string> nameEN;
        // A summary is present when either text is; the Chinese one may then be empty.
        std::optional<std::string> summaryZH;
        std::optional<std::string> summaryEN;
        std::vector<std::string> tags;
        bool isDrum = false;
        uint8_t gmFallback = 0;
        InstrumentFamily family = InstrumentFamily::piano;
        uint16_t bank = 0;
        uint8_t program = 0;
        int64_t sort = 0;  // smaller first
        bool operator==(const Entry&) const = default;
    };

    int64_t schemaVersion = currentSchemaVersion;
    std::vector<Entry> sounds;
    std::vector<std::string> issues;

    // One built-in sound per entry, in catalogue order. A language beginning with "zh" (any case)
    // takes the Chinese texts, else the English ones; each falls back to the other when missing.
    std::vector<Sound> makeSounds(const std::string& language) const;

    // The cleaned catalogue of a file's bytes, entries ordered by `sort`, then identifier.
    static OfficialSoundCatalog decode(std::string_view bytes);
    // Read from the resource bundle anew.
    static OfficialSoundCatalog loadBundled();
    // The catalogue shipped with the application, read once per process.
    static const OfficialSoundCatalog& bundled();
    static bool isChinese(std::string_view language);

    bool operator==(const OfficialSoundCatalog&) const = default;
};

}  // namespace qarn
