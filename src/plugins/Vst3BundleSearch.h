#pragma once
// The VST3 bundles below a list of folders. The scanner probes what this finds and the catalogue's
// fingerprint stamps the same list, so a change that the scan would see changes the fingerprint
// and nothing else does.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

struct Vst3BundleSearch {
    // Bundles lie one to three folders below a plug-in folder (maker, product, version); 16 leaves
    // room for any layout a person makes while keeping a tree that nests without end (links through
    // ever new folders, a mount of a parent) from being followed down to the path length limit.
    static constexpr int maxDepth = 16;
    // Entries read below one root before its search stops: a plug-in folder holds a few hundred,
    // so this is met only by a folder given by mistake (a home or "/"), whose whole walk would hold
    // up every start.
    static constexpr std::size_t maxEntries = 100'000;

    struct Limits {
        int depth = maxDepth;
        std::size_t entries = maxEntries;
    };

    struct Result {
        // Bundle paths, each root's in turn, depth first in ascending byte order of the names; each
        // bundle once, under the first path that reaches it without a link when there is one.
        std::vector<std::string> bundles;
        // The roots whose search stopped at the entry limit.
        std::vector<std::string> cutShort;
        bool operator==(const Result&) const = default;
    };

    // A root is searched whatever its name (~/.vst3 ends in ".vst3" too). Below it every folder
    // named "Name.vst3" is a bundle and is not looked into; other folders are searched, links to
    // folders followed, though no folder twice and none to a folder that holds the link. A root
    // named as a bundle is one when it is a file,
    // holds "Contents", or when searching it finds no bundle. Folders that cannot be read are
    // passed over.
    static Result find(const std::vector<std::string>& roots);
    static Result find(const std::vector<std::string>& roots, Limits limits);

    // "Name.vst3" with a name before the suffix.
    static bool isBundleName(std::string_view name);
};

}  // namespace qarn
