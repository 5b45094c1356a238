// The security panel end to end on the default simulated machine's k7: the machine and the shipped
// service as separate processes, the main program in this process with the real partitioning and
// format tools, driven through the page's and the dialogs' own handlers. Encryption enabled (the
// first administrator, the formatting page, only the k7's disk formatted and labelled with the
// drive's name, user 1 listed); a user added, renamed, made administrator, given a new password and
// removed, each change read back from the machine's status; the drive locked and unlocked with the
// administrator's new password; reset refused with a wrong password, then done with the right one.
// And a locked drive with two users, as a drive plugged in comes back: each action that needs a
// login says to unlock it first, in the toolkit's own boxes.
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

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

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

struct SecurityMachineGuiTest : ::testing::Test, GuiFixture {
    RunningMachine machine{defaultMachineFile(), tempRoot.path()};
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
        ASSERT_TRUE(machine.isReady());
        shipped = std::make_unique<ShippedService>();
        ASSERT_TRUE(shipped->isRunning());
        ASSERT_TRUE(startApp());
        // Every drive of the machine is in the list before the k7 is selected: a drive that comes
        // in later changes the list under the selection.
        ASSERT_TRUE(pump([&] { return app->getDeviceArrayController()->getReadyDeviceCount() == 5 && k7(); }))
            << app->getDeviceArrayController()->getDeviceCount() << " devices, "
            << app->getDeviceArrayController()->getReadyDeviceCount() << " ready";
        ASSERT_FALSE(app->getShowPanelRequest()->isOutstanding());
        settle();
        statusItem = std::make_unique<StatusItemSide>(*app->getDispatcherRoot());
        window()->selectDevice(kK7);
        // The column answers with queued events (a row already selected is deselected and selected
        // again): they are handled before the tool is chosen, or their deselection would take the
        // tool away under the choice and the bar would fall back to Information.
        settle();
        // The tool is chosen once the selection has brought it into the tool bar.
        ASSERT_TRUE(pump([&] {
            return window()->getSelectedDevice() == k7() && window()->getToolBar()->hasTool(kPanelEncryption);
        }));
        window()->selectTool(kPanelEncryption);
        ASSERT_TRUE(pump([&] { return window()->getCurrentPanel() == kPanelEncryption; }))
            << "panel " << window()->getCurrentPanel() << ", drive "
            << (window()->getSelectedDevice() ? window()->getSelectedDevice()->getId() : "none") << ", tool there "
            << window()->getToolBar()->hasTool(kPanelEncryption);
        settle();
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
    click(security()->getDisabledPanel()->getEnableButton());
    settle();
    NSHFirstAdmin* first = dialogs()->getFirstAdmin();
    ASSERT_TRUE(first->IsShown());
    type(first->getLoginField(), "Admin");
    type(first->getPasswordField(), "Adm1n-pass");
    type(first->getRepeatField(), "Adm1n-pass");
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
    click(page()->getReinitializeButton());
    settle();
    NSHReset* reset = dialogs()->getReset();
    ASSERT_TRUE(reset->IsShown());
    type(reset->getLoginField(), "Admin");
    type(reset->getPasswordField(), "Adm1n-pass");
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
    click(security()->getDisabledPanel()->getEnableButton());
    settle();
    NSHFirstAdmin* first = dialogs()->getFirstAdmin();
    ASSERT_TRUE(first->IsShown());
    type(first->getLoginField(), "Admin");
    type(first->getPasswordField(), "Adm1n-pass");
    type(first->getRepeatField(), "Adm1n-pass");
    click(first->getFormatButton());
    ASSERT_TRUE(formattedThenShows(page()));
    ASSERT_NE(page()->getLoggedInUser(), nullptr);
    ASSERT_TRUE(addUser("guest", "Gue5t-pass"));
    ASSERT_TRUE(pageLists({"1 Admin", "2 guest"}));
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

} // namespace
