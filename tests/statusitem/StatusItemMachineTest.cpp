// The status item end to end on the simulated machine's k7, under Xvfb: the machine (nsh_simulator),
// the shipped service with its launcher, and the main program are their own processes from the
// programs' folder; the status item runs in this test process, driven through its own handlers
// (the menu's entries as the desktop reports a choice, the unlock window's fields and buttons).
// The k7's lock state is read back from nsh_simulator.
#include "statusitem/StatusItemGuiSupport.h"
#include "tests/roads/RoadFixture.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "common/bus/DispatcherRoot.h"
#include "common/bus/MessageVocabulary.h"
#include "platform/shell/ToolRun.h"
#include "platform/window/NotificationWindow.h"
#include "statusitem/NSHLockWindow.h"
#include "statusitem/NSHUnlockWindow.h"

#include <wx/button.h>
#include <wx/textctrl.h>

namespace {

using namespace roads;
using namespace nsh::test;
namespace v = vocabulary;
namespace w = nsh::window;

struct StatusItemMachineTest : ::testing::Test, StatusItemFixture {
    std::unique_ptr<kindstest::RunningMachine> machine;
    std::unique_ptr<ShippedService> shipped;

    void SetUp() override
    {
        nsh::shell::setToolFolder(programFolder());
        // Arrivals do not open the main program: here it comes up only when the item opens it.
        ASSERT_TRUE(storePreference(L"Enable Blink", false));
        // The k7 alone beside the system disk.
        fs::path file = editedMachine(tempRoot.path(), "k7-only", [](nlohmann::json& m) {
            for (auto& d : m["drives"])
                if (d["name"] != "system" && d["name"] != "k7")
                    d["plugged"] = false;
        });
        machine = std::make_unique<kindstest::RunningMachine>(file, tempRoot.path());
        ASSERT_TRUE(machine->isReady());
        shipped = std::make_unique<ShippedService>(programFolder());
        ASSERT_TRUE(shipped->isRunning());
        realMainProgram = true;
        ASSERT_TRUE(startStatusItem());
        ASSERT_TRUE(waitLong([&] { return k7() && k7()->isReady(); }));
    }
    void TearDown() override
    {
        // A main program left by a failed step is ended the way the item's "Exit" ends it.
        if (auto main = w::findWindow("NMNotificationWindowClass", kMainWindowTitle))
            w::postDestroy(*main);
        stopStatusItem();
        shipped.reset();
        machine.reset();
        nsh::shell::setToolFolder({});
    }
    bool waitLong(const std::function<bool()>& done)
    {
        for (int i = 0; i < 4; ++i)
            if (pump(done))
                return true;
        return false;
    }
    NSHDevice* k7() { return devices().findDevice(kK7Id); }
    std::string lockState() { return driveStatus("k7")["firmwareState"].value("lockState", ""); }
    // The entry with that text in the menu as a right click builds it now.
    void choose(const std::string& text)
    {
        int id = entryId(text);
        ASSERT_NE(id, 0) << text << " in " << ::testing::PrintToString(icon->rightClick().describe());
        icon->choose(id);
    }
    void login(const char* user, const char* password)
    {
        NSHUnlockWindow* window = item().getUnlockWindow();
        ASSERT_NE(window, nullptr);
        window->getLoginField()->ChangeValue(user);
        window->getPasswordField()->ChangeValue(password);
        click(window->getOkButton());
    }
    void click(wxButton* button)
    {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    }
    bool mainProgramRuns() { return w::findWindow("NMNotificationWindowClass", kMainWindowTitle).has_value(); }
};

TEST_F(StatusItemMachineTest, TheK7LocksUnlocksSurvivesAnUnplugAndTheExitLocksIt)
{
    // The drive's first administrator, then its first unlock, as the security panel makes them:
    // encryption is on and the drive is open.
    ASSERT_EQ(lockState(), "no users");
    // The first user dismounts the drive's volumes, which the system refuses while a program holds
    // one open: the item's own walk of the volumes, begun at the drive's arrival, ends first.
    ASSERT_TRUE(waitLong([&] { return !item().volumeWatch().isListing() && driveStatus("k7").value("openHandles", 1) == 0; }));
    DispatcherRoot& root = *statusApp->getDispatcherRoot();
    root.sendToService(kK7Id, "tester", v::kAddUser, {"Admin", "admin-pw", "1", "0", ""});
    ASSERT_TRUE(waitLong([&] { return k7()->getUserCount() == 1 && k7()->isEncryptionEnabled(); }));
    root.sendToService(kK7Id, "tester", v::kUnlock, {"1", "admin-pw"});
    ASSERT_TRUE(waitLong([&] { return !k7()->isLocked(); }));
    ASSERT_EQ(lockState(), "unlocked");

    // One drive: its name, "Lock device", its volume by label; then the two fixed entries. The
    // unlock is answered once the driver has asked for the disk's volumes again; the machine
    // mounts them after that, and the item's periodic check lists them then.
    const std::vector<std::string> unlocked{"108 " + k7()->getName(), "109     Lock device", "-",
                                            "110     k7 Enterprise", "-", "103 Nemro Storage Hub...", "100 Exit"};
    ASSERT_TRUE(waitLong([&] {
        const nlohmann::json volumes = driveStatus("k7")["volumes"];
        return volumes.size() == 1 && volumes[0].value("mounted", false) && !item().volumeWatch().isListing() &&
               icon->rightClick().describe() == unlocked;
    })) << ::testing::PrintToString(icon->rightClick().describe());
    NSHTrayMenu menu = listedMenu();
    EXPECT_EQ(menu.describe(), unlocked);
    EXPECT_FALSE(keepMenuPicture(menu, "statusitem-machine-k7-menu").empty());

    // "Lock device": the volumes are dismounted, the service locks the drive, the window goes.
    choose("    Lock device");
    ASSERT_NE(item().getLockWindow(), nullptr);
    ASSERT_TRUE(waitLong([&] { return item().getLockWindow() == nullptr; }));
    EXPECT_EQ(lockState(), "locked");
    ASSERT_TRUE(waitLong([&] { return k7()->isLocked(); }));

    // A long press of the k7's button, its action "LockUnlock": the launcher has the item open the
    // unlock window once the drive is ready. A wrong password is refused, the right one unlocks.
    std::vector<std::string> lines;
    ASSERT_EQ(launcher({"SetEventAction", kK7Id, "Event_ButtonClicked_Long", "com.nemro.EventsActions.storagehub",
                        "LockUnlock"},
                       &lines),
              0);
    ASSERT_EQ(lines, std::vector<std::string>{"*OK*"});
    ASSERT_EQ(simulator({"press", "k7", "--hold", "2"}), 0);
    ASSERT_TRUE(waitLong([&] { return item().getUnlockWindow() && item().getUnlockWindow()->IsShown(); }));
    EXPECT_EQ(item().getUnlockWindow()->deviceId(), kK7Id);
    login("Admin", "not-it");
    ASSERT_TRUE(waitLong([&] { return item().getUnlockWindow()->errorText() == "Wrong password"; }));
    EXPECT_EQ(lockState(), "locked");
    EXPECT_FALSE(keepWindowPicture(item().getUnlockWindow(), "statusitem-machine-wrong-password").empty());
    login("Admin", "admin-pw");
    ASSERT_TRUE(waitLong([&] { return item().getUnlockWindow() == nullptr; }));
    EXPECT_EQ(lockState(), "unlocked");
    ASSERT_TRUE(waitLong([&] { return !k7()->isLocked(); }));

    // Pulled out with its unlock window open: the window says so and sends nothing.
    choose("    Lock device");
    ASSERT_TRUE(waitLong([&] { return item().getLockWindow() == nullptr && k7()->isLocked(); }));
    choose("    Unlock device...");
    ASSERT_NE(item().getUnlockWindow(), nullptr);
    ASSERT_EQ(simulator({"unplug", "k7"}), 0);
    ASSERT_TRUE(waitLong([&] { return k7() == nullptr; }));
    NSHUnlockWindow* window = item().getUnlockWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->errorText(), "The device is no longer connected.");
    EXPECT_FALSE(window->getOkButton()->IsEnabled());
    EXPECT_FALSE(keepWindowPicture(window, "statusitem-machine-drive-gone").empty());
    click(window->getCancelButton());
    ASSERT_TRUE(pump([&] { return item().getUnlockWindow() == nullptr; }));
    EXPECT_EQ(icon->rightClick().describe(), (std::vector<std::string>{"103 Nemro Storage Hub...", "100 Exit"}));

