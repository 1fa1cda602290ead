/*
 * Creates VST3 host units on small test bundles, inside this process, and follows them from
 * refusal through rendering, state and editor to a crash, then checks what the Audio Unit side
 * does where no component is installed. A FakeHost stands for the catalogue and the blacklist, and
 * the context it makes is what a unit or parameter catalogue consults. Some tests also open the
 * plug-in's library themselves and call its qarn_test functions, to steer or observe the instance
 * that the unit uses. The policy switch and the exit phase belong to the whole process, so the
 * tests that change them must set them back.
 */
#include "plugins/Vst3HostUnit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "TestBundles.h"
#include "model/mixer/ExternalEffectRef.h"
#include "platform/MainLoop.h"
#include "plugins/AUHostUnit.h"
#include "plugins/PluginInstantiationGuard.h"
#include "plugins/ThirdPartyPluginPolicy.h"
#include "plugins/vst3/vst3_unit.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

// "vst3:" and 32 hexadecimal digits. Both are entered below with the same bundle path, so within
// QarnTestFx the fingerprint alone picks the plug-in.
constexpr const char* kGain = "vst3:51a7c0de000000010000000000000001";
constexpr const char* kMany = "vst3:51a7c0de000000040000000000000004";

// Leaves stateBlob unset; the test that needs a saved state adds it.
ExternalEffectRef refFor(const std::string& fingerprint, std::string version = "1.0.0") {
    ExternalEffectRef ref;
    ref.format = PluginFormat::vst3;
    ref.fingerprint = fingerprint;
    ref.pluginVersion = std::move(version);
    return ref;
}

// The values go in by position, so they must keep the order of PluginDescriptor's fields. Only the
// fingerprint and the path vary; the path may be empty.
PluginDescriptor descriptorAt(const std::string& fingerprint, const std::string& path) {
    return PluginDescriptor{fingerprint, PluginFormat::vst3, "Qarn", "", "1.0.0", path, "Fx", false, false};
}

// A catalogue and blacklist of the test's own; counts how often the catalogue is asked.
struct FakeHost {
    std::map<std::string, PluginDescriptor> plugins;
    std::map<std::string, PluginBlacklistEntry> blocked;
    // Shared, so that the contexts already handed out and the test that reads the count use one
    // counter.
    std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);
    // Empty unless a test sets it.
    std::filesystem::path breadcrumbs;

    // The functions hold copies of both maps. A later change to the host does not reach a context
    // made before it, and a context may outlive its host, as when one is made from a temporary
    // below.
    PluginHostContext context() const {
        PluginHostContext c;
        auto blockedCopy = blocked;
        auto pluginsCopy = plugins;
        auto counter = lookups;
        c.blockedEntry = [blockedCopy](const std::string& fp) -> std::optional<PluginBlacklistEntry> {
            auto it = blockedCopy.find(fp);
            if (it == blockedCopy.end()) return std::nullopt;
            return it->second;
        };
        c.plugin = [pluginsCopy, counter](const std::string& fp) -> std::optional<PluginDescriptor> {
            // Counted before the lookup, so a fingerprint that is not found counts too.
            ++*counter;
            auto it = pluginsCopy.find(fp);
            if (it == pluginsCopy.end()) return std::nullopt;
            return it->second;
        };
        c.breadcrumbDirectory = breadcrumbs;
        return c;
    }
};

FakeHost hostWithTestPlugins() {
    FakeHost host;
    const std::string bundle = testing::testBundle("QarnTestFx").string();
    host.plugins[kGain] = descriptorAt(kGain, bundle);
    host.plugins[kMany] = descriptorAt(kMany, bundle);
    return host;
}

