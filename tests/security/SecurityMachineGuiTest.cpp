// The security panel end to end on the default simulated machine's k7: the machine and the shipped
// service as separate processes, the main program in this process with the real partitioning and
// format tools, driven through the page's and the dialogs' own handlers. Encryption enabled (the
// first administrator, the formatting page, only the k7's disk formatted and labelled with the
// drive's name, user 1 listed); a user added, renamed, made administrator, given a new password and
// removed, each change read back from the machine's status; the drive locked and unlocked with the
// administrator's new password; reset refused with a wrong password, then done with the right one.
// And a locked drive with two users, as a drive plugged in comes back: each action that needs a
// login says to unlock it first, in the toolkit's own boxes. A run whose service was killed under
// it gives up, and the run after the service's restart ends as the drive carried it out. On a
// machine of two k7 drives a run dialog acts only on the drive it was opened for, and closes,
// idle, when that drive goes.
#include "SecurityGuiSupport.h"
#include "system/kinds/ShippedService.h"

#include "app/NSHMainWindow.h"
#include "app/NSHShowPanelRequest.h"
#include "app/NSHPreferencesWindow.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "common/bus/DispatcherRoot.h"
#include "common/bus/DispatcherMessage.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/DebugLog.h"
#include "controls/NMToolBar.h"
#include "controls/NMUserList.h"
#include "panels/NSHMessageBox.h"
#include "platform/registry/RegistryKey.h"
#include "platform/shell/ToolRun.h"
#include "simulator/TestMachine.h"
#include "security/NSHAddUser.h"
#include "security/NSHAuthentication.h"
#include "security/NSHChangePassword.h"
#include "security/NSHFirstAdmin.h"
#include "security/NSHReset.h"
#include "security/NSHSecurityDisabledPanel.h"
#include "security/NSHSecurityEnabledPanel.h"
#include "security/NSHSecurityFormattingPanel.h"
#include "security/NSHSecurityPanelController.h"
#include "common/device/DiskFormatter.h"
#include "app/support/ModelFixture.h"
#include "security/NSHPendingRequest.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <fstream>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nsh::test;
using namespace kindstest;
namespace v = vocabulary;

namespace {

const std::string kK7 = "97341094210FFD1C";

// The test's own end of the bus, for the lock and unlock the status item would send.
struct StatusItemSide : DispatcherObject {
    explicit StatusItemSide(DispatcherRoot& root) : DispatcherObject(root, "SecurityTest_DispatcherObject") {}
    void performMessage(const DispatcherMessage& message) override
    {
        answers.push_back(message.command() + ":" + (message.arguments().empty() ? "" : message.arguments()[0]));
    }
    std::vector<std::string> answers;
};

// The service process, as the listener of its bus pipe tells: the pid to kill.
pid_t servicePid()
{
    std::optional<std::filesystem::path> pipe = nsh::paths::pipePath("com.nemro.storagehub.service.dispatcherroot");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!pipe || pipe->native().size() >= sizeof address.sun_path)
        return -1;
    pipe->native().copy(address.sun_path, sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ucred credentials{};
    socklen_t size = sizeof credentials;
    bool known = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
    if (fd >= 0)
        ::close(fd);
    return known ? credentials.pid : -1;
}

struct SecurityMachineGuiTest : ::testing::Test, GuiFixture {
    // The machine the test runs on, and how many drives the service serves on it.
    virtual std::filesystem::path machineFile() { return defaultMachineFile(); }
    virtual int servedDrives() const { return 5; }

    std::unique_ptr<RunningMachine> machine;
    std::unique_ptr<ShippedService> shipped;
    std::unique_ptr<StatusItemSide> statusItem;
    std::vector<std::string> boxes;

