#include "edit/CCEditor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <nlohmann/json.hpp>

#include "edit/LooseJson.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace CCEditor {

using namespace loose_json;

std::optional<CCInput> CCInput::fromJson(const Json& json) {
    if (!json.is_object() || json.empty()) return std::nullopt;
    std::optional<int64_t> tick = wholeNumber(find(json, "tick"));
    if (!tick) tick = wholeNumber(find(json, "startTick"));
    if (!tick || *tick < 0 || *tick > 4294967295) return std::nullopt;
    const auto value = wholeNumber(find(json, "value"));
    if (!value) return std::nullopt;
    return CCInput(static_cast<uint32_t>(*tick), static_cast<uint8_t>(clamp(*value, 0, 127)));
}

EditResult writeCC(const std::vector<CCInput>& points, uint8_t controller, WriteMode mode, Track& track,
                   const std::vector<TimeSignatureSlot>&) {
    EditResult result;
    if (points.empty()) {
        result.errorMessage = "writeCC events 不能为空";
        return result;
    }
    std::vector<CCInput> sorted = points;
    std::stable_sort(sorted.begin(), sorted.end(), [](const CCInput& a, const CCInput& b) { return a.tick < b.tick; });

    for (Block& block : track.blocks) {
        // Whole ticks of the block; a block whose bounds are not numbers takes no point. Blocks
        // outside the 32-bit range still take the points whose position inside them fits.
        const auto blockStart = truncated(block.startTick);
        const auto blockEnd = truncated(block.startTick + block.lengthTicks);
        if (!blockStart || !blockEnd) continue;
        std::vector<std::pair<uint32_t, uint8_t>> inside;  // relative tick, value
        for (const CCInput& point : sorted) {
            const int64_t tick = point.tick;
            if (tick < *blockStart || tick >= *blockEnd) continue;
            const int64_t relative = tick - *blockStart;  // no overflow: blockStart <= tick
            if (relative > 4294967295) continue;
            inside.emplace_back(static_cast<uint32_t>(relative), point.value);
        }
        if (inside.empty()) continue;

        auto& events = block.ccEvents.mutate();
        if (mode == WriteMode::replace) {
            result.removedCount += static_cast<int64_t>(
                std::erase_if(events, [&](const MIDICCEvent& e) { return e.controller == controller; }));
        }
        result.addedCount += static_cast<int64_t>(inside.size());
        for (const auto& point : inside) {
            const uint32_t relative = point.first;
            auto existing = std::find_if(events.begin(), events.end(), [&](const MIDICCEvent& e) {
                return e.controller == controller && e.startTick == relative;
            });
            if (existing != events.end()) existing->value = point.second;
            else events.emplace_back(controller, point.second, relative);
        }
        std::stable_sort(events.begin(), events.end(),
                         [](const MIDICCEvent& a, const MIDICCEvent& b) { return a.startTick < b.startTick; });
    }
    return result;
}

int64_t clearCC(uint8_t controller, std::optional<double> barFrom, std::optional<double> barTo, Track& track,
                const std::vector<TimeSignatureSlot>& timeSignatures) {
    const double fromTick = barFrom ? AppConstants::barToTick(*barFrom, timeSignatures, 480) : 0;
    const double endTick = barTo ? AppConstants::barToTick(*barTo, timeSignatures, 480) : DBL_MAX;
    int64_t removed = 0;
    for (Block& block : track.blocks) {
        const auto cleared = [&](const MIDICCEvent& e) {
            const double position = block.startTick + e.startTick;
            return e.controller == controller && fromTick <= position && position < endTick;
        };
        // Only blocks that lose an event stop sharing their events with undo snapshots.
        if (std::none_of(block.ccEvents.begin(), block.ccEvents.end(), cleared)) continue;
        removed += static_cast<int64_t>(std::erase_if(block.ccEvents.mutate(), cleared));
    }
    return removed;
}

}  // namespace CCEditor

std::string_view toString(CCEditor::WriteMode mode) { return mode == CCEditor::WriteMode::merge ? "merge" : "replace"; }

template <> std::optional<CCEditor::WriteMode> fromString<CCEditor::WriteMode>(std::string_view text) {
    if (text == "merge") return CCEditor::WriteMode::merge;
    if (text == "replace") return CCEditor::WriteMode::replace;
    return std::nullopt;
}

}  // namespace qarn
