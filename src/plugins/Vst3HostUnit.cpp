/*
 * Loads a VST3 plug-in by its fingerprint as a live unit that renders, keeps state and shows an
 * editor, and learns the parameter definitions of such plug-ins. Both uses ask a PluginHostContext
 * for the blacklist entry and the bundle path, then create the unit while a
 * PluginInstantiationGuard is alive. A host unit holds its unit until destruction and hands the
 * definitions to the shared catalogue; the catalogue, asked through defs for a plug-in it does not
 * know, creates a unit just to read them. Size requests travel from the plug-in's callback through
 * the main loop to the handler. The exit switch acts only on units destroyed after it is set.
 */
#include "plugins/Vst3HostUnit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/Logger.h"
#include "model/mixer/ExternalEffectRef.h"
#include "platform/MainLoop.h"
#include "platform/Unicode.h"
#include "plugins/PluginInstantiationGuard.h"
#include "plugins/PluginScanService.h"
#include "plugins/ThirdPartyPluginPolicy.h"
#include "plugins/vst3/vst3_unit.h"

namespace qarn {

namespace {

// Five characters long: the literal 5 in the length check and in the pointers handed to
// vst3_unit_create is this length and has to change with it.
constexpr const char* kVst3Prefix = "vst3:";

// Asked anew at each load or look-up, so turning the setting on also hides definitions that are
// already cached.
bool vst3HostingOff() {
    return ThirdPartyPluginPolicy::envDisablesVST3() || ThirdPartyPluginPolicy::settingsDisableAllVST3;
}

// Stops at the buffer's end when there is no terminator, so a name that fills its buffer
// completely is not read past.
std::string textUpToNul(const char* buffer, std::size_t size) {
    std::size_t n = 0;
    while (n < size && buffer[n] != '\0') ++n;
    return std::string(buffer, n);
}

std::mutex exitLock;
bool exitLeak = false;

}  // namespace

// --- Context -----------------------------------------------------------------------------------

PluginHostContext PluginHostContext::standard() {
    PluginHostContext context;
    // The look-ups fetch the shared service when called, so a context kept for long still sees
    // later blacklist and catalogue changes. The breadcrumb folder, by contrast, is read once,
    // here.
    context.blockedEntry = [](const std::string& fingerprint) {
        return PluginScanService::shared()->blacklist().entry(fingerprint);
    };
    context.plugin = [](const std::string& fingerprint) { return PluginScanService::shared()->plugin(fingerprint); };
    context.breadcrumbDirectory = PluginScanService::shared()->storage().directory;
    return context;
}

// --- Errors ------------------------------------------------------------------------------------

Vst3HostUnit::LoadError::LoadError(Case c, std::string message, std::string describe)
    : Error(std::move(message)), case_(c), describe_(std::move(describe)) {}

Vst3HostUnit::LoadError Vst3HostUnit::LoadError::badFingerprint(const std::string& fingerprint) {
    return LoadError(Case::badFingerprint, "VST3 指纹不可解析: " + fingerprint,
                     "badFingerprint(\"" + fingerprint + "\")");
}
Vst3HostUnit::LoadError Vst3HostUnit::LoadError::pathNotFound(const std::string& fingerprint) {
    return LoadError(Case::pathNotFound, "VST3 未安装（目录无路径）: " + fingerprint,
                     "pathNotFound(\"" + fingerprint + "\")");
}
Vst3HostUnit::LoadError Vst3HostUnit::LoadError::createFailed(const std::string& text) {
    return LoadError(Case::createFailed, "VST3 实例化失败: " + text, "createFailed(\"" + text + "\")");
}
Vst3HostUnit::LoadError Vst3HostUnit::LoadError::blocked(const std::string& name, const std::string& reason) {
    return LoadError(Case::blocked, "VST3 已禁用拒载: " + name + "（" + reason + "）",
                     "blocked(\"" + name + "\", \"" + reason + "\")");
}
Vst3HostUnit::LoadError Vst3HostUnit::LoadError::globallyDisabled() {
    return LoadError(Case::globallyDisabled, "VST3 全局禁用中（环境变量 QARN_DISABLE_VST3；去掉它再启动 qarn-host）",
                     "globallyDisabled");
}

// --- Host unit ---------------------------------------------------------------------------------

struct Vst3HostUnit::ResizeBox {
    // Guards handler, which is set and cleared by the unit's owner and read by tasks on the main
    // loop.
    std::mutex lock;
    ResizeHandler handler;
    // Lets the C callback, which is given only a raw pointer, obtain a shared owner. It is weak
    // because a shared pointer to itself would keep the box alive for good.
    std::weak_ptr<ResizeBox> self;
};

bool Vst3HostUnit::isHostableFingerprint(const std::string& fingerprint) {
    // 37 characters in all. rfind with position 0 tests the start only, without searching further.
    // The prefix must be lower case, while the digits may be of either case.
    if (fingerprint.size() != 5 + 32 || fingerprint.rfind(kVst3Prefix, 0) != 0) return false;
    return std::all_of(fingerprint.begin() + 5, fingerprint.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The checks run from the cheapest to the one that needs the catalogue, and all of them come
// before any plug-in code is loaded. The order also decides which error is reported: a blacklisted
// plug-in that is no longer installed gives blocked, not pathNotFound.
Vst3HostUnit::Vst3HostUnit(const ExternalEffectRef& ref, double sampleRate, std::int64_t maxFrames,
                           const PluginHostContext& context) {
    const std::string& fingerprint = ref.fingerprint;
    if (!isHostableFingerprint(fingerprint)) throw LoadError::badFingerprint(fingerprint);
    if (vst3HostingOff()) throw LoadError::globallyDisabled();
    if (context.blockedEntry)
        if (auto entry = context.blockedEntry(fingerprint))
            throw LoadError::blocked(entry->name, std::string(toString(entry->reason)));
    std::optional<PluginDescriptor> descriptor = context.plugin ? context.plugin(fingerprint) : std::nullopt;
    // A plug-in the catalogue does not know and one it lists without a path end in the same error.
    if (!descriptor || descriptor->path.empty()) throw LoadError::pathNotFound(fingerprint);

    fingerprint_ = fingerprint;
    maxFrames_ = maxFrames;
    // Brought into range before narrowing: a negative count becomes 0, where a bare cast of a very
    // large one could turn negative.
    const auto frames = static_cast<int32_t>(
        std::clamp<std::int64_t>(maxFrames, 0, std::numeric_limits<int32_t>::max()));
    {
        // The scope ends the breadcrumb as soon as creation returns, whether or not it gave a
        // unit, so it covers the load alone and not the parameter reading or state restore below.
        PluginInstantiationGuard breadcrumb(context.breadcrumbDirectory, fingerprint);
        unit_ = vst3_unit_create(descriptor->path.c_str(), fingerprint.c_str() + 5, 2, frames, sampleRate);
    }
    if (!unit_) throw LoadError::createFailed(descriptor->path);

    // What the parameter readers may show from now on, without loading the plug-in themselves.
    Vst3ParamCatalog::shared()->remember(fingerprint, ref.pluginVersion, paramDefs(unit_));

    // Restoring comes last because it needs the live unit. A LoadError must not get out here: the
    // destructor does not run for a constructor that throws, and the unit would stay behind
    // undestroyed.
    if (ref.stateBlob && !ref.stateBlob->empty()) {
        try {
            restoreState(*ref.stateBlob);
        } catch (const LoadError&) {
            // The plug-in keeps its own defaults.
        }
    }
}

// The handler is cleared first, so a size task still waiting on the main loop finds nothing to
// call. The box itself is a member and outlives this body, which keeps the callback's raw pointer
// valid while the unit is destroyed.
Vst3HostUnit::~Vst3HostUnit() {
    if (resizeBox_) {
        std::lock_guard guard(resizeBox_->lock);
        resizeBox_->handler = nullptr;
        // A unit left alive at exit keeps the frame's callback: the box stays with it.
        if (vst3_leak_on_exit()) new std::shared_ptr<ResizeBox>(resizeBox_);
    }
    vst3_unit_destroy(unit_);
}

void Vst3HostUnit::render(float* left, float* right, std::int64_t count) {
    // A block of the wrong size is dropped whole, not shortened: with maxFrames_ at 512, a count
    // of 513 leaves both buffers as they were.
    if (!unit_ || count < 1 || count > maxFrames_) return;
    vst3_unit_render(unit_, left, right, static_cast<int32_t>(count));
}

void Vst3HostUnit::setMix(float mix) { vst3_unit_set_mix(unit_, mix); }

void Vst3HostUnit::midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t offset) {
    vst3_unit_midi(unit_, status, data1, data2, offset);
}
void Vst3HostUnit::setBypassed(bool bypassed) { vst3_unit_set_bypass(unit_, bypassed ? 1 : 0); }
void Vst3HostUnit::setParameter(std::uint32_t id, float value) { vst3_unit_set_param(unit_, id, value); }
std::int64_t Vst3HostUnit::latencySamples() const { return unit_ ? vst3_unit_latency(unit_) : 0; }

// Tries 1, 4, 16 and then 64 MiB; the next step, 256 MiB, ends the loop. The largest capacity
// still fits the int32_t that the call takes.
std::optional<std::vector<std::uint8_t>> Vst3HostUnit::captureState() {
    if (!unit_) return std::nullopt;
    // A state that does not fit is asked for again with four times the room, up to the ceiling.
    for (std::size_t capacity = initialStateCapacity; capacity <= maxStateCapacity; capacity *= 4) {
        std::vector<std::uint8_t> buffer(capacity, 0);
        const int32_t written = vst3_unit_get_state(unit_, buffer.data(), static_cast<int32_t>(capacity));
        if (written > 0) {
            buffer.resize(static_cast<std::size_t>(written));
            return buffer;
        }
        // Only -3 means the buffer was too small and is worth another round. Zero or another
        // negative result ends the capture without the warning below.
        if (written != -3) return std::nullopt;
    }
    Logger::warn("[PluginHost] VST3 state larger than 64 MiB not saved: " + fingerprint_);
    return std::nullopt;
}

void Vst3HostUnit::restoreState(const std::vector<std::uint8_t>& state) {
    if (!unit_) return;
    // The length is passed on as an int32_t, so a larger state is refused here before the cast,
    // with the same kind of error a failing call gives.
    if (state.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw LoadError::createFailed("state restore rc=-1");
    const int32_t rc = vst3_unit_set_state(unit_, state.data(), static_cast<int32_t>(state.size()));
    if (rc != 0) throw LoadError::createFailed("state restore rc=" + std::to_string(rc));
}

bool Vst3HostUnit::attachEditor(void* parent) {
    if (!unit_) return false;
    // A failed creation leaves editor_ null, which the size, resize and detach methods take as
    // having no editor.
    editor_ = vst3_editor_create(unit_, parent);
    return editor_ != nullptr;
}

std::optional<Vst3HostUnit::Size> Vst3HostUnit::currentEditorSize() const {
    if (!unit_ || !editor_) return std::nullopt;
    int32_t width = 0, height = 0;
    if (vst3_editor_size(unit_, editor_, &width, &height) != 0) return std::nullopt;
    return Size{static_cast<double>(width), static_cast<double>(height)};
}

void Vst3HostUnit::detachEditor() {
    if (!unit_ || !editor_) return;
    vst3_editor_destroy(unit_, editor_);
    // Makes a second detach do nothing and keeps the other editor methods off the destroyed
    // handle.
    editor_ = nullptr;
}

void Vst3HostUnit::setEditorResizeHandler(ResizeHandler handler) {
    if (!unit_) return;
    // An empty handler turns notifications off. The box is kept for the next handler, and is
    // emptied before the callback is removed so that tasks already posted fall silent too.
    if (!handler) {
        if (resizeBox_) {
            std::lock_guard guard(resizeBox_->lock);
            resizeBox_->handler = nullptr;
        }
        vst3_editor_set_resize_cb(unit_, nullptr, nullptr);
        return;
    }
    if (!resizeBox_) {
        resizeBox_ = std::make_shared<ResizeBox>();
        resizeBox_->self = resizeBox_;
    }
    {
        std::lock_guard guard(resizeBox_->lock);
        resizeBox_->handler = std::move(handler);
    }
    // The frame's callback is cleared when the unit goes, before the box; work already posted
    // holds the box itself.
    vst3_editor_set_resize_cb(
        unit_,
        [](void* context, int32_t width, int32_t height) {
            // Turns the raw context into a shared owner on the calling thread; the posted task
            // then holds the box even if the unit is gone by the time it runs.
            std::shared_ptr<ResizeBox> box = static_cast<ResizeBox*>(context)->self.lock();
            if (!box) return;
            MainLoop::post([box, width, height] {
                // The handler is read when the task runs, not when the plug-in asked, so a
                // replaced handler receives the size and a cleared one does not. It is copied
                // under the lock and called outside it, because a handler that calls
                // setEditorResizeHandler would otherwise block on the same mutex.
                ResizeHandler handler;
                {
                    std::lock_guard guard(box->lock);
                    handler = box->handler;
                }
                if (handler) handler(Size{static_cast<double>(width), static_cast<double>(height)});
            });
        },
        resizeBox_.get());
}

void Vst3HostUnit::notifyEditorAreaChanged(Size size) {
    if (!unit_ || !editor_) return;
    // Casting a double outside the int32_t range is undefined, so the value is cut and clamped
    // first: 640.9 becomes 640, -3 becomes 0, and NaN or infinity becomes 0.
    auto toInt = [](double v) {
        if (!std::isfinite(v)) return 0;
        return static_cast<int32_t>(
            std::clamp(std::trunc(v), 0.0, static_cast<double>(std::numeric_limits<int32_t>::max())));
    };
    vst3_editor_resize(unit_, editor_, toInt(size.width), toInt(size.height));
}

std::vector<EffectParamDef> Vst3HostUnit::paramDefs(Vst3UnitC* unit) {
    std::vector<EffectParamDef> defs;
    const int32_t count = vst3_unit_param_count(unit);
    // The limit counts positions, not results: skipped parameters are not made up for by later
    // ones, so fewer than 256 may come back from a larger plug-in. A count of zero or below gives
    // an empty list.
    for (int32_t i = 0; i < std::min<int32_t>(count, 256); ++i) {
        const uint32_t id = vst3_unit_param_id_at(unit, i);
        if (id == 0xFFFFFFFFu) continue;
        char name[256] = {};
        char label[64] = {};
        double defaultValue = 0;
        if (vst3_unit_param_info(unit, i, name, sizeof name, label, sizeof label, &defaultValue, nullptr) != 0)
            continue;
        std::string title = textUpToNul(name, sizeof name);
        std::string unitText = textUpToNul(label, sizeof label);
        EffectParamDef def;
        // The key is the plug-in's own id in decimal, not the position i.
        def.key = std::to_string(id);
        // Text that is not valid UTF-8 is replaced, not repaired: the parameter with id 7 is then
        // called "Param 7", and a bad unit text becomes empty.
        def.label = unicode::isValidUTF8(title) ? title : "Param " + std::to_string(id);
        def.unit = unicode::isValidUTF8(unitText) ? unitText : std::string();
        // VST3 hosts exchange normalised parameter values, hence the same 0 to 1 range whatever
        // unit is shown.
        def.minValue = 0;
        def.maxValue = 1;
        def.defaultValue = static_cast<float>(defaultValue);
        defs.push_back(std::move(def));
    }
    return defs;
}

// --- Parameter catalogue -----------------------------------------------------------------------

Vst3ParamCatalog::Vst3ParamCatalog(PluginHostContext context) : context_(std::move(context)) {}

std::shared_ptr<Vst3ParamCatalog> Vst3ParamCatalog::shared() {
    // Made and registered once, on first use, even when several threads arrive together. The empty
    // context is a marker: defs and query then take the standard one at each call, so making the
    // catalogue does not touch the scan service.
    static const std::shared_ptr<Vst3ParamCatalog> catalog = [] {
        auto made = std::make_shared<Vst3ParamCatalog>(PluginHostContext{});
        PluginParamCatalog::setShared(PluginFormat::vst3, made);
        return made;
    }();
    return catalog;
}

// Hosting and blacklist are checked before the cache, so a plug-in blocked after its definitions
// were learnt yields nothing although the entry remains. The version is part of the key, which
// gives an updated plug-in an entry of its own.
std::vector<EffectParamDef> Vst3ParamCatalog::defs(const std::string& fingerprint, const std::string& pluginVersion) {
    if (vst3HostingOff()) return {};
    const PluginHostContext context = context_.blockedEntry ? context_ : PluginHostContext::standard();
    if (context.blockedEntry && context.blockedEntry(fingerprint)) return {};
    const std::string key = fingerprint + "@" + pluginVersion;
    {
        std::lock_guard guard(lock_);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    // Loaded without the lock, so that a slow plug-in does not hold up cachedDefs or remember. Two
    // threads that miss together both load it, and the later one's list stays.
    std::vector<EffectParamDef> list = query(fingerprint);
    std::lock_guard guard(lock_);
    // An empty list from a failed load is stored as well, so the plug-in is not loaded again until
    // invalidateCache is called or a host unit remembers its definitions.
    cache_[key] = list;
    return list;
}

// Looks at the cache alone and does not ask the blacklist. An unknown plug-in and one known to
// have no parameters both give an empty list.
std::vector<EffectParamDef> Vst3ParamCatalog::cachedDefs(const std::string& fingerprint,
                                                         const std::string& pluginVersion) const {
    if (vst3HostingOff()) return {};
    std::lock_guard guard(lock_);
    if (auto it = cache_.find(fingerprint + "@" + pluginVersion); it != cache_.end()) return it->second;
    return {};
}

void Vst3ParamCatalog::remember(const std::string& fingerprint, const std::string& pluginVersion,
                                std::vector<EffectParamDef> defs) {
    std::lock_guard guard(lock_);
    // Replaces what was there, so the definitions of a unit that really loaded take the place of
    // an earlier empty result.
    cache_[fingerprint + "@" + pluginVersion] = std::move(defs);
}

void Vst3ParamCatalog::invalidateCache() {
    std::lock_guard guard(lock_);
    cache_.clear();
}

// Repeats the checks of defs because it can be called directly, and needs the fingerprint's form
// settled before skipping its prefix. It neither reads nor fills the cache.
std::vector<EffectParamDef> Vst3ParamCatalog::query(const std::string& fingerprint) const {
    if (!Vst3HostUnit::isHostableFingerprint(fingerprint) || vst3HostingOff()) return {};
    const PluginHostContext context = context_.blockedEntry ? context_ : PluginHostContext::standard();
    if (context.blockedEntry && context.blockedEntry(fingerprint)) return {};
    std::optional<PluginDescriptor> descriptor = context.plugin ? context.plugin(fingerprint) : std::nullopt;
    if (!descriptor || descriptor->path.empty()) return {};
    Vst3UnitC* unit = nullptr;
    {
        PluginInstantiationGuard breadcrumb(context.breadcrumbDirectory, fingerprint);
        unit = vst3_unit_create(descriptor->path.c_str(), fingerprint.c_str() + 5, 2, 512, 48000);
    }
    if (!unit) return {};
    // The definitions own their strings, so the list stays usable once the unit is destroyed.
    std::vector<EffectParamDef> list = Vst3HostUnit::paramDefs(unit);
    vst3_unit_destroy(unit);
    return list;
}

// --- Exit phase --------------------------------------------------------------------------------

bool ExternalHostExitPhase::leakOnExit() {
    std::lock_guard guard(exitLock);
    return exitLeak;
}

// Changes only the flag kept here; the vst3 layer has its own.
void ExternalHostExitPhase::setLeakOnExit(bool leak) {
    std::lock_guard guard(exitLock);
    exitLeak = leak;
}

// Sets both flags, since the host unit's destructor asks the vst3 layer's and not the one kept
// here. It has to run before the hosted units are released to have an effect on them.
void ExternalHostExitPhase::markExiting() {
    setLeakOnExit(true);
    vst3_set_leak_on_exit(1);
}

}  // namespace qarn
