// The status program in this test process under Xvfb, against the scripted service and the
// simulated machine's disks: the menu's entries and their commands, the blink, the late drive of
// code 1 and the refused code 2, the lock window (success, a refused lock, a busy volume with the
// forced-unmount window, the rescan on a worker), the unlock window (unknown user, wrong password,
// success, the drive unplugged while it is open) and the exit's lock requests. Screenshots of the
// menu's layouts and of both windows are kept under the build folder.
#include "statusitem/StatusItemGuiSupport.h"
#include "app/support/ShownTexts.h"

#include "app/support/ManagedDisplay.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "common/bus/MessageVocabulary.h"
#include "platform/window/NotificationWindow.h"
#include "security/NSHErrorUnmount.h"
#include "statusitem/NSHLockWindow.h"
#include "statusitem/NSHTrayIcon.h"
#include "statusitem/NSHUnlockWindow.h"
#include "platform/shell/ToolRun.h"
#include "security/MachineStatus.h"
#include "security/NSHSecurityRules.h"
#include "security/SecurityGuiSupport.h"

#include <wx/menu.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace nsh::test;
namespace v = vocabulary;
namespace w = nsh::window;

namespace {

// The lock and unlock windows' answer timers, fired by the test; each leaves the set with its window.
struct AnswerTimers {
    struct Timer final : NSHRepeatingTimer {
        explicit Timer(std::shared_ptr<std::set<Timer*>> all) : all(std::move(all)) { this->all->insert(this); }
        ~Timer() override { all->erase(this); }
        void start(std::chrono::milliseconds, std::function<void()> tick) override
        {
            this->tick = std::move(tick);
            running = true;
        }
        void stop() override { running = false; }
        bool isRunning() const override { return running; }
        std::shared_ptr<std::set<Timer*>> all;
        std::function<void()> tick;
        bool running = false;
    };
    std::shared_ptr<std::set<Timer*>> all = std::make_shared<std::set<Timer*>>();

    NSHTimerFactory factory()
    {
        return [all = all]() -> std::unique_ptr<NSHRepeatingTimer> { return std::make_unique<Timer>(all); };
    }
    // The wait ends without an answer in every window that waits; how many did.
    int fireRunning()
    {
        std::vector<Timer*> running;
        for (Timer* timer : *all)
            if (timer->running)
                running.push_back(timer);
        for (Timer* timer : running)
            if (all->count(timer) && timer->running) {
                timer->running = false;
                timer->tick();
            }
        return static_cast<int>(running.size());
    }
};

// The X key symbol of Escape.
constexpr unsigned long kEscapeKey = 0xff1b;

// What the lock window says of a lock the drive refused.
const wxString kRefusedLockText = wxString::FromUTF8(std::string(kLockRefusedText) + "\n" + kLockRefusedHint);

struct StatusItemGuiTest : ::testing::Test, StatusItemFixture {
    // A k7 drive on the machine's usb3 disk (two lettered volumes), locked or not, and a plain drive.
    ScriptedDrive k7(bool locked, const std::string& id = "K1", const std::string& disk = "usb3")
    {
        ScriptedDrive drive = standardDrive(v::kTypeK7Enterprise, id);
        drive.answers[v::kGetLockStatus] = {locked ? "1" : "0"};
        drive.answers[v::kGetDiskNumber] = {std::to_string(machineDiskNumber(disk))};
        drive.answers[v::kLock] = {"1"};
        drive.answers[v::kUnlock] = {"1"};
        return drive;
    }
    void SetUp() override { useMachine(); }
    void start(const std::vector<ScriptedDrive>& drives, const std::string& windowsVersion = "6.2")
    {
        if (windowsVersion != "6.2") {
            machine.reset();
            useMachine(windowsVersion);
        }
        ASSERT_TRUE(startWithDrives(drives));
    }
    NSHLockWindow* lockWindow() { return item().getLockWindow(); }
    NSHUnlockWindow* unlockWindow() { return item().getUnlockWindow(); }
    size_t lockRequests() { return service.requestsNamed(v::kLock, "K1").size(); }
    void postCopyData(uint64_t code, const std::string& id)
    {
        auto window = w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub Status Item");
        ASSERT_TRUE(window);
        w::WindowMessage message;
        message.message = w::kWmCopyData;
        message.copyDataCode = code;
        message.copyData = id + std::string(1, '\0');
        ASSERT_TRUE(w::postMessage(*window, message));
    }
    void type(wxTextCtrl* field, const char* text) { field->ChangeValue(wxString::FromUTF8(text)); }
};

ScriptedDrive zephyrDrive(StatusItemGuiTest& test)
{
    ScriptedDrive drive = standardDrive(v::kTypeZephyrMeld, "Z1");
    drive.answers[v::kGetDiskNumber] = {std::to_string(test.machineDiskNumber("zephyr"))};
    return drive;
}

// The volumes of a table the test changes, listed by whichever thread asks. While held, a call
// off the GUI thread waits to be let go, as a drive that answers slowly keeps its caller.
struct VolumeGate {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, NSHVolumeListing> table;
    bool held = false;
    int waiting = 0;
    bool calledOnGuiThread = false;
    int calls = 0;
    const std::thread::id gui = std::this_thread::get_id();

    void set(int disk, NSHVolumeListing listing)
    {
        std::lock_guard lock(mutex);
        table[disk] = std::move(listing);
    }
    void hold(bool on)
    {
        std::lock_guard lock(mutex);
        held = on;
        changed.notify_all();
    }
    bool isWaiting()
    {
        std::lock_guard lock(mutex);
        return waiting > 0;
    }
    static NSHVolumeLister lister(const std::shared_ptr<VolumeGate>& gate)
    {
        return [gate](int disk) {
            std::unique_lock lock(gate->mutex);
            ++gate->calls;
            if (std::this_thread::get_id() == gate->gui) {
                gate->calledOnGuiThread = true;
            } else {
                ++gate->waiting;
                gate->changed.notify_all();
                // Bounded only so that a failed test still ends.
                gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return !gate->held; });
                --gate->waiting;
            }
            return gate->table[disk];
        };
    }
    int callCount()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// The machine's fault delays, held until let go: a dismount on a drive with a delay fault waits
// here as on a drive that answers slowly.
struct DelayGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    int waiting = 0;

    void release()
    {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
    bool isWaiting()
    {
        std::lock_guard lock(mutex);
        return waiting > 0;
    }
    static nsh::simulator::Machine::Sleeper sleeper(const std::shared_ptr<DelayGate>& gate)
    {
        return [gate](std::chrono::milliseconds) {
            std::unique_lock lock(gate->mutex);
            ++gate->waiting;
            gate->changed.notify_all();
            // Bounded only so that a failed test still ends.
            gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return !gate->held; });
            --gate->waiting;
        };
    }
};

// Two drives of one name: each submenu carries its drive's serial number, as the lock window
// names the drive.
TEST_F(StatusItemGuiTest, TwoDrivesOfOneNameAreToldApartByTheirSerialNumbers)
{
    ScriptedDrive first = k7(false, "K1", "usb3"), second = k7(false, "K2", "zephyr");
    first.answers[v::kGetDeviceName] = second.answers[v::kGetDeviceName] = {"Nemro Lumen Desktop"};
    ASSERT_NO_FATAL_FAILURE(start({first, second}));
    NSHTrayMenu menu = icon->rightClick();
    std::vector<std::string> titles;
    for (const NSHTrayMenuEntry& entry : menu.entries)
        if (entry.kind == NSHTrayMenuEntry::Submenu)
            titles.push_back(entry.text);
    EXPECT_EQ(titles, (std::vector<std::string>{"Nemro Lumen Desktop (SN-K1)", "Nemro Lumen Desktop (SN-K2)"}));
    EXPECT_FALSE(keepMenuPicture(menu, "statusitem-menu-two-drives-of-one-name").empty());
    service.withhold(v::kLock);
    item().openLockWindow("K2");
    ASSERT_TRUE(pump([&] { return lockWindow() && lockWindow()->driveText() == "Nemro Lumen Desktop (SN-K2)"; }));
    EXPECT_FALSE(nsh::test::keepScreenshot(lockWindow(), "statusitem-lock-drive-of-a-repeated-name").empty());
    item().closeLockWindow();
}

