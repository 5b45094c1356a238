// DeviceController: claim order, arrival and removal, the deactivated list, lock-all.
#include "ServiceFixture.h"

#include "common/system/LauncherClient.h"
#include "platform/service/ServiceTypes.h"
#include "service/DeviceOperator.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using fakes::FakeDrive;
using nsh::service::kDeviceArrival;
using nsh::service::kDeviceRemoveComplete;
using nsh::service::kDiskInterfaceGuid;
using nsh::service::kVolumeInterfaceGuid;
namespace v = vocabulary;

// Both paths are in lower case and differ in product and serial, while the fake drives are looked
// up by PROD_A or PROD_B. Tests therefore run them through normalisePath first, or hand over a
// path already in upper case such as X#PROD_A#1.
const std::wstring kDiskA = L"\\\\?\\usbstor#disk&ven_nemro&prod_a#sera#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const std::wstring kDiskB = L"\\\\?\\usbstor#disk&ven_nemro&prod_b#serb#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// The order of the features matters, because tests reach them by index. With the defaults, feature
// 0 is the button; with withButton false and lockable true, feature 0 is the lock; with both, the
// button is 0 and the lock is 1.
FakeDrive drive(const std::string& contains, const std::string& id, bool withButton = true, bool lockable = false)
{
    // The closing false leaves out the start-up thread, so these drives send nothing by themselves
    // after a delay.
    FakeDrive d{contains, id, {}, {v::kEventButtonClicked}, false};
    if (withButton)
        d.features.push_back({v::kButtonFeatures, {v::kCheckButtonClicked}});
    if (lockable)
        d.features.push_back({v::kLockFeatures, {v::kLock, v::kUnlock, v::kGetLockStatus}});
    return d;
}

TEST(DeviceControllerTest, ClaimOrderAndAppearNotification)
{
    ServiceFixture f;
    // Both factories would take PROD_A, so the order of this list decides: k7Entreprise comes
    // first and A1 wins over A2. PROD_B is known to the second factory alone, which is why its
    // built count ends at 1 and not 2.
    f.start({{"k7Entreprise", {drive("PROD_A", "A1")}}, {"Usb3Device", {drive("PROD_A", "A2"), drive("PROD_B", "B")}}});
    f.controller->onDeviceAppeared(DeviceController::normalisePath(kDiskA));
    f.controller->onDeviceAppeared(DeviceController::normalisePath(kDiskB));
    auto appeared = f.sentNamed(v::kDeviceAppeared);
    ASSERT_EQ(appeared.size(), 2u);
    EXPECT_EQ(appeared[0].arguments, (std::vector<std::string>{"A1", "k7Entreprise", "4137"}));
    EXPECT_EQ(appeared[1].arguments, (std::vector<std::string>{"B", "Usb3Device", "4137"}));
    EXPECT_EQ(appeared[0].kind, fakes::Sent::Kind::Notify);
    EXPECT_EQ(f.factories[1]->built, 1);

    // A factory that accepts but builds nothing passes the drive on to the next one.
    ServiceFixture g;
    g.start({{"k7Entreprise", {drive("PROD_A", "A1")}}, {"Usb3Device", {drive("PROD_A", "A2")}}});
    g.factories[0]->refuseBuild = true;
    g.controller->onDeviceAppeared(DeviceController::normalisePath(kDiskA));
    ASSERT_EQ(g.sentNamed(v::kDeviceAppeared).size(), 1u);
    EXPECT_EQ(g.sentNamed(v::kDeviceAppeared)[0].arguments[0], "A2");
}

