/*
 * Checks how the chosen device, the device list, the active UID and the system default are reduced
 * to one snapshot for display. The status reads its inputs through functions, so the table tests
 * feed it constants, another test feeds it an observable, and the last one connects real settings,
 * a device manager and a session. Snapshot texts depend on the shared language setting, which has
 * to be fixed before a status is built.
 */
#include "audio/devices/AudioOutputDeviceStatus.h"

#include <gtest/gtest.h>

#include "audio/devices/AudioDeviceManager.h"
#include "audio/devices/AudioSession.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Status = AudioOutputDeviceStatus;

// Holds the shared language at English for one test. It resets before setting, so a language left
// by an earlier test cannot leak in, and resets again on destruction, even when an ASSERT leaves
// the test early.
struct English {
    English() {
        L10n::resetForTesting();
        L10n::shared().setPreferredLanguage("en");
    }
    ~English() { L10n::resetForTesting(); }
};

// The lambdas copy their values and so stay usable after the arguments are gone. No subscribe
// function is set, which means a status built on these inputs sees one fixed situation.
Status::Inputs fixed(Status::SelectedDevice selection, std::vector<AudioOutputDeviceEntry> devices,
                     std::optional<std::string> active, std::optional<std::string> defaultUID) {
    Status::Inputs inputs;
    inputs.selection.current = [selection] { return selection; };
    inputs.devices.current = [devices] { return devices; };
    inputs.activeUID.current = [active] { return active; };
    inputs.defaultUID = [defaultUID] { return defaultUID; };
    return inputs;
}

