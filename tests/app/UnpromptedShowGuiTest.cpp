// The main window brought up by another program's request (the launcher's, for a plugged drive or
// a button) while the user types in an entry window (as the status item's unlock window is one):
// the keys typed on the display keep reaching the entry window, the main window stays below it, and
// no drive is renamed with what was typed (under a window manager, the launched roads walk it). And
// the close of the main window while a job it left still runs: the window leaves the screen and the
// program gives up its single instance and its command window before the job is waited for.
#include "app/NSHMainWindow.h"
#include "app/support/GuiFixture.h"
#include "app/support/ManagedDisplay.h"
#include "common/bus/MessageVocabulary.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "app/NSHShowPanelRequest.h"
#include "panels/NSHInfoPanel.h"
#include "panels/PanelsTestSupport.h"
#include "platform/window/NamedMutex.h"
#include "platform/window/NotificationWindow.h"
#include "platform/window/TaskQueue.h"
#include "ui/NMNotificationWindow.h"
#include "ui/NSHDiskWork.h"
#include "ui/NSHDisplayOrder.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <X11/keysym.h>

#include <future>
#include <memory>

using namespace nsh::test;
namespace v = vocabulary;

namespace {

// The main program in this process with a drive whose name can be changed, and an entry window of
// the test's own that holds the keyboard.
class UnpromptedShowBase : public GuiFixture {
protected:
    void startWithEntryWindow()
    {
        ScriptedDrive named = standardDrive(v::kTypeUsb3ComboDeviceWithButton, "named");
        named.answers[v::kSetDeviceName] = {"1"};
        service.addDrive(named, false);
        service.start();
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(pump([&] { return app->getDeviceArrayController()->getReadyDeviceCount() == 1; }));
        settle();

        m_entry = new wxFrame(nullptr, wxID_ANY, "Entry", wxDefaultPosition, wxSize(300, 120));
        m_field = new wxTextCtrl(m_entry, wxID_ANY);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(m_field, 0, wxEXPAND | wxALL, 20);
        m_entry->SetSizer(sizer);
        markAsEntryWindow(*m_entry);
        m_entry->Show();
        m_entry->Raise();
        m_field->SetFocus();
        ASSERT_TRUE(pump([&] { return m_entry->IsShownOnScreen() && viewableOnDisplay(displayWindow(m_entry)); }));
        ASSERT_TRUE(giveKeyboard(m_entry));
        ASSERT_TRUE(pump([&] { return m_entry->IsActive() && wxWindow::FindFocus() == m_field; }));
        ASSERT_TRUE(pump([&] { return entryWindowOnScreen(); }));
    }
    void endEntryWindow()
    {
        if (!m_entry)
            return;
        m_entry->Destroy();
        m_entry = nullptr;
        settle();
    }

    NSHMainWindow* window() const { return app->getMainWindow(); }
    bool typed(std::initializer_list<unsigned long> keys)
    {
        for (unsigned long key : keys)
            if (!pressKey(key))
                return false;
        return true;
    }

    // The user types a login, the launcher brings the main window up on the drive's information,
    // then the user types a password and Return: everything typed is the entry window's.
    void walkRequestWhileTyping(const std::string& picture)
    {
        ASSERT_TRUE(typed({XK_c, XK_h, XK_i, XK_e, XK_f}));
        ASSERT_TRUE(pump([&] { return m_field->GetValue() == "chief"; })) << m_field->GetValue();

        // As the launcher asks it: the window first, then the drive's panel.
        app->showMainWindow();
        app->showDevicePanel(kCopyDataShowInfo, "named");
        ASSERT_TRUE(pump([&] { return !app->getShowPanelRequest()->isOutstanding(); }));
        settle();
        EXPECT_TRUE(viewableOnDisplay(displayWindow(window())));
        EXPECT_TRUE(stackedAbove(m_entry, window())) << "the main window came over the entry window";

        ASSERT_TRUE(typed({XK_p, XK_a, XK_s, XK_s, XK_Return}));
        EXPECT_TRUE(pump([&] { return m_field->GetValue() == "chiefpass"; })) << m_field->GetValue();
        settle();
        EXPECT_TRUE(m_entry->IsActive());
        EXPECT_FALSE(window()->IsActive());
        EXPECT_TRUE(service.requestsNamed(v::kSetDeviceName).empty());
        NSHDevice* named = app->getDeviceArrayController()->findDevice("named");
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(window()->getInfoPanel()->nameField()->GetValue().utf8_string(), named->getName());
        const wxSize screen = wxGetDisplaySize();
        EXPECT_FALSE(keepScreenArea(wxRect(0, 0, screen.x, screen.y), picture).empty());

        // The entry window goes: where the keys go next (the window manager may hand them to the
        // main window), no field took the focus when the window came up, and no name is sent.
        endEntryWindow();
        ASSERT_TRUE(typed({XK_w, XK_o, XK_r, XK_d, XK_Return}));
        settle();
        EXPECT_TRUE(service.requestsNamed(v::kSetDeviceName).empty());
    }

