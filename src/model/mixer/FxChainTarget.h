#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/mixer/EffectSlot.h"

namespace qarn {

// Which insert chain an identifier or a MIDI track index addresses. The operations read the
// project document's `tracks` (id, isAggregate, customName, soundID, isVocalSynth, effects), `audioTracks` (id,
// name, effects), `buses` (id, name, effects) and `masterEffects`; they are templates over the
// document type so that this model does not depend on the document.
struct FxChainTarget {
    struct Midi {
        std::int64_t trackIndex;
        bool operator==(const Midi&) const = default;
    };
    struct Audio {
        std::string trackID;
        bool operator==(const Audio&) const = default;
    };
    struct Bus {
        std::string busID;
        bool operator==(const Bus&) const = default;
    };
    // A layer-stack parent, which has no insert chain of its own.
    struct AggregateParent {
        std::int64_t trackIndex;
        bool operator==(const AggregateParent&) const = default;
    };
    struct Master {
        bool operator==(const Master&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    using Case = std::variant<Midi, Audio, Bus, AggregateParent, Master, None>;

    // The reserved identifier of the master output.
    static constexpr std::string_view masterID = "__master__";

    Case value = None{};

    bool hasTarget() const { return !std::holds_alternative<None>(value); }
    bool chainEditable() const {
        return !std::holds_alternative<None>(value) && !std::holds_alternative<AggregateParent>(value);
    }
    std::optional<std::int64_t> aggregateParentTrackIndex() const {
        if (const auto* p = std::get_if<AggregateParent>(&value)) return p->trackIndex;
        return std::nullopt;
    }

    // First match wins: MIDI tracks, audio tracks, "__master__", buses; identifiers compared as
    // canonical upper-case text without case folding.
    template <class Doc>
    static FxChainTarget resolve(const std::optional<std::string>& trackID, const Doc& arrangement) {
        if (!trackID) return {None{}};
        const std::string& id = *trackID;
        for (size_t i = 0; i < arrangement.tracks.size(); ++i) {
            const auto& track = arrangement.tracks[i];
            if (track.id.string() == id) {
                const auto index = static_cast<std::int64_t>(i);
                if (track.isAggregate) return {AggregateParent{index}};
                return {Midi{index}};
            }
        }
        for (const auto& audio : arrangement.audioTracks) {
            if (audio.id.string() == id) return {Audio{id}};
        }
        if (id == masterID) return {Master{}};
        for (const auto& bus : arrangement.buses) {
            if (bus.id.string() == id) return {Bus{id}};
        }
        return {None{}};
    }

    template <class Doc> static FxChainTarget resolve(std::int64_t trackIndex, const Doc& arrangement) {
        if (trackIndex < 0 || trackIndex >= static_cast<std::int64_t>(arrangement.tracks.size())) return {None{}};
        return resolve(std::optional<std::string>(arrangement.tracks[static_cast<size_t>(trackIndex)].id.string()),
                       arrangement);
    }

    // The name of the chain's owner; empty when the owner is gone. An aggregate parent without a
    // custom name is named by its sound in the shared sound library.
    template <class Doc> std::string displayName(const Doc& arrangement) const {
        if (const auto* m = std::get_if<Midi>(&value)) {
            const auto* track = trackAt(arrangement, m->trackIndex);
            if (!track) return {};
            return track->customName ? *track->customName : track->soundID;
        }
        if (const auto* p = std::get_if<AggregateParent>(&value)) {
            const auto* track = trackAt(arrangement, p->trackIndex);
            if (!track) return {};
            return track->customName ? *track->customName : trackSoundName(track->soundID, track->isVocalSynth);
        }
        if (const auto* a = std::get_if<Audio>(&value)) {
            const auto* audio = findByID(arrangement.audioTracks, a->trackID);
            return audio ? audio->name : std::string();
        }
        if (const auto* b = std::get_if<Bus>(&value)) {
            const auto* bus = findByID(arrangement.buses, b->busID);
            return bus ? bus->name : std::string();
        }
        if (std::holds_alternative<Master>(value)) return masterDisplayName();
        return {};
    }

    // The addressed chain's slots in chain order (an aggregate parent's stored, unplayed slots
    // included); empty for none or a missing owner.
    template <class Doc> std::vector<EffectSlot> slots(const Doc& arrangement) const {
        if (const auto* m = std::get_if<Midi>(&value)) {
            const auto* track = trackAt(arrangement, m->trackIndex);
            return track ? track->effects : std::vector<EffectSlot>{};
        }
        if (const auto* p = std::get_if<AggregateParent>(&value)) {
            const auto* track = trackAt(arrangement, p->trackIndex);
            return track ? track->effects : std::vector<EffectSlot>{};
        }
        if (const auto* a = std::get_if<Audio>(&value)) {
            const auto* audio = findByID(arrangement.audioTracks, a->trackID);
            return audio ? audio->effects : std::vector<EffectSlot>{};
        }
        if (const auto* b = std::get_if<Bus>(&value)) {
            const auto* bus = findByID(arrangement.buses, b->busID);
            return bus ? bus->effects : std::vector<EffectSlot>{};
        }
        if (std::holds_alternative<Master>(value)) return arrangement.masterEffects;
        return {};
    }

    bool operator==(const FxChainTarget&) const = default;

    // The localised title of the master output.
    static std::string masterDisplayName();
    // The name of the sound a track with these fields plays, from the shared sound library.
    static std::string trackSoundName(const std::string& soundID, bool isVocalSynth);

private:
    template <class Doc> static auto trackAt(const Doc& arrangement, std::int64_t index) {
        using Track = typename std::decay_t<decltype(arrangement.tracks)>::value_type;
        const Track* track = nullptr;
        if (index >= 0 && index < static_cast<std::int64_t>(arrangement.tracks.size())) {
            track = &arrangement.tracks[static_cast<size_t>(index)];
        }
        return track;
    }
    template <class List> static auto findByID(const List& list, const std::string& id) {
        using Item = typename List::value_type;
        for (const Item& item : list) {
            if (item.id.string() == id) return &item;
        }
        return static_cast<const Item*>(nullptr);
    }
};

}  // namespace qarn
