#pragma once
// A hosted VST3 effect or instrument instance, and the parameter definitions of VST3 plug-ins.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/mixer/EffectParamDef.h"
#include "platform/Error.h"
#include "plugins/ExternalHostUnit.h"
#include "plugins/PluginBlacklist.h"
#include "plugins/PluginDescriptor.h"
#include "plugins/PluginParamCatalog.h"

struct Vst3UnitC;

namespace qarn {

struct ExternalEffectRef;

// Where hosting looks things up: by default the shared scan service's blacklist, catalogue and
// folder (where instantiation breadcrumbs go). Tests give their own.
struct PluginHostContext {
    std::function<std::optional<PluginBlacklistEntry>(const std::string& fingerprint)> blockedEntry;
    std::function<std::optional<PluginDescriptor>(const std::string& fingerprint)> plugin;
    std::filesystem::path breadcrumbDirectory;

    static PluginHostContext standard();
};

class Vst3HostUnit final : public ExternalHostUnit {
public:
    class LoadError : public Error {
    public:
        enum class Case { badFingerprint, pathNotFound, createFailed, blocked, globallyDisabled };
        static LoadError badFingerprint(const std::string& fingerprint);
        static LoadError pathNotFound(const std::string& fingerprint);
        static LoadError createFailed(const std::string& text);
        static LoadError blocked(const std::string& name, const std::string& reason);
        static LoadError globallyDisabled();
        Case errorCase() const { return case_; }
        std::string describe() const override { return describe_; }

    private:
        LoadError(Case c, std::string message, std::string describe);
        Case case_;
        std::string describe_;
    };

    struct Size {
        double width = 0;
        double height = 0;
        bool operator==(const Size&) const = default;
    };
    using ResizeHandler = std::function<void(Size)>;

    // Throws LoadError. Off the render thread.
    Vst3HostUnit(const ExternalEffectRef& ref, double sampleRate, std::int64_t maxFrames,
                 const PluginHostContext& context = PluginHostContext::standard());
    ~Vst3HostUnit() override;
    Vst3HostUnit(const Vst3HostUnit&) = delete;
    Vst3HostUnit& operator=(const Vst3HostUnit&) = delete;

    void render(float* left, float* right, std::int64_t count) override;
    void setMix(float mix) override;
    void setBypassed(bool bypassed) override;
    void setParameter(std::uint32_t id, float value) override;
    std::int64_t latencySamples() const override;
    // The whole state, however large, up to 64 MiB; nothing beyond that (logged) or when the
    // plug-in gives none.
    std::optional<std::vector<std::uint8_t>> captureState() override;
    void restoreState(const std::vector<std::uint8_t>& state) override;
    void midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t offset) override;

    // Editors, on the main thread.
    bool attachEditor(void* parent);
    std::optional<Size> currentEditorSize() const;
    void detachEditor();
    // The plug-in's size requests reach the handler on the main loop, whatever thread asked.
    void setEditorResizeHandler(ResizeHandler handler);
    void notifyEditorAreaChanged(Size size);

    const std::string& fingerprint() const { return fingerprint_; }
    // The live unit, for the instrument back-end's MIDI.
    Vst3UnitC* unit() const { return unit_; }

    // "vst3:" and exactly 32 hexadecimal digits.
    static bool isHostableFingerprint(const std::string& fingerprint);
    // The parameter definitions of a live unit, at most the first 256.
    static std::vector<EffectParamDef> paramDefs(Vst3UnitC* unit);

    static constexpr std::size_t initialStateCapacity = 1 << 20;
    static constexpr std::size_t maxStateCapacity = 64u << 20;

    struct ResizeBox;

private:
    std::string fingerprint_;
    Vst3UnitC* unit_ = nullptr;
    std::int64_t maxFrames_ = 0;
    std::shared_ptr<ResizeBox> resizeBox_;
    void* editor_ = nullptr;
};

// Parameter definitions of VST3 plug-ins by fingerprint and version. `defs` may load the plug-in
// (a throw-away unit); `cachedDefs` never does and sees what `defs` or a host unit learnt.
class Vst3ParamCatalog final : public PluginParamCatalog {
public:
    explicit Vst3ParamCatalog(PluginHostContext context = PluginHostContext::standard());
    static std::shared_ptr<Vst3ParamCatalog> shared();

    // Empty, uncached, while VST3 hosting is off or the plug-in is blacklisted.
    std::vector<EffectParamDef> defs(const std::string& fingerprint, const std::string& pluginVersion);
    std::vector<EffectParamDef> cachedDefs(const std::string& fingerprint,
                                           const std::string& pluginVersion) const override;
    void remember(const std::string& fingerprint, const std::string& pluginVersion, std::vector<EffectParamDef> defs);
    void invalidateCache();
    // Loads the plug-in in this process; empty on any failure.
    std::vector<EffectParamDef> query(const std::string& fingerprint) const;

private:
    PluginHostContext context_;
    mutable std::mutex lock_;
    std::map<std::string, std::vector<EffectParamDef>> cache_;
};

// The process-wide leak-on-exit switch of hosted plug-in instances.
class ExternalHostExitPhase {
public:
    static bool leakOnExit();
    static void setLeakOnExit(bool leak);
    // For the application's termination path: every later release of a hosted instance leaves it
    // untouched.
    static void markExiting();
};

}  // namespace qarn
