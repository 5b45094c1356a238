// The security road under Xvfb on the default simulated machine's k7: the main program in this test
// process, driven through its security page's and dialogs' own handlers; the machine, the shipped
// service with its launcher, and the status item the main program starts are their own processes.
// The status item's windows belong to another process, so they are reached as a user reaches them:
// through the display server, with key strokes sent by the X test extension, and looked at in
// their pictures. The k7's users and lock state are read back from nsh_simulator. Each road is
// walked again by the console user, an ordinary account, whose process then holds the main
// program; the machine and the service stay with root. The format after a security change runs
// the system's tools elevated, which the machine grants only when its session names the console
// user an administrator: an ordinary user's run is refused before it changes the drive, with the
// reason.
#include "app/support/GuiFixture.h"
#include "security/SecurityGuiSupport.h"
#include "tests/roads/RoadFixture.h"

#include "ui/NMNotificationWindow.h"
#include "app/NSHMainWindow.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "devicemodel/NSHMainViewController.h"
#include "common/device/DiskFormatter.h"
#include "common/system/DebugLog.h"
#include "controls/NMToolBar.h"
#include "controls/NMUserList.h"
#include "panels/NSHMessageBox.h"
#include "platform/shell/ShellFolders.h"
#include "platform/shell/ToolRun.h"
#include "platform/window/NotificationWindow.h"
#include "security/NSHAddUser.h"
#include "security/NSHAuthentication.h"
#include "security/NSHFirstAdmin.h"
#include "security/NSHFormat.h"
#include "security/NSHReset.h"
#include "security/NSHSecurityDisabledPanel.h"
#include "security/NSHSecurityEnabledPanel.h"
#include "security/NSHSecurityFormattingPanel.h"
#include "security/NSHSecurityPanelController.h"
#include "support/RootReaper.h"

#include <wx/image.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <unistd.h>

// Last: the X headers' macros (Success, None, Status) would clash with the names above.
#include "tests/roads/DisplayServer.h"

namespace {

using namespace roads;
using namespace nsh::test;

// The status item's windows carry the main program's title.
constexpr const char* kDriveWindowTitle = "Nemro Storage Hub";

struct SecurityRoad : ::testing::Test, GuiFixture {
    std::vector<std::string> boxes;
    // What the panels' boxes answer: Yes to every question, unless a road says otherwise.
    int answer = wxYES;
    // Whether the programs keep their logs (on the user's desktop), as the preferences window sets.
    bool withLogs = false;
    DisplayServer display;
    // What a road changes of the default machine's k7 (its capabilities, its media).
    std::function<void(nlohmann::json&)> editK7;

    void walk(const std::function<void()>& body) { walkAsConsoleUser(tempRoot.path(), body); }

    // On the user's side: the default machine, its console user named an administrator unless
    // ADMINISTRATOR is false, the system of WINDOWS_VERSION when one is given; the main program,
    // then the service; the k7 ready, the status item the main program started running, and the
    // k7's security page open.
    void startSuite(bool administrator = true, const std::string& windowsVersion = {})
    {
        ASSERT_TRUE(display.usable()) << "the X test extension's library is needed to type into another program";
        nsh::shell::setToolFolder(programFolder());
        // Every question a message box asks is answered; what they say is kept.
        setPanelMessageHandler([this](const NSHShownMessage& m) {
            boxes.push_back(m.text.utf8_string());
            return answer;
        });
        const fs::path file = editedMachine(userFolder(), "console-machine", [&](nlohmann::json& m) {
            m["session"]["administrator"] = administrator;
            for (auto& drive : m["drives"])
                if (drive.value("name", "") == "k7" && editK7)
                    editK7(drive);
            if (!windowsVersion.empty())
                m["windowsVersion"] = windowsVersion;
        });
        ASSERT_TRUE(startMachine(file));
        ASSERT_TRUE(storePreference(L"Enable Blink", false));
        ASSERT_TRUE(storePreference(L"Enable Logs", withLogs));
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(askRoot("service-start"));
        ASSERT_TRUE(waitLong([&] { return k7() && k7()->isReady(); }));
        // The main program started the real status item.
        ASSERT_TRUE(waitLong([&] { return statusItemRuns(); }));
        openSecurityPage();
    }
    void TearDown() override
    {
        stopApp();
        askRoot("service-stop");
        askRoot("machine-stop");
        setPanelMessageHandler(nullptr);
        nsh::shell::setToolFolder({});
    }

