#pragma once
#include <cstdint>

namespace qarn::zfx::core {

// One entry of an effect chain's parameter ring.
struct ParamChange {
    enum Kind : uint8_t { SetParam = 0, SetBypass = 1, SetMix = 2 };

    uint8_t kind = SetParam;  // other values are ignored when applied
    uint16_t slot = 0;
    uint16_t paramId = 0;  // SetParam
    float value = 0;       // SetParam: the value; SetMix: the mix
    int32_t intValue = 0;  // SetBypass: nonzero = bypassed
};

}  // namespace qarn::zfx::core
