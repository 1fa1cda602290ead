#pragma once
// Random sources for tests: one that plays back a fixed script of draws and records the bounds it
// was asked for, and one that always draws the lowest integer and a real that never triggers a
// chance below 0.99.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "theory/RandomSource.h"

namespace qarn::randomtest {

class ScriptedRandom final : public RandomSource {
public:
    ScriptedRandom(std::vector<uint64_t> integers, std::vector<double> reals)
        : integers_(integers.begin(), integers.end()), reals_(reals.begin(), reals.end()) {}

    uint64_t below(uint64_t bound) override {
        bounds.push_back(bound);
        if (integers_.empty()) {
            ADD_FAILURE() << "integer draw past the end of the script (bound " << bound << ")";
            return 0;
        }
        const uint64_t value = integers_.front();
        integers_.pop_front();
        EXPECT_LT(value, bound) << "scripted draw out of range";
        return value;
    }

    double unitDouble() override {
        ++realDraws;
        if (reals_.empty()) {
            ADD_FAILURE() << "real draw past the end of the script";
            return 0.99;
        }
        const double value = reals_.front();
        reals_.pop_front();
        return value;
    }

    bool finished() const { return integers_.empty() && reals_.empty(); }

    std::vector<uint64_t> bounds;  // every integer bound asked for, in order
    int realDraws = 0;

private:
    std::deque<uint64_t> integers_;
    std::deque<double> reals_;
};

class LowestRandom final : public RandomSource {
public:
    uint64_t below(uint64_t) override { return 0; }
    double unitDouble() override { return 0.99; }
};

}  // namespace qarn::randomtest