// Opening a library that is already loaded gives the same instance, so the size set here is the
// one the live unit's plug-in reads. Call it while a unit is alive: otherwise dlclose may drop the
// last handle, and the setting with it.
void setTestStateSize(int32_t bytes) {
    void* handle = dlopen(testing::testBundleBinary("QarnTestFx").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    reinterpret_cast<void (*)(int32_t)>(dlsym(handle, "qarn_test_set_state_size"))(bytes);
    dlclose(handle);
}

// Every row but the last stops at one check on the way: the fingerprint's form, then the
// blacklist, then the path. The last passes them all and fails at creation.
TEST(Vst3HostUnitTest, CreationFailsWithTheFirstUnmetCondition) {
    FakeHost host = hostWithTestPlugins();
    const std::string blockedFp = "vst3:0123456789abcdef0123456789abcdef";
    PluginBlacklistEntry entry;
    entry.fingerprint = blockedFp;
    entry.name = "Crashy";
    entry.reason = PluginBlacklistReason::instantiateCrash;
    // This fingerprint is not in the catalogue either, so the answer "blocked" shows that the
    // blacklist is asked before the path.
    host.blocked[blockedFp] = entry;
    // Listed, but with an empty path, which must count the same as not being listed.
    const std::string emptyPath = "vst3:00000000000000000000000000000001";
    host.plugins[emptyPath] = descriptorAt(emptyPath, "");
    const std::string missing = "vst3:00000000000000000000000000000002";
    host.plugins[missing] = descriptorAt(missing, "/nowhere/Missing.vst3");

    using Case = Vst3HostUnit::LoadError::Case;
    // An empty message means that only the error's case is compared.
    struct Row {
        std::string fingerprint;
        Case expected;
        std::string message;
    };
    // The first fingerprint is one digit short at 31; the second has the right length but ends in
    // "g", which is no hexadecimal digit; the third has the wrong prefix.
    const Row rows[] = {
        {"vst3:0123456789abcdef0123456789abcde", Case::badFingerprint,
         "VST3 指纹不可解析: vst3:0123456789abcdef0123456789abcde"},
        {"vst3:0123456789abcdef0123456789abcdeg", Case::badFingerprint, ""},
        {"au:1-2-3", Case::badFingerprint, ""},
        {blockedFp, Case::blocked, "VST3 已禁用拒载: Crashy（instantiateCrash）"},
        {"vst3:00000000000000000000000000000009", Case::pathNotFound,
         "VST3 未安装（目录无路径）: vst3:00000000000000000000000000000009"},
        {emptyPath, Case::pathNotFound, ""},
        {missing, Case::createFailed, "VST3 实例化失败: /nowhere/Missing.vst3"},
    };
    for (const Row& row : rows) {
        try {
            Vst3HostUnit unit(refFor(row.fingerprint), 48000, 512, host.context());
            ADD_FAILURE() << row.fingerprint << " was created";
        } catch (const Vst3HostUnit::LoadError& e) {
            EXPECT_EQ(e.errorCase(), row.expected) << row.fingerprint;
            if (!row.message.empty()) {
                EXPECT_EQ(std::string(e.what()), row.message);
            }
        }
    }
}

// The plug-in is installed and blocked at once, so the answer "globallyDisabled" shows which check
// comes first.
TEST(Vst3HostUnitTest, HostingSwitchedOffRefusesBeforeTheBlacklist) {
    FakeHost host = hostWithTestPlugins();
    PluginBlacklistEntry entry;
    entry.fingerprint = kGain;
    host.blocked[kGain] = entry;
    // Each pass uses one of the two switches alone: first the environment variable, then the
    // setting.
    for (bool viaEnvironment : {true, false}) {
        std::optional<testing::ScopedEnv> env;
        // Blanks around the value and capital letters must not matter. The optional lives for one
        // pass, so the second runs without it.
        if (viaEnvironment) env.emplace("QARN_DISABLE_VST3", " Yes\n");
        ThirdPartyPluginPolicy::settingsDisableAllVST3 = !viaEnvironment;
        try {
            Vst3HostUnit unit(refFor(kGain), 48000, 512, host.context());
            ADD_FAILURE() << "created";
        } catch (const Vst3HostUnit::LoadError& e) {
            EXPECT_EQ(e.errorCase(), Vst3HostUnit::LoadError::Case::globallyDisabled);
            EXPECT_EQ(std::string(e.what()), "VST3 全局禁用中（环境变量 QARN_DISABLE_VST3；去掉它再启动 qarn-host）");
        }
        // Static, hence shared by every test in this process; left on, it would refuse the units
        // made later.
        ThirdPartyPluginPolicy::settingsDisableAllVST3 = false;
    }
    // The host is a temporary that is gone after this line; the context lives on its own copies.
    Vst3ParamCatalog catalog(hostWithTestPlugins().context());
    ThirdPartyPluginPolicy::settingsDisableAllVST3 = true;
    EXPECT_TRUE(catalog.defs(kMany, "1").empty());
    ThirdPartyPluginPolicy::settingsDisableAllVST3 = false;
    // Not cached while off: now it lists the parameters.
    EXPECT_FALSE(catalog.defs(kMany, "1").empty());
}

TEST(Vst3HostUnitTest, ALiveUnitRendersMixesAndReportsLatency) {
    FakeHost host = hostWithTestPlugins();
    Vst3HostUnit unit(refFor(kGain), 48000, 1024, host.context());
    EXPECT_EQ(unit.latencySamples(), 64);
    std::vector<float> l(2048, 1.0f), r(2048, 1.0f);
    // 2048 frames exceed the 1024 given at creation, and the buffers must come back unchanged, not
    // rendered in part.
    unit.render(l.data(), r.data(), 2048);  // more than the unit was made for
    EXPECT_EQ(l, std::vector<float>(2048, 1.0f));
    EXPECT_EQ(r, std::vector<float>(2048, 1.0f));
    unit.setMix(0.5f);
    unit.render(l.data(), r.data(), 1000);
    // The plug-in halves its input, so a mix of 0.5 gives 0.5 * 1.0 + 0.5 * 0.5 = 0.75.
    EXPECT_FLOAT_EQ(l[999], 0.75f);
    unit.setMix(0.9995f);
    unit.render(l.data(), r.data(), 1);
    // A mix this close to 1 counts as fully wet: 0.75 halved is 0.375, whereas blending would give
    // about 0.3752.
    EXPECT_FLOAT_EQ(l[0], 0.375f);
    unit.setBypassed(true);
    // Two parts of one vector serve as left and right. Bypassed, both keep their values: r[0] is
    // 0.375 from the last render, and r[1024] lies beyond the 1000 frames processed, so it is
    // still 1.0.
    unit.render(r.data(), r.data() + 1024, 4);
    EXPECT_FLOAT_EQ(r[0], 0.375f);
    EXPECT_FLOAT_EQ(r[1024], 1.0f);
    // The live unit's parameters are known to the readers that never load a plug-in.
    const auto defs = PluginParamCatalog::shared(PluginFormat::vst3)->cachedDefs(kGain, "1.0.0");
    // Read from the process-wide catalogue, which this test never asked to load anything; creating
    // the unit filled it.
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0].key, "100");
}

