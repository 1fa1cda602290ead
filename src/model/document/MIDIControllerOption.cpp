/*
 * Gives each controller lane choice its stable identifier, its label and the text of its values,
 * and lists the choices on offer. Each text function switches on the kind, so number and name
 * matter for controllers alone. The two lists are built on first use and handed out by reference;
 * the longer one is made from the shorter. The hash at the end has to stay in step with the
 * equality in the header.
 */
#include "model/document/MIDIControllerOption.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

namespace qarn {

std::string MIDIControllerOption::id() const {
    switch (kind) {
        case Case::velocity: return "velocity";
        case Case::cc: return "cc" + std::to_string(number);
        case Case::pitchBend: return "pitchBend";
    }
    // Reached only when the kind holds a value outside the three enumerators.
    return {};
}

std::string MIDIControllerOption::displayName() const {
    switch (kind) {
        case Case::velocity: return "力度";
        case Case::cc: return name;
        case Case::pitchBend: return "弯音";
    }
    return {};
}

// The 7-bit range spans about two semitones each way around 64: 0 gives -2, 96 gives +1 and 127
// gives +1.96875.
double MIDIControllerOption::pitchBendSemitones(uint8_t value) { return (static_cast<double>(value) - 64) * 0.03125; }

std::string MIDIControllerOption::valueText(uint8_t value) const {
    if (kind != Case::pitchBend) return std::to_string(value);
    double semitones = pitchBendSemitones(value);
    // One step is 0.03125 semitones, so 63 and 65 would otherwise print as a signed zero; 66 gives
    // 0.0625 and prints as +0.1.
    if (std::fabs(semitones) < 0.05) return "0 半音";
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f 半音", semitones);
    return text;
}

const std::vector<MIDIControllerOption>& MIDIControllerOption::commonCCs() {
    static const std::vector<MIDIControllerOption> list = {
        cc(1, "颤音 (CC1)"),       cc(2, "呼吸 (CC2)"),     cc(4, "脚踏 (CC4)"),     cc(5, "滑音时间 (CC5)"),
        cc(7, "音量 (CC7)"),       cc(10, "声像 (CC10)"),   cc(11, "表情 (CC11)"),   cc(64, "延音 (CC64)"),
        cc(65, "滑音开关 (CC65)"), cc(66, "持续音 (CC66)"), cc(67, "弱音器 (CC67)"), cc(68, "连奏 (CC68)"),
        cc(71, "泛音 (CC71)"),     cc(72, "释音 (CC72)"),   cc(73, "起音 (CC73)"),   cc(74, "亮度 (CC74)"),
        cc(75, "衰减 (CC75)"),     cc(91, "混响 (CC91)"),   cc(93, "合唱 (CC93)")};
    return list;
}

const std::vector<MIDIControllerOption>& MIDIControllerOption::allOptions() {
    static const std::vector<MIDIControllerOption> list = [] {
        std::vector<MIDIControllerOption> all{velocity()};
        all.insert(all.end(), commonCCs().begin(), commonCCs().end());
        return all;
    }();
    return list;
}

const char* toString(RollLaneCurve curve) { return curve == RollLaneCurve::step ? "step" : "ramp"; }

std::optional<RollLaneCurve> rollLaneCurveFromString(std::string_view text) {
    if (text == "step") return RollLaneCurve::step;
    if (text == "ramp") return RollLaneCurve::ramp;
    return std::nullopt;
}

// Heights outside the limits are pulled to the nearest one: 40 becomes 60 and 500 becomes 320.
RollLaneSlot::RollLaneSlot(MIDIControllerOption option, double height, RollLaneCurve curve)
    : option(std::move(option)), height(std::clamp(height, minHeight, maxHeight)), curve(curve) {}

}  // namespace qarn

size_t std::hash<qarn::MIDIControllerOption>::operator()(const qarn::MIDIControllerOption& option) const noexcept {
    size_t h = static_cast<size_t>(option.kind);
    if (option.kind == qarn::MIDIControllerOption::Case::cc) {
        // Number and name are mixed in for controllers only, since equality ignores them for the
        // other kinds and equal options must hash alike.
        h = h * 31 + option.number;
        h = h * 31 + std::hash<std::string>{}(option.name);
    }
    return h;
}
