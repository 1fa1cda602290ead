#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qarn::zfx::dsp {

// Hints for a host drawing the parameter; the engine reads none of them.
struct ParamFlags {
    bool hidden = false;       // set on no parameter
    bool stepped = false;      // whole-number choices and switches
    bool logarithmic = false;  // a frequency best shown on a log scale
    bool operator==(const ParamFlags&) const = default;
};

// One parameter of a module: `id` is what setParameter and getParameter take (never 0), `key` the
// name by which the flat interface addresses it. The range is the one setParameter clamps to.
struct ParamDescriptor {
    uint32_t id = 0;
    std::string key;
    std::string name;
    std::string unit;
    float minValue = 0;
    float maxValue = 0;
    float defaultValue = 0;
    ParamFlags flags;
    std::vector<std::string> labels;
};

}  // namespace qarn::zfx::dsp
