// The main window the user types in, switched by what the user did not ask for: another program's
// request for another drive (a plugged drive, a button, a service's start-up) or the selected
// drive going. Keys are typed on the display through the X test extension, under no window manager
// and under openbox: no key typed for one drive's name, or one of its users' names, reaches another
// drive, and the name half typed stays with the drive (and user) it was typed for; a drive that
// goes ends its edit.
#include "app/NSHMainWindow.h"
#include "app/NSHShowPanelRequest.h"
#include "app/support/GuiFixture.h"
#include "app/support/ManagedDisplay.h"
#include "common/bus/MessageVocabulary.h"
#include "controls/NMTableColumn.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "panels/NSHInfoPanel.h"
#include "panels/PanelsTestSupport.h"
#include "controls/NMUserList.h"
#include "security/NSHSecurityEnabledPanel.h"
#include "security/NSHSecurityPanelController.h"
#include "ui/NMNotificationWindow.h"

#include <gtest/gtest.h>
#include <wx/textctrl.h>

#include <X11/keysym.h>

using namespace nsh::test;
namespace v = vocabulary;

namespace {

class SwitchWhileTypingBase : public GuiFixture {
protected:
    // Two drives whose names can be changed, "first" above "second", and the main window with
    // the keyboard.
    void startWithTwoDrives()
    {
        std::vector<ScriptedDrive> drives;
        for (const char* id : {"first", "second"}) {
            ScriptedDrive drive = standardDrive(v::kTypeUsb3ComboDeviceWithButton, id);
            drive.answers[v::kSetDeviceName] = {"1"};
            drives.push_back(drive);
        }
        ASSERT_NO_FATAL_FAILURE(startWith(drives));
    }
    // The drives, and the main window with the keyboard once they are ready.
    void startWith(const std::vector<ScriptedDrive>& drives)
    {
        for (const ScriptedDrive& drive : drives)
            service.addDrive(drive, false);
        service.start();
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(pump([&] {
            return app->getDeviceArrayController()->getReadyDeviceCount() == static_cast<int>(drives.size());
        }));
        settle();
        // A window manager gives the keyboard to the window that came; without one, the test does.
        if (!underWindowManager()) {
            ASSERT_TRUE(giveKeyboard(window()));
        }
        ASSERT_TRUE(pump([&] { return window()->IsActive(); }));
    }
    virtual bool underWindowManager() const { return false; }

    NSHMainWindow* window() const { return app->getMainWindow(); }
    wxTextCtrl* nameField() const { return window()->getInfoPanel()->nameField(); }
    bool shows(const std::string& id) const
    {
        return window()->getSelectedDevice() && window()->getSelectedDevice()->getId() == id &&
               window()->getCurrentPanel() == kPanelInfo;
    }
    bool typed(std::initializer_list<unsigned long> keys)
    {
        for (unsigned long key : keys)
            if (!pressKey(key))
                return false;
        return true;
    }
    // The user clicks into the drive's name field, its text chosen, and types TEXT's keys.
    void typeIntoNameField(const std::string& id, std::initializer_list<unsigned long> keys, const wxString& text)
    {
        ASSERT_TRUE(showPanel(*this, window(), id, kPanelInfo));
        nameField()->SetFocus();
        ASSERT_TRUE(pump([&] { return wxWindow::FindFocus() == nameField(); }));
        nameField()->SelectAll();
        ASSERT_TRUE(typed(keys));
        ASSERT_TRUE(pump([&] { return nameField()->GetValue() == text; })) << nameField()->GetValue();
    }
    // After a switch the user did not ask for: the keys are the device list's, and what the user
    // goes on typing, Return with it, renames nothing.
    void expectTheRestRenamesNothing(const std::string& shown, const std::string& picture)
    {
        EXPECT_EQ(wxWindow::FindFocus(), window()->getDeviceList());
        ASSERT_TRUE(typed({XK_u, XK_p, XK_Return}));
        settle();
        EXPECT_TRUE(service.requestsNamed(v::kSetDeviceName).empty())
            << service.requestsNamed(v::kSetDeviceName)[0].receiver << " renamed "
            << service.requestsNamed(v::kSetDeviceName)[0].arguments[0];
        EXPECT_EQ(nameField()->GetValue(), "Drive " + shown);
        EXPECT_TRUE(shows(shown));
        EXPECT_FALSE(keepScreenshot(window(), picture).empty());
    }