TEST(DeviceControllerTest, StartUpEnumerationAndLateArrivalBuildOnce)
{
    ServiceFixture f;
    // The list of present disks has to be filled before enumeratePresentDevices runs, since that
    // call is what turns it into operators.
    f.presence.disks = {kDiskA};
    f.start({{"Usb3Device", {drive("PROD_A", "A")}}});
    f.controller->enumeratePresentDevices();
    // The arrival event of the same drive, queued during start-up, comes after the enumeration.
    auto bytes = ServiceFixture::record(kDiskInterfaceGuid, kDiskA);
    // The record carries the raw path, while the enumeration already built an operator for the
    // same drive. The two meet on the normalised path, so the second arrival is dropped: one
    // operator, one announcement, one build.
    f.controller->onDeviceInterfaceEvent(kDeviceArrival, bytes.data(), bytes.size());
    EXPECT_EQ(f.controller->presentOperators().size(), 1u);
    EXPECT_EQ(f.sentNamed(v::kDeviceAppeared).size(), 1u);
    EXPECT_EQ(f.factories[0]->built, 1);
    // The dropped arrival leaves its mark in the trace file. Reading the first line also shows
    // that nothing was traced before it, so an extra trace message during start-up or enumeration
    // would break this check.
    std::ifstream trace(f.root.path() / "var" / DeviceController::kTraceFile);
    std::string first;
    std::getline(trace, first);
    EXPECT_EQ(first, "a Device already exists with this device path : " + DeviceController::normalisePath(kDiskA));
}

// After the device events were interrupted, the present devices are listed again: a drive that
// went meanwhile is removed, one that came is built, one that stayed is kept as it was.
TEST(DeviceControllerTest, ListingAgainReconcilesWhatChangedMeanwhile)
{
    ServiceFixture f;
    f.presence.disks = {kDiskA};
    f.start({{"Usb3Device", {drive("PROD_A", "A"), drive("PROD_B", "B")}}});
    f.controller->enumeratePresentDevices();
    ASSERT_TRUE(f.registered("A"));
    // Forgets the announcement of A, so that the counts below cover the reconciling alone.
    f.bus.clear();

    // Swapping the list without sending any event stands for a removal of A and an arrival of B
    // that both went unnoticed.
    f.presence.disks = {kDiskB};
    f.controller->reconcilePresentDevices();
    EXPECT_FALSE(f.registered("A"));
    EXPECT_TRUE(f.registered("B"));
    ASSERT_EQ(f.sentNamed(v::kDeviceDisappeared).size(), 1u);
    EXPECT_EQ(f.sentNamed(v::kDeviceDisappeared)[0].arguments, std::vector<std::string>{"A"});
    ASSERT_EQ(f.sentNamed(v::kDeviceAppeared).size(), 1u);
    EXPECT_EQ(f.sentNamed(v::kDeviceAppeared)[0].arguments[0], "B");

    f.bus.clear();
    f.controller->reconcilePresentDevices();
    EXPECT_TRUE(f.bus.sent().empty());
    // One build for A and one for B. The second reconciling found the same single disk and had to
    // keep its operator, so the count stays at 2 and the bus stays silent.
    EXPECT_EQ(f.factories[0]->built, 2);
}

TEST(DeviceControllerTest, RemovalAndMalformedRecords)
{
    ServiceFixture f;
    f.start({{"Usb3Device", {drive("PROD_A", "A")}}});
    auto arrival = ServiceFixture::record(kDiskInterfaceGuid, kDiskA);
    f.controller->onDeviceInterfaceEvent(kDeviceArrival, arrival.data(), arrival.size());
    ASSERT_TRUE(f.registered("A"));

    // Records that lie about their size or type are never read.
    auto shortRecord = arrival;
    // Byte 0 is the low byte of the size field, so the record now claims at least 200 bytes while
    // the call below hands over 40.
    shortRecord[0] = 200;
    f.controller->onDeviceInterfaceEvent(kDeviceRemoveComplete, shortRecord.data(), 40);
    auto wrongType = arrival;
    // Byte 4 lies in the type field. The path and the size stay right, so the type is the one
    // reason to ignore this record.
    wrongType[4] = 3;
    f.controller->onDeviceInterfaceEvent(kDeviceRemoveComplete, wrongType.data(), wrongType.size());
    f.controller->onDeviceInterfaceEvent(kDeviceRemoveComplete, arrival.data(), 10);
    f.controller->onDeviceInterfaceEvent(kDeviceRemoveComplete, nullptr, 0);
    // This record is well formed but names a volume interface and another path, so it must not
    // take the disk away.
    auto volume = ServiceFixture::record(kVolumeInterfaceGuid, L"\\\\?\\STORAGE#VOLUME#1");
    f.controller->onDeviceInterfaceEvent(kDeviceRemoveComplete, volume.data(), volume.size());
    // One check covers all five calls above: claimed size too large, wrong type, cut off at 10
    // bytes, null data, and a volume.
    EXPECT_TRUE(f.sentNamed(v::kDeviceDisappeared).empty());

    // The changes above were made on copies, so this is still the record that announced the drive.
    // That it works now shows the others were refused for what was altered in them.
    f.controller->onDeviceInterfaceEvent(kDeviceRemoveComplete, arrival.data(), arrival.size());
    ASSERT_EQ(f.sentNamed(v::kDeviceDisappeared).size(), 1u);
    EXPECT_EQ(f.sentNamed(v::kDeviceDisappeared)[0].arguments, std::vector<std::string>{"A"});
    // Removal must also take the object off the bus. A command sent to the old id is answered with
    // an error that names the command first and the object second.
    f.bus.deliver("A", v::kGetDeviceFeatures, {});
    auto missing = f.sentNamed(v::kErrorNoSuchObject);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].arguments, (std::vector<std::string>{v::kGetDeviceFeatures, "A"}));
}

