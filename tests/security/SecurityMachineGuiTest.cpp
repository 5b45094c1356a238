// The security panel end to end on the default simulated machine's k7: the machine and the shipped
// service as separate processes, the main program in this process with the real partitioning and
// format tools, driven through the page's and the dialogs' own handlers. Encryption enabled (the
// first administrator, the formatting page, only the k7's disk formatted and labelled with the
// drive's name, user 1 listed); a user added, renamed, made administrator, given a new password and
// removed, each change read back from the machine's status; the drive locked and unlocked with the
// administrator's new password; reset refused with a wrong password, then done with the right one.
#include "SecurityGuiSupport.h"
#include "system/kinds/ShippedService.h"

#include "app/NSHMainWindow.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "common/bus/DispatcherRoot.h"
#include "common/bus/DispatcherMessage.h"
#include "common/bus/MessageVocabulary.h"
#include "controls/NMUserList.h"
#include "panels/NSHMessageBox.h"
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
        setPanelMessageHandler([this](const NSHShownMessage& m) {
            boxes.push_back(m.text.utf8_string());
            return wxYES;
        });
        ASSERT_TRUE(machine.isReady());
        shipped = std::make_unique<ShippedService>();
        ASSERT_TRUE(shipped->isRunning());
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(pump([&] { return k7() && k7()->isReady(); }))
            << app->getDeviceArrayController()->getDeviceCount() << " devices, "
            << app->getDeviceArrayController()->getReadyDeviceCount() << " ready";
        statusItem = std::make_unique<StatusItemSide>(*app->getDispatcherRoot());
        window()->selectDevice(kK7);
        ASSERT_TRUE(pump([&] { return window()->getSelectedDevice() == k7(); }));
        window()->selectTool(kPanelEncryption);
        ASSERT_TRUE(pump([&] { return window()->getCurrentPanel() == kPanelEncryption; }));
        settle();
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
    void selectRow(int number)
    {
        page()->getUserList()->selectUser(number);
        settle();
    }
    bool changePassword(int number, const std::string& current, const std::string& next)
    {
        selectRow(number);
        NSHChangePassword* change = dialogs()->getChangePassword();
        return runModal(
            change, [&] { click(page()->getChangePasswordButton()); },
            [&] {
                type(change->getCurrentField(), current);
                type(change->getNewField(), next);
                type(change->getConfirmField(), next);
                click(change->getChangeButton());
            });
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

    // A user added, authorised by the administrator (logged in by the first-administrator dialog,
    // or through the login when the drive's lock answer came in between).
    if (!page()->getLoggedInUser()) {
        ASSERT_TRUE(logIn("Admin", "Adm1n-pass"));
    }
    ASSERT_NE(page()->getLoggedInUser(), nullptr);
    NSHAddUser* add = dialogs()->getAddUser();
    ASSERT_TRUE(runModal(
        add, [&] { click(page()->getNewUserButton()); },
        [&] {
            type(add->getLoginField(), "guest");
            type(add->getPasswordField(), "Gue5t-pass");
            type(add->getRepeatField(), "Gue5t-pass");
            click(add->getAddButton());
        }));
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

} // namespace