    bool waitLong(const std::function<bool()>& done)
    {
        for (int i = 0; i < 4; ++i)
            if (pump(done))
                return true;
        return false;
    }
    bool statusItemRuns() { return nsh::window::findWindow("NMNotificationWindowClass", kStatusItemWindowTitle).has_value(); }
    NSHMainWindow* window() const { return app->getMainWindow(); }
    NSHSecurityPanelController* security() const { return window()->getSecurityPanel(); }
    NSHSecurityEnabledPanel* page() const { return security()->getEnabledPanel(); }
    NSHSecurityPageDialogs* dialogs() const { return dynamic_cast<NSHSecurityPageDialogs*>(page()->getDialogs()); }
    NSHK7Enterprise* k7() const
    {
        return dynamic_cast<NSHK7Enterprise*>(app->getDeviceArrayController()->findDevice(kK7Id));
    }
    void openSecurityPage() { openEncryptionPage(*this, kK7Id); }

    // Empty while the machine's status does not show the drive's firmware state.
    std::string lockState()
    {
        const nlohmann::json state = driveStatus("k7")["firmwareState"];
        return state.is_object() ? state.value("lockState", "") : "";
    }
    // The machine has these users and the page lists them.
    bool usersAre(const std::vector<std::string>& onMachine, const std::vector<std::string>& onPage)
    {
        return waitLong([&] {
            return kindstest::firmwareUsersOf("k7") == onMachine && security()->getCurrentPage() == page() &&
                   nsh::test::listedUsers(page()->getUserList()) == onPage;
        });
    }
    void type(wxTextCtrl* field, const std::string& text) { field->SetValue(wxString::FromUTF8(text)); }
    // The first administrator "Admin" made on the disabled page; the formatting page (its picture
    // kept as SHOT), then the enabled page with that user.
    void enableWithAdministrator(const std::string& shot)
    {
        NSHFirstAdmin* first = typeFirstAdministrator(*this, "Admin", "Adm1n-pass");
        ASSERT_NE(first, nullptr);
        click(first->getFormatButton());
        ASSERT_TRUE(waitLong([&] { return security()->getCurrentPage() == security()->getFormattingPanel(); }));
        EXPECT_FALSE(keepSettledScreenshot(window(), shot).empty());
        ASSERT_TRUE(waitLong([&] { return !k7()->isFormatting() && security()->getCurrentPage() == page(); }));
        ASSERT_TRUE(usersAre({"1 Admin administrator"}, {"1 Admin"}));
    }
    // The k7's volumes as "partition label".
    std::vector<std::string> k7Volumes()
    {
        std::vector<std::string> volumes;
        for (const auto& v : driveStatus("k7").value("volumes", nlohmann::json::array()))
            volumes.push_back(std::to_string(v.value("partition", 0)) + " " + v.value("label", ""));
        return volumes;
    }
    // The road of a drive whose security is enabled and disabled again, each time with a format
    // that leaves the k7 with FORMATTED ("partition label", where a label "*" is the drive's
    // name), locked from the status item between.
    void enableLockUnlockAndReset(std::vector<std::string> formatted);

