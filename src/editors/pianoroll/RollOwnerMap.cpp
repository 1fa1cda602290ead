/*
 * Lookups run from identifier to hash, table slot, entry and interned owner, with indexOf and
 * probe doing the first steps and ownerAt the last. Insertions intern the owner first and then
 * call place, which overwrites an existing entry or appends one. A slot names its entry by
 * position, so whatever moves an entry must also rewrite its slot. Interned owners stay until
 * clear, even when no entry uses them any more.
 */
#include "editors/pianoroll/RollOwnerMap.h"

#include <ostream>
#include <stdexcept>

namespace qarn {

namespace {

// An identifier as two words, compared without a call to memcmp.
bool sameOwnerKey(const UUID& a, const UUID& b) {
    uint64_t x[2];
    uint64_t y[2];
    // Copying the bytes into words avoids the alignment and aliasing trouble of reading them
    // through a uint64_t pointer.
    std::memcpy(x, a.bytes().data(), sizeof x);
    std::memcpy(y, b.bytes().data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// The + 1 keeps a used slot different from 0 even when both hash and index are 0: that entry is
// stored as 1. The index must stay below 4294967295, or the sum would spill into the hash half.
uint64_t ownerSlot(uint32_t hash, size_t index) { return uint64_t{hash} << 32 | (index + 1); }
uint32_t ownerSlotHash(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
size_t ownerSlotIndex(uint64_t slot) { return static_cast<size_t>(static_cast<uint32_t>(slot)) - 1; }

}  // namespace

const std::shared_ptr<const std::string>& RollOwner::empty() {
    static const std::shared_ptr<const std::string> text = std::make_shared<const std::string>();
    return text;
}

std::ostream& operator<<(std::ostream& out, const RollOwner& owner) { return out << owner.text(); }

std::ostream& operator<<(std::ostream& out, const OwnerMap::Entry& entry) {
    return out << entry.first.string() << ": " << entry.second.text();
}

const OwnerMap::Entry& OwnerMap::const_iterator::operator*() const {
    // The pair is built on first read and kept, so that operator-> can hand out a pointer to it.
    // Its members are references, which is why a moved iterator resets and emplaces it instead of
    // assigning.
    if (!entry_) {
        const Stored& stored = map_->entries_[index_];
        entry_.emplace(Entry{stored.id, map_->ownerAt(stored.owner)});
    }
    return *entry_;
}

OwnerMap::OwnerMap(std::initializer_list<std::pair<UUID, RollOwner>> entries) {
    reserve(entries.size());
    // A repeated identifier keeps its last owner here, whereas the standard map keeps the first.
    for (const auto& [id, owner] : entries) insert_or_assign(id, owner);
}

void OwnerMap::reserve(size_t count) {
    entries_.reserve(count);
    // Doubling from 16 keeps the size a power of two and the load at half or less: a count of 100
    // ends at 256, since 128 is below 200.
    size_t capacity = 16;
    while (capacity < count * 2) capacity <<= 1;
    if (capacity > table_.size()) rehash(capacity);
}

void OwnerMap::clear() {
    entries_.clear();
    table_.clear();
    owners_.clear();
    ownerIndices_.clear();
    // The remembered index pointed into the list just emptied.
    lastOwner_ = emptyOwner;
}

const RollOwner& OwnerMap::at(const UUID& id) const {
    const size_t index = indexOf(id);
    if (index == entries_.size()) throw std::out_of_range("OwnerMap::at: no owner for " + id.string());
    return ownerAt(entries_[index].owner);
}

const RollOwner* OwnerMap::ownerOf(const UUID& id, size_t& cursor) const {
    // The cursor is only a hint: it is checked against the size and the identifier, so a stale one
    // costs a table lookup but cannot give a wrong owner. A miss leaves it where it was.
    const size_t index = cursor < entries_.size() && sameOwnerKey(entries_[cursor].id, id) ? cursor : indexOf(id);
    if (index == entries_.size()) return nullptr;
    cursor = index + 1;
    // An entry with an empty owner gives a pointer to an empty text, not null.
    return &ownerAt(entries_[index].owner);
}

void OwnerMap::insert_or_assign(const UUID& id, const RollOwner& owner) { place(id, intern(owner)); }

OwnerMap::Reference OwnerMap::operator[](const UUID& id) {
    const size_t index = indexOf(id);
    return Reference(*this, index != entries_.size() ? index : place(id, emptyOwner));
}

OwnerMap::Reference& OwnerMap::Reference::operator=(const RollOwner& owner) {
    // Interning never moves the entries, so the one found by operator[] stays in place.
    map_.entries_[index_].owner = map_.intern(owner);
    return *this;
}

OwnerMap::Reference::operator const RollOwner&() const { return map_.ownerAt(map_.entries_[index_].owner); }

const std::string& OwnerMap::Reference::text() const { return static_cast<const RollOwner&>(*this).text(); }

size_t OwnerMap::erase(const UUID& id) {
    // A map without entries may have no table at all, and probe needs one.
    if (entries_.empty()) return 0;
    size_t hole = probe(id, hashOf(id));
    if (table_[hole] == 0) return 0;
    const size_t index = ownerSlotIndex(table_[hole]);

    // Backward-shift deletion: later members of the probe run move into the hole, so lookups
    // never meet a gap inside a run and no tombstones build up.
    const size_t mask = table_.size() - 1;
    for (size_t next = (hole + 1) & mask; table_[next] != 0; next = (next + 1) & mask) {
        // In a table of 16 with the hole at 14 and next at 1, a slot with home 13 moves (distance
        // 4 against 3), while one with home 15 stays (2 against 3), because a lookup starting at
        // 15 would never reach 14.
        const size_t wanted = homeOf(ownerSlotHash(table_[next]));
        // The slot may move into the hole when its home does not lie cyclically in (hole, next].
        if (((next - wanted) & mask) >= ((next - hole) & mask)) {
            table_[hole] = table_[next];
            hole = next;
        }
    }
    table_[hole] = 0;

    // The last entry fills the erased one's place in the array.
    const size_t last = entries_.size() - 1;
    if (index != last) {
        // The slot is sought by its exact value, which still holds the old index. This has to
        // follow the shifting above, which may have moved that slot.
        const uint32_t hash = hashOf(entries_[last].id);
        size_t at = homeOf(hash);
        while (table_[at] != ownerSlot(hash, last)) at = (at + 1) & mask;
        table_[at] = ownerSlot(hash, index);
        // Erasing therefore changes the order of iteration: with four entries, erasing entry 1
        // puts entry 3 in its place.
        entries_[index] = entries_[last];
    }
    entries_.pop_back();
    return 1;
}

bool operator==(const OwnerMap& a, const OwnerMap& b) {
    // Identifiers are unique within a map, so equal sizes and finding each of a's in b prove the
    // same key set, whatever the order. Owners are compared by text, as their indices are private
    // to each map.
    if (a.size() != b.size()) return false;
    for (const auto& stored : a.entries_) {
        const size_t there = b.indexOf(stored.id);
        if (there == b.entries_.size() || !(a.ownerAt(stored.owner) == b.ownerAt(b.entries_[there].owner)))
            return false;
    }
    return true;
}

size_t OwnerMap::probe(const UUID& id, uint32_t hash) const {
    const size_t mask = table_.size() - 1;
    // The loop ends because a table at most half full always has a free slot. Comparing the hash
    // first spares most reads of the entry array.
    for (size_t at = homeOf(hash);; at = (at + 1) & mask) {
        const uint64_t slot = table_[at];
        if (slot == 0) return at;
        if (ownerSlotHash(slot) == hash && sameOwnerKey(entries_[ownerSlotIndex(slot)].id, id)) return at;
    }
}

size_t OwnerMap::indexOf(const UUID& id) const {
    if (entries_.empty()) return entries_.size();
    const uint64_t slot = table_[probe(id, hashOf(id))];
    return slot == 0 ? entries_.size() : ownerSlotIndex(slot);
}

size_t OwnerMap::place(const UUID& id, uint32_t owner) {
    const uint32_t hash = hashOf(id);
    size_t at = 0;
    if (!table_.empty()) {
        at = probe(id, hash);
        if (table_[at] != 0) {
            entries_[ownerSlotIndex(table_[at])].owner = owner;
            return ownerSlotIndex(table_[at]);
        }
    }
    // A table of 16 takes 8 entries; the ninth makes 18 > 16 and doubles it to 32. The position
    // found before then belongs to the old layout, hence the second probe.
    if ((entries_.size() + 1) * 2 > table_.size()) {
        rehash(table_.empty() ? 16 : table_.size() * 2);
        at = probe(id, hash);
    }
    const size_t index = entries_.size();
    table_[at] = ownerSlot(hash, index);
    entries_.push_back(Stored{id, owner});
    return index;
}

const RollOwner& OwnerMap::ownerAt(uint32_t index) const {
    static const RollOwner none;
    return index == emptyOwner ? none : owners_[index];
}

uint32_t OwnerMap::intern(const RollOwner& owner) {
    // The bound also covers a map moved from, whose owners are gone.
    if (lastOwner_ < owners_.size() && owners_[lastOwner_] == owner) return lastOwner_;
    if (owner.text().empty()) return emptyOwner;
    // The candidate index is the position the owner will get if it is new; for a known text the
    // map keeps the old index and nothing is appended.
    const auto [it, added] = ownerIndices_.try_emplace(owner.text(), static_cast<uint32_t>(owners_.size()));
    if (added) owners_.push_back(owner);
    lastOwner_ = it->second;
    return lastOwner_;
}

void OwnerMap::rehash(size_t capacity) {
    std::vector<uint64_t> old = std::move(table_);
    table_.assign(capacity, 0);
    const size_t mask = capacity - 1;
    for (const uint64_t slot : old) {
        if (slot == 0) continue;
        // The hash kept in the slot is enough to place it again, so entries are neither read nor
        // compared. The capacity must be a power of two and exceed the number of entries.
        size_t at = homeOf(ownerSlotHash(slot));
        while (table_[at] != 0) at = (at + 1) & mask;
        table_[at] = slot;
    }
}

}  // namespace qarn
