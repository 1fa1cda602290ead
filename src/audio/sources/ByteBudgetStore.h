#pragma once
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

namespace qarn {

// Values by key under a byte budget, evicted from the front of an order list: least recently used
// first when lookups refresh the order, oldest stored first when they do not. The value just
// stored is never evicted by its own store, even alone above the budget; it goes at the next store
// of another key. Storing a key again replaces its value and counts its bytes once. Not
// synchronised: the caches hold their own lock around every call.
template <class Key, class Value, class Hash = std::hash<Key>> class ByteBudgetStore {
public:
    explicit ByteBudgetStore(std::int64_t byteBudget) : budget_(byteBudget) {}

    // With `refresh`, a hit becomes the most recent entry.
    const Value* find(const Key& key, bool refresh) {
        const auto found = entries_.find(key);
        if (found == entries_.end()) return nullptr;
        if (refresh) order_.splice(order_.end(), order_, found->second.place);
        return &found->second.value;
    }
    bool contains(const Key& key) const { return entries_.count(key) > 0; }

    void store(const Key& key, Value value, std::int64_t bytes) {
        auto found = entries_.find(key);
        if (found != entries_.end()) {
            totalBytes_ -= found->second.bytes;
            found->second.value = std::move(value);
            found->second.bytes = bytes;
            order_.splice(order_.end(), order_, found->second.place);
        } else {
            order_.push_back(key);
            entries_.emplace(key, Entry{std::move(value), bytes, std::prev(order_.end())});
        }
        totalBytes_ += bytes;
        while (totalBytes_ > budget_ && order_.size() >= 2) {
            const auto oldest = entries_.find(order_.front());
            totalBytes_ -= oldest->second.bytes;
            entries_.erase(oldest);
            order_.pop_front();
        }
    }

    void clear() {
        entries_.clear();
        order_.clear();
        totalBytes_ = 0;
    }

    std::size_t count() const { return entries_.size(); }
    std::int64_t totalBytes() const { return totalBytes_; }
    std::int64_t byteBudget() const { return budget_; }
    // Keys from the next to be evicted to the most recent.
    const std::list<Key>& order() const { return order_; }

private:
    struct Entry {
        Value value;
        std::int64_t bytes = 0;
        typename std::list<Key>::iterator place;
    };

    std::int64_t budget_;
    std::int64_t totalBytes_ = 0;
    std::list<Key> order_;
    std::unordered_map<Key, Entry, Hash> entries_;
};

}  // namespace qarn