TEST(AudioOutputDeviceStatus, Snapshots) {
    English english;
    const std::vector<AudioOutputDeviceEntry> twoNamed{{"a", "Speakers"}, {"b", "Headphones"}};
    // The name "未知设备" counts as no name at all, just like the blank one in the next list.
    const std::vector<AudioOutputDeviceEntry> unknownActive{{"a", "未知设备"}, {"b", "Headphones"}};
    const std::vector<AudioOutputDeviceEntry> nameless{{"a", ""}, {"b", "未知设备"}};
    struct Case {
        const char* name;
        Status::SelectedDevice selection;
        std::vector<AudioOutputDeviceEntry> devices;
        std::optional<std::string> active;
        std::optional<std::string> defaultUID;
        Status::Snapshot expected;
    };
    // While following the system, the first device with a usable name wins: the active one, then
    // the default, then the list. In the second row the active "a" has only the placeholder name,
    // so "b" is shown. With no usable name anywhere, the first listed device gets a generic text
    // and its UID as detail. A chosen device shows its listed name before the stored one, and its
    // UID when neither exists.
    const Case cases[] = {
        {"following: the active device",
         {},
         twoNamed,
         "b",
         "a",
         {"b", "Headphones", true, true, false, true, "Following the system: Headphones", ""}},
        {"following: the active device's name is unusable, the default is picked",
         {},
         unknownActive,
         "a",
         "b",
         {"b", "Headphones", true, true, false, true, "Following the system: Headphones", ""}},
        {"following: the active device is not listed",
         {},
         twoNamed,
         "gone",
         std::nullopt,
         {"a", "Speakers", true, true, false, true, "Following the system: Speakers", ""}},
        {"following: no usable name anywhere",
         {},
         nameless,
         "b",
         "b",
         {"a", "System default device", true, true, false, true, "System default device", "UID: a"}},
        {"chosen and connected",
         {"b", "Old name"},
         twoNamed,
         "b",
         "a",
         {"b", "Headphones", false, true, false, true, "Headphones", ""}},
        {"chosen and missing, with its stored name",
         {"usb", "USB Interface"},
         twoNamed,
         "a",
         "a",
         {"usb", "USB Interface", false, false, true, true, "USB Interface (not connected)", ""}},
        {"chosen and missing, without a stored name",
         {"usb", ""},
         twoNamed,
         "a",
         "a",
         {"usb", "usb", false, false, true, true, "usb (not connected)", ""}},
        {"no output devices, following",
         {},
         {},
         "a",
         "a",
         {"a", "No output device", true, false, false, false, "No output device", ""}},
        {"no output devices, chosen",
         {"usb", "USB Interface"},
         {},
         std::nullopt,
         std::nullopt,
         {std::nullopt, "No output device", false, false, false, false, "No output device", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, and the snapshot is ready as soon as the constructor returns;
        // no event loop has to run.
        Status status(fixed(c.selection, c.devices, c.active, c.defaultUID));
        EXPECT_EQ(status.snapshot.get(), c.expected);
    }
}

TEST(AudioOutputDeviceStatus, TextsOfAMissingChoiceInBothLanguages) {
    struct Case {
        const char* language;
        const char* missing;
        const char* noOutput;
    };
    const Case cases[] = {
        {"en", "USB (not connected)", "No output device"},
        {"zh", "USB（未连接）", "无输出设备"},
    };
    for (const auto& c : cases) {
        // Set before the two statuses below are built, so that their texts come out in this row's
        // language.
        L10n::resetForTesting();
        L10n::shared().setPreferredLanguage(c.language);
        Status missing(fixed({"usb", "USB"}, {{"a", "Speakers"}}, "a", "a"));
        EXPECT_EQ(missing.snapshot.get().statusText, c.missing) << c.language;
        // The same choice with an empty device list: "no output device" takes precedence over "not
        // connected".
        Status none(fixed({"usb", "USB"}, {}, std::nullopt, std::nullopt));
        EXPECT_EQ(none.snapshot.get().statusText, c.noOutput) << c.language;
    }
    // This test switches languages itself without the guard object, so it must put the shared
    // state back at its end.
    L10n::resetForTesting();
}

TEST(AudioOutputDeviceStatus, PlaceholderUntilInstalledAndEqualSnapshotsAreNotPublished) {
    English english;
    // Without inputs a status must already be readable, and it then claims to follow the system.
    Status status;
    EXPECT_EQ(status.snapshot.get(), Status::Snapshot::placeholder());
    EXPECT_TRUE(status.snapshot.get().isFollowingSystem);

    Observable<std::optional<std::string>> active{std::string("a")};
    auto inputs = fixed({}, {{"a", "Speakers"}, {"b", "Headphones"}}, std::nullopt, std::nullopt);
    // Replaces the constant from fixed with the live observable. Both functions are needed:
    // current supplies the value, and subscribe tells the status when to read again.
    inputs.activeUID.current = [&] { return active.get(); };
    inputs.activeUID.subscribe = [&](std::function<void(const std::optional<std::string>&)> handler) {
        return active.subscribe(std::move(handler));
    };
    status.install(inputs);
    int published = 0;
    // Subscribed after install, so the change from the placeholder to the first real snapshot is
    // not counted.
    auto watch = status.snapshot.subscribe([&](const auto&) { ++published; });
    // Setting the value already held leaves the snapshot equal, so subscribers must not be woken.
    // Moving to "b" changes the name from Speakers to Headphones and publishes once.
    active.set(std::string("a"));
    EXPECT_EQ(published, 0);
    active.set(std::string("b"));
    EXPECT_EQ(published, 1);
    EXPECT_EQ(status.snapshot.get().displayName, "Headphones");
}

TEST(AudioOutputDeviceStatus, FollowsSettingsDevicesAndTheSession) {
    English english;
    testing::TempDir home(true);
    EventLoop loop;
    RetireQueue retire(loop);
    auto backend = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped);
    // A copy of the first default device with another id and name, so it differs from the default
    // only in identity.
    AudioBackendDevice usb = NullAudioBackend::defaultDevices()[0];
    usb.id = "null:USB";
    usb.name = "USB";
    backend->addDevice(usb);
    AudioDeviceManager manager(backend, loop, 0.005);
    AudioSession session(backend, loop, retire, 0.005);
    SettingsStore settings{AppSettings{}};
    // From here on nothing calls the status directly; its changes must arrive through the
    // settings, the manager and the session.
    Status status(Status::standardInputs(settings, manager, session));
    EXPECT_EQ(status.snapshot.get().statusText, "Following the system: Null Output");

    settings.update([](AppSettings& s) {
        s.audioOutputDeviceUID = "null:USB";
        s.audioOutputDeviceName = "USB";
    });
    // Writing the settings does not move the stream, so the session is activated separately on the
    // same device.
    session.activate({"null:USB", std::nullopt}, std::nullopt, std::nullopt, true);
    EXPECT_EQ(status.snapshot.get().statusText, "USB");
    EXPECT_TRUE(status.snapshot.get().isConnected);

    backend->removeDevice("null:USB");
    // The removal is noticed on the event loop, so the loop has to run before the snapshot can
    // change.
    ASSERT_TRUE(loop.runUntil([&] { return status.snapshot.get().isMissingSelected; }, testing::kPatience));
    EXPECT_EQ(status.snapshot.get().statusText, "USB (not connected)");
    // The missing device stays chosen in the settings, which lets it be picked up again when it is
    // reconnected.
    EXPECT_FALSE(settings.settings().audioOutputDeviceUID == std::nullopt) << "the status never writes settings";
}

}  // namespace
}  // namespace qarn
