/*
 * Works as a mark and sweep over the shared samples folders. One listing of the tree feeds a first
 * pass over the instrument texts, which collects for each family the folded names to keep; a
 * second pass then deletes the other entries. Two verdicts restrain the second pass: a family
 * marked untouchable is passed over, and keepAll ends the sweep before it starts. Deletion begins
 * only once the first pass is through, so a text that fails to read midway leaves the tree as it
 * was.
 */
#include "library/SFZLibraryCleanup.h"

#include <map>
#include <set>
#include <string>
#include <system_error>

#include "foundation/Logger.h"
#include "library/SFZSampleReference.h"
#include "library/SFZTreeFiles.h"
#include "model/catalogue/InstrumentFamily.h"
#include "sfz/FileResolver.h"

namespace qarn::SFZLibraryCleanup {

namespace fs = std::filesystem;

namespace {

constexpr const char* sweepLogTag = "QarnKit/SFZLibraryCleanup";

std::optional<InstrumentFamily> sweepFamilyOf(const std::string& relativePath) {
    size_t start = 0;
    while (start < relativePath.size() && relativePath[start] == '/') ++start;
    // With no further slash this is npos and substr clamps the count to the end, so a linked
    // folder listed as plain "piano" is matched whole.
    const size_t slash = relativePath.find('/', start);
    return fromString<InstrumentFamily>(std::string_view(relativePath).substr(start, slash - start));
}

// The family and entry of a family samples folder that `reference`, read from an instrument in
// `instrumentFolder`, leads to.
std::optional<std::pair<InstrumentFamily, std::string>> sweepTarget(const fs::path& root,
                                                                    const fs::path& instrumentFolder,
                                                                    const std::string& reference) {
    // Resolved by text alone, without following links: "../samples/a.wav" read in <root>/piano/000
    // becomes <root>/piano/samples/a.wav, and relative to the root piano/samples/a.wav. A target
    // outside the root starts with ".." there.
    const fs::path target =
        (reference.starts_with("/") ? fs::path(reference) : instrumentFolder / reference).lexically_normal();
    const fs::path relative = target.lexically_relative(root);
    auto it = relative.begin();
    if (it == relative.end()) return std::nullopt;
    using sfz::FileResolver;
    const std::optional<InstrumentFamily> family = fromString<InstrumentFamily>(FileResolver::foldedName(it->string()));
    // Each ++it runs only after the tests before it passed, so the iterator never moves beyond the
    // end.
    if (!family || ++it == relative.end() || FileResolver::foldedName(it->string()) != "samples" ||
        ++it == relative.end())
        return std::nullopt;
    // For piano/samples/sub/a.wav this yields "sub", since the sweep removes direct children whole
    // and the top entry is what has to stay.
    return std::make_pair(*family, it->string());
}

}  // namespace

int sweepSamples(const fs::path& rootFolder) {
    const fs::path root = rootFolder.lexically_normal();
    const std::optional<sfztree::Listing> listing = sfztree::listRecursively(root);
    if (!listing) return 0;

    std::map<InstrumentFamily, std::set<std::string>> referenced;
    std::set<InstrumentFamily> untouchable;
    bool keepAll = false;
    // Instruments behind a linked folder are not read, so nothing they might use is known.
    for (const std::string& path : listing->linkedFolders) {
        // A link below a family folder shields that family alone; one elsewhere could hold
        // instruments that reach into any family.
        if (const std::optional<InstrumentFamily> family = sweepFamilyOf(path)) untouchable.insert(*family);
        else keepAll = true;
    }
    for (const std::string& path : listing->paths) {
        if (!sfztree::hasInstrumentExtension(path)) continue;
        const std::optional<std::string> text = sfztree::readInstrumentText(root / path);
        if (!text) {
            Logger::warn("[SFZLibrary] 清扫中止：" + path + " 读取失败（保留全部样本）", sweepLogTag, __LINE__);
            return 0;
        }
        const std::optional<InstrumentFamily> family = sweepFamilyOf(path);
        // Where such an instrument's samples lie cannot be told from its references.
        if (SFZSampleReference::usesIndirectPaths(*text)) {
            if (family) untouchable.insert(*family);
            else keepAll = true;
        }
        // Names are kept folded as the engine's resolver matches them: a name that differs from a
        // file only in case still plays that file.
        if (family)
            for (const std::string& name : SFZSampleReference::names(*text))
                referenced[*family].insert(sfz::FileResolver::foldedName(name));
        // A reference may climb out with "../../" into another family's samples, so its target is
        // kept under the family it leads to, besides the plain name kept under the instrument's
        // own.
        const fs::path folder = (root / path).parent_path();
        for (const std::string& reference : SFZSampleReference::rawReferences(*text))
            if (auto target = sweepTarget(root, folder, reference))
                referenced[target->first].insert(sfz::FileResolver::foldedName(target->second));
    }
    if (keepAll) return 0;

    int count = 0;
    for (const InstrumentFamily family : instrument_family::allCases) {
        if (untouchable.contains(family)) continue;
        const fs::path samples = root / std::string(toString(family)) / "samples";
        const std::optional<std::vector<std::string>> entries = sfztree::listFolder(samples);
        if (!entries) continue;
        // A family without references gets an empty set here, so its whole samples folder is
        // emptied.
        const std::set<std::string>& keep = referenced[family];
        for (const std::string& name : *entries) {
            if (keep.contains(sfz::FileResolver::foldedName(name))) continue;
            // Discarding the error lets the sweep go on past an entry that cannot be deleted.
            std::error_code ignored;
            fs::remove_all(samples / name, ignored);
            ++count;
        }
    }
    return count;
}

}  // namespace qarn::SFZLibraryCleanup
