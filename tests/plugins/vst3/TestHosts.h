#pragma once
// Hosting of the test plug-ins in process through a factory of the test's own: the sine
// instrument and the gain effect by fingerprint, a blacklist the test fills, and the sine
// bundle's record of what it was sent.
#include <dlfcn.h>

#include <map>
#include <memory>
#include <string>

#include "TestBundles.h"
#include "model/mixer/EffectSlot.h"
#include "model/mixer/ExternalEffectRef.h"
#include "plugins/ExternalHostUnitFactory.h"
#include "plugins/Vst3HostUnit.h"

namespace qarn::testing {

inline constexpr const char* kSineFingerprint = "vst3:51a7c0de000000050000000000000005";
inline constexpr const char* kGainFingerprint = "vst3:51a7c0de000000010000000000000001";
inline const std::string kSineSound = std::string("ext:") + kSineFingerprint;

// The gain effect in a slot as a stored project (and the assistant) places one: by fingerprint,
// without a path.
inline EffectSlot gainSlot() {
    ExternalEffectRef ref;
    ref.format = PluginFormat::vst3;
    ref.fingerprint = kGainFingerprint;
    ref.pluginVersion = "1.0.0";
    ref.displayName = "Qarn Gain";
    return EffectSlot(EffectSlot::Kind(EffectSlot::External{ref}), {}, 1.0f);
}

class TestHosts : public ExternalHostUnitFactory {
public:
    std::map<std::string, PluginBlacklistEntry> blocked;

    PluginHostContext context() const {
        PluginHostContext c;
        c.blockedEntry = [blocked = blocked](const std::string& fp) -> std::optional<PluginBlacklistEntry> {
            auto it = blocked.find(fp);
            if (it == blocked.end()) return std::nullopt;
            return it->second;
        };
        c.plugin = [](const std::string& fp) -> std::optional<PluginDescriptor> {
            const bool sine = fp == kSineFingerprint;
            if (!sine && fp != kGainFingerprint) return std::nullopt;
            return PluginDescriptor{fp,
                                    PluginFormat::vst3,
                                    sine ? "Qarn Sine" : "Qarn Gain",
                                    "Qarn",
                                    "1.0.0",
                                    testBundle(sine ? "QarnTestSine" : "QarnTestFx").string(),
                                    sine ? "Instrument" : "Fx",
                                    false,
                                    sine};
        };
        return c;
    }
    std::shared_ptr<ExternalHostUnit> makeUnit(const ExternalEffectRef& ref, double sampleRate,
                                               std::int64_t maxFrames) override {
        return std::make_shared<Vst3HostUnit>(ref, sampleRate, maxFrames, context());
    }
    std::optional<BlacklistEntry> blacklistEntry(const std::string& fingerprint) const override {
        auto it = blocked.find(fingerprint);
        if (it == blocked.end()) return std::nullopt;
        return BlacklistEntry{it->second.name, std::string(toString(it->second.reason))};
    }
};

// Installs test hosts for a test's life and puts back the factory that hosts nothing.
struct ScopedTestHosts {
    std::shared_ptr<TestHosts> hosts = std::make_shared<TestHosts>();
    ScopedTestHosts() { ExternalHostUnitFactory::setShared(hosts); }
    ~ScopedTestHosts() { ExternalHostUnitFactory::setShared(nullptr); }
};

// What the sine bundle recorded of each process call (the layout of its own record).
struct RecordedCall {
    std::int32_t samples;
    std::int64_t projectSamples;
    std::int64_t continuousSamples;
    double tempo;
    std::uint32_t state;
    std::int32_t eventCount;
    struct {
        std::uint16_t type;
        std::int32_t offset;
        std::int16_t pitch;
        float velocity;
    } events[160];
    std::int32_t pointCount;
    struct {
        std::uint32_t id;
        std::int32_t offset;
        double value;
    } points[160];
};

class BundleProbe {
public:
    explicit BundleProbe(const std::string& bundle)
        : handle_(dlopen(testBundleBinary(bundle).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~BundleProbe() {
        if (handle_) dlclose(handle_);
    }
    BundleProbe(const BundleProbe&) = delete;
    BundleProbe& operator=(const BundleProbe&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    void reset() const { call<void>("qarn_test_reset"); }
    std::int32_t callCount() const { return call<std::int32_t>("qarn_test_call_count"); }
    const RecordedCall* recorded(std::int32_t i) const {
        auto fn = reinterpret_cast<const RecordedCall* (*)(std::int32_t)>(dlsym(handle_, "qarn_test_call"));
        return fn ? fn(i) : nullptr;
    }
    void setStateSize(std::int32_t bytes) const {
        reinterpret_cast<void (*)(std::int32_t)>(dlsym(handle_, "qarn_test_set_state_size"))(bytes);
    }

private:
    template <class R> R call(const char* name) const {
        auto fn = reinterpret_cast<R (*)()>(dlsym(handle_, name));
        if constexpr (std::is_void_v<R>) {
            if (fn) fn();
        } else {
            return fn ? fn() : R{};
        }
    }
    void* handle_;
};

}  // namespace qarn::testing