    void SetUp() override
    {
        nsh::shell::setToolFolder(binaryFolder().parent_path() / "bin");
        recordBoxes();
        // No drive is shown by the service's start-up: its show requests ("ShowInfo" for each
        // drive, from a thread of their own at any time after) would take the selection and the
        // tool from under the test.
        nsh::registry::RegistryKey settings;
        ASSERT_EQ(nsh::registry::RegistryKey::create(nsh::registry::Hive::CurrentUser, kNemroSettingsKey, settings),
                  nsh::registry::Result::Success);
        ASSERT_EQ(settings.setString(kEnableBlinkValue, L"false"), nsh::registry::Result::Success);
        machine = std::make_unique<RunningMachine>(machineFile(), tempRoot.path());
        ASSERT_TRUE(machine->isReady());
        shipped = std::make_unique<ShippedService>();
        ASSERT_TRUE(shipped->isRunning());
        ASSERT_TRUE(startApp());
        // Every drive of the machine is in the list before the k7 is selected: a drive that comes
        // in later changes the list under the selection.
        ASSERT_TRUE(pump([&] { return app->getDeviceArrayController()->getReadyDeviceCount() == servedDrives() && k7(); }))
            << app->getDeviceArrayController()->getDeviceCount() << " devices, "
            << app->getDeviceArrayController()->getReadyDeviceCount() << " ready";
        ASSERT_FALSE(app->getShowPanelRequest()->isOutstanding());
        settle();
        statusItem = std::make_unique<StatusItemSide>(*app->getDispatcherRoot());
        ASSERT_NO_FATAL_FAILURE(openEncryptionPage(*this, kK7));
    }
    // The boxes the page would show are kept, and answered Yes.
    void recordBoxes()
    {
        setPanelMessageHandler([this](const NSHShownMessage& m) {
            boxes.push_back(m.text.utf8_string());
            return wxYES;
        });
    }
    void TearDown() override
    {
        statusItem.reset();
        stopApp();
        kindstest::simulator({"fault", "clear"});
        shipped.reset();
        setPanelMessageHandler(nullptr);
        nsh::shell::setToolFolder({});
    }

    NSHMainWindow* window() const { return app->getMainWindow(); }
    NSHSecurityPanelController* security() const { return window()->getSecurityPanel(); }
    NSHSecurityEnabledPanel* page() const { return security()->getEnabledPanel(); }
    NSHSecurityPageDialogs* dialogs() const { return dynamic_cast<NSHSecurityPageDialogs*>(page()->getDialogs()); }
    NSHK7Enterprise* k7() const
    {
        return dynamic_cast<NSHK7Enterprise*>(app->getDeviceArrayController()->findDevice(kK7));
    }

