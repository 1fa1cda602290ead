/*
 * Turns catalogue entries into built-in sounds: the language is tested once, then each name and
 * summary is picked by one shared fallback rule and the remaining fields are copied over. The
 * process-wide catalogue is a default-constructed constant, so it yields no sounds.
 */
#include "soundlib/OfficialSoundCatalog.h"

namespace qarn {

namespace {

bool officialCatalogIsChinese(const std::string& language) {
    return language.size() >= 2 && (language[0] == 'z' || language[0] == 'Z') &&
           (language[1] == 'h' || language[1] == 'H');
}

std::string officialCatalogText(bool chinese, const std::optional<std::string>& zh,
                                const std::optional<std::string>& en) {
    if (chinese) {
        // An empty Chinese text counts as missing here, while an empty English text is returned as
        // it stands.
        if (zh && !zh->empty()) return *zh;
        if (en) return *en;
        // Reached without English text and with Chinese absent or empty, so the result is an empty
        // string.
        return zh.value_or(std::string());
    }
    if (en) return *en;
    return zh.value_or(std::string());
}

}  // namespace

std::vector<Sound> OfficialSoundCatalog::makeSounds(const std::string& language) const {
    const bool chinese = officialCatalogIsChinese(language);
    std::vector<Sound> out;
    out.reserve(sounds.size());
    for (const Entry& entry : sounds) {
        Sound sound;
        sound.id = entry.id;
        sound.origin = SoundOrigin::builtin;
        sound.name = officialCatalogText(chinese, entry.nameZH, entry.nameEN);
        sound.summary = officialCatalogText(chinese, entry.summaryZH, entry.summaryEN);
        sound.tags = entry.tags;
        sound.isDrum = entry.isDrum;
        sound.gmFallback = entry.gmFallback;
        sound.asset = SoundAssetRef::builtinAsset(entry.family, entry.bank, entry.program);
        out.push_back(std::move(sound));
    }
    return out;
}

const OfficialSoundCatalog& OfficialSoundCatalog::bundled() {
    static const OfficialSoundCatalog catalog;
    return catalog;
}

}  // namespace qarn
