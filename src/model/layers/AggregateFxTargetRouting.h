#pragma once
// How the aggregate panel's selection follows the row whose effects the user wants to see, and
// which chain the effect panel should then show.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/layers/AggregateLayerSelection.h"

namespace qarn {

struct Arrangement;
struct Track;

struct AggregateFxTargetRouting {
    // What the effect panel does with its current target.
    struct FxTarget {
        struct Set {
            std::string id;
            bool operator==(const Set&) const = default;
        };
        struct Keep {
            bool operator==(const Keep&) const = default;
        };
        struct Clear {
            bool operator==(const Clear&) const = default;
        };
        std::variant<Set, Keep, Clear> value = Keep{};

        static FxTarget set(std::string id) { return {Set{std::move(id)}}; }
        static FxTarget keep() { return {Keep{}}; }
        static FxTarget clear() { return {Clear{}}; }

        // The identifier of `set`; absent for the others.
        std::optional<std::string> id() const {
            if (const auto* s = std::get_if<Set>(&value)) return s->id;
            return std::nullopt;
        }
        bool operator==(const FxTarget&) const = default;
    };

    struct Outcome {
        AggregateLayerSelection selection;
        FxTarget fxTarget;
        bool operator==(const Outcome&) const = default;
    };

    // The user picked the row `targetID`. Never produces `clear`.
    static Outcome resolve(const std::string& targetID, const AggregateLayerSelection& selection,
                           const Arrangement& arrangement);
    // After a document change: keeps the selection consistent and targets what remains of it.
    // Never produces `clear`.
    static Outcome prune(const AggregateLayerSelection& selection, const TrackList& tracks);
};

}  // namespace qarn