TEST_F(StatusItemGuiTest, MenuLayoutsFollowTheDrivesAndEachEntryDoesItsAction)
{
    ASSERT_NO_FATAL_FAILURE(start({k7(false), zephyrDrive(*this)}));
    NSHTrayMenu menu = icon->rightClick();
    EXPECT_EQ(menu.describe(), (std::vector<std::string>{
                                   "112 > Drive K1", "  108 Lock device", "  -", "  109 Desk", "  110 DESK2", "  -",
                                   "  111 Nemro Storage Hub...", "115 > Drive Z1", "  113 zephyr Meld", "  -",
                                   "  114 Nemro Storage Hub...", "-", "103 Nemro Storage Hub...", "100 Exit"}));
    EXPECT_FALSE(keepMenuPicture(menu, "statusitem-menu-two-drives").empty());

    // The entries of that menu, as the desktop reports a choice.
    icon->choose(109);
    icon->choose(111);
    icon->choose(kTrayMainProgramId);
    EXPECT_EQ(asked, (std::vector<std::string>{"volume:H:\\", "show:K1", "openMain"}));
    icon->choose(108);
    ASSERT_TRUE(pump([&] { return lockRequests() == 1 && !lockWindow(); }));

    // One drive left: the flat form.
    service.removeDrive("Z1");
    ASSERT_TRUE(pump([&] { return devices().getDeviceCount() == 1; }));
    menu = icon->rightClick();
    EXPECT_EQ(menu.describe(), (std::vector<std::string>{"108 Drive K1", "109     Lock device", "-", "110     Desk",
                                                         "111     DESK2", "-", "103 Nemro Storage Hub...", "100 Exit"}));
    EXPECT_FALSE(keepMenuPicture(menu, "statusitem-menu-one-encrypted-drive").empty());
    // An entry of a menu whose drive has gone does nothing; a volume entry still opens its root.
    service.removeDrive("K1");
    ASSERT_TRUE(pump([&] { return devices().getDeviceCount() == 0; }));
    asked.clear();
    icon->choose(108);
    icon->choose(109);
    icon->choose(110);
    EXPECT_EQ(asked, (std::vector<std::string>{"volume:H:\\"}));
    EXPECT_EQ(lockWindow(), nullptr);
    menu = icon->rightClick();
    EXPECT_EQ(menu.describe(), (std::vector<std::string>{"103 Nemro Storage Hub...", "100 Exit"}));
    EXPECT_FALSE(keepMenuPicture(menu, "statusitem-menu-no-drive").empty());

    // A drive without lock features: its name and its volume.
    service.addDrive(zephyrDrive(*this));
    ASSERT_TRUE(pump([&] { return devices().getReadyDeviceCount() == 1; }));
    menu = listedMenu();
    EXPECT_EQ(menu.describe(), (std::vector<std::string>{"108 Drive Z1", "109     zephyr Meld", "-",
                                                         "103 Nemro Storage Hub...", "100 Exit"}));
    EXPECT_FALSE(keepMenuPicture(menu, "statusitem-menu-drive-without-lock").empty());

    asked.clear();
    icon->choose(kTrayExitId);
    EXPECT_EQ(asked, (std::vector<std::string>{"end", "endMain"}));
}

// The tray's menu shows drive names and volume labels as they stand: an "&" is no mnemonic.
TEST_F(StatusItemGuiTest, TheTraysMenuShowsNamesAsTheyStand)
{
    ScriptedDrive drive = k7(false);
    drive.answers[v::kGetDeviceName] = {"Tom&Jerry"};
    ASSERT_NO_FATAL_FAILURE(start({drive, zephyrDrive(*this)}));
    NSHTrayMenu menu = listedMenu();
    ASSERT_FALSE(menu.entries.empty());
    ASSERT_EQ(menu.entries[0].text, "Tom&Jerry");
    wxMenu shown;
    appendTrayMenuEntries(shown, menu.entries);
    wxMenuItem* first = shown.FindItemByPosition(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetItemLabelText(), "Tom&Jerry");
    ASSERT_NE(first->GetSubMenu(), nullptr);
    EXPECT_EQ(first->GetSubMenu()->FindItemByPosition(0)->GetItemLabelText(), "Lock device");
}

TEST_F(StatusItemGuiTest, TheMenuIsBuiltAtOnceFromVolumeListsKeptOffTheGuiThread)
{
    auto gate = std::make_shared<VolumeGate>();
    int disk = machineDiskNumber("usb3");
    gate->set(disk, {1, {{"E:\\", "Data"}}});
    volumes = VolumeGate::lister(gate);
    ASSERT_NO_FATAL_FAILURE(start({k7(false)}));
    const std::vector<std::string> before{"108 Drive K1", "109     Lock device", "-", "110     Data", "-",
                                          "103 Nemro Storage Hub...", "100 Exit"};
    ASSERT_TRUE(pump([&] { return icon->rightClick().describe() == before; }));

    // The drive turns slow while a lock change has its volumes listed again: the listing waits,
    // the right click does not, and shows the lists as they were.
    gate->hold(true);
    gate->set(disk, {2, {{"E:\\", "Data"}, {"F:\\", "Photos"}}});
    item().deviceNotification(kNotificationLockStatus);
    ASSERT_TRUE(pump([&] { return gate->isWaiting(); }));
    int changes = icon->menuChanges;
    EXPECT_EQ(icon->rightClick().describe(), before);
    // The rest of the program answers meanwhile.
    icon->choose(entryId("    Lock device"));
    ASSERT_NE(lockWindow(), nullptr);
    EXPECT_TRUE(lockWindow()->IsShown());
    item().closeLockWindows();

    // The listing ends: the icon is told, and the next menu has the new volume.
    gate->hold(false);
    ASSERT_TRUE(pump([&] { return icon->menuChanges > changes; }));
    EXPECT_EQ(icon->rightClick().describe(),
              (std::vector<std::string>{"108 Drive K1", "109     Lock device", "-", "110     Data", "111     Photos",
                                        "-", "103 Nemro Storage Hub...", "100 Exit"}));
    EXPECT_FALSE(gate->calledOnGuiThread);
}

TEST_F(StatusItemGuiTest, TheIconBlinksFourTimesAndARestartCountsAgain)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    item().startBlink();
    icon->pictures.clear();
    for (int tick = 0; tick < kBlinkTicks; ++tick)
        item().blinkStep();
    using P = NSHTrayIcon::Picture;
    EXPECT_EQ(icon->pictures, (std::vector<P>{P::kBlinkPicture, P::kMainPicture, P::kBlinkPicture, P::kMainPicture,
                                              P::kMainPicture}));
    EXPECT_FALSE(item().isBlinking());

    item().startBlink();
    item().blinkStep();
    item().blinkStep();
    item().startBlink();
    for (int tick = 0; tick < kBlinkTicks - 1; ++tick)
        item().blinkStep();
    EXPECT_TRUE(item().isBlinking());
    item().blinkStep();
    EXPECT_FALSE(item().isBlinking());
    EXPECT_EQ(item().picture(), P::kMainPicture);
}

TEST_F(StatusItemGuiTest, CodeOneWaitsForALateDriveAndCodeTwoFromOutsideIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    postCopyData(kCopyDataLockUnlock, "K1");
    ASSERT_TRUE(pump([&] { return item().waitingDevices().size() == 1; }));
    settle();
    EXPECT_EQ(unlockWindow(), nullptr);
    service.addDrive(k7(true));
    ASSERT_TRUE(pump([&] { return unlockWindow() && unlockWindow()->IsShown(); }));
    EXPECT_TRUE(item().waitingDevices().empty());
    EXPECT_EQ(unlockWindow()->deviceId(), "K1");
    item().closeLockWindows();

    // Code 2 is the program's own; from another process it opens nothing.
    postCopyData(kCopyDataLockUnlockReady, "K1");
    settle();
    EXPECT_EQ(unlockWindow(), nullptr);
    EXPECT_EQ(lockWindow(), nullptr);
}

