// The main window's keyboard focus on a display of the test's own with a window manager (openbox),
// with key strokes sent to the display as a keyboard sends them: the focus is never left on a
// disabled control, where no key would reach, the shortcuts included.
#include "app/NSHMainWindow.h"
#include "app/support/GuiFixture.h"
#include "app/support/ManagedDisplay.h"
#include "common/bus/MessageVocabulary.h"
#include "controls/NMToolBar.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "panels/NSHEcoManagementPanel.h"
#include "panels/NSHInfoPanel.h"
#include "panels/PanelsTestSupport.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include <X11/keysym.h>

#include <memory>

using namespace nsh::test;
namespace v = vocabulary;

namespace {

class MainWindowFocusGuiTest : public UnderWindowManager<::testing::Test>, public GuiFixture {
protected:
    void SetUp() override
    {
        UnderWindowManager::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // A drive whose name can be changed, and one of a generic model whose name field is
        // disabled.
        ScriptedDrive named = standardDrive(v::kTypeUsb3ComboDeviceWithButton, "named");
        named.answers[v::kSetDeviceName] = {"1"};
        ScriptedDrive generic = standardDrive(v::kTypeUsb3Device, "generic");
        generic.answers[v::kGetDeviceInfo][2] = "USB3.0";
        service.addDrive(named, false);
        service.addDrive(generic, false);
        service.start();
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(pump([&] { return app->getDeviceArrayController()->getReadyDeviceCount() == 2; }));
        settle();
        ASSERT_TRUE(pump([&] { return window()->IsActive(); })) << display->managerEnded();
    }
    void TearDown() override { stopApp(); }

    NSHMainWindow* window() const { return app->getMainWindow(); }
    wxTextCtrl* nameField() const { return window()->getInfoPanel()->nameField(); }
    // Ctrl with a digit, pressed on the display; true once the panel of that shortcut is current.
    bool shortcut(unsigned long digit, int panel)
    {
        return pressKey(digit, true) && pump([&] { return window()->getCurrentPanel() == panel; });
    }
    static std::string describeFocus()
    {
        const wxWindow* focus = wxWindow::FindFocus();
        if (!focus)
            return "no focus";
        return (wxString(focus->GetClassInfo()->GetClassName()) + (focus->IsEnabled() ? " enabled" : " disabled"))
            .ToStdString();
    }
    static bool focusOnEnabledControl()
    {
        const wxWindow* focus = wxWindow::FindFocus();
        return focus && focus->IsEnabled() && focus->IsShownOnScreen();
    }
};

// Return in the name field disables it while the rename waits: the focus goes on to the next
// control, where the shortcuts work, and back to the field when the answer gives it back.
TEST_F(MainWindowFocusGuiTest, TheNameFieldHandsTheFocusOnWhileTheRenameWaits)
{
    ASSERT_TRUE(showPanel(*this, window(), "named", kPanelInfo));
    nameField()->SetFocus();
    ASSERT_TRUE(pump([&] { return wxWindow::FindFocus() == nameField(); }));
    nameField()->SelectAll();
    service.withhold(v::kSetDeviceName);
    for (unsigned long key : {XK_o, XK_k, XK_Return})
        ASSERT_TRUE(pressKey(key));
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kSetDeviceName).size() == 1; }));
    EXPECT_EQ(service.requestsNamed(v::kSetDeviceName)[0].arguments, std::vector<std::string>{"ok"});
    EXPECT_FALSE(nameField()->IsEnabled());
    ASSERT_TRUE(pump(focusOnEnabledControl)) << describeFocus();
    EXPECT_FALSE(keepScreenshot(window(), "focus-rename-waiting").empty());

    // The answer gives the field back, and the focus with it: typed keys reach the field.
    service.answerRequest(service.requestsNamed(v::kSetDeviceName)[0], v::resultName(v::kSetDeviceName), {"0"});
    ASSERT_TRUE(pump([&] { return nameField()->IsEnabled() && wxWindow::FindFocus() == nameField(); }))
        << describeFocus();
    ASSERT_TRUE(pressKey(XK_x));
    EXPECT_TRUE(pump([&] { return nameField()->GetValue().EndsWith("x"); })) << nameField()->GetValue();

    // Another Return, and a shortcut while the rename waits: the keys are not lost.
    ASSERT_TRUE(pressKey(XK_Return));
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kSetDeviceName).size() == 2; }));
    EXPECT_TRUE(shortcut(XK_2, kPanelShortcut)) << describeFocus();
    EXPECT_TRUE(shortcut(XK_1, kPanelInfo)) << describeFocus();
    EXPECT_TRUE(focusOnEnabledControl()) << describeFocus();
    EXPECT_FALSE(keepScreenshot(window(), "focus-after-shortcuts-while-renaming").empty());
}

// Ctrl+1 from another panel onto a drive whose name field is disabled: the focus lands on the
// info panel's first enabled control, and the next shortcut works.
TEST_F(MainWindowFocusGuiTest, AShortcutOntoADisabledNameFieldFocusesAnEnabledControl)
{
    ASSERT_TRUE(showPanel(*this, window(), "generic", kPanelEco));
    EXPECT_FALSE(nameField()->IsEnabled());
    window()->getEcoPanel()->ecoModeBox()->SetFocus();
    ASSERT_TRUE(pump([&] { return wxWindow::FindFocus() == window()->getEcoPanel()->ecoModeBox(); }));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(shortcut(XK_1, kPanelInfo)) << describeFocus();
        ASSERT_TRUE(pump(focusOnEnabledControl)) << describeFocus();
        EXPECT_NE(wxWindow::FindFocus(), nameField());
        if (round == 0) {
            EXPECT_FALSE(keepScreenshot(window(), "focus-info-disabled-name-field").empty());
        }
        ASSERT_TRUE(shortcut(XK_4, kPanelEco)) << describeFocus();
        EXPECT_TRUE(focusOnEnabledControl()) << describeFocus();
    }
}

} // namespace
