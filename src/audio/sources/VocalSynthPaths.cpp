/*
 * Picks the engine's work folder and creates it on every call, so callers can write there at once;
 * a failed creation raises no file-system exception.
 */
#include "audio/sources/VocalSynthPaths.h"

#include "foundation/AppPaths.h"

namespace qarn {

std::filesystem::path VocalSynthPaths::baseDirectory(const std::optional<std::filesystem::path>& projectRoot) {
    const std::filesystem::path folder = projectRoot ? *projectRoot / "assets" / "vocalsynth"
                                                     : AppPaths::appSupportRoot() / "vocalsynth";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

}  // namespace qarn