TEST_F(StatusItemGuiTest, CodeOneIdsThatNeverBecomeDrivesAreBoundedAndLetGo)
{
    auto now = std::chrono::steady_clock::now();
    clock = [&] { return now; };
    ASSERT_NO_FATAL_FAILURE(start({}));
    // A sender of many ids: the list keeps the newest, a repeated id moves to the end.
    for (int n = 0; n < 100; ++n)
        postCopyData(kCopyDataLockUnlock, "ghost-" + std::to_string(n));
    postCopyData(kCopyDataLockUnlock, "ghost-80");
    ASSERT_TRUE(pump([&] { return !item().waitingDevices().empty() && item().waitingDevices().back() == "ghost-80"; }));
    std::vector<std::string> waiting = item().waitingDevices();
    EXPECT_EQ(waiting.size(), kMaxWaitingDevices);
    EXPECT_EQ(waiting.front(), "ghost-68");
    EXPECT_EQ(std::count(waiting.begin(), waiting.end(), "ghost-80"), 1);

    // Past the limit every id is let go; a drive of that id that comes later opens nothing.
    postCopyData(kCopyDataLockUnlock, "K1");
    ASSERT_TRUE(pump([&] { return item().waitingDevices().back() == "K1"; }));
    now += kWaitForDeviceLimit;
    item().waitForDeviceTick();
    EXPECT_TRUE(item().waitingDevices().empty());
    service.addDrive(k7(true));
    ASSERT_TRUE(pump([&] { return devices().getReadyDeviceCount() == 1; }));
    settle();
    item().waitForDeviceTick();
    EXPECT_EQ(unlockWindow(), nullptr);
}

TEST_F(StatusItemGuiTest, ARefusedLockIsToldAndASuccessfulOneCloses)
{
    ScriptedDrive drive = k7(false);
    ASSERT_NO_FATAL_FAILURE(start({drive}));
    service.withhold(v::kLock);
    icon->choose(entryId("    Lock device"));
    ASSERT_TRUE(pump([&] { return lockRequests() == 1; }));
    ASSERT_NE(lockWindow(), nullptr);
    EXPECT_TRUE(lockWindow()->isSpinning());
    EXPECT_EQ(lockWindow()->messageText(), "Unmounting volumes...");
    EXPECT_FALSE(keepWindowPicture(lockWindow(), "statusitem-lock-window").empty());

    service.answerRequest(service.requestsNamed(v::kLock).back(), "Command_Lock_Result", {"0"});
    ASSERT_TRUE(pump([&] { return lockWindow() && !lockWindow()->isSpinning(); }));
    EXPECT_TRUE(lockWindow()->IsShown());
    EXPECT_EQ(lockWindow()->messageText(), kRefusedLockText);
    EXPECT_TRUE(lockWindow()->getCloseButton()->IsShown());
    EXPECT_FALSE(keepWindowPicture(lockWindow(), "statusitem-lock-refused").empty());
    // The user's Escape, with no window manager on the display, closes it.
    ASSERT_TRUE(giveKeyboard(lockWindow()));
    ASSERT_TRUE(pressKey(kEscapeKey));
    ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));

    // Another try in the same window; this time the drive locks and the window goes.
    icon->choose(entryId("    Lock device"));
    ASSERT_TRUE(pump([&] { return lockRequests() == 2; }));
    service.answerRequest(service.requestsNamed(v::kLock).back(), "Command_Lock_Result", {"1"});
    ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));
}

TEST_F(StatusItemGuiTest, ABusyVolumeShowsTheCountdownWhoseChoicesCancelForceOrRetry)
{
    ASSERT_NO_FATAL_FAILURE(start({k7(false)}));
    std::string error;
    ASSERT_TRUE(machine->machine().setInUse("usb3", true, error)) << error;
    int lockEntry = entryId("    Lock device");
    icon->choose(lockEntry);
    ASSERT_TRUE(pump([&] { return lockWindow() && lockWindow()->getErrorUnmount()->IsShown(); }));
    NSHErrorUnmount* dialog = lockWindow()->getErrorUnmount();
    EXPECT_TRUE(dialog->isCounting());
    EXPECT_FALSE(dialog->isRetryShown());
    EXPECT_EQ(lockRequests(), 0u);
    EXPECT_FALSE(keepWindowPicture(dialog, "statusitem-lock-busy-volume").empty());

    // Cancel: the window closes and nothing is locked.
    click(dialog->getCancelButton());
    ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));
    settle();
    EXPECT_EQ(lockRequests(), 0u);

    // Retry starts over (still busy: asked again); Force sends the lock.
    icon->choose(lockEntry);
    ASSERT_TRUE(pump([&] { return lockWindow() && lockWindow()->getErrorUnmount()->IsShown(); }));
    click(lockWindow()->getErrorUnmount()->getRetryButton());
    ASSERT_TRUE(pump([&] { return lockWindow() && !lockWindow()->isWorking() && lockWindow()->getErrorUnmount()->IsShown(); }));
    EXPECT_EQ(lockRequests(), 0u);
    click(lockWindow()->getErrorUnmount()->getForceButton());
    ASSERT_TRUE(pump([&] { return lockRequests() == 1 && lockWindow() == nullptr; }));
}

TEST_F(StatusItemGuiTest, TheRescanAfterTheAnswerRunsOnAWorkerWhileTheWindowStaysLive)
{
    nsh::shell::setToolFolder(binaryFolder().parent_path() / "bin");
    ASSERT_NO_FATAL_FAILURE(start({k7(false)}, "6.1"));
    icon->choose(entryId("    Lock device"));
    ASSERT_TRUE(pump([&] { return lockRequests() == 1; }));
    // The answer came at once; the rescan's pauses run while the GUI thread goes on.
    ASSERT_TRUE(pump([&] { return lockWindow() && lockWindow()->isWorking(); }));
    bool served = false;
    bool stillWorking = false;
    statusApp->CallAfter([&] {
        served = true;
        stillWorking = lockWindow() && lockWindow()->isWorking();
    });
    ASSERT_TRUE(pump([&] { return served; }));
    EXPECT_TRUE(stillWorking);
    ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));
    nsh::shell::setToolFolder({});
}

TEST_F(StatusItemGuiTest, UnpluggingTheDriveWhileItLocksSaysItIsGoneAndALateAnswerChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(start({k7(false)}));
    service.withhold(v::kLock);
    icon->choose(entryId("    Lock device"));
    ASSERT_TRUE(pump([&] { return lockRequests() == 1; }));
    service.removeDrive("K1");
    ASSERT_TRUE(pump([&] { return devices().getDeviceCount() == 0; }));
    NSHLockWindow* window = lockWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->IsShown());
    EXPECT_EQ(window->messageText(), "The device is no longer connected.");
    EXPECT_FALSE(window->isSpinning());
    EXPECT_FALSE(keepWindowPicture(window, "statusitem-lock-drive-gone").empty());

    // The service's answer for the gone drive comes after all: the window neither closes nor
    // changes its text; its close box still closes it.
    service.answerRequest(service.requestsNamed(v::kLock).back(), "Command_Lock_Result", {"1"});
    settle();
    ASSERT_EQ(lockWindow(), window);
    EXPECT_EQ(window->messageText(), "The device is no longer connected.");
    EXPECT_FALSE(window->isWorking());
    window->Close();
    ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));
}

TEST_F(StatusItemGuiTest, UnpluggingTheDriveDuringTheRescanAfterARefusedLockKeepsItGone)
{
    nsh::shell::setToolFolder(binaryFolder().parent_path() / "bin");
    ASSERT_NO_FATAL_FAILURE(start({k7(false)}, "6.1"));
    service.withhold(v::kLock);
    icon->choose(entryId("    Lock device"));
    ASSERT_TRUE(pump([&] { return lockRequests() == 1; }));
    service.answerRequest(service.requestsNamed(v::kLock).back(), "Command_Lock_Result", {"0"});
    // The refusal's rescan runs (seconds of pauses on this system version); the drive goes meanwhile.
    ASSERT_TRUE(pump([&] { return lockWindow() && lockWindow()->isWorking(); }));
    service.removeDrive("K1");
    ASSERT_TRUE(pump([&] { return devices().getDeviceCount() == 0; }));
    EXPECT_TRUE(lockWindow()->isWorking());
    ASSERT_TRUE(pump([&] { return !lockWindow()->isWorking(); }));
    EXPECT_EQ(lockWindow()->messageText(), "The device is no longer connected.");
    nsh::shell::setToolFolder({});
}

// One drive's lock at a time, each whole: a lock asked for another drive while the first one's
// dismount runs (from the menu, or as code 1 from the launcher) waits its turn, shown in the
// window; the first drive gets its own "Command_Lock" after its own dismount, and only then the
// second drive's dismount and lock run. Each request has its own reply-to object: a repeated answer
// for the first drive is not taken as the second's. Locked both, the window closes; a refusal of
// the first is told by name when the second is through.
struct TwoLocks {
    bool fromLauncher;
    const char* firstAnswer;
};

