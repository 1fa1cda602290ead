#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace qarn {

// Keeps lists of recently used items short, newest first.
struct RecentList {
    RecentList() = delete;

    static constexpr size_t defaultLimit = 50;
    static constexpr size_t menuLimit = 20;

    // A new key goes to the front; a key already listed leaves the list as it is (neither moved
    // nor replaced). Then the list is cut to `limit` elements.
    template <class T, class KeyFn>
    static std::vector<T> upsert(const T& item, std::vector<T> list, size_t limit, KeyFn&& key) {
        const std::string k = key(item);
        bool present = false;
        for (const T& element : list) {
            if (key(element) == k) {
                present = true;
                break;
            }
        }
        if (!present) list.insert(list.begin(), item);
        if (list.size() > limit) list.resize(limit);
        return list;
    }
};

}  // namespace qarn
