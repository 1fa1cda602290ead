#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/mix/ZfxEngine.h"
#include "model/mixer/EffectSlot.h"
#include "plugins/ExternalHostUnitFactory.h"

namespace qarn {

class ExternalHostUnit;

// The processor of one insert-effect chain. Runs of built-in slots become engine chains, hosted
// plug-ins become hosted units, in one plan fixed at construction; the control calls address a
// slot by its position in the list the processor was built from (every slot counts, also a
// disabled, retired or failed one). A changed structure means a new processor.
//
// Built and controlled on threads that never render (the engine refuses control calls on a thread
// that has processed a chain); `process` runs on the render thread. The processor owns its chains
// and destroys them with itself, so the render thread must never hold the last reference.
class ZFXProcessor {
public:
    // Hosted units are made for blocks of up to this many frames.
    static constexpr std::int64_t kHostedMaxFrames = 8192;

    // Never fails: slots that cannot be built are left out (their audio passes) and logged.
    ZFXProcessor(double sampleRate, std::int64_t maxBlockSize, const std::vector<EffectSlot>& effects,
                 std::shared_ptr<ExternalHostUnitFactory> hosts = ExternalHostUnitFactory::shared(),
                 const ZfxEngine& engine = ZfxEngine::real());
    ~ZFXProcessor();
    ZFXProcessor(const ZFXProcessor&) = delete;
    ZFXProcessor& operator=(const ZFXProcessor&) = delete;

    // A built-in module's value is clamped to its definition's range (NaN becomes the minimum);
    // a hosted unit's key must be a decimal parameter identifier. Nothing for a position without a
    // module.
    void pushParam(std::int64_t moduleIndex, const std::string& key, float value);
    void setMix(std::int64_t moduleIndex, float mix);
    void setBypass(std::int64_t moduleIndex, bool bypassed);

    // Render thread: the plan over one stereo block in place. No allocation, lock or log.
    void process(float* left, float* right, std::int64_t count) const noexcept;

    // The first step's chain when the plan starts with built-in effects, else null.
    zfx_chain* chain() const { return chain_; }
    bool hasExternalSegments() const { return hasExternalSegments_; }
    // Sum of the hosted units' latencies as each reported it when it joined.
    std::int64_t externalLatencySamples() const { return externalLatencySamples_; }
    const std::map<std::int64_t, std::shared_ptr<ExternalHostUnit>>& auUnitsByUI() const { return auUnitsByUI_; }

private:
    struct PlanStep {
        zfx_chain* chain = nullptr;  // a run of built-in modules, or null for a hosted unit
        std::int64_t uiIndex = -1;
        std::shared_ptr<ExternalHostUnit> unit;
    };
    struct ChainRoute {
        zfx_chain* chain = nullptr;
        std::int32_t index = 0;
    };

    void addHostedSlot(std::int64_t ui, const EffectSlot& slot, const ExternalEffectRef& ref, double sampleRate);

    const ZfxEngine& engine_;
    std::shared_ptr<ExternalHostUnitFactory> hosts_;
    std::vector<PlanStep> plan_;
    zfx_chain* chain_ = nullptr;
    std::map<std::int64_t, std::shared_ptr<ExternalHostUnit>> auUnitsByUI_;
    bool hasExternalSegments_ = false;
    std::int64_t externalLatencySamples_ = 0;
    std::map<std::int64_t, ChainRoute> chainRoutesByUI_;
    std::map<std::int64_t, EffectType> routeTypeByUI_;
};

}  // namespace qarn
