#pragma once
// Looking up, for each note of a long list, the entry a small map of note ids gives it, once per
// id: drags apply their originals to the first note with each id on every pointer event.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/UUID.h"

namespace qarn {

template <class Value> class RollIDTable {
public:
    template <class Map> explicit RollIDTable(const Map& byID) {
        size_t capacity = 16;
        while (capacity < byID.size() * 3) capacity <<= 1;  // at most a third full: short probes
        mask_ = capacity - 1;
        slots_.assign(capacity, Slot{});
        entries_.reserve(byID.size());
        for (const auto& [id, value] : byID) {
            const size_t hash = std::hash<UUID>{}(id);
            size_t at = hash & mask_;
            while (slots_[at].entry != 0) at = (at + 1) & mask_;
            entries_.push_back(Entry{id, value, false});
            slots_[at] = Slot{tagOf(hash), static_cast<uint32_t>(entries_.size())};
        }
    }

    // The value for `id` the first time it is asked for; null afterwards and for ids not in the map.
    const Value* takeFirst(const UUID& id) {
        const size_t hash = std::hash<UUID>{}(id);
        const uint32_t tag = tagOf(hash);
        for (size_t at = hash & mask_; slots_[at].entry != 0; at = (at + 1) & mask_) {
            if (slots_[at].tag != tag) continue;
            Entry& entry = entries_[slots_[at].entry - 1];
            if (entry.id != id) continue;
            if (entry.taken) return nullptr;
            entry.taken = true;
            ++taken_;
            return &entry.value;
        }
        return nullptr;
    }

    bool allTaken() const { return taken_ == entries_.size(); }

private:
    struct Slot {
        uint32_t tag = 0;
        uint32_t entry = 0;  // index + 1 into entries_; 0 is an empty slot
    };
    struct Entry {
        UUID id;
        Value value;
        bool taken;
    };

    static uint32_t tagOf(size_t hash) { return static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32); }

    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
    size_t mask_ = 0;
    size_t taken_ = 0;
};

}  // namespace qarn