    // Plugged in again it comes back locked (the drive lost power); unlocked from the menu once more.
    ASSERT_EQ(simulator({"plug", "k7"}), 0);
    ASSERT_TRUE(waitLong([&] { return k7() && k7()->isReady() && k7()->getUserCount() == 1 && k7()->isLocked(); }));
    EXPECT_EQ(lockState(), "locked");
    choose("    Unlock device...");
    login("Admin", "admin-pw");
    ASSERT_TRUE(waitLong([&] { return item().getUnlockWindow() == nullptr; }));
    ASSERT_EQ(lockState(), "unlocked");

    // "Nemro Storage Hub..." brings up the main program from the programs' folder.
    ASSERT_FALSE(mainProgramRuns());
    choose("Nemro Storage Hub...");
    ASSERT_TRUE(waitLong([&] { return mainProgramRuns(); }));

    // "Exit" ends both programs; the item's exit asks every drive to lock: the k7 is locked.
    asked.clear();
    icon->choose(kTrayExitId);
    EXPECT_EQ(asked, std::vector<std::string>{"end"});
    ASSERT_TRUE(waitLong([&] { return !mainProgramRuns(); }));
    stopStatusItem();
    ASSERT_TRUE(nsh::test::waitFor([&] { return lockState() == "locked"; }));
}

} // namespace
