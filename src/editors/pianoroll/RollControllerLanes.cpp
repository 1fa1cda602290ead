/*
 * Manages the stack of controller lanes below the notes, held in controllerLanes_. Edits by index
 * ignore an index outside the list, and neither removal nor replacement can leave the list empty.
 * This matters because the first lane decides the selected controller.
 */
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "edit/CCControllerCatalog.h"
#include "editors/pianoroll/RollDocumentModel.h"

namespace qarn {

namespace {

// Lanes are duplicates when they edit the same data, whatever a controller lane is named.
std::string controllerLaneKey(const MIDIControllerOption& option) {
    switch (option.kind) {
        case MIDIControllerOption::Case::velocity: return "velocity";
        case MIDIControllerOption::Case::pitchBend: return "pitchBend";
        case MIDIControllerOption::Case::cc: return "cc" + std::to_string(option.number);
    }
    return {};
}

}  // namespace

bool RollDocumentModel::addLane(const MIDIControllerOption& option) {
    if (std::any_of(controllerLanes_.begin(), controllerLanes_.end(),
                    [&](const RollLaneSlot& lane) { return lane.option == option; }))
        return false;
    controllerLanes_.emplace_back(option, RollLaneSlot::defaultHeight, RollLaneCurve::step);
    return true;
}

void RollDocumentModel::removeLane(int64_t index) {
    // The last remaining lane cannot be removed.
    if (controllerLanes_.size() <= 1 || index < 0 || index >= static_cast<int64_t>(controllerLanes_.size())) return;
    controllerLanes_.erase(controllerLanes_.begin() + index);
}

void RollDocumentModel::setLaneHeight(int64_t index, double height) {
    if (index < 0 || index >= static_cast<int64_t>(controllerLanes_.size())) return;
    // NaN would pass through clamp unchanged, since every comparison with it is false, and would
    // then spoil the total height.
    const double h = std::isnan(height) ? RollLaneSlot::minHeight
                                        : std::clamp(height, RollLaneSlot::minHeight, RollLaneSlot::maxHeight);
    controllerLanes_[static_cast<size_t>(index)].height = h;
}

void RollDocumentModel::setLaneCurve(int64_t index, RollLaneCurve curve) {
    if (index < 0 || index >= static_cast<int64_t>(controllerLanes_.size())) return;
    RollLaneSlot& lane = controllerLanes_[static_cast<size_t>(index)];
    // A velocity lane keeps its curve, as the setting applies to controller and pitch bend lanes.
    if (lane.option.kind != MIDIControllerOption::Case::velocity) lane.curve = curve;
}

void RollDocumentModel::setControllerLanes(const std::vector<RollLaneSlot>& lanes) {
    // An empty list is ignored, so the current lanes stay.
    if (lanes.empty()) return;
    std::unordered_set<std::string> seen;
    std::vector<RollLaneSlot> kept;
    // insert reports true for a new key only, so the first lane for some data wins: of two lanes
    // for controller 11 with different names, the earlier stays, with its height and curve.
    for (const auto& lane : lanes)
        if (seen.insert(controllerLaneKey(lane.option)).second) kept.push_back(lane);
    controllerLanes_ = std::move(kept);
}

double RollDocumentModel::lanesTotalHeight() const {
    double total = 0;
    for (const auto& lane : controllerLanes_) total += lane.height;
    return total;
}

std::string RollDocumentModel::ccName(uint8_t controller) {
    const auto& names = CCControllerCatalog::displayNames();
    const auto it = names.find(controller);
    const std::string number = std::to_string(controller);
    // If the catalogue names controller 7 "Volume", the result is "Volume (CC7)"; without an entry
    // it is "CC7".
    return it == names.end() ? "CC" + number : it->second + " (CC" + number + ")";
}

}  // namespace qarn