TEST(Vst3HostUnitTest, StateOfAnySizeUpToTheCeilingIsCaptured) {
    FakeHost host = hostWithTestPlugins();
    Vst3HostUnit unit(refFor(kGain), 48000, 512, host.context());
    // 2 << 20 is 2097152 bytes, far more than a small fixed buffer would take.
    for (int32_t size : {10, 2 << 20}) {
        setTestStateSize(size);
        auto state = unit.captureState();
        ASSERT_TRUE(state) << size;
        ASSERT_EQ(state->size(), static_cast<std::size_t>(size));
        // The test plug-in fills byte i with i * 7, cut to 8 bits: the last byte is 63 for 10
        // bytes and 249 for 2097152. Checking the last one shows that the end arrived too.
        EXPECT_EQ((*state)[size - 1], static_cast<uint8_t>((size - 1) * 7));
    }
    setTestStateSize(10);

    try {
        // A first byte of 0xFF makes the plug-in refuse the state, and its result code must reach
        // the caller in the message.
        unit.restoreState({0xFF, 1});
        ADD_FAILURE() << "refused state accepted";
    } catch (const Vst3HostUnit::LoadError& e) {
        EXPECT_EQ(std::string(e.what()), "VST3 实例化失败: state restore rc=-2");
    }
    // An empty state is an error, not a request to change nothing.
    EXPECT_THROW(unit.restoreState({}), Vst3HostUnit::LoadError);
    unit.restoreState({5});
    // The fill pattern starts with 0, so a 5 here can only come from the state just restored.
    EXPECT_EQ(unit.captureState()->front(), 5);

    // A blob the plug-in refuses at creation is swallowed.
    ExternalEffectRef ref = refFor(kGain);
    // The byte that made restoreState throw above; here the constructor must still finish.
    ref.stateBlob = std::vector<uint8_t>{0xFF};
    EXPECT_NO_THROW(Vst3HostUnit(ref, 48000, 512, host.context()));
}