struct StatusItemTwoLocksTest : StatusItemGuiTest, ::testing::WithParamInterface<TwoLocks> {
    // The volumes of the machine's drive NAME that are mounted now.
    size_t mountedVolumes(const std::string& name)
    {
        size_t mounted = 0;
        const nlohmann::json status = machine->machine().status();
        for (const auto& d : status["drives"])
            if (d["name"] == name)
                for (const auto& volume : d["volumes"])
                    mounted += volume["mounted"].get<bool>() ? 1 : 0;
        return mounted;
    }
    // The id of the lock entry in the drive's submenu.
    int lockEntryOf(const std::string& name)
    {
        bool inside = false;
        for (const std::string& line : icon->rightClick().describe()) {
            if (line.find("> ") != std::string::npos)
                inside = line.substr(line.find("> ") + 2) == name;
            else if (inside && line.find(" Lock device") != std::string::npos)
                return std::stoi(line);
        }
        return 0;
    }
};

TEST_P(StatusItemTwoLocksTest, ALockAskedForAnotherDriveWaitsItsTurnAndRunsWhole)
{
    const TwoLocks c = GetParam();
    auto listings = std::make_shared<VolumeGate>();
    volumes = VolumeGate::lister(listings);
    ASSERT_NO_FATAL_FAILURE(start({k7(false, "K1", "usb3"), k7(false, "K2", "zephyr")}));
    service.withhold(v::kLock);
    auto dismount = std::make_shared<DelayGate>();
    machine->machine().setSleeper(DelayGate::sleeper(dismount));
    nsh::simulator::Fault slow;
    slow.drive = "usb3";
    slow.call = "control";
    slow.delayMs = 1;
    machine->machine().addFault(slow);

    item().openLockWindow("K1");
    ASSERT_TRUE(pump([&] { return dismount->isWaiting(); }));
    if (c.fromLauncher) {
        postCopyData(kCopyDataLockUnlock, "K2");
    } else {
        int entry = lockEntryOf("Drive K2");
        ASSERT_NE(entry, 0);
        icon->choose(entry);
    }
    ASSERT_TRUE(pump([&] { return lockWindow()->waitingDevices() == std::vector<std::string>{"K2"}; }));
    EXPECT_EQ(lockWindow()->deviceId(), "K1");
    EXPECT_EQ(lockWindow()->driveText(), "Drive K1");
    EXPECT_EQ(lockWindow()->waitingText(), "Waiting: Drive K2");
    EXPECT_TRUE(lockWindow()->isSpinning());
    if (c.fromLauncher) {
        EXPECT_FALSE(keepWindowPicture(lockWindow(), "statusitem-lock-second-waiting").empty());
    }
    EXPECT_TRUE(service.requestsNamed(v::kLock).empty());

    // The first dismount ends: the first drive's lock goes, and nothing for the second, whose
    // volume is still mounted.
    dismount->release();
    ASSERT_TRUE(pump([&] { return lockRequests() == 1; }));
    EXPECT_EQ(mountedVolumes("usb3"), 0u);
    EXPECT_EQ(mountedVolumes("zephyr"), 1u);
    settle();
    EXPECT_TRUE(service.requestsNamed(v::kLock, "K2").empty());
    ScriptedRequest first = service.requestsNamed(v::kLock, "K1")[0];
    service.answerRequest(first, "Command_Lock_Result", {c.firstAnswer});

    // The second drive's turn: its dismount, then its own lock with a reply-to of its own.
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kLock, "K2").size() == 1; }));
    EXPECT_EQ(mountedVolumes("zephyr"), 0u);
    EXPECT_EQ(lockWindow()->deviceId(), "K2");
    EXPECT_EQ(lockWindow()->driveText(), "Drive K2");
    EXPECT_EQ(lockWindow()->waitingText(), "");
    ScriptedRequest second = service.requestsNamed(v::kLock, "K2")[0];
    EXPECT_NE(second.replyToObject, first.replyToObject);
    service.answerRequest(first, "Command_Lock_Result", {"1"});
    settle();
    ASSERT_NE(lockWindow(), nullptr);
    EXPECT_TRUE(lockWindow()->isSpinning());
    service.answerRequest(second, "Command_Lock_Result", {"1"});
    if (std::string(c.firstAnswer) == "1") {
        ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));
    } else {
        ASSERT_TRUE(pump([&] { return lockWindow() && !lockWindow()->isSpinning(); }));
        EXPECT_EQ(lockWindow()->messageText(), "Drive K1:\n" + kRefusedLockText);
        EXPECT_FALSE(keepWindowPicture(lockWindow(), "statusitem-lock-first-refused-second-locked").empty());
        item().closeLockWindows();
    }
    EXPECT_EQ(service.requestsNamed(v::kLock).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Requests, StatusItemTwoLocksTest,
                         ::testing::Values(TwoLocks{false, "1"}, TwoLocks{true, "1"}, TwoLocks{false, "0"}),
                         [](const ::testing::TestParamInfo<TwoLocks>& info) {
                             return std::string(info.param.fromLauncher ? "Launcher" : "Menu") +
                                    (std::string(info.param.firstAnswer) == "1" ? "BothLocked" : "FirstRefused");
                         });

// A lock's dismount starts only once no volume listing runs, whatever opened the window (the menu,
// or a request handed over by the launcher), and no listing starts until the lock is through: a
// listing opens the volumes the dismount lets go.
struct StatusItemListingLockTest : StatusItemGuiTest, ::testing::WithParamInterface<bool> {};

TEST_P(StatusItemListingLockTest, ALockDismountsOnlyOnceNoVolumeListingRunsAndNoneStartsUntilItIsThrough)
{
    const bool handedOver = GetParam();
    auto gate = std::make_shared<VolumeGate>();
    gate->set(machineDiskNumber("usb3"), {1, {{"E:\\", "Data"}}});
    volumes = VolumeGate::lister(gate);
    ASSERT_NO_FATAL_FAILURE(start({k7(false)}));
    ASSERT_TRUE(volumesListed());
    service.withhold(v::kLock);
    gate->hold(true);
    item().refreshVolumes();
    ASSERT_TRUE(pump([&] { return gate->isWaiting(); }));

    if (handedOver)
        postCopyData(kCopyDataLockUnlock, "K1");
    else
        icon->choose(entryId("    Lock device"));
    ASSERT_TRUE(pump([&] { return lockWindow() && lockWindow()->IsShown(); }));
    settle();
    EXPECT_TRUE(lockWindow()->isUnderWay());
    EXPECT_FALSE(lockWindow()->isWorking());
    EXPECT_EQ(lockRequests(), 0u);

    // The listing ends: the dismount runs and the lock goes; the periodic check meanwhile
    // lists nothing.
    gate->hold(false);
    ASSERT_TRUE(pump([&] { return lockRequests() == 1; }));
    int calls = gate->callCount();
    item().refreshVolumes();
    settle();
    EXPECT_EQ(gate->callCount(), calls);
    EXPECT_FALSE(item().volumeWatch().isListing());

    // Locked, the window goes and the ask kept meanwhile is served.
    service.answerRequest(service.requestsNamed(v::kLock).back(), "Command_Lock_Result", {"1"});
    ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));
    ASSERT_TRUE(pump([&] { return gate->callCount() > calls; }));
}

INSTANTIATE_TEST_SUITE_P(Openings, StatusItemListingLockTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "HandedOver" : "FromTheMenu"; });