    bool machineUsersAre(const std::vector<std::string>& expected)
    {
        return pump([&] { return kindstest::firmwareUsersOf("k7") == expected; });
    }
    bool pageLists(const std::vector<std::string>& rows)
    {
        return pump([&] {
            return security()->getCurrentPage() == page() && nsh::test::listedUsers(page()->getUserList()) == rows;
        });
    }
    void type(wxTextCtrl* field, const std::string& text) { field->SetValue(wxString::FromUTF8(text)); }
    bool logIn(const std::string& login, const std::string& password)
    {
        NSHAuthentication* authentication = dialogs()->getAuthentication();
        return runModal(
            authentication, [&] { click(page()->getModifyButton()); },
            [&] {
                type(authentication->getLoginField(), login);
                type(authentication->getPasswordField(), password);
                click(authentication->getOkButton());
            });
    }
    bool addUser(const std::string& login, const std::string& password)
    {
        NSHAddUser* add = dialogs()->getAddUser();
        return runModal(
            add, [&] { click(page()->getNewUserButton()); },
            [&] {
                type(add->getLoginField(), login);
                type(add->getPasswordField(), password);
                type(add->getRepeatField(), password);
                click(add->getAddButton());
            });
    }
    void selectRow(int number)
    {
        page()->getUserList()->selectUser(number);
        settle();
    }
    ::testing::AssertionResult changePassword(int number, const std::string& current, const std::string& next)
    {
        selectRow(number);
        NSHChangePassword* change = dialogs()->getChangePassword();
        // What the dialog said tells why it did not close itself.
        if (!runModal(
            change, [&] { click(page()->getChangePasswordButton()); },
            [&] {
                type(change->getCurrentField(), current);
                type(change->getNewField(), next);
                type(change->getConfirmField(), next);
                click(change->getChangeButton());
            }))
            return ::testing::AssertionFailure() << "the dialog stayed open, saying \"" << change->errorText().utf8_string() << "\"";
        return ::testing::AssertionSuccess();
    }
    void sendToK7(const char* command, const std::vector<std::string>& arguments)
    {
        app->getDispatcherRoot()->sendToService(kK7, statusItem->name(), command, arguments);
    }
    // A lock, and a drive's first user, dismount the drive's volumes, which the system refuses
    // while any program holds one of them open, as the program's own walks of the volumes do for
    // a moment (each volume opened for its number, at every refresh of a drive). The status item
    // holds its walks back before it asks; a request sent straight over the bus waits for this:
    // every message handled, and no program's handle on either k7.
    bool noVolumeHeldOpen()
    {
        settle();
        return pump([&] {
            return driveStatus("k7").value("openHandles", 1) == 0 && driveStatus("k7-raid").value("openHandles", 1) == 0;
        });
    }
    // The service process killed by its pid, then started again, and the program registered with
    // the new one.
    void killService()
    {
        const pid_t pid = servicePid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // A child of this process's reaper when it was re-parented here: reaped, or gone.
        ASSERT_TRUE(pump([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0; }));
    }
    void restartService()
    {
        const uint64_t before = app->getDeviceArrayController()->registrationCount();
        ASSERT_EQ(kindstest::run(kindstest::serviceFolder() / "nemro_sh_service", {"start"}), 0);
        ASSERT_TRUE(pump([&] { return app->getDeviceArrayController()->registrationCount() > before && k7() && k7()->isReady(); }));
        settle();
    }
    // The page's run dialogs wait on timers the test fires.
    void timersByHand()
    {
        for (NSHSecurityDialog* dialog : std::initializer_list<NSHSecurityDialog*>{dialogs()->getFirstAdmin(), dialogs()->getReset()})
            dialog->setTimerFactory([this] {
                auto timer = std::make_unique<ManualTimer>();
                timers.push_back(timer.get());
                return timer;
            });
    }
    // Fires the run's wait until the dialog says that the drive did not answer.
    bool givesUp(NSHSecurityDialog* dialog)
    {
        return pump([&] {
            for (ManualTimer* timer : timers)
                timer->fire();
            return dialog->errorText() == kNoAnswerText;
        });
    }
    std::vector<ManualTimer*> timers;

