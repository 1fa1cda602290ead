#pragma once
// Who owns each note or controller event of a multi-block working copy: the identifier text of its
// block. A large working copy has one entry per note but only a few distinct owners.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/UUID.h"

namespace qarn {

// A block identifier text that owns notes or events; copies share one immutable text.
class RollOwner {
public:
    RollOwner() : text_(empty()) {}
    RollOwner(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT
    RollOwner(const char* text) : RollOwner(std::string(text)) {}                                 // NOLINT
    operator const std::string&() const { return *text_; }                                        // NOLINT
    const std::string& text() const { return *text_; }

    friend bool operator==(const RollOwner& a, const RollOwner& b) {
        return a.text_ == b.text_ || *a.text_ == *b.text_;
    }
    friend bool operator==(const RollOwner& a, const std::string& b) { return *a.text_ == b; }
    friend bool operator==(const RollOwner& a, const char* b) { return *a.text_ == b; }
    friend std::ostream& operator<<(std::ostream& out, const RollOwner& owner);

private:
    static const std::shared_ptr<const std::string>& empty();
    std::shared_ptr<const std::string> text_;
};

// Identifier to owner, with the interface of the standard unordered map as far as the piano roll
// uses it. A working copy has an entry per note but few owners: the entries (identifier and the
// small index of its owner) lie in one array in the order they came, the owners are stored once,
// and a compact open-addressing table of 8-byte slots (part of the hash and the entry's index)
// finds them. Filling it for 100,000 notes allocates nothing per note, the table stays small
// enough for the caches, and lookups in the order of filling read the entries in sequence.
//
// As with other flat maps, inserting or erasing invalidates iterators and references into the map.
class OwnerMap {
public:
    // What an iterator points at.
    struct Entry {
        const UUID& first;
        const RollOwner& second;
    };

    class const_iterator {
    public:
        using value_type = Entry;
        using reference = const Entry&;
        using pointer = const Entry*;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        const_iterator(const const_iterator& other) : map_(other.map_), index_(other.index_) {}
        const_iterator& operator=(const const_iterator& other) {
            map_ = other.map_;
            index_ = other.index_;
            entry_.reset();
            return *this;
        }
        ~const_iterator() = default;

        const Entry& operator*() const;
        const Entry* operator->() const { return &**this; }
        const_iterator& operator++() {
            entry_.reset();
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

    private:
        friend class OwnerMap;
        const_iterator(const OwnerMap* map, size_t index) : map_(map), index_(index) {}

        const OwnerMap* map_ = nullptr;
        size_t index_ = 0;
        mutable std::optional<Entry> entry_;  // made when first read
    };
    using iterator = const_iterator;

    // Stands for the owner of one entry, so that `map[id] = owner` works as with the standard map.
    class Reference {
    public:
        Reference& operator=(const RollOwner& owner);
        operator const RollOwner&() const;  // NOLINT
        const std::string& text() const;

    private:
        friend class OwnerMap;
        Reference(OwnerMap& map, size_t index) : map_(map), index_(index) {}
        OwnerMap& map_;
        size_t index_;
    };

    OwnerMap() = default;
    OwnerMap(std::initializer_list<std::pair<UUID, RollOwner>> entries);

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Room for `count` entries without growing.
    void reserve(size_t count);
    void clear();

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, entries_.size()); }
    const_iterator find(const UUID& id) const { return const_iterator(this, indexOf(id)); }
    size_t count(const UUID& id) const { return indexOf(id) == entries_.size() ? 0 : 1; }
    bool contains(const UUID& id) const { return count(id) != 0; }
    // Throws std::out_of_range for an identifier without an owner.
    const RollOwner& at(const UUID& id) const;

    // The owner of `id`, or null. `cursor` carries the place after the entry last found from one
    // call to the next (start it at 0): a loop over notes in the order the map was filled finds
    // each in the next entry, without a table lookup.
    const RollOwner* ownerOf(const UUID& id, size_t& cursor) const;

    void insert_or_assign(const UUID& id, const RollOwner& owner);
    // Inserts the identifier with an empty owner when it has none.
    Reference operator[](const UUID& id);
    size_t erase(const UUID& id);

    // Starts loading the table slot of `id` into the cache. Loops over many identifiers call it a
    // few entries ahead, so that their lookups wait for memory together rather than one by one.
    // Always inlined: GCC takes a function holding only a prefetch for one without effect and
    // drops calls to it.
    [[gnu::always_inline]] void prefetch(const UUID& id) const {
        if (!table_.empty()) __builtin_prefetch(table_.data() + homeOf(hashOf(id)));
    }

    friend bool operator==(const OwnerMap& a, const OwnerMap& b);

private:
    static constexpr uint32_t emptyOwner = UINT32_MAX;  // the empty text, which is never stored
    struct Stored {
        UUID id;
        uint32_t owner;
    };

    // Random identifiers are well mixed, but fixed ones made by tests may differ in one byte
    // only. The table keeps the 32 high bits of the hash beside each entry's index.
    static uint32_t hashOf(const UUID& id) {
        uint64_t halves[2];
        std::memcpy(halves, id.bytes().data(), sizeof halves);
        uint64_t h = halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ull);
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 33;
        return static_cast<uint32_t>(h >> 32);
    }
    size_t homeOf(uint32_t hash) const { return hash & (table_.size() - 1); }
    // The table position holding `id`, or the free one ending its probe run.
    size_t probe(const UUID& id, uint32_t hash) const;
    // The entry index of `id`, or size() when it has none.
    size_t indexOf(const UUID& id) const;
    // Gives `id` the owner index, adding an entry when it had none; returns the entry's index.
    size_t place(const UUID& id, uint32_t owner);
    const RollOwner& ownerAt(uint32_t index) const;
    uint32_t intern(const RollOwner& owner);
    void rehash(size_t capacity);

    std::vector<Stored> entries_;
    // 0 for a free slot, else the hash in the high half and the entry index + 1 in the low half;
    // a power of two in size and at most half full.
    std::vector<uint64_t> table_;
    std::vector<RollOwner> owners_;
    std::unordered_map<std::string, uint32_t> ownerIndices_;
    uint32_t lastOwner_ = emptyOwner;
};

std::ostream& operator<<(std::ostream& out, const OwnerMap::Entry& entry);

}  // namespace qarn
