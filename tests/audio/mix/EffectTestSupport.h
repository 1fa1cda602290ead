/*
 * Records what an effect chain does so tests can check the calls and their order. watchedEngine()
 * is a table of functions that log each call to CallLog::shared() and pass it on, unless a switch
 * in the log makes creation or a module fail. FakeHosts builds FakeHostedUnits that can write
 * their renders into the same log, which puts built-in and hosted effects in one sequence. The log
 * is shared by the whole process, so clear() is needed to separate one test from the next.
 */
#pragma once
// Fakes of hosted plug-in units and a watch on the effect-chain engine's calls, shared by the mix
// and sound-source tests. The watched engine forwards every call to the real engine.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/mix/ZfxEngine.h"
#include "model/mixer/EffectSlot.h"
#include "plugins/ExternalHostUnit.h"
#include "plugins/ExternalHostUnitFactory.h"

namespace qarn::testing {

// One call as the watched engine saw it.
struct EngineCall {
    std::string name;  // "create", "destroy", "addModule", "setBypass", "setMix", "pushParam", "process"
    // Null for a failed create and for hosted renders. After "destroy" it serves only to tell
    // chains apart and must not be used.
    zfx_chain* chain = nullptr;
    // -1 when the call concerns no slot, and also when addModule was refused.
    std::int32_t slot = -1;
    // The parameter key for "pushParam", the module's type name for "addModule".
    std::string key;
    // The mix, the parameter value, or the bypass flag converted to a float.
    float value = 0;
    // The largest block size for "create", the actual block length for "process" and renders.
    std::int32_t frames = 0;
};

// Events of one test in order: engine calls, and hosted units' renders ("render ui=N frames=M").
class CallLog {
public:
    static CallLog& shared() {
        static CallLog log;
        return log;
    }
    void clear() {
        std::lock_guard guard(lock_);
        calls_.clear();
        // The switches are reset together with the calls, so a forced failure does not reach the
        // next test.
        failCreate = false;
        refusedModule.clear();
    }
    void add(EngineCall call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    std::vector<EngineCall> calls() const {
        // Returns a copy, so a test can walk through it without holding the lock while other
        // threads go on logging.
        std::lock_guard guard(lock_);
        return calls_;
    }
    std::vector<EngineCall> calls(const std::string& name) const {
        std::vector<EngineCall> out;
        // The loop runs over the temporary copy from calls(), so moving entries out leaves the log
        // itself intact.
        for (EngineCall& call : calls())
            if (call.name == name) out.push_back(std::move(call));
        return out;
    }

    // Switches of the watched engine.
    std::atomic<bool> failCreate{false};
    // The engine reads this without the lock, so change it only while no other thread is adding
    // modules.
    std::string refusedModule;

private:
    mutable std::mutex lock_;
    std::vector<EngineCall> calls_;
};

inline const ZfxEngine& watchedEngine() {
    // Entries are positional and must follow the member order of ZfxEngine. The lambdas capture
    // nothing, so all their state goes through CallLog::shared().
    static constexpr ZfxEngine engine{
        [](double sampleRate, std::int32_t maxBlockSize, std::int32_t channels) -> zfx_chain* {
            // On a forced failure the real engine is not called at all. The attempt is still
            // logged, with a null chain.
            zfx_chain* chain = CallLog::shared().failCreate ? nullptr
                                                            : zfx_chain_create(sampleRate, maxBlockSize, channels);
            CallLog::shared().add({"create", chain, -1, {}, 0, maxBlockSize});
            return chain;
        },
        [](zfx_chain* chain) {
            // Logged before forwarding, while the chain still exists.
            CallLog::shared().add({"destroy", chain, -1, {}, 0, 0});
            zfx_chain_destroy(chain);
        },
        [](zfx_chain* chain, const char* typeName) -> std::int32_t {
            // A refused module yields -1 without reaching the real engine, so the chain gets no
            // slot for it.
            const std::int32_t index = CallLog::shared().refusedModule == typeName
                                           ? -1
                                           : zfx_chain_add_module(chain, typeName);
            CallLog::shared().add({"addModule", chain, index, typeName, 0, 0});
            return index;
        },
        [](zfx_chain* chain, std::int32_t slot, std::int32_t bypassed) {
            CallLog::shared().add({"setBypass", chain, slot, {}, static_cast<float>(bypassed), 0});
            zfx_chain_set_bypass(chain, slot, bypassed);
        },
        [](zfx_chain* chain, std::int32_t slot, float mix) {
            CallLog::shared().add({"setMix", chain, slot, {}, mix, 0});
            zfx_chain_set_mix(chain, slot, mix);
        },
        [](zfx_chain* chain, std::int32_t slot, const char* key, float value) {
            CallLog::shared().add({"pushParam", chain, slot, key, value, 0});
            zfx_chain_push_param(chain, slot, key, value);
        },
        [](zfx_chain* chain, float* left, float* right, std::int32_t frames) {
            CallLog::shared().add({"process", chain, -1, {}, 0, frames});
            zfx_chain_process(chain, left, right, frames);
        },
    };
    return engine;
}

// A hosted unit that records what it is told; it scales the block by `scale` when it renders.
class FakeHostedUnit : public ExternalHostUnit {
public:
    FakeHostedUnit(std::string fingerprint, std::int64_t latency)
        : fingerprint(std::move(fingerprint)), latency(latency) {}
    ~FakeHostedUnit() override {
        // The target belongs to the test and must outlive the unit.
        if (destroyedOn) *destroyedOn = std::this_thread::get_id();
        // A default thread id stands for no thread, so nothing is counted until a test sets
        // homeThread().
        if (homeThread() != std::thread::id() && std::this_thread::get_id() != homeThread()) ++destroyedAway();
    }