TEST(DeviceControllerTest, DuplicateAndEmptyIds)
{
    ServiceFixture f;
    // Two drives share an id and the third has none. The second SAME is renamed to SAME_2 so that
    // both can be addressed, and the drive with the empty id is neither announced nor kept, which
    // leaves two operators out of three arrivals.
    f.start({{"Usb3Device", {drive("PROD_A", "SAME"), drive("PROD_B", "SAME"), drive("PROD_C", "")}}});
    f.controller->onDeviceAppeared("X#PROD_A#1");
    f.controller->onDeviceAppeared("X#PROD_B#2");
    f.controller->onDeviceAppeared("X#PROD_C#3");
    auto appeared = f.sentNamed(v::kDeviceAppeared);
    ASSERT_EQ(appeared.size(), 2u);
    EXPECT_EQ(appeared[1].arguments[0], "SAME_2");
    EXPECT_EQ(f.controller->presentOperators().size(), 2u);
}

TEST(DeviceControllerTest, PresentDevicesAnswerOnlyTheRequester)
{
    ServiceFixture f;
    f.start({{"Usb3Device", {drive("PROD_A", "A")}}});
    f.bus.deliver(v::kDeviceControllerObject, v::kSendMePresentDevices, {}, "array");
    EXPECT_TRUE(f.bus.sent().empty()); // no drive, no answer

    f.controller->onDeviceAppeared("X#PROD_A#1");
    // The arrival itself sent a kDeviceAppeared notification. Without this clear it would be
    // counted along with the answer, which has the same command name and differs in being a Reply
    // to one receiver.
    f.bus.clear();
    f.bus.deliver(v::kDeviceControllerObject, v::kSendMePresentDevices, {}, "array");
    auto answers = f.sentNamed(v::kDeviceAppeared);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].kind, fakes::Sent::Kind::Reply);
    EXPECT_EQ(answers[0].receiverObject, "array");

    f.bus.deliver(v::kDeviceControllerObject, v::kSendMePresentDevices, {"extra"}, "array");
    auto wrong = f.sentNamed(v::kErrorWrongParams);
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_EQ(wrong[0].arguments, (std::vector<std::string>{v::kDeviceControllerObject, v::kSendMePresentDevices}));
}

TEST(DeviceControllerTest, DeactivatedListLoadsSavesAndSurvivesRestart)
{
    ServiceFixture f;
    std::filesystem::create_directories(f.root.path() / "var");
    // The blank lines and the missing last line end are deliberate: loading must skip the former
    // and still take id-a. The stream is a temporary, so the file is closed at the end of this
    // statement, before start reads it.
    std::ofstream(f.root.path() / "var" / DeviceController::kDeactivatedListFile) << "\nother\n\nid-a";
    f.start({{"Usb3Device", {drive("PROD_A", "ID-A"), drive("PROD_B", "B")}}});
    EXPECT_EQ(f.controller->deactivatedList(), (std::vector<std::string>{"other", "id-a"}));

    f.controller->onDeviceAppeared("X#PROD_A#1"); // its id is listed, in another letter case
    f.controller->onDeviceAppeared("X#PROD_B#2");
    f.bus.deliver("ID-A", v::kGetDeviceButtonState, {});
    f.bus.deliver("B", v::kSetDeviceButtonState, {"no"});
    // The last two messages are the answers for ID-A and B, in that order. ID-A is off because of
    // the loaded list, B because it was just switched off.
    auto states = f.bus.sent();
    EXPECT_EQ(states[states.size() - 2].arguments, std::vector<std::string>{"no"});
    EXPECT_EQ(states.back().arguments, std::vector<std::string>{"no"});
    auto* a = dynamic_cast<fakes::FakeOperator*>(f.controller->presentOperators()[0].get());
    // The drive was listed before it arrived, so its button must not have been polled even once.
    EXPECT_EQ(a->feature(0)->polls, 0);

    // A new controller (the service restarted) reads what the first wrote.
    f.controller.reset();
    // The fixture keeps its folder, so the new controller finds the file saved when B was switched
    // off. B was appended behind the loaded entries, and ID-A did not add a second spelling of
    // id-a.
    f.start({{"Usb3Device", {drive("PROD_B", "B")}}});
    EXPECT_EQ(f.controller->deactivatedList(), (std::vector<std::string>{"other", "id-a", "B"}));
    std::ifstream saved(f.root.path() / "var" / DeviceController::kDeactivatedListFile);
    std::string content((std::istreambuf_iterator<char>(saved)), {});
    // The whole file is compared, so saving must drop the blank lines and end every entry, the
    // last one included, with a line end.
    EXPECT_EQ(content, "other\nid-a\nB\n");
}