// An unlock asked for another drive while one is under way waits its turn, named in the window;
// once the first drive is unlocked, the window serves the second instead of closing.
TEST_F(StatusItemGuiTest, AnUnlockAskedForAnotherDriveWhileOneIsUnderWayWaitsItsTurn)
{
    // The second drive's name, from the service, has an "&": the windows show it as it stands.
    ScriptedDrive second = k7(true, "K2", "zephyr");
    second.answers[v::kGetDeviceName] = {"Tom&Jerry"};
    ASSERT_NO_FATAL_FAILURE(start({k7(true, "K1", "usb3"), second}));
    service.withhold(v::kUnlock);
    item().openUnlockWindow("K1");
    NSHUnlockWindow* window = unlockWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->driveText(), "");
    type(window->getLoginField(), "admin");
    type(window->getPasswordField(), "right");
    click(window->getOkButton());
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock, "K1").size() == 1; }));

    postCopyData(kCopyDataLockUnlock, "K2");
    ASSERT_TRUE(pump([&] { return window->waitingDevices() == std::vector<std::string>{"K2"}; }));
    EXPECT_EQ(window->deviceId(), "K1");
    EXPECT_EQ(window->driveText(), "Drive K1");
    EXPECT_EQ(window->waitingText(), "Waiting: Tom&Jerry");
    EXPECT_TRUE(showsText(window, "Waiting: Tom&Jerry"));
    EXPECT_TRUE(window->isSpinning());
    EXPECT_FALSE(keepWindowPicture(window, "statusitem-unlock-second-waiting").empty());

    ScriptedRequest first = service.requestsNamed(v::kUnlock, "K1")[0];
    service.answerRequest(first, "Command_Unlock_Result", {"1"});
    ASSERT_TRUE(pump([&] { return window->deviceId() == "K2"; }));
    EXPECT_EQ(unlockWindow(), window);
    EXPECT_EQ(window->driveText(), "Tom&Jerry");
    EXPECT_TRUE(showsText(window, "Tom&Jerry"));
    EXPECT_EQ(window->waitingText(), "");
    EXPECT_FALSE(window->isSpinning());
    EXPECT_TRUE(window->getLoginField()->IsEnabled());
    EXPECT_TRUE(window->getLoginField()->GetValue().empty());
    EXPECT_TRUE(service.requestsNamed(v::kUnlock, "K2").empty());

    // The first drive's answer again finds no receiver; the second drive's own closes the window.
    type(window->getLoginField(), "admin");
    type(window->getPasswordField(), "right");
    click(window->getOkButton());
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock, "K2").size() == 1; }));
    service.answerRequest(first, "Command_Unlock_Result", {"1"});
    settle();
    ASSERT_EQ(unlockWindow(), window);
    EXPECT_TRUE(window->isSpinning());
    service.answerRequest(service.requestsNamed(v::kUnlock, "K2")[0], "Command_Unlock_Result", {"1"});
    ASSERT_TRUE(pump([&] { return unlockWindow() == nullptr; }));
}

TEST_F(StatusItemGuiTest, UnlockWindowUnknownUserWrongPasswordThenSuccess)
{
    ASSERT_NO_FATAL_FAILURE(start({k7(true)}));
    service.withhold(v::kUnlock);
    icon->choose(entryId("    Unlock device..."));
    ASSERT_NE(unlockWindow(), nullptr);
    NSHUnlockWindow* window = unlockWindow();
    EXPECT_TRUE(window->IsShown());
    EXPECT_FALSE(keepWindowPicture(window, "statusitem-unlock-window").empty());

    type(window->getLoginField(), "Admin");
    type(window->getPasswordField(), "secret");
    click(window->getOkButton());
    EXPECT_EQ(window->errorText(), "User not found");
    EXPECT_TRUE(window->getLoginField()->GetValue().empty());
    EXPECT_TRUE(service.requestsNamed(v::kUnlock).empty());

    type(window->getLoginField(), "admin");
    type(window->getPasswordField(), "wrong");
    click(window->getOkButton());
    EXPECT_TRUE(window->isSpinning());
    EXPECT_FALSE(window->getOkButton()->IsEnabled());
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock).size() == 1; }));
    EXPECT_EQ(service.requestsNamed(v::kUnlock)[0].arguments, (std::vector<std::string>{"1", "wrong"}));
    service.answerRequest(service.requestsNamed(v::kUnlock).back(), "Command_Unlock_Result", {"0"});
    ASSERT_TRUE(pump([&] { return !window->isSpinning(); }));
    EXPECT_EQ(window->errorText(), "Wrong password");
    EXPECT_EQ(window->GetSize(), wxSize(400, 265));
    EXPECT_TRUE(window->getPasswordField()->GetValue().empty());
    EXPECT_TRUE(window->getOkButton()->IsEnabled());
    EXPECT_FALSE(keepWindowPicture(window, "statusitem-unlock-wrong-password").empty());

    type(window->getLoginField(), "admin");
    type(window->getPasswordField(), "right");
    // Return in the password field answers as OK does.
    wxKeyEvent enter(wxEVT_CHAR_HOOK);
    enter.m_keyCode = WXK_RETURN;
    enter.SetEventObject(window->getPasswordField());
    window->GetEventHandler()->ProcessEvent(enter);
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock).size() == 2; }));
    service.answerRequest(service.requestsNamed(v::kUnlock).back(), "Command_Unlock_Result", {"1"});
    ASSERT_TRUE(pump([&] { return unlockWindow() == nullptr; }));
}

TEST_F(StatusItemGuiTest, AnUnlockThatNeverReachedTheDriveIsNoWrongPassword)
{
    ASSERT_NO_FATAL_FAILURE(start({k7(true)}));
    service.withhold(v::kUnlock);
    icon->choose(entryId("    Unlock device..."));
    NSHUnlockWindow* window = unlockWindow();
    ASSERT_NE(window, nullptr);
    type(window->getLoginField(), "admin");
    type(window->getPasswordField(), "right");
    click(window->getOkButton());
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock).size() == 1; }));
    service.answerRequest(service.requestsNamed(v::kUnlock).back(), "Command_Unlock_Result", {"0", v::kDriveMisconfigured});
    ASSERT_TRUE(pump([&] { return !window->isSpinning(); }));
    EXPECT_EQ(window->errorText(), "The drive cannot be reached");
    EXPECT_TRUE(window->getOkButton()->IsEnabled());
    EXPECT_FALSE(keepWindowPicture(window, "statusitem-unlock-drive-misconfigured").empty());
}

TEST_F(StatusItemGuiTest, UnpluggingTheDriveWithItsUnlockWindowOpenSaysItIsGone)
{
    ASSERT_NO_FATAL_FAILURE(start({k7(true)}));
    icon->choose(entryId("    Unlock device..."));
    ASSERT_NE(unlockWindow(), nullptr);
    type(unlockWindow()->getLoginField(), "admin");
    service.removeDrive("K1");
    ASSERT_TRUE(pump([&] { return devices().getDeviceCount() == 0; }));
    NSHUnlockWindow* window = unlockWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->errorText(), "The device is no longer connected.");
    EXPECT_FALSE(window->getOkButton()->IsEnabled());
    EXPECT_FALSE(keepWindowPicture(window, "statusitem-unlock-drive-gone").empty());
    // Nothing reaches the gone drive, and the window still closes.
    window->login();
    EXPECT_TRUE(service.requestsNamed(v::kUnlock).empty());
    click(window->getCancelButton());
    ASSERT_TRUE(pump([&] { return unlockWindow() == nullptr; }));
}

// Both windows moved apart and the screen area they cover kept as NAME.png (with their frames
// where a window manager draws them).
std::string keepSideBySide(wxTopLevelWindow* left, wxTopLevelWindow* right, const std::string& name)
{
    left->Move(20, 60);
    right->Move(440, 60);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
    }
    wxRect area(left->GetScreenPosition(), left->GetSize());
    for (const wxTopLevelWindow* window : {left, right})
        if (auto frame = nsh::test::managedFrame(window))
            area.Union(*frame);
        else
            area.Union(wxRect(window->GetScreenPosition(), window->GetSize()));
    area.Inflate(8);
    return keepScreenArea(area, name);
}