TEST(Vst3HostUnitTest, TheCatalogueListsCachesAndForgets) {
    FakeHost host = hostWithTestPlugins();
    Vst3ParamCatalog catalog(host.context());
    const auto defs = catalog.defs(kMany, "1.0.0");
    ASSERT_EQ(defs.size(), 256u);
    EXPECT_EQ(defs[0].key, "100");
    EXPECT_EQ(defs[0].label, "Gain");
    EXPECT_EQ(defs[0].unit, "dB");
    // Values are normalised: the range ends at 1 whatever the unit's text says.
    EXPECT_EQ(defs[0].defaultValue, 0.5f);
    EXPECT_EQ(defs[0].maxValue, 1.0f);
    // A title that cannot be read is replaced by "Param " and the parameter's number.
    EXPECT_EQ(defs[1].label, "Param 101");  // not UTF-8
    EXPECT_EQ(defs[2].label, std::string(128, 'P'));
    const int afterFirst = host.lookups->load();
    EXPECT_EQ(catalog.defs(kMany, "1.0.0").size(), 256u);
    // The count has not moved, so the second list came from the cache and the host was not asked
    // again.
    EXPECT_EQ(host.lookups->load(), afterFirst);
    EXPECT_EQ(catalog.cachedDefs(kMany, "1.0.0").size(), 256u);
    // The version is part of the key: a list cached for 1.0.0 does not answer for 2.0.0.
    EXPECT_TRUE(catalog.cachedDefs(kMany, "2.0.0").empty());

    // Unknown to the catalogue: an empty list, cached until invalidated.
    const std::string unknown = "vst3:00000000000000000000000000000077";
    EXPECT_TRUE(catalog.defs(unknown, "1").empty());
    const int afterUnknown = host.lookups->load();
    EXPECT_TRUE(catalog.defs(unknown, "1").empty());
    // The empty answer is cached like any other, unlike the one given while hosting is switched
    // off.
    EXPECT_EQ(host.lookups->load(), afterUnknown);
    catalog.invalidateCache();
    EXPECT_TRUE(catalog.cachedDefs(kMany, "1.0.0").empty());
    catalog.defs(unknown, "1");
    // Invalidation forgets empty answers as well, so the host is asked anew.
    EXPECT_GT(host.lookups->load(), afterUnknown);
}