    // The formatting page comes and goes; the run's end brings the page its flags choose.
    bool formattedThenShows(NSHSecurityPanel* expected)
    {
        return pump([&] { return !k7()->isFormatting() && security()->getCurrentPage() == expected; });
    }
};

TEST_F(SecurityMachineGuiTest, EnableManageUsersLockUnlockAndReset)
{
    const nlohmann::json others = kindstest::otherDrives("k7");
    const std::string name = k7()->getName();
    ASSERT_EQ(security()->getCurrentPage(), security()->getDisabledPanel());

    // Enabling: the first administrator, the formatting page, then the enabled page with user 1.
    NSHFirstAdmin* first = typeFirstAdministrator(*this, "Admin", "Adm1n-pass");
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(keepSettledScreenshot(first, "security-machine-first-admin").empty());
    click(first->getFormatButton());
    ASSERT_TRUE(pump([&] { return security()->getCurrentPage() == security()->getFormattingPanel(); }));
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-machine-formatting").empty());
    ASSERT_TRUE(formattedThenShows(page()));
    ASSERT_TRUE(pageLists({"1 Admin"}));
    EXPECT_TRUE(k7()->isEncryptionEnabled());
    EXPECT_EQ(kindstest::firmwareUsersOf("k7"), std::vector<std::string>{"1 Admin administrator"});
    EXPECT_EQ(kindstest::volumeLabelsOf("k7"), std::vector<std::string>{DiskFormatter::cleanLabel(name)});
    EXPECT_EQ(kindstest::otherDrives("k7"), others);

    // A user added, authorised by the administrator that the first-administrator dialog logged in.
    ASSERT_NE(page()->getLoggedInUser(), nullptr);
    ASSERT_TRUE(addUser("guest", "Gue5t-pass"));
    ASSERT_TRUE(machineUsersAre({"1 Admin administrator", "2 guest user"}));
    ASSERT_TRUE(pageLists({"1 Admin", "2 guest"}));

    // Renamed, then made administrator, through the details.
    selectRow(2);
    page()->getNameField()->ChangeValue("visitor");
    wxCommandEvent enter(wxEVT_TEXT_ENTER, page()->getNameField()->GetId());
    page()->onNameEntered(enter);
    ASSERT_TRUE(machineUsersAre({"1 Admin administrator", "2 visitor user"}));
    ASSERT_TRUE(pageLists({"1 Admin", "2 visitor"}));
    selectRow(2);
    page()->getAdminBox()->SetValue(true);
    wxCommandEvent check(wxEVT_CHECKBOX, page()->getAdminBox()->GetId());
    page()->onAdminChanged(check);
    ASSERT_TRUE(machineUsersAre({"1 Admin administrator", "2 visitor administrator"}));
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-machine-two-users").empty());

    // New passwords for the user and for the administrator itself; the removal that follows is
    // authorised with the administrator's new password.
    ASSERT_TRUE(pump([&] { return page()->getUserList()->getCount() == 2; }));
    ASSERT_TRUE(changePassword(2, "Gue5t-pass", "V1sitor-pass"));
    EXPECT_FALSE(dialogs()->getChangePassword()->IsShown());
    ASSERT_TRUE(changePassword(1, "Adm1n-pass", "N3w-admin-pass"));
    EXPECT_EQ(page()->getLoggedInUser()->getPassword(), "N3w-admin-pass");
    selectRow(2);
    boxes.clear();
    click(page()->getRemoveButton());
    EXPECT_EQ(boxes, std::vector<std::string>{"Are you sure you want to remove visitor from the users?"});
    ASSERT_TRUE(machineUsersAre({"1 Admin administrator"}));
    ASSERT_TRUE(pageLists({"1 Admin"}));

    // Locked: the page says so and forgets the administrator; unlocked with its new password.
    ASSERT_TRUE(noVolumeHeldOpen());
    sendToK7(v::kLock, {});
    ASSERT_TRUE(pump([&] { return k7()->isLocked(); }));
    settle();
    EXPECT_EQ(driveStatus("k7")["firmwareState"]["lockState"], "locked");
    EXPECT_EQ(page()->getLockButton()->GetLabel(), "Unlock...");
    EXPECT_EQ(page()->getLoggedInUser(), nullptr);
    sendToK7(v::kUnlock, makeDispatcherArguments("1", "Adm1n-pass"));
    ASSERT_TRUE(pump([&] { return statusItem->answers.size() == 2; }));
    EXPECT_EQ(statusItem->answers.back(), "Command_Unlock_Result:0");
    sendToK7(v::kUnlock, makeDispatcherArguments("1", "N3w-admin-pass"));
    ASSERT_TRUE(pump([&] { return !k7()->isLocked(); }));
    settle();
    EXPECT_EQ(driveStatus("k7")["firmwareState"]["lockState"], "unlocked");
    EXPECT_EQ(page()->getLockButton()->GetLabel(), "Lock...");

    // Reset: a wrong password changes nothing; the right one disables encryption and formats.
    NSHReset* reset = typeResetLogin(*this, "Admin", "Adm1n-pass");
    ASSERT_NE(reset, nullptr);
    click(reset->getResetButton());
    ASSERT_TRUE(pump([&] { return !reset->isRunning(); }));
    settle();
    EXPECT_EQ(reset->errorText(), "The password you entered is false. Please try again.");
    EXPECT_FALSE(keepSettledScreenshot(reset, "security-machine-reset-refused").empty());
    EXPECT_TRUE(k7()->isEncryptionEnabled());
    EXPECT_EQ(security()->getCurrentPage(), page());
    EXPECT_EQ(kindstest::firmwareUsersOf("k7"), std::vector<std::string>{"1 Admin administrator"});
    type(reset->getPasswordField(), "N3w-admin-pass");
    click(reset->getResetButton());
    ASSERT_TRUE(pump([&] { return !reset->isRunning(); }));
    ASSERT_TRUE(formattedThenShows(security()->getDisabledPanel()));
    EXPECT_FALSE(k7()->isEncryptionEnabled());
    EXPECT_EQ(driveStatus("k7")["firmwareState"]["lockState"], "no users");
    EXPECT_EQ(kindstest::volumeLabelsOf("k7"), std::vector<std::string>{DiskFormatter::cleanLabel(name)});
    EXPECT_EQ(kindstest::otherDrives("k7"), others);
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-machine-disabled-again").empty());
}

TEST_F(SecurityMachineGuiTest, ALockedDriveWithTwoUsersSaysToUnlockItBeforeAnyLogin)
{
    // Enabled with its administrator, a second user added, then locked.
    NSHFirstAdmin* first = typeFirstAdministrator(*this, "Admin", "Adm1n-pass");
    ASSERT_NE(first, nullptr);
    click(first->getFormatButton());
    ASSERT_TRUE(formattedThenShows(page()));
    ASSERT_NE(page()->getLoggedInUser(), nullptr);
    ASSERT_TRUE(addUser("guest", "Gue5t-pass"));
    ASSERT_TRUE(pageLists({"1 Admin", "2 guest"}));
    ASSERT_TRUE(noVolumeHeldOpen());
    sendToK7(v::kLock, {});
    ASSERT_TRUE(pump([&] { return k7()->isLocked(); }));
    settle();
    ASSERT_EQ(driveStatus("k7")["firmwareState"]["lockState"], "locked");
    EXPECT_EQ(page()->getLoggedInUser(), nullptr);
    selectRow(2);
    EXPECT_FALSE(page()->getChangePasswordButton()->IsEnabled());
    EXPECT_FALSE(page()->getNameField()->IsEnabled());
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-machine-locked-two-users").empty());

    // "Change password..." is not offered; the other three say why nothing opens, and the
    // drive's users stay as they are.
    const struct {
        const char* name;
        wxButton* button;
    } actions[] = {{"modify", page()->getModifyButton()},
                   {"remove", page()->getRemoveButton()},
                   {"new-user", page()->getNewUserButton()},
                   {"change-password", page()->getChangePasswordButton()}};
    for (const auto& a : actions) {
        SCOPED_TRACE(a.name);
        boxes.clear();
        click(a.button);
        settle();
        EXPECT_EQ(boxes, std::vector<std::string>{"This device is locked. Please unlock it first."});
        EXPECT_FALSE(dialogs()->getAuthentication()->IsShown());
        EXPECT_FALSE(dialogs()->getAddUser()->IsShown());
        EXPECT_FALSE(dialogs()->getChangePassword()->IsShown());
    }
    // As the user sees them: the toolkit's own boxes, pictured over the window.
    for (const auto& a : actions) {
        if (!a.button->IsEnabled())
            continue;
        SCOPED_TRACE(a.name);
        std::vector<std::string> pictures = pictureRealBoxes(window(), std::string("security-machine-locked-") + a.name,
                                                             [&] { click(a.button); });
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_FALSE(pictures[0].empty());
    }
    recordBoxes();
    EXPECT_EQ(kindstest::firmwareUsersOf("k7"), (std::vector<std::string>{"1 Admin administrator", "2 guest user"}));

    // Unlocked as the status item does it: the login is taken again.
    sendToK7(v::kUnlock, makeDispatcherArguments("1", "Adm1n-pass"));
    ASSERT_TRUE(pump([&] { return !k7()->isLocked(); }));
    settle();
    ASSERT_TRUE(logIn("Admin", "Adm1n-pass"));
    EXPECT_NE(page()->getLoggedInUser(), nullptr);
}

// The service is killed while a run waits on a slow drive: the run gives up; once the service is
// back the same run, enable and then reset, ends as the drive carries it out, and the page shows
// what the drive is after each.
TEST_F(SecurityMachineGuiTest, TheRunAfterAServiceRestartTakesItsOwnAnswers)
{
    const std::string name = k7()->getName();
    timersByHand();
    const std::vector<std::string> slow{"fault", "--drive", "k7", "--call", "control", "--delay-ms", "3000", "--error", "0"};

    // Enabling: the service dies once the drive has told its capabilities.
    ASSERT_EQ(kindstest::simulator(slow), 0);
    NSHFirstAdmin* first = typeFirstAdministrator(*this, "chief", "Ch1ef-pass");
    ASSERT_NE(first, nullptr);
    click(first->getFormatButton());
    ASSERT_TRUE(pump([&] { return k7()->isFormatting(); }));
    ASSERT_NO_FATAL_FAILURE(killService());
    ASSERT_TRUE(givesUp(first));
    settle();
    EXPECT_FALSE(keepSettledScreenshot(first, "security-restart-enable-gave-up").empty());
    EXPECT_EQ(security()->getCurrentPage(), security()->getDisabledPanel());
    ASSERT_EQ(kindstest::simulator({"fault", "clear"}), 0);
    ASSERT_NO_FATAL_FAILURE(restartService());
    EXPECT_EQ(kindstest::firmwareUsersOf("k7"), std::vector<std::string>{});

    ASSERT_NO_FATAL_FAILURE(openEncryptionPage(*this, kK7));
    first = typeFirstAdministrator(*this, "chief", "Ch1ef-pass");
    ASSERT_NE(first, nullptr);
    click(first->getFormatButton());
    ASSERT_TRUE(formattedThenShows(page())) << "the dialog says \"" << first->errorText().utf8_string() << "\"";
    ASSERT_TRUE(pageLists({"1 chief"}));
    EXPECT_EQ(kindstest::firmwareUsersOf("k7"), std::vector<std::string>{"1 chief administrator"});
    EXPECT_EQ(kindstest::volumeLabelsOf("k7"), std::vector<std::string>{DiskFormatter::cleanLabel(name)});
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-restart-enabled").empty());

    // Resetting: the service dies while the password check waits on the drive.
    ASSERT_EQ(kindstest::simulator(slow), 0);
    NSHReset* reset = typeResetLogin(*this, "chief", "Ch1ef-pass");
    ASSERT_NE(reset, nullptr);
    click(reset->getResetButton());
    ASSERT_NO_FATAL_FAILURE(killService());
    ASSERT_TRUE(givesUp(reset));
    settle();
    EXPECT_FALSE(keepSettledScreenshot(reset, "security-restart-reset-gave-up").empty());
    EXPECT_EQ(security()->getCurrentPage(), page());
    ASSERT_EQ(kindstest::simulator({"fault", "clear"}), 0);
    ASSERT_NO_FATAL_FAILURE(restartService());
    EXPECT_EQ(kindstest::firmwareUsersOf("k7"), std::vector<std::string>{"1 chief administrator"});

    ASSERT_NO_FATAL_FAILURE(openEncryptionPage(*this, kK7));
    ASSERT_EQ(security()->getCurrentPage(), page());
    ASSERT_EQ(typeResetLogin(*this, "chief", "Ch1ef-pass"), reset);
    click(reset->getResetButton());
    ASSERT_TRUE(formattedThenShows(security()->getDisabledPanel()))
        << "the dialog says \"" << reset->errorText().utf8_string() << "\"";
    EXPECT_EQ(driveStatus("k7")["firmwareState"]["lockState"], "no users");
    EXPECT_EQ(kindstest::volumeLabelsOf("k7"), std::vector<std::string>{DiskFormatter::cleanLabel(name)});
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-restart-disabled").empty());
}

// The default machine with its second k7 plugged in, both with the plain capabilities (button and
// encryption).
struct TwoK7MachineGuiTest : SecurityMachineGuiTest {
    std::filesystem::path machineFile() override
    {
        std::ifstream in(defaultMachineFile());
        nlohmann::json description = nlohmann::json::parse(in);
        for (auto& drive : description["drives"])
            if (drive["name"] == "k7-raid") {
                drive["plugged"] = true;
                drive["k7Capabilities"]["flags"] = 3;
            }
        const std::filesystem::path file = tempRoot.path() / "two-k7.json";
        std::ofstream(file) << description.dump(2);
        return file;
    }
    int servedDrives() const override { return 6; }
    NSHK7Enterprise* otherK7() const
    {
        NSHDeviceArrayController* devices = app->getDeviceArrayController();
        for (int i = 0; i < devices->getDeviceCount(); ++i)
            if (auto* drive = dynamic_cast<NSHK7Enterprise*>(devices->getDeviceAt(i)); drive && drive->getId() != kK7)
                return drive;
        return nullptr;
    }
    // Both drives get the administrator "chief" straight over the bus, unlocked, one after the
    // other. A drive's first user dismounts its volumes, and the lock that needs is refused while
    // any program holds one of them open: the program's own walks of the volumes (each opened for
    // its number, as every refresh of the drive list does) must have ended first. Given to both at
    // once, one drive's change starts such a walk in the middle of the other's dismount.
    void giveBothAnAdministrator()
    {
        for (const auto& [id, machineName] : {std::pair{std::string(kK7), std::string("k7")},
                                              std::pair{otherK7()->getId(), std::string("k7-raid")}}) {
            SCOPED_TRACE(machineName);
            ASSERT_TRUE(noVolumeHeldOpen());
            app->getDispatcherRoot()->sendToService(id, statusItem->name(), v::kAddUser,
                                                    makeDispatcherArguments("chief", "Ch1ef-pass", "1", "0", "Ch1ef-pass"));
            app->getDispatcherRoot()->sendToService(id, statusItem->name(), v::kUnlock,
                                                    makeDispatcherArguments("1", "Ch1ef-pass"));
            ASSERT_TRUE(pump([&] {
                NSHK7Enterprise* drive = id == kK7 ? k7() : otherK7();
                return kindstest::firmwareUsersOf(machineName) == std::vector<std::string>{"1 chief administrator"} &&
                       drive && drive->getUserCount() == 1 && !drive->isLocked();
            }));
        }
        ASSERT_TRUE(noVolumeHeldOpen());
    }
};

TEST_F(TwoK7MachineGuiTest, ARunDialogActsOnlyOnItsDriveAndClosesWhenItGoes)
{
    ASSERT_NE(otherK7(), nullptr);
    ASSERT_NO_FATAL_FAILURE(giveBothAnAdministrator());
    const std::string otherId = otherK7()->getId();

    // Opened and typed into for the k7, Reset pressed while the other k7 is selected: the reset is
    // the k7's.
    ASSERT_NO_FATAL_FAILURE(openEncryptionPage(*this, kK7));
    ASSERT_EQ(security()->getCurrentPage(), page());
    NSHReset* reset = typeResetLogin(*this, "chief", "Ch1ef-pass");
    ASSERT_NE(reset, nullptr);
    ASSERT_NO_FATAL_FAILURE(openEncryptionPage(*this, otherId));
    ASSERT_TRUE(reset->IsShown());
    EXPECT_FALSE(keepSettledScreenshot(reset, "security-two-k7-reset-over-other").empty());
    click(reset->getResetButton());
    ASSERT_TRUE(pump([&] { return !reset->isRunning() && !k7()->isFormatting(); }))
        << "the dialog says \"" << reset->errorText().utf8_string() << "\"";
    ASSERT_TRUE(pump([&] { return kindstest::firmwareUsersOf("k7").empty(); }));
    EXPECT_EQ(kindstest::firmwareUsersOf("k7-raid"), std::vector<std::string>{"1 chief administrator"});
    EXPECT_TRUE(otherK7()->isEncryptionEnabled());

    // Opened for the other k7, idle when it is pulled out: it closes, and nothing typed there can
    // go to the drive selected next.
    ASSERT_NO_FATAL_FAILURE(openEncryptionPage(*this, otherId));
    ASSERT_EQ(security()->getCurrentPage(), page());
    ASSERT_EQ(typeResetLogin(*this, "chief", ""), reset);
    // On the screen, as the user sees it, before the drive goes.
    EXPECT_FALSE(keepSettledScreenshot(reset, "security-two-k7-reset-before-unplug").empty());
    ASSERT_EQ(kindstest::simulator({"unplug", "k7-raid"}), 0);
    ASSERT_TRUE(pump([&] { return otherK7() == nullptr; }));
    settle();
    EXPECT_FALSE(reset->IsShown());
    EXPECT_TRUE(reset->getLoginField()->IsEmpty());
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-two-k7-drive-gone").empty());
    ASSERT_EQ(kindstest::simulator({"plug", "k7-raid"}), 0);
    ASSERT_TRUE(pump([&] { return otherK7() && otherK7()->isReady(); }));
    EXPECT_EQ(kindstest::firmwareUsersOf("k7-raid"), std::vector<std::string>{"1 chief administrator"});
}

// The service is restarted while the other k7 is out: registering with the new service, the
// program drops that drive, and the reset dialog opened for it closes as on unplug. When the drive
// is back, the dialog stays closed and the drive keeps its administrator.
TEST_F(TwoK7MachineGuiTest, AResetDialogClosesWhenARegistrationDropsItsDrive)
{
    ASSERT_NE(otherK7(), nullptr);
    ASSERT_NO_FATAL_FAILURE(giveBothAnAdministrator());
    const std::string otherId = otherK7()->getId();
    ASSERT_NO_FATAL_FAILURE(openEncryptionPage(*this, otherId));
    ASSERT_EQ(security()->getCurrentPage(), page());
    NSHReset* reset = typeResetLogin(*this, "chief", "Ch1ef-pass");
    ASSERT_NE(reset, nullptr);
    EXPECT_FALSE(keepSettledScreenshot(reset, "security-two-k7-reset-before-restart").empty());

    ASSERT_NO_FATAL_FAILURE(killService());
    ASSERT_EQ(kindstest::simulator({"unplug", "k7-raid"}), 0);
    ASSERT_NO_FATAL_FAILURE(restartService());
    ASSERT_TRUE(pump([&] { return otherK7() == nullptr; }));
    settle();
    EXPECT_FALSE(reset->IsShown());
    EXPECT_TRUE(reset->getLoginField()->IsEmpty());
    EXPECT_TRUE(reset->getPasswordField()->IsEmpty());
    EXPECT_FALSE(dialogs()->getFirstAdmin()->IsShown());
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-two-k7-reset-dropped-at-registration").empty());

    ASSERT_EQ(kindstest::simulator({"plug", "k7-raid"}), 0);
    ASSERT_TRUE(pump([&] { return otherK7() && otherK7()->isReady(); }));
    settle();
    EXPECT_FALSE(reset->IsShown());
    EXPECT_EQ(kindstest::firmwareUsersOf("k7-raid"), std::vector<std::string>{"1 chief administrator"});
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-two-k7-drive-back-after-restart").empty());
}

// The service is restarted while a reset dialog, typed into and idle, is open over the k7's page,
// both drives staying plugged in: registering with the new service, the program closes the dialog
// as on unplug, so nothing typed for the earlier service can reset the drive afterwards.
TEST_F(TwoK7MachineGuiTest, AnIdleResetDialogClosesWhenTheProgramRegistersWithARestartedService)
{
    ASSERT_NE(otherK7(), nullptr);
    ASSERT_NO_FATAL_FAILURE(giveBothAnAdministrator());
    ASSERT_NO_FATAL_FAILURE(openEncryptionPage(*this, kK7));
    ASSERT_EQ(security()->getCurrentPage(), page());
    NSHReset* reset = typeResetLogin(*this, "chief", "Ch1ef-pass");
    ASSERT_NE(reset, nullptr);
    EXPECT_FALSE(keepSettledScreenshot(reset, "security-reset-before-service-restart").empty());

    ASSERT_NO_FATAL_FAILURE(killService());
    ASSERT_NO_FATAL_FAILURE(restartService());
    ASSERT_TRUE(pump([&] { return otherK7() && otherK7()->isReady(); }));
    settle();
    EXPECT_FALSE(reset->IsShown());
    EXPECT_TRUE(reset->getLoginField()->IsEmpty());
    EXPECT_TRUE(reset->getPasswordField()->IsEmpty());
    EXPECT_FALSE(reset->isRunning());
    EXPECT_EQ(kindstest::firmwareUsersOf("k7"), std::vector<std::string>{"1 chief administrator"});
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-reset-closed-at-service-restart").empty());
}

} // namespace
