// The main window and the security dialogs on a display of the test's own with a window manager
// (openbox): where each window appears once the window manager has framed and mapped it, and the
// login dialog's rows as the framed dialog shows them.
#include "DialogFixture.h"

#include "app/support/ManagedDisplay.h"
#include "controls/NMTableColumn.h"
#include "controls/NMToolBar.h"
#include "panels/NSHInfoPanel.h"
#include "security/NSHAddUser.h"
#include "security/NSHAuthentication.h"
#include "security/NSHChangePassword.h"
#include "security/NSHFirstAdmin.h"
#include "security/NSHReset.h"

#include <X11/keysym.h>

#include <memory>

namespace {

using namespace nsh::test::dialogs;
using nsh::test::ManagedDisplay;
using nsh::test::darkPixelsAlongTop;
using nsh::test::managedFrame;

std::string describe(const wxRect& r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

bool centredOn(const wxRect& inner, const wxRect& outer)
{
    const wxPoint a(inner.x + inner.width / 2, inner.y + inner.height / 2);
    const wxPoint b(outer.x + outer.width / 2, outer.y + outer.height / 2);
    return std::abs(a.x - b.x) <= 3 && std::abs(a.y - b.y) <= 3;
}

class WindowManagerGuiTest : public nsh::test::UnderWindowManager<nsh::test::DialogFixture> {
protected:
    void TearDown() override
    {
        if (display && display->running())
            DialogFixture::TearDown();
    }

    // The window's frame once the window manager shows it as `placed` wants, or its last frame
    // (empty when it was never mapped) after the bound.
    wxRect frameWhen(const wxTopLevelWindow* window, const std::function<bool(const wxRect&)>& placed)
    {
        wxRect last;
        fixture.pump([&] {
            const std::optional<wxRect> frame = managedFrame(window);
            if (frame)
                last = *frame;
            return frame && placed(*frame);
        });
        return last;
    }
    // Moves the owner and waits until the window manager has moved its frame there.
    void moveOwner(const wxPoint& to)
    {
        owner->window->Move(to);
        const wxRect frame = frameWhen(owner->window, [&](const wxRect& f) { return f.GetTopLeft() == to; });
        ASSERT_EQ(frame.GetTopLeft(), to) << describe(frame) << " " << display->managerEnded();
    }
};

TEST_F(WindowManagerGuiTest, TheMainWindowOpensCentredOnTheScreen)
{
    const wxRect screen(0, 0, 1280, 1024);
    NSHMainWindow* window = fixture.app->getMainWindow();
    const wxRect frame = frameWhen(window, [&](const wxRect& f) { return centredOn(f, screen); });
    EXPECT_TRUE(centredOn(frame, screen)) << describe(frame);
    nsh::test::keepScreenArea(screen, "wm-main-window");
}

// Each dialog at its first showing, the owner at one place or another: the position is the
// display's before the window manager maps the dialog.
TEST_F(WindowManagerGuiTest, EveryDialogOpensCentredOnItsOwner)
{
    owner->window->SetSize(620, 460);
    owner->window->Show();
    // A window is moved by the window manager once it has mapped it.
    ASSERT_FALSE(frameWhen(owner->window, [](const wxRect&) { return true; }).IsEmpty());
    auto* first = make<NSHFirstAdmin>();
    auto* reset = make<NSHReset>();
    first->setFormatStarter([](NSHFormat&, const NSHFormatValues&) {});
    reset->setFormatStarter([](NSHFormat&, const NSHFormatValues&) {});
    const wxPoint places[] = {{301, 270}, {40, 30}};
    int opening = 0;
    for (NSHSecurityDialog* dialog : std::initializer_list<NSHSecurityDialog*>{
             make<NSHAuthentication>(), make<NSHAddUser>(), make<NSHChangePassword>(), first, reset}) {
        SCOPED_TRACE(dialog->name());
        const wxPoint place = places[opening++ % 2];
        moveOwner(place);
        const wxRect ownerFrame = *managedFrame(owner->window);
        dialog->Show();
        const wxRect frame = frameWhen(dialog, [&](const wxRect& f) { return centredOn(f, ownerFrame); });
        EXPECT_TRUE(centredOn(frame, ownerFrame)) << describe(frame) << " over " << describe(ownerFrame);
        // The picture once the mapped dialog has been drawn.
        nsh::test::keepScreenshot(dialog, "wm-" + dialog->name());
        nsh::test::keepScreenArea(wxRect(0, 0, 1280, 1024),
                                  "wm-" + dialog->name() + "-owner-at-" + std::to_string(place.x));
        dialog->Hide();
        ASSERT_TRUE(fixture.pump([&] { return nsh::test::withdrawn(dialog); }));
    }
}

TEST_F(WindowManagerGuiTest, TheLoginDialogHoldsItsRowsWithoutAnEmptyBand)
{
    auto* dialog = make<NSHAuthentication>();
    dialog->Show();
    ASSERT_FALSE(frameWhen(dialog, [](const wxRect&) { return true; }).IsEmpty());
    fixture.settle();
    wxWindow* prompt = wxWindow::FindWindowByLabel(securityText("Please log in order to perform this action:"), dialog);
    ASSERT_NE(prompt, nullptr);
    const wxRect promptRect = prompt->GetRect();
    const wxRect fieldRect = dialog->getLoginField()->GetRect();
    const wxRect buttonRect = dialog->getOkButton()->GetRect();
    // The rows follow one another with their margins, as the contents need and no more.
    EXPECT_LE(fieldRect.y - promptRect.GetBottom(), 16) << describe(promptRect) << " then " << describe(fieldRect);
    EXPECT_LE(dialog->GetClientSize().y - buttonRect.GetBottom(), 16) << describe(buttonRect);
    EXPECT_GE(dialog->GetClientSize().y, dialog->GetSizer()->ComputeFittingClientSize(dialog).y);
    nsh::test::keepScreenArea(*managedFrame(dialog), "wm-authentication-rows");
}

// The keyboard as a user has it: the focus starts in the device list, a tool shows its focus
// (a dotted frame, not the chosen tool's background) only once a key was pressed, and a shortcut
// pressed in a panel's field moves the focus to the panel shown, so the next shortcut works too.
TEST_F(WindowManagerGuiTest, TheFocusIsShownApartFromTheChosenToolAndFollowsThePanelShown)
{
    NSHMainWindow* window = fixture.app->getMainWindow();
    ASSERT_FALSE(frameWhen(window, [](const wxRect&) { return true; }).IsEmpty());
    ASSERT_TRUE(fixture.pump([&] { return window->IsActive(); }));
    EXPECT_EQ(wxWindow::FindFocus(), window->getDeviceList());

    NMToolBar* strip = window->getToolBar();
    auto tool = [&](int id) {
        for (NMToolItem* each : strip->tools())
            if (each->getId() == id)
                return each;
        return static_cast<NMToolItem*>(nullptr);
    };
    window->selectTool(kPanelEncryption);
    fixture.settle();
    // The focus given to a tool by the program shows nothing before a key.
    tool(kPanelInfo)->SetFocus();
    fixture.settle();
    EXPECT_EQ(darkPixelsAlongTop(tool(kPanelInfo), "wm-focus-info-before-keys"), 0);
    nsh::test::keepScreenshot(window, "wm-focus-before-keys");

    // A key: Right takes the focus on to the next tool, and Left back to Info, framed in dots.
    ASSERT_TRUE(nsh::test::pressKey(XK_Right));
    ASSERT_TRUE(fixture.pump([&] { return !tool(kPanelInfo)->HasFocus(); }));
    ASSERT_TRUE(nsh::test::pressKey(XK_Left));
    ASSERT_TRUE(fixture.pump([&] { return tool(kPanelInfo)->HasFocus(); }));
    // The frame is read off the display, which may show the repaint a moment after the focus moved.
    const int width = tool(kPanelInfo)->GetSize().x - 4;
    int dots = 0;
    fixture.pump([&] {
        tool(kPanelInfo)->Refresh();
        fixture.settle();
        dots = darkPixelsAlongTop(tool(kPanelInfo), "wm-focus-info-after-keys");
        return dots > width / 4;
    });
    EXPECT_GT(dots, width / 4);
    EXPECT_LT(dots, width * 3 / 4);
    EXPECT_EQ(darkPixelsAlongTop(tool(kPanelEncryption), "wm-focus-chosen-after-keys"), 0);
    EXPECT_EQ(strip->selectedToolId(), kPanelEncryption);
    nsh::test::keepScreenshot(window, "wm-focus-after-keys");

    // Shortcuts typed in the name field of the info panel.
    window->selectTool(kPanelInfo);
    fixture.settle();
    wxTextCtrl* name = window->getInfoPanel()->nameField();
    name->SetFocus();
    ASSERT_TRUE(fixture.pump([&] { return wxWindow::FindFocus() == name; }));
    struct {
        unsigned long key;
        int panel;
    } shortcuts[] = {{XK_3, kPanelEncryption}, {XK_1, kPanelInfo}, {XK_3, kPanelEncryption}};
    for (const auto& s : shortcuts) {
        ASSERT_TRUE(nsh::test::pressKey(s.key, true));
        EXPECT_TRUE(fixture.pump([&] { return window->getCurrentPanel() == s.panel; })) << s.key;
        const wxWindow* focus = wxWindow::FindFocus();
        EXPECT_TRUE(focus != nullptr && focus->IsShownOnScreen()) << s.key;
        nsh::test::keepScreenshot(window, "wm-focus-after-shortcut-" + std::to_string(s.key));
    }
}

// With the window manager giving the keyboard to the dialog the user types in: after a refusal
// each dialog has the keys on the field to type again (or on its default button), so typing and
// Escape work without a click.
TEST_F(WindowManagerGuiTest, AfterARefusalEachDialogHasTheKeysWithoutAClick)
{
    walkRefusalsOfEveryDialog("wm");
}

} // namespace
