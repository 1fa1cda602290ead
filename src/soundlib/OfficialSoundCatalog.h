#pragma once
// The official sound catalogue as the sound library store sees it: entries made into built-in
// sounds in the interface language. Reading the catalogue from the application's resources is
// not built yet, so the bundled catalogue is empty and only the General MIDI library plays.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/catalogue/InstrumentFamily.h"
#include "model/catalogue/Sound.h"

namespace qarn {

struct OfficialSoundCatalog {
    struct Entry {
        std::string id;
        std::string nameZH;
        std::optional<std::string> nameEN;
        std::optional<std::string> summaryZH;
        std::optional<std::string> summaryEN;
        std::vector<std::string> tags;
        bool isDrum = false;
        uint8_t gmFallback = 0;
        InstrumentFamily family = InstrumentFamily::piano;
        uint16_t bank = 0;
        uint8_t program = 0;
        bool operator==(const Entry&) const = default;
    };

    int64_t schemaVersion = 1;
    std::vector<Entry> sounds;
    std::vector<std::string> issues;

    // One built-in sound per entry, in catalogue order. A language beginning with "zh" (any case)
    // takes the Chinese texts, else the English ones; each falls back to the other when missing.
    std::vector<Sound> makeSounds(const std::string& language) const;

    // The catalogue shipped with the application, read once; empty until the reader exists.
    static const OfficialSoundCatalog& bundled();

    bool operator==(const OfficialSoundCatalog&) const = default;
};

}  // namespace qarn