// Each window's own end closes that window alone: an unlock that goes through leaves the lock
// window dismounting another drive, and that drive's lock still runs whole. A window closed while
// its dismount runs is hidden at once and let go when the dismount ends; the GUI thread serves
// meanwhile and no lock is sent for it. WM_COMMAND 5 from outside still closes both.
TEST_F(StatusItemGuiTest, EachWindowsOwnEndClosesItAloneAndAWindowWhoseDismountRunsGoesWhenItEnds)
{
    // The menu's volume lists come from a table, so that only the dismounts meet the slow drive.
    volumes = VolumeGate::lister(std::make_shared<VolumeGate>());
    ASSERT_NO_FATAL_FAILURE(start({k7(false, "K1", "usb3"), k7(true, "K2", "zephyr")}));
    service.withhold(v::kLock);
    service.withhold(v::kUnlock);
    nsh::simulator::Fault slow;
    slow.drive = "usb3";
    slow.call = "control";
    slow.delayMs = 1;
    machine->machine().addFault(slow);
    auto dismount = std::make_shared<DelayGate>();
    machine->machine().setSleeper(DelayGate::sleeper(dismount));

    item().openLockWindow("K1");
    ASSERT_TRUE(pump([&] { return dismount->isWaiting(); }));
    item().openUnlockWindow("K2");
    NSHUnlockWindow* unlock = unlockWindow();
    ASSERT_NE(unlock, nullptr);
    EXPECT_FALSE(keepSideBySide(lockWindow(), unlock, "statusitem-lock-and-unlock-side-by-side").empty());
    type(unlock->getLoginField(), "admin");
    type(unlock->getPasswordField(), "right");
    click(unlock->getOkButton());
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock, "K2").size() == 1; }));
    service.answerRequest(service.requestsNamed(v::kUnlock, "K2")[0], "Command_Unlock_Result", {"1"});
    ASSERT_TRUE(pump([&] { return unlockWindow() == nullptr; }));
    ASSERT_NE(lockWindow(), nullptr);
    EXPECT_TRUE(lockWindow()->IsShown());
    EXPECT_TRUE(lockWindow()->isSpinning());
    dismount->release();
    ASSERT_TRUE(pump([&] { return lockRequests() == 1; }));
    service.answerRequest(service.requestsNamed(v::kLock, "K1")[0], "Command_Lock_Result", {"1"});
    ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));

    // The close box while the dismount runs.
    auto second = std::make_shared<DelayGate>();
    machine->machine().setSleeper(DelayGate::sleeper(second));
    item().openLockWindow("K1");
    ASSERT_TRUE(pump([&] { return second->isWaiting() && lockWindow()->isWorking(); }));
    lockWindow()->Close();
    EXPECT_EQ(lockWindow(), nullptr);
    EXPECT_EQ(item().retiredWindowCount(), 1u);
    bool served = false;
    statusApp->CallAfter([&] { served = true; });
    ASSERT_TRUE(pump([&] { return served; }));
    EXPECT_TRUE(second->isWaiting());
    second->release();
    ASSERT_TRUE(pump([&] { return item().retiredWindowCount() == 0; }));
    settle();
    EXPECT_EQ(lockRequests(), 1u);

    // From outside, both go.
    auto third = std::make_shared<DelayGate>();
    machine->machine().setSleeper(DelayGate::sleeper(third));
    item().openLockWindow("K1");
    ASSERT_TRUE(pump([&] { return third->isWaiting(); }));
    item().openUnlockWindow("K2");
    auto window = w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub Status Item");
    ASSERT_TRUE(window);
    ASSERT_TRUE(w::postCommand(*window, kCommandCloseLockWindows));
    ASSERT_TRUE(pump([&] { return lockWindow() == nullptr && unlockWindow() == nullptr; }));
    third->release();
    ASSERT_TRUE(pump([&] { return item().retiredWindowCount() == 0; }));
    settle();
    EXPECT_EQ(lockRequests(), 1u);
}

// A request for another drive waits its turn in the unlock window whatever its state (here with a
// login not yet sent), the window naming the drive it serves; the next drive starts without the
// previous drive's error line. Drives of the same name are told apart by their serials.
TEST_F(StatusItemGuiTest, AnUnlockForAnotherDriveWaitsItsTurnWhileTheFirstLoginIsTyped)
{
    ScriptedDrive first = k7(true, "K1", "usb3");
    ScriptedDrive second = k7(true, "K2", "zephyr");
    first.answers[v::kGetDeviceName] = second.answers[v::kGetDeviceName] = {"k7 Enterpr"};
    ASSERT_NO_FATAL_FAILURE(start({first, second}));
    service.withhold(v::kUnlock);
    item().openUnlockWindow("K1");
    NSHUnlockWindow* window = unlockWindow();
    ASSERT_NE(window, nullptr);
    type(window->getLoginField(), "admin");
    type(window->getPasswordField(), "wrong");
    click(window->getOkButton());
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock, "K1").size() == 1; }));
    service.answerRequest(service.requestsNamed(v::kUnlock, "K1")[0], "Command_Unlock_Result", {"0"});
    ASSERT_TRUE(pump([&] { return window->isErrorShown(); }));
    type(window->getLoginField(), "adm");

    postCopyData(kCopyDataLockUnlock, "K2");
    ASSERT_TRUE(pump([&] { return window->waitingDevices() == std::vector<std::string>{"K2"}; }));
    EXPECT_EQ(window->deviceId(), "K1");
    EXPECT_EQ(window->getLoginField()->GetValue(), "adm");
    EXPECT_EQ(window->driveText(), "k7 Enterpr (SN-K1)");
    EXPECT_EQ(window->waitingText(), "Waiting: k7 Enterpr (SN-K2)");
    EXPECT_FALSE(keepWindowPicture(window, "statusitem-unlock-typing-second-waiting").empty());

    click(window->getCancelButton());
    ASSERT_TRUE(pump([&] { return window->deviceId() == "K2"; }));
    EXPECT_EQ(unlockWindow(), window);
    EXPECT_EQ(window->driveText(), "k7 Enterpr (SN-K2)");
    EXPECT_FALSE(window->isErrorShown());
    EXPECT_EQ(window->GetSize(), wxSize(400, 250));
    EXPECT_TRUE(service.requestsNamed(v::kUnlock, "K2").empty());
    click(window->getCancelButton());
    ASSERT_TRUE(pump([&] { return unlockWindow() == nullptr; }));
}

// No lock or unlock window for a drive the menu offers no lock for, whoever asks; nothing of it is
// dismounted.
TEST_F(StatusItemGuiTest, ADriveWithoutLockFeaturesGetsNoLockWindow)
{
    ASSERT_NO_FATAL_FAILURE(start({k7(false), zephyrDrive(*this)}));
    postCopyData(kCopyDataLockUnlock, "Z1");
    ASSERT_TRUE(pump([&] { return item().waitingDevices().empty(); }));
    item().openLockWindow("Z1");
    item().openUnlockWindow("Z1");
    settle();
    EXPECT_EQ(lockWindow(), nullptr);
    EXPECT_EQ(unlockWindow(), nullptr);
    EXPECT_TRUE(service.requestsNamed(v::kLock, "Z1").empty());
    nlohmann::json zephyr = machineDrive(*machine, "zephyr");
    for (const auto& volume : zephyr["volumes"])
        EXPECT_TRUE(volume["mounted"].get<bool>());
}