TEST(Vst3HostUnitTest, APluginThatCrashedWhileInstantiatedIsBlacklistedAtTheNextStart) {
    testing::TempDir dir;
    FakeHost host;
    host.breadcrumbs = dir.path();
    // The usual fingerprint, but it leads to a bundle whose initialisation aborts the process.
    host.plugins[kGain] = descriptorAt(kGain, testing::testBundle("QarnTestAbortInit").string());
    // The abort must kill only a child. What it leaves in the breadcrumb directory outlives it and
    // is read by the parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // If creation succeeds or merely throws, the child ends normally with 0 and the check for
        // a signal below fails.
        try {
            Vst3HostUnit unit(refFor(kGain), 48000, 512, host.context());
        } catch (...) {}
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    PluginBlacklistStore blacklist;
    // Run in the parent, the sweep plays the part of the next start: it returns the fingerprints
    // left behind and enters them in the blacklist.
    EXPECT_EQ(PluginInstantiationGuard::sweep(dir.path(), blacklist), std::vector<std::string>{kGain});
    auto entry = blacklist.entry(kGain);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->reason, PluginBlacklistReason::instantiateCrash);
    // Swept once: the next start finds nothing.
    EXPECT_TRUE(PluginInstantiationGuard::sweep(dir.path(), blacklist).empty());

    // A plug-in that loads fine leaves no breadcrumb.
    FakeHost fine = hostWithTestPlugins();
    fine.breadcrumbs = dir.path();
    { Vst3HostUnit unit(refFor(kGain), 48000, 512, fine.context()); }
    // The same directory as before, so this also shows that the sweep removed what the crash had
    // left.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The headless host has no window system: the editor is embedded in a dummy parent here, to follow
