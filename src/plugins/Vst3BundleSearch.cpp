#include "plugins/Vst3BundleSearch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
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

struct FolderEntry {
    std::string name;
    unsigned char type;
};

class BundleWalk {
public:
    BundleWalk(Vst3BundleSearch::Limits limits, Vst3BundleSearch::Result& result) : limits_(limits), result_(result) {}

    void searchRoot(const std::string& root) {
        struct stat info {};
        if (::stat(root.c_str(), &info) != 0) return;
        const std::string_view name = std::string_view(root).substr(root.rfind('/') + 1);
        const bool namedAsBundle = Vst3BundleSearch::isBundleName(name);
        if (!S_ISDIR(info.st_mode)) {
            if (namedAsBundle) result_.bundles.push_back(root);
            return;
        }
        struct stat contents {};
        if (namedAsBundle && ::stat(joinedPath(root, "Contents").c_str(), &contents) == 0) {
            result_.bundles.push_back(root);
            return;
        }
        const std::size_t before = result_.bundles.size();
        entriesRead_ = 0;
        cutShort_ = false;
        const bool metBefore = !searchFolder(root, 0);
        if (cutShort_) result_.cutShort.push_back(root);
        if (namedAsBundle && !metBefore && result_.bundles.size() == before) result_.bundles.push_back(root);
    }

private:
    // False when the folder was searched before.
    bool searchFolder(const std::string& folder, int depth) {
        std::vector<FolderEntry> entries;
        {
            DIR* listing = ::opendir(folder.c_str());
            if (!listing) return true;
            struct stat self {};
            // A folder met again (through a link, or a root given twice) would only repeat itself,
            // or loop.
            if (::fstat(::dirfd(listing), &self) != 0 || !visited_.emplace(self.st_dev, self.st_ino).second) {
                ::closedir(listing);
                return false;
            }
            while (const dirent* entry = ::readdir(listing)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                if (++entriesRead_ > limits_.entries) {
                    cutShort_ = true;
                    break;
                }
                entries.push_back({std::string(name), entry->d_type});
            }
            ::closedir(listing);
        }
        if (cutShort_) return true;
        std::sort(entries.begin(), entries.end(),
                  [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
        for (const FolderEntry& entry : entries) {
            if (entry.type != DT_DIR && entry.type != DT_LNK && entry.type != DT_UNKNOWN) continue;
            std::string path = joinedPath(folder, entry.name);
            if (entry.type != DT_DIR) {
                struct stat info {};
                if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
            }
            if (Vst3BundleSearch::isBundleName(entry.name)) {
                result_.bundles.push_back(std::move(path));
            } else if (depth < limits_.depth) {
                searchFolder(path, depth + 1);
                if (cutShort_) break;
            }
        }
        return true;
    }

    Vst3BundleSearch::Limits limits_;
    Vst3BundleSearch::Result& result_;
    std::set<std::pair<dev_t, ino_t>> visited_;
    std::size_t entriesRead_ = 0;
    bool cutShort_ = false;
};

}  // namespace

bool Vst3BundleSearch::isBundleName(std::string_view name) { return name.size() > 5 && name.ends_with(".vst3"); }

Vst3BundleSearch::Result Vst3BundleSearch::find(const std::vector<std::string>& roots) { return find(roots, Limits{}); }

Vst3BundleSearch::Result Vst3BundleSearch::find(const std::vector<std::string>& roots, Limits limits) {
    Result result;
    BundleWalk walk(limits, result);
    for (const std::string& root : roots) walk.searchRoot(root);
    return result;
}

}  // namespace qarn