TEST(DeviceControllerTest, DataFolderIsCreatedAndLinksAreNotFollowed)
{
    ServiceFixture f;
    auto folder = f.root.path() / "var";
    std::filesystem::create_directories(folder);
    auto outside = f.root.path() / "outside.txt";
    std::ofstream(outside) << "keep\n";
    // The link sits where the trace file belongs and must exist before the controller starts; its
    // target has to keep its content.
    std::filesystem::create_symlink(outside, folder / DeviceController::kTraceFile);
    f.start({{"Usb3Device", {drive("PROD_A", "A")}}});
    f.controller->onDeviceAppeared("X#PROD_A#1");
    std::ifstream kept(outside);
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "keep");
    // The list file is there although no drive was switched off in this part. In the second part
    // below, switching A off has to create the folder as well.
    EXPECT_TRUE(std::filesystem::exists(folder / DeviceController::kDeactivatedListFile));

    ServiceFixture g; // no folder at all: it is made
    g.start({{"Usb3Device", {drive("PROD_A", "A")}}});
    g.controller->onDeviceAppeared("X#PROD_A#1");
    g.bus.deliver("A", v::kSetDeviceButtonState, {"no"});
    EXPECT_TRUE(std::filesystem::exists(g.root.path() / "var" / DeviceController::kDeactivatedListFile));
}

TEST(DeviceControllerTest, LockAllOnTheListedSessionEvents)
{
    using namespace nsh::service;
    // Within kind 6 the event decides. A console connect locks but a remote connect does not,
    // while both disconnects lock; the last row holds an event outside the named ones and must do
    // nothing.
    struct Case {
        uint32_t kind, event;
        bool locks;
    } cases[] = {
        {4, 0, true},
        {6, kConsoleConnect, true},
        {6, kConsoleDisconnect, true},
        {6, kRemoteConnect, false},
        {6, kRemoteDisconnect, true},
        {6, kSessionLogon, false},
        {6, kSessionLogoff, true},
        {6, kSessionLock, true},
        {6, kSessionUnlock, false},
        {6, 9, false},
    };
    for (const Case& c : cases) {
        ServiceFixture f;
        // Drive A has lock features alone and B a button alone, so feature 0 of the first operator
        // is the lock.
        f.start({{"k7Entreprise", {drive("PROD_A", "A", false, true), drive("PROD_B", "B", true, false)}}});
        f.controller->onDeviceAppeared("X#PROD_A#1");
        f.controller->onDeviceAppeared("X#PROD_B#2");
        auto* a = dynamic_cast<fakes::FakeOperator*>(f.controller->presentOperators()[0].get());
        a->feature(0)->failLock = true;
        f.bus.clear();
        f.controller->onSessionOrShutdown(c.kind, c.event);
        auto changed = f.sentNamed(v::kLockStatusChanged);
        // A lock that fails is still announced; the drive without lock features is left alone.
        EXPECT_EQ(changed.size(), c.locks ? 1u : 0u) << c.event;
        // The run is recorded even though failLock makes it fail, so this counts attempts: one for
        // a locking event, none otherwise.
        EXPECT_EQ(a->feature(0)->ran.size(), c.locks ? 1u : 0u) << c.event;
        if (c.locks) {
            EXPECT_EQ(changed[0].arguments, std::vector<std::string>{"A"});
        }
    }
}