// the plug frame and the hop of resize requests to the main loop.
TEST(Vst3HostUnitTest, TheEditorsResizeRequestsReachTheMainLoop) {
    // The same loaded instance that the unit uses, so the functions below act on the very view it
    // creates.
    void* handle = dlopen(testing::testBundleBinary("QarnTestFx").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    auto request = reinterpret_cast<int32_t (*)(int32_t, int32_t)>(dlsym(handle, "qarn_test_request_resize"));
    auto width = reinterpret_cast<int32_t (*)()>(dlsym(handle, "qarn_test_view_width"));
    auto removed = reinterpret_cast<int32_t (*)()>(dlsym(handle, "qarn_test_view_removed"));
    auto live = reinterpret_cast<int32_t (*)()>(dlsym(handle, "qarn_test_view_live"));
    auto foundRunLoop = reinterpret_cast<int32_t (*)()>(dlsym(handle, "qarn_test_view_found_run_loop"));

    FakeHost host = hostWithTestPlugins();
    Vst3HostUnit unit(refFor(kGain), 48000, 512, host.context());
    EXPECT_FALSE(unit.currentEditorSize());
    // Only its address is used, as a parent that is not null.
    int parent = 0;
    ASSERT_TRUE(unit.attachEditor(&parent));
    EXPECT_EQ(unit.currentEditorSize(), (Vst3HostUnit::Size{400, 300}));
    EXPECT_EQ(foundRunLoop(), 1);

    // Before a handler is set the frame answers but calls nobody.
    EXPECT_EQ(request(10, 10), 0);
    std::vector<Vst3HostUnit::Size> asked;
    std::thread::id askedOn;
    // The handler refers to locals of this test, so it has to be cleared before they go out of
    // scope.
    unit.setEditorResizeHandler([&](Vst3HostUnit::Size size) {
        asked.push_back(size);
        askedOn = std::this_thread::get_id();
    });
    // The plug-in gets its answer at once, while the handler's call waits for the main loop.
    // Joining first makes the check that nothing was called yet free of timing.
    std::thread pluginThread([&] { EXPECT_EQ(request(640, 480), 0); });
    pluginThread.join();
    EXPECT_TRUE(asked.empty());  // not on the plug-in's thread
    // Runs the loop on this thread until the request arrives, or gives up when the patience runs
    // out.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !asked.empty(); }, testing::kPatience));
    EXPECT_EQ(asked, (std::vector<Vst3HostUnit::Size>{{640, 480}}));
    EXPECT_EQ(askedOn, std::this_thread::get_id());

    unit.setEditorResizeHandler(nullptr);
    EXPECT_EQ(request(1, 1), 0);
    // Runs whatever is still queued, so a call that slipped through after clearing would be seen
    // in the count.
    MainLoop::shared().drain();
    EXPECT_EQ(asked.size(), 1u);

    unit.notifyEditorAreaChanged({500.7, 200});
    // The fraction is cut off, not rounded: 500.7 becomes 500.
    EXPECT_EQ(width(), 500);
    // The counter belongs to the library and may already include views of earlier tests, so only
    // the difference is checked.
    const int32_t removedBefore = removed();
    unit.detachEditor();
    EXPECT_EQ(removed(), removedBefore + 1);
    // The view must be released as well, not just taken out of its parent.
    EXPECT_EQ(live(), 0);
    EXPECT_FALSE(unit.currentEditorSize());
    dlclose(handle);
}

// One call has to set two switches, the C++ one and the one behind the C functions. Both hold for
// the whole process, so each is set back at the end.
TEST(Vst3HostUnitTest, MarkExitingSwitchesTheUnitsToLeak) {
    EXPECT_FALSE(ExternalHostExitPhase::leakOnExit());
    ExternalHostExitPhase::markExiting();
    EXPECT_TRUE(ExternalHostExitPhase::leakOnExit());
    EXPECT_EQ(vst3_leak_on_exit(), 1);
    ExternalHostExitPhase::setLeakOnExit(false);
    vst3_set_leak_on_exit(0);
}

// The three parts are hexadecimal in either case: 1a, 2B and FF are 26, 43 and 255.
TEST(AUHostUnitTest, FingerprintsParseToDescriptions) {
    struct Row {
        std::string fingerprint;
        std::optional<AUComponentDescription> expected;
    };
    // An empty part is skipped, so the doubled dash still gives three numbers. Each must fit 32
    // bits: FFFFFFFF is accepted, while 100000000 makes the whole fingerprint invalid instead of
    // being cut to 0.
    const Row rows[] = {
        {"au:1a-2B-FF", AUComponentDescription{26, 43, 255, 0, 0}},
        {"au:1a--2B-FF", AUComponentDescription{26, 43, 255, 0, 0}},
        {"au:1-0-FFFFFFFF", AUComponentDescription{1, 0, 0xFFFFFFFF, 0, 0}},
        {"au:1-2", std::nullopt},
        {"au:1-2-3-4", std::nullopt},
        {"au:1-2-xyz", std::nullopt},
        {"au:1-2-100000000", std::nullopt},
        {"1-2-3", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(AUHostUnit::description(row.fingerprint), row.expected) << row.fingerprint;
}

TEST(AUHostUnitTest, NoComponentIsInstalledHere) {
    PluginHostContext context;
    // Only the blacklist is supplied; the catalogue function of this context stays unset.
    context.blockedEntry = [](const std::string& fp) -> std::optional<PluginBlacklistEntry> {
        if (fp != "au:1-2-4") return std::nullopt;
        PluginBlacklistEntry entry;
        entry.name = "Old";
        entry.reason = PluginBlacklistReason::scanCrash;
        return entry;
    };
    using Case = AUHostUnit::LoadError::Case;
    // "au:1-2-4" is not installed here either, so its "blocked" shows that the blacklist comes
    // before the search for the component.
    const std::pair<std::string, Case> rows[] = {
        {"au:1-2-4", Case::blocked}, {"au:1-2", Case::badFingerprint}, {"au:1-2-3", Case::componentNotFound}};
    for (const auto& [fingerprint, expected] : rows) {
        ExternalEffectRef ref;
        ref.format = PluginFormat::au;
        ref.fingerprint = fingerprint;
        try {
            AUHostUnit unit(ref, 48000, 512, AUHostUnit::Instantiation::inProcess, context);
            ADD_FAILURE() << fingerprint;
        } catch (const AUHostUnit::LoadError& e) {
            EXPECT_EQ(e.errorCase(), expected) << fingerprint;
            if (expected == Case::blocked) {
                EXPECT_EQ(std::string(e.what()), "已禁用拒载: Old（scanCrash）");
            }
        }
    }
    // A component that cannot be found gives an empty list, not an exception.
    EXPECT_TRUE(AUParamCatalog::shared()->defs("au:1-2-3", "1").empty());
    EXPECT_EQ(AUParamCatalog::unitString(AUParameterUnit::hertz), "Hz");
    EXPECT_EQ(AUParamCatalog::unitString(AUParameterUnit::generic), "");
}

}  // namespace
}  // namespace qarn
