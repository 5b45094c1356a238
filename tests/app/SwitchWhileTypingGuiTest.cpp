// The main window the user types in, switched by what the user did not ask for: another program's
// request for another drive (a plugged drive, a button, a service's start-up) or the selected
// drive going. Keys are typed on the display through the X test extension, under no window manager
// and under openbox: no key typed for one drive's name reaches another drive, and the name half
// typed stays with the drive it was typed for.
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
        for (const char* id : {"first", "second"}) {
            ScriptedDrive drive = standardDrive(v::kTypeUsb3ComboDeviceWithButton, id);
            drive.answers[v::kSetDeviceName] = {"1"};
            service.addDrive(drive, false);
        }
        service.start();
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(pump([&] { return app->getDeviceArrayController()->getReadyDeviceCount() == 2; }));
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

} // namespace