TEST(DeviceControllerTest, BlinkPreferenceShowsTheNewDrive)
{
    ServiceFixture f;
    f.launcher.blink = true;
    f.start({{"Usb3Device", {drive("PROD_A", "A")}}});
    f.controller->onDeviceAppeared("X#PROD_A#1");
    // The launcher runs on another thread, so its calls have to be waited for. Two are expected:
    // the question about the preference, then ShowInfo with the drive's id.
    ASSERT_TRUE(nsh::test::waitFor([&] { return f.launcher.calls().size() >= 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(f.launcher.calls(),
              (std::vector<std::string>{"GetBlinkPreference", "Execute com.nemro.EventsActions.storagehub ShowInfo A"}));
}

// Every drive is announced, and its arrival returns to the main loop (which polls the buttons and
// answers the bus), before the launcher runs for it: at start-up and when drives are plugged in one
// after another. Each drive still gets its own question and its own ShowInfo, in the order the
// drives came, on a thread other than the main one.
TEST(DeviceControllerTest, DrivesAreAnnouncedBeforeTheLauncherRunsForThem)
{
    struct Case {
        const char* name;
        std::function<void(DeviceController&)> arrive;
    } cases[] = {
        {"start-up", [](DeviceController& c) { c.enumeratePresentDevices(); }},
        {"plugged in",
         [](DeviceController& c) {
             c.onDeviceAppeared("X#PROD_A#1");
             c.onDeviceAppeared("X#PROD_B#2");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture f;
        f.presence.disks = {kDiskA, kDiskB};
        f.start({{"Usb3Device", {drive("PROD_A", "A"), drive("PROD_B", "B")}}});
        // This mutex guards arrived, runs and early, which the launcher's thread and the test's
        // thread share.
        std::mutex lock;
        std::condition_variable changed;
        bool arrived = false;
        std::vector<std::string> runs;
        std::vector<std::string> early;
        const std::thread::id mainThread = std::this_thread::get_id();
        // The runner captures locals of this loop turn by reference, so it must be replaced before
        // they go out of scope, as the end of the turn does.
        setLauncherRunner([&](const std::vector<std::string>& words, std::vector<std::string>& lines) {
            // The wait below gives the lock up while it sleeps, so the test can set arrived. If
            // the launcher ran inside the arrival, nobody could set it: after one second the call
            // goes into early, and the test fails instead of hanging.
            std::unique_lock guard(lock);
            std::string call;
            for (const std::string& w : words)
                call += (call.empty() ? "" : " ") + w;
            // A run made while the arrivals still hold the main thread would wait here in vain.
            if (!changed.wait_for(guard, std::chrono::seconds(1), [&] { return arrived; }) ||
                std::this_thread::get_id() == mainThread)
                early.push_back(call);
            runs.push_back(call);
            changed.notify_all();
            // This line answers the question with yes, which is what brings about the ShowInfo
            // call that follows it.
            if (words.at(0) == "GetBlinkPreference")
                lines = {"*OK*"};
        });
        c.arrive(*f.controller);
        EXPECT_EQ(f.sentNamed(v::kDeviceAppeared).size(), 2u);
        // The lock is taken after the arrivals have returned, so arrived becomes true no sooner
        // than the main thread is free again.
        std::unique_lock guard(lock);
        arrived = true;
        changed.notify_all();
        // Two drives with two calls each make four. Waiting releases the lock, which the runner
        // needs to add its entries.
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return runs.size() == 4; }));
        EXPECT_EQ(runs, (std::vector<std::string>{"GetBlinkPreference", "Execute com.nemro.EventsActions.storagehub ShowInfo A",
                                                  "GetBlinkPreference", "Execute com.nemro.EventsActions.storagehub ShowInfo B"}));
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(early.empty()) << early.front();
        // The runner takes the same lock, so a run still under way could not finish if it were
        // held while the controller is torn down.
        guard.unlock();
        // The controller goes first, so that it is gone before the runner it calls is taken away.
        f.controller.reset();
        setLauncherRunner({});
    }
}

} // namespace
