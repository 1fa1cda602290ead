/*
 * Converts linear peaks to decibels and moves a meter's bar and peak marker from one state to the
 * next, holding nothing itself: the caller feeds the state returned by `step` into the next call.
 */
#include "audio/mix/MeterBallistics.h"

#include <algorithm>
#include <cmath>

namespace qarn::MeterBallistics {

namespace {
// How close counts as arrived, in dB.
constexpr float kSettleDB = 0.05f;
}  // namespace

float linearToDB(float linear) { return linear > 0.0f ? 20.0f * std::log10(linear) : belowFloorDB; }

float fraction(float db) { return std::clamp((db - floorDB) / -floorDB, 0.0f, 1.0f); }

MeterBallisticsState step(const MeterBallisticsState& state, float targetLinear, double dt, double now) {
    const float fall = fallDBPerSec * static_cast<float>(dt);
    const float target = linearToDB(targetLinear);
    MeterBallisticsState next = state;
    next.displayDB = state.displayDB > target ? std::max(target, state.displayDB - fall) : target;
    if (state.holdDB <= target) {
        next.holdDB = target;
        next.holdUntil = now + holdSec;
    } else if (now >= state.holdUntil) {
        // Once the hold is over the marker sinks at the bar's rate but stops at the bar's new
        // level: with a fall of 2 dB, a marker at −10 and a bar now at −10.5 give −10.5, not −12.
        next.holdDB = std::max(next.displayDB, state.holdDB - fall);
    }
    return next;
}

bool isUnsettled(const MeterBallisticsState& state, float targetLinear) {
    if (targetLinear > 0.0f && linearToDB(targetLinear) > floorDB) {
        if (linearToDB(targetLinear) + kSettleDB < state.displayDB) return true;
    } else if (state.displayDB > floorDB + kSettleDB) {
        return true;
    }
    return std::max(state.displayDB, floorDB) + kSettleDB < state.holdDB;
}

}  // namespace qarn::MeterBallistics
