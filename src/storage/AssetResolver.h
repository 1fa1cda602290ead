#pragma once
// Turns the audio references of clips and vocal renders into existing files. Asked very often
// and from several threads, so two answers are cached for one second: whether a path exists, and
// each project's decoded manifest. One lock guards the caches; it is never held during file work.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/document/Arrangement.h"
#include "model/document/AudioClip.h"
#include "model/document/ClipAssetRef.h"
#include "storage/AssetRepository.h"

namespace qarn {

class AssetResolver {
public:
    AssetResolver() = delete;

    static constexpr double freshness = 1.0;  // seconds an answer is reused

    // The result of a resolution: an existing file, or the reference that leads nowhere.
    struct Resolved {
        enum class Kind { ok, missing };
        Kind kind = Kind::missing;
        std::filesystem::path url;  // for `ok`
        ClipAssetRef ref;           // for `missing`

        static Resolved ok(std::filesystem::path url) { return {Kind::ok, std::move(url), {}}; }
        static Resolved missing(ClipAssetRef ref) { return {Kind::missing, {}, std::move(ref)}; }
        bool isOK() const { return kind == Kind::ok; }
        bool operator==(const Resolved& other) const {
            return kind == other.kind && (kind == Kind::ok ? url == other.url : ref == other.ref);
        }
    };

    // One row of the missing-asset report.
    struct MissingAsset {
        struct Kind {
            enum class Case { audioClip, vocalRender };
            Case kindCase = Case::audioClip;
            std::string trackID;
            std::string clipID;  // empty for a vocal render
            static Kind audioClip(std::string trackID, std::string clipID) {
                return {Case::audioClip, std::move(trackID), std::move(clipID)};
            }
            static Kind vocalRender(std::string trackID) { return {Case::vocalRender, std::move(trackID), {}}; }
            bool operator==(const Kind&) const = default;
        };
        Kind kind;
        ClipAssetRef ref;
        std::string origName;
        std::string trackName;

        // "c:<track>:<clip>" or "v:<track>".
        std::string id() const;
        bool operator==(const MissingAsset&) const = default;
    };

    using ProjectRoot = std::optional<std::filesystem::path>;

    static Resolved resolve(const ClipAssetRef& ref, const ProjectRoot& projectRoot);
    static std::optional<std::filesystem::path> resolvedURL(const AudioClip& clip, const ProjectRoot& projectRoot);
    static std::optional<std::filesystem::path> resolvedURL(const std::optional<ClipAssetRef>& ref,
                                                            const ProjectRoot& projectRoot);
    static bool isMissing(const std::optional<ClipAssetRef>& ref, const ProjectRoot& projectRoot);
    static bool isMissing(const AudioClip& clip, const ProjectRoot& projectRoot);
    // The file name of an external reference; a project asset's recorded name, or "资产 " and
    // its identifier when the manifest does not know it.
    static std::optional<std::string> origName(const std::optional<ClipAssetRef>& ref, const ProjectRoot& projectRoot);
    // Clips of audio tracks first, then vocal renders, each in document order.
    static std::vector<MissingAsset> missingAssets(const Arrangement& arrangement, const ProjectRoot& projectRoot);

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
