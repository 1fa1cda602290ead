/*
 * Gives an export path the wanted extension, comparing without regard to the case of the existing
 * one: "Mix.WAV" is kept for "wav", while "mix.aiff" becomes "mix.wav".
 */
#include "ui/ExportFileName.h"

#include <string>

#include "platform/Unicode.h"

namespace qarn {

std::filesystem::path withExportExtension(const std::filesystem::path& url, std::string_view extension) {
    const std::string current = url.extension().string();
    if (!current.empty() && unicode::lowercased(std::string_view(current).substr(1)) == extension) return url;
    std::filesystem::path renamed = url;
    renamed.replace_extension(std::string(".") + std::string(extension));
    return renamed;
}

}  // namespace qarn