    // The status item's unlock window as the page's "Unlock..." brings it up: another process's
    // window on the display.
    Window openUnlockWindow()
    {
        // The lock window, of the same title, has gone first.
        if (!waitLong([&] { return display.otherProcessWindow(kDriveWindowTitle) == 0; }))
            return 0;
        click(page()->getLockButton());
        Window found = 0;
        waitLong([&] { return (found = display.otherProcessWindow(kDriveWindowTitle)) != 0; });
        return found;
    }
};

void SecurityRoad::enableLockUnlockAndReset(std::vector<std::string> formatted)
{
    walk([&] {
        ASSERT_NO_FATAL_FAILURE(startSuite());
        const nlohmann::json others = kindstest::otherDrives("k7");
        const std::string name = k7()->getName();
        for (auto& volume : formatted)
            if (volume.ends_with(" *"))
                volume = volume.substr(0, volume.size() - 1) + DiskFormatter::cleanLabel(name);
        ASSERT_EQ(lockState(), "no users");
        ASSERT_EQ(security()->getCurrentPage(), security()->getDisabledPanel());

        // Enabled: the first administrator, the formatting page; then the enabled page with user 1,
        // only the k7's disk formatted and its volume labelled with the drive's name.
        ASSERT_NO_FATAL_FAILURE(enableWithAdministrator("road-security-formatting"));
        EXPECT_TRUE(k7()->isEncryptionEnabled());
        EXPECT_EQ(k7Volumes(), formatted);
        EXPECT_EQ(kindstest::otherDrives("k7"), others);

        // A user added with the authority of the administrator, logged in by the enabling itself, then
        // removed.
        ASSERT_NE(page()->getLoggedInUser(), nullptr);
        NSHAddUser* add = dialogs()->getAddUser();
        ASSERT_TRUE(runModal(add, [&] { click(page()->getNewUserButton()); }, [&] {
            type(add->getLoginField(), "guest");
            type(add->getPasswordField(), "Gue5t-pass");
            type(add->getRepeatField(), "Gue5t-pass");
            click(add->getAddButton());
        }));
        ASSERT_TRUE(usersAre({"1 Admin administrator", "2 guest user"}, {"1 Admin", "2 guest"}));
        EXPECT_FALSE(keepSettledScreenshot(window(), "road-security-two-users").empty());
        page()->getUserList()->selectUser(2);
        settle();
        boxes.clear();
        click(page()->getRemoveButton());
        EXPECT_EQ(boxes, std::vector<std::string>{"Are you sure you want to remove guest from the users?"});
        ASSERT_TRUE(usersAre({"1 Admin administrator"}, {"1 Admin"}));

        // Locked by the status item: the page's "Lock..." hands the drive to it, it dismounts the
        // volume and has the service lock the drive; the page says so and forgets the administrator.
        ASSERT_EQ(page()->getLockButton()->GetLabel(), "Lock...");
        click(page()->getLockButton());
        ASSERT_TRUE(waitLong([&] { return lockState() == "locked" && k7()->isLocked(); }));
        settle();
        EXPECT_EQ(page()->getLockButton()->GetLabel(), "Unlock...");
        EXPECT_FALSE(keepSettledScreenshot(window(), "road-security-locked").empty());
        EXPECT_EQ(page()->getLoggedInUser(), nullptr);

        // Unlocking: the status item's window, typed into; a wrong password shows its error line (the
        // window grows by it) and leaves the drive locked.
        Window unlock = openUnlockWindow();
        ASSERT_NE(unlock, 0u);
        const int plainHeight = display.height(unlock);
        display.type(unlock, "Admin\tnot-the-pass\t\t ");
        ASSERT_TRUE(waitLong([&] { return display.height(unlock) > plainHeight; })) << "no error line after a wrong password";
        EXPECT_EQ(lockState(), "locked");
        EXPECT_FALSE(display.keepPicture(unlock, "road-security-unlock-refused").empty());

        // Pulled out in the middle, the unlock window still open: the main program's list loses the
        // drive, the status item's window says so; nothing crashed, and plugged in again the drive
        // comes back locked with its administrator.
        ASSERT_EQ(simulator({"unplug", "k7"}), 0);
        ASSERT_TRUE(waitLong([&] { return k7() == nullptr && window()->getSelectedDevice() != nullptr; }));
        settle();
        EXPECT_FALSE(display.keepPicture(unlock, "road-security-unlock-drive-gone").empty());
        // OK, which had the keyboard, is off: Tab hands it on, Escape closes the window.
        display.type(unlock, "\t\x1b");
        ASSERT_TRUE(waitLong([&] { return display.otherProcessWindow(kDriveWindowTitle) == 0; }));
        EXPECT_TRUE(statusItemRuns());
        EXPECT_EQ(kindstest::otherDrives("k7"), others);
        ASSERT_EQ(simulator({"plug", "k7"}), 0);
        ASSERT_TRUE(waitLong([&] { return k7() && k7()->isReady() && k7()->isLocked(); }));
        EXPECT_EQ(kindstest::firmwareUsersOf("k7"), std::vector<std::string>{"1 Admin administrator"});
        EXPECT_EQ(lockState(), "locked");
        ASSERT_NO_FATAL_FAILURE(openSecurityPage());
        ASSERT_TRUE(waitLong([&] {
            return security()->getCurrentPage() == page() &&
                   nsh::test::listedUsers(page()->getUserList()) == std::vector<std::string>{"1 Admin"};
        }));
        EXPECT_EQ(page()->getLockButton()->GetLabel(), "Unlock...");

        // The right password unlocks: the window goes, the machine and the page say unlocked.
        unlock = openUnlockWindow();
        ASSERT_NE(unlock, 0u);
        display.type(unlock, "Admin\tAdm1n-pass\t\t ");
        ASSERT_TRUE(waitLong([&] { return lockState() == "unlocked" && !k7()->isLocked(); }));
        ASSERT_TRUE(waitLong([&] { return display.otherProcessWindow(kDriveWindowTitle) == 0; }));
        settle();
        EXPECT_EQ(page()->getLockButton()->GetLabel(), "Lock...");
        EXPECT_FALSE(keepSettledScreenshot(window(), "road-security-unlocked").empty());

        // Reset: a wrong password changes nothing; the right one disables encryption and formats the
        // k7's disk again, and only it.
        NSHReset* reset = typeResetLogin(*this, "Admin", "wrong-pass");
        ASSERT_NE(reset, nullptr);
        click(reset->getResetButton());
        ASSERT_TRUE(waitLong([&] { return !reset->isRunning(); }));
        settle();
        EXPECT_EQ(reset->errorText(), "The password you entered is false. Please try again.");
        EXPECT_TRUE(k7()->isEncryptionEnabled());
        EXPECT_EQ(kindstest::firmwareUsersOf("k7"), std::vector<std::string>{"1 Admin administrator"});
        type(reset->getPasswordField(), "Adm1n-pass");
        click(reset->getResetButton());
        ASSERT_TRUE(waitLong([&] { return !reset->isRunning(); }));
        ASSERT_TRUE(waitLong([&] {
            return !k7()->isFormatting() && security()->getCurrentPage() == security()->getDisabledPanel();
        }));
        EXPECT_FALSE(k7()->isEncryptionEnabled());
        EXPECT_EQ(lockState(), "no users");
        EXPECT_EQ(k7Volumes(), formatted);
        EXPECT_EQ(kindstest::otherDrives("k7"), others);
        EXPECT_FALSE(keepSettledScreenshot(window(), "road-security-disabled-again").empty());
        EXPECT_TRUE(statusItemRuns());
    });
}

TEST_F(SecurityRoad, EnableUsersLockFromTheStatusItemUnlockUnplugAndReset)
{
    enableLockUnlockAndReset({"1 *"});
}

// A k7 in dual RAID mode is formatted with two volumes; the lock takes both, the unlock gives both
// back.
TEST_F(SecurityRoad, TheRoadOfADriveOfTwoVolumes)
{
    editK7 = [](nlohmann::json& k7) {
        constexpr uint64_t kRaid0Sectors = (400ull << 30) / 512;
        k7["k7Capabilities"] = {{"flags", 3}, {"raidModeSelected", 11}, {"raidModeUsed", 11}, {"raid0Start", 0},
                                {"raid0Size", kRaid0Sectors}, {"raid1Start", kRaid0Sectors}, {"raid1Size", kRaid0Sectors}};
    };
    enableLockUnlockAndReset({"1 RAID0", "2 RAID1"});
}

// A k7 of 3 TB is formatted GPT: its volume is the second partition, after the reserved one.
TEST_F(SecurityRoad, TheRoadOfAGptDisk)
{
    editK7 = [](nlohmann::json& k7) { k7["media"]["length"] = "3 TB"; };
    enableLockUnlockAndReset({"2 *"});
}

// The console user is an ordinary account, not one of the administrators: the system would refuse
// to run the format's tools elevated. The run asks that before it changes anything: the drive gets
// no administrator and keeps its encryption off and its volumes, the dialog says an administrator
// must do it, and no question of a failed format is asked.
TEST_F(SecurityRoad, AnOrdinaryUsersRunIsRefusedBeforeTheDriveIsChanged)
{
    walk([&] {
        ASSERT_NO_FATAL_FAILURE(startSuite(false));
        answer = wxNO;
        const nlohmann::json before = driveStatus("k7");
        std::printf("k7 before the run: %s\n", before.dump().c_str());
        const nlohmann::json others = kindstest::otherDrives("k7");
        const std::vector<std::string> labels = kindstest::volumeLabelsOf("k7");
        NSHFirstAdmin* first = typeFirstAdministrator(*this, "Admin", "Adm1n-pass");
        ASSERT_NE(first, nullptr);
        boxes.clear();
        click(first->getFormatButton());
        ASSERT_TRUE(waitLong([&] { return first->isErrorShown() && !first->isRunning(); }));
        EXPECT_EQ(first->errorText(), wxString::FromUTF8(kAdministratorMustFormatText));
        EXPECT_TRUE(first->IsShown());
        EXPECT_FALSE(keepSettledScreenshot(first, "road-security-administrator-needed").empty());
        settle();
        EXPECT_TRUE(boxes.empty()) << boxes.front();
        const nlohmann::json after = driveStatus("k7");
        std::printf("k7 after the run: %s\n", after.dump().c_str());
        EXPECT_TRUE(kindstest::firmwareUsersOf("k7").empty());
        for (const char* field : {"users", "lockState", "authState"})
            EXPECT_EQ(after["firmwareState"][field], before["firmwareState"][field]) << field;
        EXPECT_EQ(kindstest::volumeLabelsOf("k7"), labels);
        EXPECT_EQ(kindstest::otherDrives("k7"), others);
        EXPECT_FALSE(k7()->isFormatting());
        EXPECT_FALSE(k7()->isEncryptionEnabled());
        EXPECT_EQ(security()->getCurrentPage(), security()->getDisabledPanel());
        EXPECT_FALSE(keepSettledScreenshot(window(), "road-security-format-refused").empty());
    });
}

// On a system the version table does not know (Windows 10), the format after the first
// administrator takes the older path, which finds the new volumes and their letters itself; the
// console administrator's programs get no data access to a volume, so every look it takes is a
// query: the k7's disk is formatted and labelled with the drive's name. The formatter's own check
// refuses the system disk before any tool starts.
TEST_F(SecurityRoad, TheFirstAdministratorsFormatOnANewerSystemLabelsTheDiskAndTheSystemDiskIsRefused)
{
    walk([&] {
        ASSERT_NO_FATAL_FAILURE(startSuite(true, "10.0"));
        const nlohmann::json others = kindstest::otherDrives("k7");
        const std::string name = k7()->getName();
        ASSERT_NE(kindstest::volumeLabelsOf("k7"), std::vector<std::string>{DiskFormatter::cleanLabel(name)});
        boxes.clear();
        ASSERT_NO_FATAL_FAILURE(enableWithAdministrator("road-security-formatting-newer-system"));
        EXPECT_TRUE(boxes.empty()) << boxes.front();
        EXPECT_EQ(kindstest::volumeLabelsOf("k7"), std::vector<std::string>{DiskFormatter::cleanLabel(name)});
        EXPECT_EQ(kindstest::otherDrives("k7"), others);

        DiskFormatter systemDisk(driveStatus("system")["diskNumber"].get<int>(), "MBR");
        systemDisk.addPartition("Mine", "NTFS", 0);
        EXPECT_EQ(systemDisk.run(), DiskFormatter::kSystemDisk);
        EXPECT_EQ(kindstest::volumeLabelsOf("system"), std::vector<std::string>{"System"});
    });
}

// A lock from the status item, with a file open on the k7 and then with nothing open. The user's
// programs never get the access a volume's own lock takes, so the status item leaves the dismount
// to the drive's lock, which the service makes: no countdown to a forced unmount is shown either
// time. With a file open the service refuses, and the status item's window says so and stays; with
// nothing open the drive locks and the window goes.
TEST_F(SecurityRoad, ALockFromTheStatusItemShowsNoCountdownAndABusyVolumeIsRefusedAndTold)
{
    walk([&] {
        withLogs = true;
        ASSERT_NO_FATAL_FAILURE(startSuite());
        ASSERT_NO_FATAL_FAILURE(enableWithAdministrator("road-security-formatting-before-locks"));
        const fs::path log = nsh::shell::desktopFolder() / kLogFileName;
        auto logLines = [&](const std::string& text) {
            std::ifstream in(log);
            size_t count = 0;
            for (std::string line; std::getline(in, line);)
                count += line.find(text) != std::string::npos;
            return count;
        };
        // The status item's windows: its lock window, and a second one while the countdown shows.
        int mostWindows = 0;
        auto watching = [&](const std::function<bool()>& done) {
            return waitLong([&] {
                mostWindows = std::max(mostWindows, display.otherProcessWindowCount(kDriveWindowTitle));
                return done();
            });
        };

        ASSERT_EQ(simulator({"in-use", "k7", "on"}), 0);
        ASSERT_EQ(page()->getLockButton()->GetLabel(), "Lock...");
        click(page()->getLockButton());
        ASSERT_TRUE(watching([&] { return logLines("Lock has failed") == 1; }));
        Window refused = 0;
        ASSERT_TRUE(watching([&] { return (refused = display.otherProcessWindow(kDriveWindowTitle)) != 0; }));
        EXPECT_EQ(mostWindows, 1) << "a countdown to a forced unmount was shown";
        EXPECT_EQ(lockState(), "unlocked");
        // The picture only: another process's window gives no sign that it has been painted.
        const auto painted = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        pump([&] { return std::chrono::steady_clock::now() >= painted; });
        EXPECT_FALSE(display.keepPicture(refused, "road-statusitem-lock-refused-file-open").empty());

        // Nothing open: the same window locks the drive and goes.
        ASSERT_EQ(simulator({"in-use", "k7", "off"}), 0);
        click(page()->getLockButton());
        ASSERT_TRUE(watching([&] { return lockState() == "locked" && k7()->isLocked(); }));
        ASSERT_TRUE(watching([&] { return display.otherProcessWindow(kDriveWindowTitle) == 0; }));
        EXPECT_EQ(mostWindows, 1) << "a countdown to a forced unmount was shown";
        EXPECT_EQ(logLines("is in use"), 0u);
        EXPECT_EQ(logLines("Lock has failed"), 1u);
        settle();
        EXPECT_EQ(page()->getLockButton()->GetLabel(), "Unlock...");
    });
}

// The status item ended (killed by its pid) before the user presses "Lock...": the main program
// starts it again with the drive, and its lock window comes up over the main window.
TEST_F(SecurityRoad, LockStartsAStatusItemThatHasEndedAgain)
{
    walk([&] {
        ASSERT_NO_FATAL_FAILURE(startSuite());
        ASSERT_NO_FATAL_FAILURE(enableWithAdministrator("road-security-formatting-before-restart"));
        std::vector<pid_t> items;
        for (pid_t pid : nsh::test::processesUnderRoot(tempRoot.path())) {
            std::error_code error;
            auto program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
            if (!error && program.filename() == kStatusItemProgramName)
                items.push_back(pid);
        }
        ASSERT_EQ(items.size(), 1u);
        ASSERT_EQ(::kill(items[0], SIGKILL), 0);
        ASSERT_TRUE(waitLong([&] { return !statusItemRuns(); }));

        ASSERT_EQ(page()->getLockButton()->GetLabel(), "Lock...");
        click(page()->getLockButton());
        ASSERT_TRUE(waitLong([&] { return display.otherProcessWindow(kDriveWindowTitle) != 0; }));
        EXPECT_TRUE(statusItemRuns());
        EXPECT_TRUE(boxes.empty()) << boxes.front();
        // The picture only: another process's window gives no sign that it has been painted, so it is
        // taken a moment after it came.
        const auto painted = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        pump([&] { return std::chrono::steady_clock::now() >= painted; });
        const wxSize screen = wxGetDisplaySize();
        EXPECT_FALSE(keepScreenArea(wxRect(0, 0, screen.x, screen.y), "road-statusitem-restarted-lock").empty());
        ASSERT_TRUE(waitLong([&] { return lockState() == "locked" && k7()->isLocked(); }));
        settle();
        EXPECT_EQ(page()->getLockButton()->GetLabel(), "Unlock...");
    });
}

} // namespace
