#pragma once
#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace qarn {

// A vector with value semantics whose copies share each item until one of them changes it. Copying
// the vector copies one pointer per item; an item is copied when it is reached through a non-const
// member (index, iterator, front/back) while another vector shares it. So `v[i].field = x` and
// `for (auto& item : v)` keep their meaning, and an undo snapshot taken before a one-item edit keeps
// sharing every other item. Reading through a const vector never copies; a loop that only reads is
// cheapest over `std::as_const(v)`. A reference taken through a non-const member is good for writing
// only until this vector is next copied.
template <class T> class CowVector {
    using Slot = std::shared_ptr<T>;
    using Slots = std::vector<Slot>;

    static T& own(Slot& slot) {
        if (slot.use_count() != 1) {
            slot = std::make_shared<T>(std::as_const(*slot));
        } else {
            // Pairs with the release of the last other owner, whose reads must end before our writes.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return *slot;
    }

    template <bool Const> class Iter {
        using Base = std::conditional_t<Const, typename Slots::const_iterator, typename Slots::iterator>;

    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const T&, T&>;
        using pointer = std::conditional_t<Const, const T*, T*>;

        Iter() = default;
        explicit Iter(Base base) : base_(base) {}
        template <bool C = Const, class = std::enable_if_t<C>> Iter(const Iter<false>& other) : base_(other.base()) {}

        reference operator*() const {
            if constexpr (Const) {
                return **base_;
            } else {
                return own(*base_);
            }
        }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }

        Iter& operator++() {
            ++base_;
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++base_;
            return old;
        }
        Iter& operator--() {
            --base_;
            return *this;
        }
        Iter operator--(int) {
            Iter old = *this;
            --base_;
            return old;
        }
        Iter& operator+=(difference_type n) {
            base_ += n;
            return *this;
        }
        Iter& operator-=(difference_type n) {
            base_ -= n;
            return *this;
        }
        friend Iter operator+(Iter it, difference_type n) { return it += n; }
        friend Iter operator+(difference_type n, Iter it) { return it += n; }
        friend Iter operator-(Iter it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iter& a, const Iter& b) { return a.base_ - b.base_; }
        friend bool operator==(const Iter& a, const Iter& b) { return a.base_ == b.base_; }
        friend auto operator<=>(const Iter& a, const Iter& b) { return a.base_ <=> b.base_; }

        const Base& base() const { return base_; }

    private:
        Base base_{};
    };

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    CowVector() = default;
    // Implicit both ways, so code written against `std::vector<T>` reads and assigns as before.
    CowVector(const std::vector<T>& items) { append(items.begin(), items.end()); }
    CowVector(std::vector<T>&& items) {
        append(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    CowVector(std::initializer_list<T> items) { append(items.begin(), items.end()); }
    template <std::input_iterator InputIt> CowVector(InputIt first, InputIt last) { append(first, last); }
    // Each item made on its own, as `std::vector` does (a record's default draws its own identifier).
    explicit CowVector(size_type count) { resize(count); }
    CowVector(size_type count, const T& value) { resize(count, value); }

    // A plain vector of copies of the items.
    std::vector<T> toVector() const { return std::vector<T>(begin(), end()); }
    operator std::vector<T>() const { return toVector(); }

    // --- Reading: never copies an item -------------------------------------------------------
    const_iterator begin() const { return const_iterator(slots_.cbegin()); }
    const_iterator end() const { return const_iterator(slots_.cend()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    const_reverse_iterator crbegin() const { return rbegin(); }
    const_reverse_iterator crend() const { return rend(); }
    size_type size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    size_type capacity() const { return slots_.capacity(); }
    size_type max_size() const { return slots_.max_size(); }
    const T& operator[](size_type index) const { return *slots_[index]; }
    const T& at(size_type index) const { return *slots_.at(index); }
    const T& front() const { return *slots_.front(); }
    const T& back() const { return *slots_.back(); }

    // --- Reaching an item to change it: copies it first when it is shared ----------------------
    iterator begin() { return iterator(slots_.begin()); }
    iterator end() { return iterator(slots_.end()); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    T& operator[](size_type index) { return own(slots_[index]); }
    T& at(size_type index) { return own(slots_.at(index)); }
    T& front() { return own(slots_.front()); }
    T& back() { return own(slots_.back()); }

    // --- Changing the sequence: moves pointers, never copies an item --------------------------
    void reserve(size_type count) { slots_.reserve(count); }
    void shrink_to_fit() { slots_.shrink_to_fit(); }
    void clear() { slots_.clear(); }
    void push_back(const T& value) { slots_.push_back(std::make_shared<T>(value)); }
    void push_back(T&& value) { slots_.push_back(std::make_shared<T>(std::move(value))); }
    template <class... Args> T& emplace_back(Args&&... args) {
        slots_.push_back(std::make_shared<T>(std::forward<Args>(args)...));
        return *slots_.back();
    }
    void pop_back() { slots_.pop_back(); }
    void resize(size_type count) {
        if (count <= slots_.size()) {
            slots_.resize(count);
            return;
        }
        slots_.reserve(count);
        while (slots_.size() < count) slots_.push_back(std::make_shared<T>());
    }
    void resize(size_type count, const T& value) {
        if (count <= slots_.size()) {
            slots_.resize(count);
            return;
        }
        slots_.reserve(count);
        while (slots_.size() < count) slots_.push_back(std::make_shared<T>(value));
    }
    iterator insert(const_iterator pos, const T& value) {
        return iterator(slots_.insert(pos.base(), std::make_shared<T>(value)));
    }
    iterator insert(const_iterator pos, T&& value) {
        return iterator(slots_.insert(pos.base(), std::make_shared<T>(std::move(value))));
    }
    iterator insert(const_iterator pos, size_type count, const T& value) {
        const auto at = pos.base() - slots_.cbegin();
        Slots added;
        added.reserve(count);
        for (size_type i = 0; i < count; ++i) added.push_back(std::make_shared<T>(value));
        slots_.insert(pos.base(), added.begin(), added.end());
        return begin() + at;
    }
    template <std::input_iterator InputIt> iterator insert(const_iterator pos, InputIt first, InputIt last) {
        const auto at = pos.base() - slots_.cbegin();
        Slots added;
        for (; first != last; ++first) added.push_back(std::make_shared<T>(*first));
        slots_.insert(pos.base(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        return begin() + at;
    }
    iterator insert(const_iterator pos, std::initializer_list<T> items) {
        return insert(pos, items.begin(), items.end());
    }
    template <class... Args> iterator emplace(const_iterator pos, Args&&... args) {
        return iterator(slots_.insert(pos.base(), std::make_shared<T>(std::forward<Args>(args)...)));
    }
    iterator erase(const_iterator pos) { return iterator(slots_.erase(pos.base())); }
    iterator erase(const_iterator first, const_iterator last) {
        return iterator(slots_.erase(first.base(), last.base()));
    }
    template <std::input_iterator InputIt> void assign(InputIt first, InputIt last) {
        slots_.clear();
        append(first, last);
    }
    void assign(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
    void swap(CowVector& other) noexcept { slots_.swap(other.slots_); }
    friend void swap(CowVector& a, CowVector& b) noexcept { a.swap(b); }

    // --- Sharing -------------------------------------------------------------------------------
    bool sharesItemWith(size_type index, const CowVector& other, size_type otherIndex) const {
        return slots_[index] == other.slots_[otherIndex];
    }
    // Takes `other`'s item at `otherIndex` in place of this vector's item at `index` (callers make
    // sure the two are equal).
    void shareItem(size_type index, const CowVector& other, size_type otherIndex) {
        slots_[index] = other.slots_[otherIndex];
    }

    friend bool operator==(const CowVector& a, const CowVector& b) {
        if (a.slots_.size() != b.slots_.size()) return false;
        for (size_type i = 0; i < a.slots_.size(); ++i) {
            if (a.slots_[i] != b.slots_[i] && !(*a.slots_[i] == *b.slots_[i])) return false;
        }
        return true;
    }
    friend bool operator==(const CowVector& a, const std::vector<T>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

    // Removes without copying any item (the predicate sees each item read-only).
    template <class Pred> size_type eraseIf(Pred pred) {
        auto kept = std::remove_if(slots_.begin(), slots_.end(),
                                   [&](const Slot& slot) { return pred(std::as_const(*slot)); });
        const auto removed = static_cast<size_type>(slots_.end() - kept);
        slots_.erase(kept, slots_.end());
        return removed;
    }
    friend size_type erase_if(CowVector& v, auto pred) { return v.eraseIf(pred); }
    friend size_type erase(CowVector& v, const T& value) {
        return v.eraseIf([&](const T& item) { return item == value; });
    }

private:
    template <class InputIt> void append(InputIt first, InputIt last) {
        if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                        typename std::iterator_traits<InputIt>::iterator_category>)
            slots_.reserve(slots_.size() + static_cast<size_type>(std::distance(first, last)));
        for (; first != last; ++first) slots_.push_back(std::make_shared<T>(*first));
    }

    Slots slots_;
};

}  // namespace qarn