    // The user types half a name for "first"; another program asks for "second"'s information,
    // as a plugged drive's launcher run does; the user types on. Back on "first" (Up in the list),
    // the half typed is there, and the name finished there goes to "first".
    void walkRequestWhileTyping(const std::string& picture)
    {
        ASSERT_NO_FATAL_FAILURE(startWithTwoDrives());
        ASSERT_NO_FATAL_FAILURE(typeIntoNameField("first", {XK_b, XK_a, XK_c, XK_k}, "back"));

        app->showDevicePanel(kCopyDataShowInfo, "second");
        ASSERT_TRUE(pump([&] { return !app->getShowPanelRequest()->isOutstanding() && shows("second"); }));
        settle();
        ASSERT_NO_FATAL_FAILURE(expectTheRestRenamesNothing("second", picture));

        ASSERT_TRUE(typed({XK_Up}));
        ASSERT_TRUE(pump([&] { return shows("first"); }));
        settle();
        EXPECT_EQ(nameField()->GetValue(), "back");
        nameField()->SetFocus();
        ASSERT_TRUE(pump([&] { return wxWindow::FindFocus() == nameField(); }));
        nameField()->SetInsertionPointEnd();
        ASSERT_TRUE(typed({XK_u, XK_p, XK_Return}));
        ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kSetDeviceName).size() == 1; }));
        EXPECT_EQ(service.requestsNamed(v::kSetDeviceName)[0].receiver, "first");
        EXPECT_EQ(service.requestsNamed(v::kSetDeviceName)[0].arguments, std::vector<std::string>{"backup"});
    }

    // Two k7 drives with three users each, the main window on "first"'s security page with the
    // keyboard, logged in as its administrator.
    void startWithTwoK7()
    {
        std::vector<ScriptedDrive> drives;
        for (const char* id : {"first", "second"}) {
            ScriptedDrive drive = standardDrive(v::kTypeK7Enterprise, id);
            drive.users = {{"1", {"1", "admin"}}, {"3", {"0", "guest"}}, {"5", {"0", "extra"}}};
            drive.answers[v::kGetUsers] = {"1", "3", "5"};
            drive.answers[v::kGetLockStatus] = {"0"};
            drive.answers[v::kChangeUserName] = {"1"};
            drives.push_back(drive);
        }
        ASSERT_NO_FATAL_FAILURE(startWith(drives));
        ASSERT_TRUE(showPanel(*this, window(), "first", kPanelEncryption));
        settle();
        logInFirst();
    }
    NSHSecurityEnabledPanel* securityPage() const { return window()->getSecurityPanel()->getEnabledPanel(); }
    wxTextCtrl* userNameField() const { return securityPage()->getNameField(); }
    void logInFirst()
    {
        NSHUser admin(1, "admin", "pw-admin", true);
        ASSERT_TRUE(securityPage()->setLoggedInUser(&admin));
    }
    bool showsSecurityOf(const std::string& id) const
    {
        return window()->getSelectedDevice() && window()->getSelectedDevice()->getId() == id &&
               window()->getCurrentPanel() == kPanelEncryption;
    }
    int selectedUser() const
    {
        NMUserListItem* row = securityPage()->getUserList()->getSelectedItem();
        return row ? row->getUserNumber() : 0;
    }

    // The user types half a name for "first"'s user 3 on its security page; another program asks
    // for "second"'s; the user types on and presses Return: nothing is renamed. Back on "first", its
    // user 3 is shown with the half typed, and the name finished there goes to that user of "first".
    void walkRequestWhileTypingAUsersName(const std::string& picture)
    {
        ASSERT_NO_FATAL_FAILURE(startWithTwoK7());
        securityPage()->getUserList()->selectUser(3);
        ASSERT_TRUE(pump([&] { return userNameField()->GetValue() == "guest"; })) << userNameField()->GetValue();
        userNameField()->SetFocus();
        ASSERT_TRUE(pump([&] { return wxWindow::FindFocus() == userNameField(); }));
        userNameField()->SelectAll();
        ASSERT_TRUE(typed({XK_v, XK_i, XK_s}));
        ASSERT_TRUE(pump([&] { return userNameField()->GetValue() == "vis"; })) << userNameField()->GetValue();

        app->showDevicePanel(kCopyDataShowEncryption, "second");
        ASSERT_TRUE(pump([&] { return !app->getShowPanelRequest()->isOutstanding() && showsSecurityOf("second"); }));
        settle();
        EXPECT_NE(wxWindow::FindFocus(), userNameField());
        ASSERT_TRUE(typed({XK_u, XK_p, XK_Return}));
        settle();
        EXPECT_TRUE(service.requestsNamed(v::kChangeUserName).empty())
            << service.requestsNamed(v::kChangeUserName)[0].receiver << " renamed a user";
        EXPECT_NE(userNameField()->GetValue(), "vis");
        EXPECT_FALSE(keepScreenshot(window(), picture).empty());

        ASSERT_TRUE(typed({XK_Up}));
        ASSERT_TRUE(pump([&] { return showsSecurityOf("first"); }));
        settle();
        EXPECT_EQ(selectedUser(), 3);
        EXPECT_EQ(userNameField()->GetValue(), "vis");
        // The change of drive logged the administrator out; the user logs in again and finishes.
        ASSERT_NO_FATAL_FAILURE(logInFirst());
        settle();
        userNameField()->SetFocus();
        ASSERT_TRUE(pump([&] { return wxWindow::FindFocus() == userNameField(); }));
        userNameField()->SetInsertionPointEnd();
        ASSERT_TRUE(typed({XK_i, XK_t, XK_o, XK_r, XK_Return}));
        ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kChangeUserName).size() == 1; }));
        const auto rename = service.requestsNamed(v::kChangeUserName)[0];
        EXPECT_EQ(rename.receiver, "first");
        ASSERT_GE(rename.arguments.size(), 2u);
        EXPECT_EQ(rename.arguments[0], "3");
        EXPECT_EQ(rename.arguments[1], "visitor");
    }

    // The user types half a name for "second" and pulls it out; plugged back, it shows its own
    // name: the unplug ended the edit, and nothing was sent.
    void walkDriveReplugged(const std::string& picture)
    {
        ASSERT_NO_FATAL_FAILURE(startWithTwoDrives());
        ASSERT_NO_FATAL_FAILURE(typeIntoNameField("second", {XK_a, XK_r, XK_c, XK_h}, "arch"));
        service.removeDrive("second");
        ASSERT_TRUE(pump([&] { return shows("first") && window()->getDeviceList()->getCount() == 1; }));
        ScriptedDrive drive = standardDrive(v::kTypeUsb3ComboDeviceWithButton, "second");
        drive.answers[v::kSetDeviceName] = {"1"};
        service.addDrive(drive);
        ASSERT_TRUE(pump([&] { return app->getDeviceArrayController()->getReadyDeviceCount() == 2; }));
        ASSERT_TRUE(showPanel(*this, window(), "second", kPanelInfo));
        settle();
        EXPECT_EQ(nameField()->GetValue(), "Drive second");
        EXPECT_FALSE(nameField()->IsModified());
        EXPECT_TRUE(service.requestsNamed(v::kSetDeviceName).empty());
        EXPECT_FALSE(keepScreenshot(window(), picture).empty());
    }

    // The user types half a name for "second" when it goes: the list passes the selection to
    // "first", and the keys typed next rename neither.
    void walkSelectedDriveGoesWhileTyping(const std::string& picture)
    {
        ASSERT_NO_FATAL_FAILURE(startWithTwoDrives());
        ASSERT_NO_FATAL_FAILURE(typeIntoNameField("second", {XK_a, XK_r, XK_c, XK_h}, "arch"));
        service.removeDrive("second");
        ASSERT_TRUE(pump([&] { return shows("first") && window()->getDeviceList()->getCount() == 1; }));
        settle();
        ASSERT_NO_FATAL_FAILURE(expectTheRestRenamesNothing("first", picture));
    }
};