    // When set, units destroyed on any other thread are counted.
    static std::thread::id& homeThread() {
        static std::thread::id home;
        return home;
    }
    static std::atomic<int>& destroyedAway() {
        // Shared by all units and left alone by CallLog::clear(), as is homeThread(), so values
        // carry over until a test sets them again.
        static std::atomic<int> count{0};
        return count;
    }

    void render(float* left, float* right, std::int64_t count) override {
        renders.fetch_add(1);
        lastCount = count;
        // The fingerprint is part of the name, so calls("render a") picks out the renders of unit
        // "a" alone.
        if (log) log->add({"render " + fingerprint, nullptr, -1, {}, 0, static_cast<std::int32_t>(count)});
        for (std::int64_t i = 0; i < count; ++i) {
            left[i] *= scale;
            right[i] *= scale;
        }
    }
    // Mix, bypass and parameters are only recorded, in order of arrival. render() ignores them and
    // applies nothing but scale.
    void setMix(float value) override { mixes.push_back(value); }
    void setBypassed(bool value) override { bypasses.push_back(value); }
    void setParameter(std::uint32_t id, float value) override { parameters.emplace_back(id, value); }
    std::int64_t latencySamples() const override { return latency; }
    std::optional<std::vector<std::uint8_t>> captureState() override { return std::nullopt; }
    void restoreState(const std::vector<std::uint8_t>&) override {}

    std::string fingerprint;
    std::int64_t latency;
    float scale = 1;
    CallLog* log = nullptr;  // set for units whose renders a test orders among engine calls
    std::thread::id* destroyedOn = nullptr;
    std::atomic<int> renders{0};
    std::int64_t lastCount = -1;
    std::vector<float> mixes;
    std::vector<bool> bypasses;
    std::vector<std::pair<std::uint32_t, float>> parameters;
};

// Makes fake units; fingerprints in `failing` fail to load, and `blacklist` answers look-ups.
class FakeHosts : public ExternalHostUnitFactory {
public:
    std::shared_ptr<ExternalHostUnit> makeUnit(const ExternalEffectRef& ref, double sampleRate,
                                               std::int64_t maxFrames) override {
        // Stored before the failure check, so the requested format can be examined even when
        // loading fails.
        lastSampleRate = sampleRate;
        lastMaxFrames = maxFrames;
        if (failing.count(ref.fingerprint))
            throw PluginHostError(PluginHostError::Case::notHosted, ref.format, ref.fingerprint);
        // The map's operator[] inserts 0 for an unknown fingerprint, so units without an entry
        // report no latency.
        auto unit = std::make_shared<FakeHostedUnit>(ref.fingerprint, latencies[ref.fingerprint]);
        if (logRenders) unit->log = &CallLog::shared();
        // This extra reference keeps the unit alive after its processor lets go, so a test can
        // still read its records. Tests of destruction must turn keepMade off.
        if (keepMade) made.push_back(unit);
        return unit;
    }
    std::optional<BlacklistEntry> blacklistEntry(const std::string& fingerprint) const override {
        const auto found = blacklist.find(fingerprint);
        if (found == blacklist.end()) return std::nullopt;
        return found->second;
    }

    // Off for units that render on a real-time path (logging allocates), or that must die with
    // their processor.
    bool logRenders = true;
    bool keepMade = true;
    std::set<std::string> failing;
    std::map<std::string, BlacklistEntry> blacklist;
    std::map<std::string, std::int64_t> latencies;
    std::vector<std::shared_ptr<FakeHostedUnit>> made;
    double lastSampleRate = 0;
    std::int64_t lastMaxFrames = 0;
};

inline EffectSlot builtinSlot(EffectType type, bool enabled = true) {
    EffectSlot slot(type, {}, 1.0f);
    slot.isEnabled = enabled;
    return slot;
}

inline EffectSlot hostedSlot(const std::string& fingerprint, EffectParamMap params = {}, bool enabled = true,
                             float mix = 1.0f) {
    ExternalEffectRef ref;
    ref.format = PluginFormat::vst3;
    ref.fingerprint = fingerprint;
    ref.params = std::move(params);
    // The reference is moved into the slot, so every field has to be set before this line.
    EffectSlot slot(EffectSlot::Kind{EffectSlot::External{std::move(ref)}}, {}, mix);
    slot.isEnabled = enabled;
    return slot;
}

inline EffectSlot retiredSlot() { return EffectSlot(EffectSlot::Kind{EffectSlot::RetiredCustom{}}, {}, 1.0f); }

}  // namespace qarn::testing
