#pragma once
// Turns the audio references of clips and vocal renders into existing files. Asked very often
// and from several threads, so two answers are cached for one second: whether a path exists, and
// each project's decoded manifest. One lock guards the caches; it is never held during file work.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/AssetRepository.h"

namespace qarn {

class AssetResolver {
public:
    AssetResolver() = delete;

    static constexpr double freshness = 1.0;  // seconds an answer is reused

    // Forgets every cached answer: existence, manifest check times and the manifests themselves
    // (a manifest rewritten within the file system's time granularity would otherwise look
    // unchanged).
    static void invalidateExistenceCache();

    // Whether anything (a folder counts) exists at `path`, cached.
    static bool fileExistsCached(const std::filesystem::path& path);
    // The project's manifest entries, cached and re-read when the file changed; empty when the
    // manifest is missing or cannot be decoded.
    static std::vector<AssetRepository::Entry> cachedEntries(const std::filesystem::path& projectRoot);

    // Tests that need to move time replace the clock (seconds, any origin); nullptr restores the
    // monotonic clock.
    static void setClockForTesting(std::function<double()> clock);
};

}  // namespace qarn