    // The user chose "Open" in the status item while the entry window had the keyboard: the main
    // window comes over it and what is typed next is the main window's.
    void walkChosenOpen(const std::string& picture)
    {
        // As the status item sends it, to the main program's command window.
        std::optional<nsh::window::WindowHandle> commands = findNotificationWindow(kMainWindowTitle);
        ASSERT_TRUE(commands.has_value());
        nsh::window::postCommand(*commands, kCommandActivateMainWindow);
        EXPECT_TRUE(pump([&] { return window()->IsActive(); }));
        settle();
        EXPECT_FALSE(m_entry->IsActive());
        EXPECT_TRUE(stackedAbove(window(), m_entry)) << "the main window stayed below the entry window";
        ASSERT_TRUE(typed({XK_x}));
        settle();
        EXPECT_EQ(m_field->GetValue(), "");
        const wxSize screen = wxGetDisplaySize();
        EXPECT_FALSE(keepScreenArea(wxRect(0, 0, screen.x, screen.y), picture).empty());
    }

    wxFrame* m_entry = nullptr;
    wxTextCtrl* m_field = nullptr;
};

class UnpromptedShowGuiTest : public ::testing::Test, public UnpromptedShowBase {
protected:
    void TearDown() override
    {
        endEntryWindow();
        stopApp();
    }
};

TEST_F(UnpromptedShowGuiTest, ARequestLeavesTheKeysWithTheEntryWindowUnderNoWindowManager)
{
    ASSERT_NO_FATAL_FAILURE(startWithEntryWindow());
    walkRequestWhileTyping("unprompted-request-under-entry-window");
}

// The user's own choice in the status item ("Open", a drive's entry) brings the main window with
// the keyboard, even from an entry window: what is typed next is the main window's.
TEST_F(UnpromptedShowGuiTest, AnOpenTheUserChoseBringsTheWindowWithTheKeyboard)
{
    ASSERT_NO_FATAL_FAILURE(startWithEntryWindow());
    walkChosenOpen("chosen-open-over-entry-window");
}

// The same under a window manager, which decides itself which window is active.
class UnpromptedShowManagedGuiTest : public UnderWindowManager<::testing::Test>, public UnpromptedShowBase {
protected:
    void TearDown() override
    {
        endEntryWindow();
        stopApp();
    }
};

TEST_F(UnpromptedShowManagedGuiTest, AnOpenTheUserChoseBringsTheWindowWithTheKeyboard)
{
    ASSERT_NO_FATAL_FAILURE(startWithEntryWindow());
    walkChosenOpen("chosen-open-over-entry-window-openbox");
}

// Closed while a job it left runs (a shortcut row's Test waiting for the launcher): the window
// leaves the screen with the close, and before the job is waited for the program has given up its
// single instance and its command window, so a program started meanwhile is the one instance.
TEST_F(UnpromptedShowGuiTest, AClosedWindowLeavesTheScreenAndTheInstanceBeforeALeftoverJobEnds)
{
    ScriptedDrive named = standardDrive(v::kTypeUsb3ComboDeviceWithButton, "named");
    service.addDrive(named, false);
    service.start();
    ASSERT_TRUE(startApp());
    ASSERT_TRUE(pump([&] { return app->getDeviceArrayController()->getReadyDeviceCount() == 1; }));
    const unsigned long shown = displayWindow(window());
    ASSERT_TRUE(pump([&] { return viewableOnDisplay(shown); }));

    // A job whose window went before it ended: it waits until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        NSHDiskWork work;
        ASSERT_TRUE(work.start([released] { released.wait(); }, [] {}));
    }
    ASSERT_EQ(NSHDiskWork::leftoverJobCount(), 1u);

    // What the close box does first (its handler then ends the loop): the window is off the
    // screen at once, while the loop still runs.
    app->leaveScreen();
    EXPECT_FALSE(viewableOnDisplay(shown));

    // The program's exit up to the wait for its jobs, as main() runs it.
    app->OnExit();
    wxEntryCleanup();
    EXPECT_FALSE(viewableOnDisplay(shown));
    nsh::window::NamedMutex next(kSingleInstanceMutexName);
    EXPECT_TRUE(next.isHeld()) << "the single instance is still held: " << next.reason();
    EXPECT_FALSE(nsh::window::findWindow("NMNotificationWindowClass", kMainWindowTitle).has_value());

    release.set_value();
    endWindowedProgram();
    EXPECT_EQ(NSHDiskWork::leftoverJobCount(), 0u);
    app = nullptr;
    nsh::window::installTaskQueue(nullptr);
}

} // namespace
