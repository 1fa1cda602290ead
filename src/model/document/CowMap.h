#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace qarn {

// A map with value semantics whose copies share one tree until one of them changes. It has the
// interface of `std::map`: every const member reads the shared tree, every non-const member first
// makes the tree this map's own (so `m[key] = v` and loops over a mutable map keep working, at the
// price of a copy when the tree was shared). References and iterators taken through a non-const
// member are good for writing only until this map is next copied. An empty map holds no tree.
template <class K, class V, class Compare = std::less<K>> class CowMap {
public:
    using map_type = std::map<K, V, Compare>;
    using key_type = K;
    using mapped_type = V;
    using value_type = typename map_type::value_type;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using key_compare = Compare;
    using reference = value_type&;
    using const_reference = const value_type&;
    using iterator = typename map_type::iterator;
    using const_iterator = typename map_type::const_iterator;
    using reverse_iterator = typename map_type::reverse_iterator;
    using const_reverse_iterator = typename map_type::const_reverse_iterator;

    CowMap() = default;
    CowMap(map_type items) : tree_(items.empty() ? nullptr : std::make_shared<map_type>(std::move(items))) {}
    CowMap(std::initializer_list<value_type> items)
        : tree_(items.size() == 0 ? nullptr : std::make_shared<map_type>(items)) {}
    template <std::input_iterator InputIt> CowMap(InputIt first, InputIt last)
        : tree_(std::make_shared<map_type>(first, last)) {
        if (tree_->empty()) tree_.reset();
    }

    // --- Reading: never copies ---------------------------------------------------------------
    const map_type& items() const { return tree_ ? *tree_ : emptyTree(); }
    operator const map_type&() const { return items(); }

    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    const_reverse_iterator rbegin() const { return items().rbegin(); }
    const_reverse_iterator rend() const { return items().rend(); }
    const_reverse_iterator crbegin() const { return rbegin(); }
    const_reverse_iterator crend() const { return rend(); }
    size_type size() const { return tree_ ? tree_->size() : 0; }
    bool empty() const { return size() == 0; }
    size_type max_size() const { return items().max_size(); }
    const V& at(const K& key) const { return items().at(key); }
    const_iterator find(const K& key) const { return items().find(key); }
    size_type count(const K& key) const { return items().count(key); }
    bool contains(const K& key) const { return items().contains(key); }
    const_iterator lower_bound(const K& key) const { return items().lower_bound(key); }
    const_iterator upper_bound(const K& key) const { return items().upper_bound(key); }
    std::pair<const_iterator, const_iterator> equal_range(const K& key) const { return items().equal_range(key); }
    key_compare key_comp() const { return items().key_comp(); }

    // --- Writing: makes the tree this map's own first ----------------------------------------
    map_type& mutate() {
        if (!tree_) {
            tree_ = std::make_shared<map_type>();
        } else if (tree_.use_count() != 1) {
            tree_ = std::make_shared<map_type>(*tree_);
        } else {
            // Pairs with the release of the last other owner, whose reads must end before our writes.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return *tree_;
    }

    iterator begin() { return mutate().begin(); }
    iterator end() { return mutate().end(); }
    reverse_iterator rbegin() { return mutate().rbegin(); }
    reverse_iterator rend() { return mutate().rend(); }
    V& at(const K& key) { return mutate().at(key); }
    V& operator[](const K& key) { return mutate()[key]; }
    V& operator[](K&& key) { return mutate()[std::move(key)]; }
    iterator find(const K& key) { return mutate().find(key); }
    iterator lower_bound(const K& key) { return mutate().lower_bound(key); }
    iterator upper_bound(const K& key) { return mutate().upper_bound(key); }
    std::pair<iterator, iterator> equal_range(const K& key) { return mutate().equal_range(key); }

    std::pair<iterator, bool> insert(const value_type& item) { return mutate().insert(item); }
    std::pair<iterator, bool> insert(value_type&& item) { return mutate().insert(std::move(item)); }
    template <std::input_iterator InputIt> void insert(InputIt first, InputIt last) { mutate().insert(first, last); }
    void insert(std::initializer_list<value_type> items) { mutate().insert(items); }
    template <class... Args> std::pair<iterator, bool> emplace(Args&&... args) {
        return mutate().emplace(std::forward<Args>(args)...);
    }
    template <class... Args> std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
        return mutate().try_emplace(key, std::forward<Args>(args)...);
    }
    template <class M> std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
        return mutate().insert_or_assign(key, std::forward<M>(value));
    }
    size_type erase(const K& key) {
        if (!contains(key)) return 0;
        return mutate().erase(key);
    }
    // A position read from a shared tree is found again by its key in the tree made own.
    iterator erase(const_iterator pos) {
        iterator own = ownPosition(pos);
        return tree_->erase(own);
    }
    iterator erase(iterator pos) { return erase(const_iterator(pos)); }
    iterator erase(const_iterator first, const_iterator last) {
        if (!tree_ || tree_.use_count() != 1) {
            std::optional<K> firstKey, lastKey;
            if (tree_ && first != tree_->cend()) firstKey = first->first;
            if (tree_ && last != tree_->cend()) lastKey = last->first;
            auto& tree = mutate();
            first = firstKey ? tree.find(*firstKey) : tree.cend();
            last = lastKey ? tree.find(*lastKey) : tree.cend();
        }
        return tree_->erase(first, last);
    }
    void clear() { tree_.reset(); }
    void swap(CowMap& other) noexcept { tree_.swap(other.tree_); }
    friend void swap(CowMap& a, CowMap& b) noexcept { a.swap(b); }

    bool sharesStorageWith(const CowMap& other) const { return tree_ != nullptr && tree_ == other.tree_; }

    friend bool operator==(const CowMap& a, const CowMap& b) { return a.tree_ == b.tree_ || a.items() == b.items(); }
    friend bool operator==(const CowMap& a, const map_type& b) { return a.items() == b; }

private:
    static const map_type& emptyTree() {
        static const map_type none;
        return none;
    }
    iterator ownPosition(const_iterator pos) {
        if (tree_ && tree_.use_count() == 1) return tree_->erase(pos, pos);
        const K key = pos->first;
        return mutate().find(key);
    }

    std::shared_ptr<map_type> tree_;
};

}  // namespace qarn
