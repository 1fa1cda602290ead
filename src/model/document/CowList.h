#pragma once
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

namespace qarn {

// A list with value semantics whose copies share one vector until one of them writes. Undo keeps
// whole documents, and from one step to the next nearly all of a document's notes stay the same.
// Reading never copies; `mutate()` copies first when another list shares the vector. Write through
// the reference it returns only until this list is next copied: after that the vector is shared again.
// An empty list holds no vector at all.
template <class T> class CowList {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using const_reference = const T&;
    using iterator = typename std::vector<T>::const_iterator;
    using const_iterator = iterator;
    using reverse_iterator = typename std::vector<T>::const_reverse_iterator;
    using const_reverse_iterator = reverse_iterator;

    CowList() = default;
    // Implicit both ways, so code written against the vector reads and assigns as before.
    CowList(std::vector<T> items)
        : items_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))) {}
    CowList(std::initializer_list<T> items)
        : items_(items.size() == 0 ? nullptr : std::make_shared<std::vector<T>>(items)) {}
    template <std::input_iterator InputIt> CowList(InputIt first, InputIt last)
        : items_(std::make_shared<std::vector<T>>(first, last)) {
        if (items_->empty()) items_.reset();
    }

    const std::vector<T>& items() const { return items_ ? *items_ : emptyItems(); }
    operator const std::vector<T>&() const { return items(); }

    iterator begin() const { return items().begin(); }
    iterator end() const { return items().end(); }
    iterator cbegin() const { return begin(); }
    iterator cend() const { return end(); }
    reverse_iterator rbegin() const { return items().rbegin(); }
    reverse_iterator rend() const { return items().rend(); }
    size_type size() const { return items_ ? items_->size() : 0; }
    bool empty() const { return size() == 0; }
    const T& operator[](size_type index) const { return (*items_)[index]; }
    const T& at(size_type index) const { return items().at(index); }
    const T& front() const { return items_->front(); }
    const T& back() const { return items_->back(); }
    const T* data() const { return items().data(); }

    // The one way to write in place.
    std::vector<T>& mutate() {
        if (!items_) {
            items_ = std::make_shared<std::vector<T>>();
        } else if (items_.use_count() != 1) {
            items_ = std::make_shared<std::vector<T>>(*items_);
        } else {
            // Pairs with the release of the last other owner, whose reads must end before our writes.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return *items_;
    }
    void clear() { items_.reset(); }

    bool sharesStorageWith(const CowList& other) const { return items_ != nullptr && items_ == other.items_; }

    friend bool operator==(const CowList& a, const CowList& b) {
        return a.items_ == b.items_ || a.items() == b.items();
    }
    friend bool operator==(const CowList& a, const std::vector<T>& b) { return a.items() == b; }

private:
    static const std::vector<T>& emptyItems() {
        static const std::vector<T> none;
        return none;
    }

    std::shared_ptr<std::vector<T>> items_;
};

}  // namespace qarn