// The waits for an answer are bounded. A lock the service still runs past the wait is not told
// failed: the lock window says the drive has not answered yet and tells the late answer, a refusal
// with its failure text and its dismounted volumes mounted again, a lock by closing; an error
// answer of the service ends it with the failure text. The unlock window moves on to the next
// drive with the word why, and, alone, gives the entry back.
TEST_F(StatusItemGuiTest, AnAnswerThatNeverComesEndsTheWaitWithTheWindowsOwnFailureText)
{
    AnswerTimers timers;
    answerTimers = timers.factory();
    ASSERT_NO_FATAL_FAILURE(start({k7(false, "K1", "usb3"), k7(true, "K2", "zephyr"), k7(true, "K3", "usb3")}));
    service.withhold(v::kLock);
    service.withhold(v::kUnlock);
    service.withhold(v::kGetLockStatus, "K1");
    auto stateAsks = [&] { return service.requestsNamed(v::kGetLockStatus, "K1").size(); };

    for (const char* late : {"0", "1"}) {
        item().openLockWindow("K1");
        const size_t sent = lockRequests() + 1;
        ASSERT_TRUE(pump([&] { return lockRequests() == sent; }));
        ASSERT_TRUE(pump([&] { return !machineDrive(*machine, "usb3")["volumes"][0]["mounted"].get<bool>(); }));
        const size_t asked = stateAsks();
        EXPECT_EQ(timers.fireRunning(), 1);
        settle();
        EXPECT_EQ(lockWindow()->messageText(), wxString::FromUTF8(kLockNotAnsweredYetText));
        EXPECT_TRUE(lockWindow()->isSpinning());
        ASSERT_TRUE(pump([&] { return stateAsks() == asked + 1; }));
        EXPECT_FALSE(nsh::test::keepScreenshot(lockWindow(), "statusitem-lock-not-answered-yet").empty());
        EXPECT_FALSE(machineDrive(*machine, "usb3")["volumes"][0]["mounted"].get<bool>());
        service.answerRequest(service.requestsNamed(v::kLock, "K1").back(), v::resultName(v::kLock), {late});
        if (std::string(late) == "1") {
            ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));
            break;
        }
        ASSERT_TRUE(pump([&] { return !lockWindow()->isSpinning(); }));
        EXPECT_EQ(lockWindow()->messageText(), kRefusedLockText);
        ASSERT_TRUE(pump([&] { return machineDrive(*machine, "usb3")["volumes"][0]["mounted"].get<bool>(); }));
        item().closeLockWindow();
    }
    item().openLockWindow("K1");
    const size_t third = lockRequests() + 1;
    ASSERT_TRUE(pump([&] { return lockRequests() == third; }));
    service.answerRequest(service.requestsNamed(v::kLock, "K1").back(), v::kErrorNoSuchObject, {});
    ASSERT_TRUE(pump([&] { return !lockWindow()->isSpinning(); }));
    EXPECT_EQ(lockWindow()->messageText(), kUnreachableDriveText);
    item().closeLockWindow();

    // Unanswered past the bound, the drive's lock state ends the lock: "1", it is made and the
    // window goes; with no state either after one more bound, the window says so and can be closed.
    for (const char* state : {"1", ""}) {
        item().openLockWindow("K1");
        const size_t sent = lockRequests() + 1;
        ASSERT_TRUE(pump([&] { return lockRequests() == sent; }));
        const size_t asked = stateAsks();
        EXPECT_EQ(timers.fireRunning(), 1);
        ASSERT_TRUE(pump([&] { return stateAsks() == asked + 1; }));
        if (*state) {
            service.answerRequest(service.requestsNamed(v::kGetLockStatus, "K1").back(),
                                  v::resultName(v::kGetLockStatus), {state});
            ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));
            continue;
        }
        EXPECT_EQ(timers.fireRunning(), 1);
        ASSERT_TRUE(pump([&] { return !lockWindow()->isSpinning(); }));
        EXPECT_EQ(lockWindow()->messageText(), kLockNotAnsweredText);
        EXPECT_FALSE(lockWindow()->isUnderWay());
        EXPECT_TRUE(lockWindow()->getCloseButton()->IsShown());
        click(lockWindow()->getCloseButton());
        ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));
    }

    item().openUnlockWindow("K2");
    NSHUnlockWindow* window = unlockWindow();
    type(window->getLoginField(), "admin");
    type(window->getPasswordField(), "right");
    click(window->getOkButton());
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock, "K2").size() == 1; }));
    item().openUnlockWindow("K3");
    EXPECT_EQ(timers.fireRunning(), 1);
    ASSERT_TRUE(pump([&] { return window->deviceId() == "K3"; }));
    EXPECT_EQ(window->errorText(), "Drive K2: The device did not answer. Please try again.");
    type(window->getLoginField(), "admin");
    type(window->getPasswordField(), "right");
    click(window->getOkButton());
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock, "K3").size() == 1; }));
    EXPECT_EQ(timers.fireRunning(), 1);
    EXPECT_EQ(window->errorText(), "The device did not answer. Please try again.");
    EXPECT_FALSE(window->isSpinning());
    EXPECT_TRUE(window->getOkButton()->IsEnabled());
    EXPECT_TRUE(window->getLoginField()->IsEnabled());

    // Escape while an answer is awaited closes the window.
    type(window->getLoginField(), "admin");
    type(window->getPasswordField(), "right");
    click(window->getOkButton());
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock, "K3").size() == 2; }));
    wxKeyEvent escape(wxEVT_CHAR_HOOK);
    escape.m_keyCode = WXK_ESCAPE;
    escape.SetEventObject(window);
    window->GetEventHandler()->ProcessEvent(escape);
    ASSERT_TRUE(pump([&] { return unlockWindow() == nullptr; }));
}

// A lock whose service goes before it answers ends at once as not made, and the drive waiting its
// turn waits for the service and locks once one answers again; a lock or an unlock that finds no
// service to take it ends at once, and so does an unlock whose service goes: the unlock window gives
// its entry back with the reason.
TEST_F(StatusItemGuiTest, ARequestWhoseServiceWentOrThatFoundNoneEndsAtOnceAndTheNextLockWaitsForTheService)
{
    ASSERT_NO_FATAL_FAILURE(start({k7(false, "K1", "usb3"), k7(false, "K2", "zephyr"), k7(true, "K3", "usb3")}));
    service.withhold(v::kLock, "K1");
    item().openLockWindow("K1");
    ASSERT_TRUE(pump([&] { return lockRequests() == 1; }));
    item().openLockWindow("K2");
    ASSERT_EQ(lockWindow()->waitingDevices(), std::vector<std::string>{"K2"});

    service.stop();
    ASSERT_TRUE(pump([&] { return lockWindow()->isWaitingForService(); }));
    EXPECT_EQ(lockWindow()->deviceId(), "K2");
    EXPECT_EQ(lockWindow()->messageText(), wxString::FromUTF8(kWaitingForServiceText));
    EXPECT_TRUE(lockWindow()->isSpinning());
    EXPECT_FALSE(keepWindowPicture(lockWindow(), "statusitem-lock-waiting-for-the-service").empty());
    EXPECT_TRUE(service.requestsNamed(v::kLock, "K2").empty());
    service.start();
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kLock, "K2").size() == 1; }));
    ASSERT_TRUE(pump([&] { return lockWindow() && !lockWindow()->isSpinning(); }));
    EXPECT_EQ(lockWindow()->messageText(), "Drive K1:\n" + wxString::FromUTF8(kServiceGoneText));
    EXPECT_EQ(lockRequests(), 1u);
    EXPECT_FALSE(keepWindowPicture(lockWindow(), "statusitem-lock-service-gone-next-locked").empty());
    click(lockWindow()->getCloseButton());
    ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));

    // No service: the lock is not sent and says so; so does an unlock, whose entry comes back.
    service.stop();
    ASSERT_TRUE(pump([&] { return item().isServiceLost(); }));
    item().openLockWindow("K1");
    ASSERT_TRUE(pump([&] { return lockWindow() && !lockWindow()->isSpinning(); }));
    EXPECT_EQ(lockWindow()->messageText(), wxString::FromUTF8(kNotSentText));
    item().closeLockWindow();
    item().openUnlockWindow("K3");
    NSHUnlockWindow* window = unlockWindow();
    type(window->getLoginField(), "admin");
    type(window->getPasswordField(), "right");
    click(window->getOkButton());
    EXPECT_EQ(window->errorText(), wxString::FromUTF8(kNotSentText));
    EXPECT_TRUE(window->getOkButton()->IsEnabled());
    EXPECT_FALSE(window->isSpinning());

    // The service comes back and goes again while the unlock is awaited.
    service.start();
    service.withhold(v::kUnlock);
    ASSERT_TRUE(pump([&] { return !item().isServiceLost(); }));
    type(window->getLoginField(), "admin");
    type(window->getPasswordField(), "right");
    click(window->getOkButton());
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock, "K3").size() == 1; }));
    service.stop();
    ASSERT_TRUE(pump([&] { return window->isErrorShown() && !window->isSpinning(); }));
    EXPECT_EQ(window->errorText(), wxString::FromUTF8(kServiceGoneText));
    EXPECT_TRUE(window->getLoginField()->IsEnabled());
    service.start();
}

// An unlock unanswered within the wait ends by the drive's lock state: asked at the bound, it says
// unlocked and the window goes as on the answer. A drive whose lock state turns to unlocked while
// its answer is awaited (the answer lost) is done with too.
TEST_F(StatusItemGuiTest, AnUnlockUnansweredInTheWaitEndsAsUnlockedWhenTheDriveIs)
{
    AnswerTimers timers;
    answerTimers = timers.factory();
    ASSERT_NO_FATAL_FAILURE(start({k7(true, "K2", "zephyr"), k7(true, "K3", "usb3")}));
    service.withhold(v::kUnlock);
    // The drive unlocks without a word to the window: the service answers its lock state "0".
    auto unlockedUnseen = [&](const std::string& id, const std::string& disk) {
        ScriptedDrive unlocked = k7(false, id, disk);
        service.removeDrive(id, false);
        service.addDrive(unlocked, false);
    };
    auto login = [&](const std::string& id) {
        item().openUnlockWindow(id);
        NSHUnlockWindow* window = unlockWindow();
        ASSERT_NE(window, nullptr);
        type(window->getLoginField(), "admin");
        type(window->getPasswordField(), "right");
        click(window->getOkButton());
        ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock, id).size() == 1; }));
    };

    ASSERT_NO_FATAL_FAILURE(login("K2"));
    unlockedUnseen("K2", "zephyr");
    EXPECT_EQ(timers.fireRunning(), 1);
    ASSERT_TRUE(pump([&] { return unlockWindow() == nullptr; }));
    EXPECT_FALSE(service.requestsNamed(v::kGetLockStatus, "K2").empty());

    ASSERT_NO_FATAL_FAILURE(login("K3"));
    unlockedUnseen("K3", "usb3");
    service.push(v::kLockStatusChanged, {});
    ASSERT_TRUE(pump([&] { return unlockWindow() == nullptr; }));
    EXPECT_FALSE(devices().findDevice("K3")->isLocked());
}