class SwitchWhileTypingGuiTest : public ::testing::Test, public SwitchWhileTypingBase {
protected:
    void TearDown() override { stopApp(); }
};

TEST_F(SwitchWhileTypingGuiTest, AnotherProgramsRequestLeavesTheTypedNameWithItsDrive)
{
    walkRequestWhileTyping("switch-request-while-typing");
}

TEST_F(SwitchWhileTypingGuiTest, TheSelectedDriveGoingTakesNoKeyToTheNextDrive)
{
    walkSelectedDriveGoesWhileTyping("switch-drive-gone-while-typing");
}

TEST_F(SwitchWhileTypingGuiTest, AnotherProgramsRequestLeavesTheTypedUserNameWithItsDriveAndUser)
{
    walkRequestWhileTypingAUsersName("switch-request-while-typing-user-name");
}

TEST_F(SwitchWhileTypingGuiTest, ADrivePulledOutAndPluggedBackShowsItsOwnName)
{
    walkDriveReplugged("switch-drive-replugged-after-typing");
}

class SwitchWhileTypingManagedGuiTest : public UnderWindowManager<::testing::Test>, public SwitchWhileTypingBase {
protected:
    void TearDown() override { stopApp(); }
    bool underWindowManager() const override { return true; }
};

TEST_F(SwitchWhileTypingManagedGuiTest, AnotherProgramsRequestLeavesTheTypedNameWithItsDrive)
{
    walkRequestWhileTyping("switch-request-while-typing-openbox");
}

TEST_F(SwitchWhileTypingManagedGuiTest, TheSelectedDriveGoingTakesNoKeyToTheNextDrive)
{
    walkSelectedDriveGoesWhileTyping("switch-drive-gone-while-typing-openbox");
}

TEST_F(SwitchWhileTypingManagedGuiTest, AnotherProgramsRequestLeavesTheTypedUserNameWithItsDriveAndUser)
{
    walkRequestWhileTypingAUsersName("switch-request-while-typing-user-name-openbox");
}

TEST_F(SwitchWhileTypingManagedGuiTest, ADrivePulledOutAndPluggedBackShowsItsOwnName)
{
    walkDriveReplugged("switch-drive-replugged-after-typing-openbox");
}

} // namespace
