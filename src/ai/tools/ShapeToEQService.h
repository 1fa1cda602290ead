#pragma once
// Plans the assistant's shape-to-equaliser tool: a few frequency anchors with gains become the
// band settings of the first built-in equaliser of one insert chain (or of a new one). Pure.
#include <array>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "ai/tools/AICommand.h"
#include "analysis/EQCurveFitting.h"
#include "foundation/AICommandError.h"
#include "model/mixer/EffectSlot.h"

namespace qarn::ShapeToEQService {

struct Plan {
    bool needsEQCreation = false;
    // For a new equaliser, the chain's length.
    size_t eqIndex = 0;
    std::map<std::string, float> params;
    std::string feedback;
    bool operator==(const Plan&) const = default;
};

using Result = std::variant<Plan, AICommandError>;

Result evaluate(const AICommand& command, const std::vector<EffectSlot>& existingChain, const std::string& targetLabel,
                const EQCurveFitting& fitter);

std::array<EQCurveModel::Band, 16> eqBands(const EffectSlot& slot);

// The requested gain change at `frequency`; `anchors` sorted by frequency.
float deltaCurve(const std::vector<EQCurveFitting::TargetPoint>& anchors, float frequency);

std::string receipt(const std::string& targetLabel, const std::vector<EQCurveFitting::TargetPoint>& anchors,
                    const EQCurveFitting::FitResult& fit, const std::string& mode);

}  // namespace qarn::ShapeToEQService
