/*
 * Keeps one effect processor per track key in a map and hands shared ownership of it to the
 * caller, so erasing an entry drops only the registry's own hold. createProcessor drops the old
 * processor itself, while replaceProcessorChain passes it back for the caller to release. Both
 * treat a slot list with nothing enabled as no effects. The bypass, mix and spectrum calls look
 * the track up first and do nothing, or return an empty list, when it is unknown.
 */
#include "audio/mix/TrackEffectRegistry.h"

#include <algorithm>
#include <utility>

#include "foundation/Logger.h"

namespace qarn {

namespace {

// An empty list gives false, so no slots and only disabled slots are handled alike.
bool anySlotEnabled(const std::vector<EffectSlot>& effects) {
    return std::any_of(effects.begin(), effects.end(), [](const EffectSlot& slot) { return slot.isEnabled; });
}

}  // namespace

TrackEffectRegistry::TrackEffectRegistry(std::shared_ptr<ExternalHostUnitFactory> hosts) : hosts_(std::move(hosts)) {}

std::shared_ptr<ZFXProcessor> TrackEffectRegistry::build(double sampleRate,
                                                         const std::vector<EffectSlot>& effects) const {
    return std::make_shared<ZFXProcessor>(sampleRate, kMaxBlockSize, effects, hosts_);
}

std::shared_ptr<ZFXProcessor> TrackEffectRegistry::createProcessor(const std::string& trackID, double sampleRate,
                                                                   const std::vector<EffectSlot>& effects) {
    // This check comes before the lookup: with no slot enabled the call returns null and leaves an
    // existing processor registered.
    if (!anySlotEnabled(effects)) return nullptr;
    if (const auto old = processors_.find(trackID); old != processors_.end()) {
        // If the registry held the last reference, the old processor is destroyed here, before the
        // new one is built.
        processors_.erase(old);
        Logger::debug("[TrackEffectRegistry] 销毁旧 processor: trackID=" + trackID + " (chain 将随 ARC deinit 释放)");
    }
    auto processor = build(sampleRate, effects);
    processors_[trackID] = processor;
    Logger::debug("[TrackEffectRegistry] 创建 processor: trackID=" + trackID);
    return processor;
}

TrackEffectRegistry::Replacement TrackEffectRegistry::replaceProcessorChain(const std::string& trackID,
                                                                            double sampleRate,
                                                                            const std::vector<EffectSlot>& effects) {
    Replacement replacement;
    if (const auto old = processors_.find(trackID); old != processors_.end()) {
        // Ownership moves out before the erase; erasing first could destroy a processor that is
        // still rendering.
        replacement.retired = std::move(old->second);
        processors_.erase(old);
    }
    if (!anySlotEnabled(effects)) {
        Logger::debug("[TrackEffectRegistry] 热替换准备: trackID=" + trackID + " → 无效果（旧链随 retired 交调用方）");
        // Both new fields stay null here, and retired is null too when the track had no processor.
        return replacement;
    }
    replacement.newProcessor = build(sampleRate, effects);
    // A bare pointer taken from newProcessor, so the two belong together in the result.
    replacement.newChain = replacement.newProcessor->chain();
    processors_[trackID] = replacement.newProcessor;
    Logger::debug("[TrackEffectRegistry] 热替换准备: trackID=" + trackID +
                  " → 新 chain 已创建（旧链随 retired 交调用方）");
    return replacement;
}

std::shared_ptr<ZFXProcessor> TrackEffectRegistry::processor(const std::string& trackID) const {
    const auto found = processors_.find(trackID);
    return found == processors_.end() ? nullptr : found->second;
}

void TrackEffectRegistry::setBypass(const std::string& trackID, std::int64_t moduleIndex, bool bypassed) {
    if (const auto found = processors_.find(trackID); found != processors_.end())
        found->second->setBypass(moduleIndex, bypassed);
}

void TrackEffectRegistry::setMix(const std::string& trackID, std::int64_t moduleIndex, float mix) {
    if (const auto found = processors_.find(trackID); found != processors_.end())
        found->second->setMix(moduleIndex, mix);
}

std::vector<float> TrackEffectRegistry::getSpectrum(const std::string& trackID, double sampleRate) {
    const auto found = analyzers.find(trackID);
    if (found == analyzers.end() || !found->second) return {};
    SpectrumAnalyzer& analyzer = *found->second;
    // Activation happens on the first request and nothing here undoes it, so later calls go
    // straight to the computation.
    if (!analyzer.isActive()) analyzer.setActive(true);
    analyzer.computeSpectrum(sampleRate);
    return analyzer.spectrum();
}

}  // namespace qarn