// The drives waiting their turn, a drive a row: each name shown whole with the serial that tells
// drives of one name apart, and a count of the rest when more wait than the rows hold.
TEST_F(StatusItemGuiTest, TheWaitingDrivesAreShownADriveARowAndCountedPastTheRows)
{
    std::vector<ScriptedDrive> drives;
    for (const char* id : {"K1", "K2", "K3", "K4", "K5"}) {
        drives.push_back(k7(false, id, drives.size() % 2 ? "zephyr" : "usb3"));
        drives.back().answers[v::kGetDeviceName] = {"k7 Enterpr"};
        drives.back().answers[v::kGetDeviceInfo][0] = std::string("50C8991D98923") + id;
    }
    ASSERT_NO_FATAL_FAILURE(start(drives));
    service.withhold(v::kLock);
    item().openLockWindow("K1");
    for (const char* id : {"K2", "K3", "K4"})
        item().openLockWindow(id);
    EXPECT_EQ(lockWindow()->waitingText(), "Waiting: k7 Enterpr (50C8991D98923K2)\nk7 Enterpr (50C8991D98923K3)\n"
                                           "k7 Enterpr (50C8991D98923K4)");
    EXPECT_FALSE(keepWindowPicture(lockWindow(), "statusitem-lock-three-waiting").empty());
    item().openLockWindow("K5");
    EXPECT_EQ(lockWindow()->waitingText(), "Waiting: k7 Enterpr (50C8991D98923K2)\nk7 Enterpr (50C8991D98923K3)\n"
                                           "and 2 more");
    EXPECT_FALSE(keepWindowPicture(lockWindow(), "statusitem-lock-four-waiting").empty());
    item().closeLockWindow();

    item().openUnlockWindow("K1");
    for (const char* id : {"K2", "K3"})
        item().openUnlockWindow(id);
    EXPECT_EQ(unlockWindow()->waitingText(), "Waiting: k7 Enterpr (50C8991D98923K2)\nk7 Enterpr (50C8991D98923K3)");
    EXPECT_FALSE(keepWindowPicture(unlockWindow(), "statusitem-unlock-two-waiting").empty());
    item().closeUnlockWindow();
}

TEST_F(StatusItemGuiTest, TheExitAsksEveryKnownDriveToLockInOrder)
{
    ScriptedDrive late = k7(false);
    late.id = "K2";
    service.withhold(v::kGetLockStatus, "K2");
    ASSERT_NO_FATAL_FAILURE(start({k7(false), zephyrDrive(*this)}));
    service.addDrive(late);
    ASSERT_TRUE(pump([&] { return devices().getDeviceCount() == 3; }));
    stopStatusItem();
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kLock).size() == 3; }));
    std::vector<std::string> receivers;
    for (const auto& request : service.requestsNamed(v::kLock))
        receivers.push_back(request.receiver);
    EXPECT_EQ(receivers, (std::vector<std::string>{"K1", "Z1", "K2"}));
}

// The two windows side by side under a window manager (openbox), framed as on a desktop; the
// unlock window's keyboard focus through its waits.
struct StatusItemManagedGuiTest : UnderWindowManager<StatusItemGuiTest> {};

TEST_F(StatusItemManagedGuiTest, TheLockAndUnlockWindowsSideBySideEachEndingAloneAndTheUnlockWindowKeepsAFocus)
{
    ASSERT_NO_FATAL_FAILURE(start({k7(false, "K1", "usb3"), k7(true, "K2", "zephyr")}));
    service.withhold(v::kLock);
    service.withhold(v::kUnlock);
    item().openLockWindow("K1");
    item().openUnlockWindow("K2");
    ASSERT_TRUE(pump([&] { return managedFrame(lockWindow()) && managedFrame(unlockWindow()); }));
    EXPECT_FALSE(keepSideBySide(lockWindow(), unlockWindow(), "statusitem-lock-and-unlock-side-by-side-openbox").empty());
    // While the answer is awaited every control is disabled, yet a focus stays in the window, so
    // that Escape reaches it; when the drive goes, Cancel has it.
    NSHUnlockWindow* unlock = unlockWindow();
    ASSERT_TRUE(pump([&] { return unlock->IsActive(); }));
    type(unlock->getLoginField(), "admin");
    type(unlock->getPasswordField(), "right");
    click(unlock->getOkButton());
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kUnlock, "K2").size() == 1; }));
    ASSERT_TRUE(pump([&] { return wxWindow::FindFocus() && wxGetTopLevelParent(wxWindow::FindFocus()) == unlock; }));
    service.removeDrive("K2");
    ASSERT_TRUE(pump([&] { return wxWindow::FindFocus() == unlock->getCancelButton(); }));

    unlock->Close();
    ASSERT_TRUE(pump([&] { return unlockWindow() == nullptr; }));
    ASSERT_NE(lockWindow(), nullptr);
    EXPECT_TRUE(lockWindow()->IsShown());
    ASSERT_TRUE(pump([&] { return lockRequests() == 1; }));
    service.answerRequest(service.requestsNamed(v::kLock, "K1")[0], "Command_Lock_Result", {"1"});
    ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));
}

// The lock window's endings framed by openbox: a refusal with its Close, the wait for the service
// and the rows of waiting drives; Escape from the user's keyboard closes it there too.
TEST_F(StatusItemManagedGuiTest, TheLockWindowsEndingsAndWaitingRowsUnderAWindowManager)
{
    std::vector<ScriptedDrive> drives;
    for (const char* id : {"K1", "K2", "K3", "K4"}) {
        drives.push_back(k7(false, id, drives.size() % 2 ? "zephyr" : "usb3"));
        drives.back().answers[v::kGetDeviceName] = {"k7 Enterpr"};
        drives.back().answers[v::kGetDeviceInfo][0] = std::string("50C8991D98923") + id;
    }
    ASSERT_NO_FATAL_FAILURE(start(drives));
    service.withhold(v::kLock, "K1");
    item().openLockWindow("K1");
    ASSERT_TRUE(pump([&] { return lockRequests() == 1; }));
    for (const char* id : {"K2", "K3", "K4"})
        item().openLockWindow(id);
    ASSERT_TRUE(pump([&] { return managedFrame(lockWindow()).has_value(); }));
    settle();
    EXPECT_FALSE(keepScreenshot(lockWindow(), "statusitem-lock-three-waiting-openbox").empty());

    service.stop();
    ASSERT_TRUE(pump([&] { return lockWindow()->isWaitingForService(); }));
    settle();
    EXPECT_FALSE(keepScreenshot(lockWindow(), "statusitem-lock-waiting-for-the-service-openbox").empty());
    service.withhold(v::kLock, "K2");
    service.start();
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kLock, "K2").size() == 1; }));
    service.answerRequest(service.requestsNamed(v::kLock, "K2")[0], "Command_Lock_Result", {"0"});
    ASSERT_TRUE(pump([&] { return lockWindow() && !lockWindow()->isSpinning(); }));
    EXPECT_EQ(lockWindow()->messageText(), "k7 Enterpr (50C8991D98923K1):\n" + wxString::FromUTF8(kServiceGoneText) +
                                               "\nk7 Enterpr (50C8991D98923K2):\n" + kRefusedLockText);
    settle();
    EXPECT_FALSE(keepScreenshot(lockWindow(), "statusitem-lock-service-gone-and-refused-openbox").empty());
    ASSERT_TRUE(giveKeyboard(lockWindow()));
    ASSERT_TRUE(pressKey(kEscapeKey));
    ASSERT_TRUE(pump([&] { return lockWindow() == nullptr; }));
}

} // namespace
