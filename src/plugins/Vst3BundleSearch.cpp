#include "plugins/Vst3BundleSearch.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace qarn {

namespace {

std::string joinedPath(std::string_view folder, std::string_view name) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    std::string path(folder);
    if (!path.empty() && path != "/") path += '/';
    path += name;
    return path;
}

std::string parentPath(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::optional<std::string> realPath(const std::string& path) {
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// A link to the folder that holds it or to one above: following it would search the plug-in folder
// again from above, and with it whatever else lies there (a home folder, "/").
bool leadsToAnAncestor(const std::string& link) {
    const std::optional<std::string> target = realPath(link);
    const std::optional<std::string> folder = realPath(parentPath(link));
    if (!target || !folder) return true;
    return *target == "/" || *folder == *target || folder->starts_with(*target + "/");
}

struct FolderEntry {
    std::string name;
    unsigned char type;
};

using FileIdentity = std::pair<dev_t, ino_t>;

// The search runs in two passes over the roots. The first walks the folders as they lie, noting
// where a link sits instead of following it; the second follows the links, each at its place in
// that order. A bundle is listed once, under the first path that reaches it without a link if
// there is one: a link to a bundle or folder that is also there directly adds nothing, and which
// of the paths the catalogue shows does not depend on how the links sort beside the folders.
class BundleWalk {
public:
    BundleWalk(Vst3BundleSearch::Limits limits, Vst3BundleSearch::Result& result) : limits_(limits), result_(result) {}

    void run(const std::vector<std::string>& roots) {
        roots_.resize(roots.size());
        for (std::size_t i = 0; i < roots.size(); ++i) {
            current_ = i;
            searchRoot(roots[i]);
        }
        followLinks_ = true;
        knowBundlesMetSoFar();
        for (const Slot& slot : slots_) {
            current_ = slot.root;
            switch (slot.kind) {
                case Slot::bundle: result_.bundles.push_back(slot.path); break;
                case Slot::repeatedBundle: break;
                case Slot::link:
                    if (!roots_[current_].cutShort) followLink(slot.path, slot.depth);
                    break;
                // The last slot of its root: every bundle below it has been met by now.
                case Slot::rootUnlessItHoldsBundles:
                    if (roots_[current_].met == 0) addBundle(slot.path, identityOf(slot.path), true);
                    break;
            }
        }
        for (std::size_t i = 0; i < roots.size(); ++i)
            if (roots_[i].cutShort) result_.cutShort.push_back(roots[i]);
    }

private:
    struct Slot {
        enum Kind { bundle, repeatedBundle, link, rootUnlessItHoldsBundles } kind;
        std::string path;
        int depth = 0;
        std::size_t root = 0;
        std::optional<FileIdentity> identity;  // of a bundle, when known
    };
    struct RootState {
        std::size_t entriesRead = 0;
        std::size_t met = 0;  // bundles met, listed or not
        bool cutShort = false;
    };

    static std::optional<FileIdentity> identityOf(const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return FileIdentity{info.st_dev, info.st_ino};
    }

    // Noted in the first pass, listed at once in the second unless it was before.
    void addBundle(std::string path, const std::optional<FileIdentity>& identity, bool now) {
        ++roots_[current_].met;
        if (!now) {
            slots_.push_back({Slot::bundle, std::move(path), 0, current_, identity});
        } else if (!identity || bundlesListed_.insert(*identity).second) {
            result_.bundles.push_back(std::move(path));
        }
    }

    // Before the second pass lists anything, every bundle of the first is known, so that one it
    // reaches again through a link is the one left out. Without links, or roots named as bundles,
    // nothing can be met twice, and the first pass's bundles need no look-up each.
    void knowBundlesMetSoFar() {
        const bool mayRepeat = std::any_of(slots_.begin(), slots_.end(), [](const Slot& slot) {
            return slot.kind == Slot::link || slot.kind == Slot::rootUnlessItHoldsBundles;
        });
        for (Slot& slot : slots_) {
            if (slot.kind != Slot::bundle) continue;
            if (!slot.identity && mayRepeat) slot.identity = identityOf(slot.path);
            if (slot.identity && !bundlesListed_.insert(*slot.identity).second) slot.kind = Slot::repeatedBundle;
        }
    }

    void searchRoot(const std::string& root) {
        struct stat info {};
        if (::stat(root.c_str(), &info) != 0) return;
        const std::string_view name = std::string_view(root).substr(root.rfind('/') + 1);
        const bool namedAsBundle = Vst3BundleSearch::isBundleName(name);
        const FileIdentity identity{info.st_dev, info.st_ino};
        if (!S_ISDIR(info.st_mode)) {
            if (namedAsBundle) addBundle(root, identity, false);
            return;
        }
        struct stat contents {};
        if (namedAsBundle && ::stat(joinedPath(root, "Contents").c_str(), &contents) == 0) {
            addBundle(root, identity, false);
            return;
        }
        const bool metBefore = !searchFolder(root, 0);
        if (namedAsBundle && !metBefore)
            slots_.push_back({Slot::rootUnlessItHoldsBundles, root, 0, current_, std::nullopt});
    }

    void followLink(const std::string& path, int depth) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
        const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
        if (Vst3BundleSearch::isBundleName(name)) {
            addBundle(path, FileIdentity{info.st_dev, info.st_ino}, true);
        } else if (depth < limits_.depth && !leadsToAnAncestor(path)) {
            searchFolder(path, depth + 1);
        }
    }

    // False when the folder was searched before.
    bool searchFolder(const std::string& folder, int depth) {
        RootState& root = roots_[current_];
        std::vector<FolderEntry> entries;
        {
            DIR* listing = ::opendir(folder.c_str());
            if (!listing) return true;
            struct stat self {};
            // A folder met again (through a link, or a root given twice) would only repeat itself,
            // or loop.
            if (::fstat(::dirfd(listing), &self) != 0 || !foldersSearched_.emplace(self.st_dev, self.st_ino).second) {
                ::closedir(listing);
                return false;
            }
            while (const dirent* entry = ::readdir(listing)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                if (++root.entriesRead > limits_.entries) {
                    root.cutShort = true;
                    break;
                }
                entries.push_back({std::string(name), entry->d_type});
            }
            ::closedir(listing);
        }
        if (root.cutShort) return true;
        std::sort(entries.begin(), entries.end(),
                  [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
        for (const FolderEntry& entry : entries) {
            if (entry.type != DT_DIR && entry.type != DT_LNK && entry.type != DT_UNKNOWN) continue;
            std::string path = joinedPath(folder, entry.name);
            const bool namedAsBundle = Vst3BundleSearch::isBundleName(entry.name);
            bool isLink = entry.type == DT_LNK;
            bool isFolder = entry.type == DT_DIR;
            std::optional<FileIdentity> identity;
            // The second pass lists a bundle at once and needs to know it.
            if (entry.type == DT_UNKNOWN || (isFolder && namedAsBundle && followLinks_)) {
                struct stat info {};
                if (::lstat(path.c_str(), &info) != 0) continue;
                isLink = S_ISLNK(info.st_mode);
                isFolder = S_ISDIR(info.st_mode);
                identity = FileIdentity{info.st_dev, info.st_ino};
            }
            if (isLink) {
                if (followLinks_) followLink(path, depth);
                else slots_.push_back({Slot::link, std::move(path), depth, current_, std::nullopt});
            } else if (isFolder && namedAsBundle) {
                addBundle(std::move(path), identity, followLinks_);
            } else if (isFolder && depth < limits_.depth) {
                searchFolder(path, depth + 1);
            }
            if (root.cutShort) break;
        }
        return true;
    }

    Vst3BundleSearch::Limits limits_;
    Vst3BundleSearch::Result& result_;
    std::vector<Slot> slots_;
    std::vector<RootState> roots_;
    std::size_t current_ = 0;
    bool followLinks_ = false;
    std::set<FileIdentity> foldersSearched_;
    std::set<FileIdentity> bundlesListed_;
};

}  // namespace

bool Vst3BundleSearch::isBundleName(std::string_view name) { return name.size() > 5 && name.ends_with(".vst3"); }

Vst3BundleSearch::Result Vst3BundleSearch::find(const std::vector<std::string>& roots) { return find(roots, Limits{}); }

Vst3BundleSearch::Result Vst3BundleSearch::find(const std::vector<std::string>& roots, Limits limits) {
    Result result;
    BundleWalk(limits, result).run(roots);
    return result;
}

}  // namespace qarn
