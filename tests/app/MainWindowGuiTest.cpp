// The main program's windows under Xvfb, in this process, against the scripted service: the tool
// strip by features and selections, the shortcuts, the codes of the other programs, the selection
// and re-attach faults, the preferences; screenshots of the main window and the preferences.
#include "ui/NSHActionLabels.h"
#include "app/NSHMainWindow.h"
#include "app/NSHPreferencesWindow.h"
#include "app/NSHShowPanelRequest.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "controls/NMTableColumn.h"
#include "controls/NMToolBar.h"
#include "panels/NSHEcoManagementPanel.h"
#include "panels/NSHInfoPanel.h"
#include "panels/NSHMessageBox.h"
#include "ui/NMNotificationWindow.h"
#include "panels/NSHShortcutPanel.h"
#include "controls/NMUserList.h"
#include "security/NSHSecurityDisabledPanel.h"
#include "security/NSHSecurityEnabledPanel.h"
#include "security/NSHSecurityFormattingPanel.h"
#include "security/NSHSecurityPanelController.h"
#include "app/support/GuiFixture.h"
#include "app/support/WindowGeometry.h"
#include "common/system/DebugLog.h"
#include "platform/registry/RegistryKey.h"
#include "platform/window/EventLoop.h"
#include "platform/window/NotificationWindow.h"
#include "common/bus/MessageVocabulary.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/translation.h>

#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace nsh::test;
namespace v = vocabulary;
namespace r = nsh::registry;
namespace w = nsh::window;

namespace {

// A drive whose feature list the test chooses; the kind waits for no events answer.
ScriptedDrive driveWith(const std::string& id, std::vector<std::string> features)
{
    auto drive = standardDrive(v::kTypeUsb3Device, id);
    features.insert(features.begin(), v::kTypeUsb3Device);
    drive.answers[v::kGetDeviceFeatures] = features;
    return drive;
}

const std::vector<std::string> kEcoOnly = {v::kEcoManagementFeatures, v::kIdentificationFeatures};
const std::vector<std::string> kButtonEco = {v::kButtonFeatures, v::kEcoManagementFeatures, v::kIdentificationFeatures};
const std::vector<std::string> kEverything = {v::kButtonFeatures, v::kEcoManagementFeatures,
                                              v::kIdentificationFeatures, v::kLockFeatures, v::kUserFeatures};
const std::vector<std::string> kIdentOnly = {v::kIdentificationFeatures};

struct MainWindowGuiTest : ::testing::Test, GuiFixture {
    NSHMainWindow* window() const { return app->getMainWindow(); }
    NMToolBar* strip() const { return window()->getToolBar(); }
    NSHDeviceArrayController* controller() const { return app->getDeviceArrayController(); }

    void startWith(const std::vector<ScriptedDrive>& drives)
    {
        for (const auto& drive : drives)
            service.addDrive(drive, false);
        service.start();
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(pump([&] { return controller()->getReadyDeviceCount() == static_cast<int>(drives.size()); }));
        settle();
    }
    std::string selectedId() const
    {
        NSHDevice* device = window()->getSelectedDevice();
        return device ? device->getId() : "";
    }
    void select(const std::string& id)
    {
        window()->selectDevice(id);
        ASSERT_TRUE(pump([&] { return selectedId() == id; }));
        settle();
    }
    void key(int code, bool control = true)
    {
        wxKeyEvent event(wxEVT_CHAR_HOOK);
        event.m_keyCode = code;
        event.m_controlDown = control;
        event.SetEventObject(window());
        window()->GetEventHandler()->ProcessEvent(event);
        settle();
    }
    // Sends a window message to the command window from another thread, as another program would.
    void sendToCommandWindow(const std::function<void(const w::WindowHandle&)>& send)
    {
        auto target = w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub");
        ASSERT_TRUE(target.has_value());
        bool done = false;
        std::thread sender([&] {
            send(*target);
            done = true;
        });
        pump([&] { return done; });
        sender.join();
        settle();
    }
};

TEST_F(MainWindowGuiTest, WithoutDrivesTheStripHoldsInfoAndPreferences)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    EXPECT_EQ(strip()->toolIds(), (std::vector<int>{10, 14}));
    EXPECT_EQ(strip()->selectedToolId(), 10);
    EXPECT_EQ(window()->panelsInArea(), std::vector<int>{10});
    EXPECT_TRUE(window()->getInfoPanel()->noDeviceText()->IsShown());
    EXPECT_EQ(window()->GetSize(), wxSize(750, 515));
    EXPECT_EQ(window()->GetTitle(), "Nemro Storage Hub");
}

struct StripCase {
    const char* name;
    std::vector<std::vector<std::string>> featureSets;
    std::vector<int> selections; // indexes into featureSets, in order
    std::vector<int> tools;
};

// "D0", "D1", ... (appended, as GCC 12 warns falsely about "D" + text).
std::string driveName(size_t index)
{
    std::string name(1, 'D');
    name.append(std::to_string(index));
    return name;
}

void PrintTo(const StripCase& c, std::ostream* out)
{
    *out << c.name;
}

class ToolStripOrderTest : public MainWindowGuiTest, public ::testing::WithParamInterface<StripCase> {};

TEST_P(ToolStripOrderTest, ToolsFollowTheSelectedDrivesFeatures)
{
    const auto& c = GetParam();
    std::vector<ScriptedDrive> drives;
    for (size_t i = 0; i < c.featureSets.size(); ++i)
        drives.push_back(driveWith(driveName(i), c.featureSets[i]));
    ASSERT_NO_FATAL_FAILURE(startWith(drives));
    for (int index : c.selections)
        select(driveName(static_cast<size_t>(index)));
    EXPECT_EQ(strip()->toolIds(), c.tools);
}

INSTANTIATE_TEST_SUITE_P(
    Selections, ToolStripOrderTest,
    // A new selection first deselects the old drive, which takes every drive tool out: the tools of
    // the new drive come back in the order Shortcut, Encryption, Eco.
    ::testing::Values(StripCase{"EcoThenButtonEco", {kEcoOnly, kButtonEco}, {0, 1}, {10, 11, 13, 14}},
                      StripCase{"ButtonEcoAlone", {kButtonEco}, {0}, {10, 11, 13, 14}},
                      StripCase{"Everything", {kEverything}, {0}, {10, 11, 12, 13, 14}},
                      StripCase{"IdentificationOnly", {kIdentOnly}, {0}, {10, 14}},
                      StripCase{"EverythingThenEcoOnly", {kEverything, kEcoOnly}, {0, 1}, {10, 13, 14}},
                      StripCase{"EcoOnlyEverythingEco", {kEcoOnly, kEverything}, {0, 1, 0}, {10, 13, 14}},
                      StripCase{"EcoThenEverything", {kEcoOnly, kEverything}, {0, 1}, {10, 11, 12, 13, 14}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowGuiTest, ACurrentToolThatLeavesFallsBackToInfo)
{
    ASSERT_NO_FATAL_FAILURE(startWith({driveWith("D0", kButtonEco), driveWith("D1", kIdentOnly)}));
    select("D0");
    window()->selectTool(13);
    ASSERT_TRUE(pump([&] { return window()->getCurrentPanel() == 13; }));
    EXPECT_EQ(window()->panelsInArea(), std::vector<int>{13});
    select("D1");
    EXPECT_EQ(strip()->selectedToolId(), 10);
    EXPECT_EQ(window()->panelsInArea(), std::vector<int>{10});
    EXPECT_EQ(window()->getInfoPanel()->nameField()->GetValue(), "Drive D1");
}

TEST_F(MainWindowGuiTest, ShortcutsSelectTools)
{
    ASSERT_NO_FATAL_FAILURE(startWith({driveWith("D0", kButtonEco)}));
    struct {
        int key;
        bool control;
        int tool;
    } cases[] = {{WXK_NUMPAD2, true, 11}, {WXK_NUMPAD4, true, 13}, {WXK_NUMPAD1, true, 10},
                 {WXK_NUMPAD4, false, 10}, {WXK_NUMPAD3, true, 10}, {WXK_NUMPAD2, true, 11},
                 {WXK_NUMPAD3, true, 10},
                 // A keyboard without a keypad: the digits of the main keyboard do the same.
                 {'4', true, 13}, {'2', true, 11}, {'1', true, 10}, {'4', false, 10}};
    for (const auto& c : cases) {
        key(c.key, c.control);
        EXPECT_EQ(strip()->selectedToolId(), c.tool) << c.key << " control " << c.control;
        EXPECT_EQ(window()->panelsInArea(), std::vector<int>{c.tool});
    }
    // Ctrl + keypad 0 with no status program: nothing is sent and nothing breaks.
    key(WXK_NUMPAD0);
    EXPECT_EQ(strip()->selectedToolId(), 10);
}

// Whether Tab can bring the focus to the window: what the display toolkit says of its widget.
bool canTakeFocus(wxWindow* window)
{
    using GetCanFocus = int (*)(void*);
    static auto get = reinterpret_cast<GetCanFocus>(dlsym(RTLD_DEFAULT, "gtk_widget_get_can_focus"));
    return get != nullptr && window->AcceptsFocusFromKeyboard() && get(window->GetHandle()) != 0;
}

// How many widgets inside the window, itself included, Tab can stop at: what the display toolkit
// says of its widget and every widget inside it.
int tabStops(wxWindow* window)
{
    using ForAll = void (*)(void*, void (*)(void*, void*), void*);
    using GetCanFocus = int (*)(void*);
    using GetType = unsigned long (*)();
    using IsA = int (*)(void*, unsigned long);
    static auto forAll = reinterpret_cast<ForAll>(dlsym(RTLD_DEFAULT, "gtk_container_forall"));
    static auto canFocus = reinterpret_cast<GetCanFocus>(dlsym(RTLD_DEFAULT, "gtk_widget_get_can_focus"));
    static auto containerType = reinterpret_cast<GetType>(dlsym(RTLD_DEFAULT, "gtk_container_get_type"));
    static auto isA = reinterpret_cast<IsA>(dlsym(RTLD_DEFAULT, "g_type_check_instance_is_a"));
    if (!forAll || !canFocus || !containerType || !isA)
        return -1;
    // A widget may be met twice: a combo box lists its text among its inner children too.
    struct Count {
        std::set<void*> stops;
        static void visit(void* widget, void* data)
        {
            auto* count = static_cast<Count*>(data);
            if (canFocus(widget) != 0)
                count->stops.insert(widget);
            if (isA(widget, containerType()))
                forAll(widget, &Count::visit, data);
        }
    } count;
    Count::visit(window->GetHandle(), &count);
    return static_cast<int>(count.stops.size());
}

// A keyboard alone: the device column and the strip's tools take the focus, the column's arrows
// choose a drive with the same events a click gives, and a tool is chosen with Space or Enter.
TEST_F(MainWindowGuiTest, TheKeyboardChoosesDrivesAndTools)
{
    ASSERT_NO_FATAL_FAILURE(startWith({driveWith("D0", kIdentOnly), driveWith("D1", kButtonEco),
                                       driveWith("D2", kEcoOnly)}));
    // Tab goes through the widgets the display toolkit lets take the focus.
    NMTableColumn* column = window()->getDeviceList();
    EXPECT_TRUE(canTakeFocus(column));
    for (NMToolItem* tool : strip()->tools())
        EXPECT_EQ(canTakeFocus(tool), tool->takesFocus()) << tool->getId();
    EXPECT_FALSE(canTakeFocus(strip()));
    for (int i = 0; i < column->getCount(); ++i)
        EXPECT_FALSE(canTakeFocus(column->getItemAt(i))) << i;
    // The standby delay is one stop, its text: its arrow button shows no focus.
    EXPECT_EQ(tabStops(window()->getEcoPanel()->delayChoice()), 1);

    auto press = [&](wxWindow* target, int code) {
        wxKeyEvent event(wxEVT_KEY_DOWN);
        event.m_keyCode = code;
        event.SetEventObject(target);
        target->GetEventHandler()->ProcessEvent(event);
        settle();
    };
    struct {
        int key;
        const char* selected;
        std::vector<int> tools;
    } moves[] = {{WXK_DOWN, "D1", {10, 11, 13, 14}}, {WXK_DOWN, "D2", {10, 13, 14}}, {WXK_DOWN, "D2", {10, 13, 14}},
                 {WXK_HOME, "D0", {10, 14}},          {WXK_UP, "D0", {10, 14}},       {WXK_END, "D2", {10, 13, 14}},
                 {WXK_UP, "D1", {10, 11, 13, 14}}};
    for (const auto& m : moves) {
        press(column, m.key);
        EXPECT_EQ(selectedId(), m.selected) << m.key;
        EXPECT_EQ(column->selectedId(), m.selected) << m.key;
        EXPECT_EQ(strip()->toolIds(), m.tools) << m.key;
    }

    // Space on the Eco tool shows its panel, Enter on Info goes back; on Preferences it clicks.
    auto toolWithId = [&](int id) {
        for (NMToolItem* tool : strip()->tools())
            if (tool->getId() == id)
                return tool;
        return static_cast<NMToolItem*>(nullptr);
    };
    press(toolWithId(kPanelEco), WXK_SPACE);
    EXPECT_EQ(window()->getCurrentPanel(), kPanelEco);
    EXPECT_EQ(window()->panelsInArea(), std::vector<int>{kPanelEco});
    press(toolWithId(kPanelInfo), WXK_RETURN);
    EXPECT_EQ(window()->getCurrentPanel(), kPanelInfo);
    // A key the tools do not use goes on to the window.
    wxKeyEvent other(wxEVT_KEY_DOWN);
    other.m_keyCode = 'a';
    EXPECT_FALSE(toolWithId(kPanelInfo)->GetEventHandler()->ProcessEvent(other));
}

// The focus is never read as the chosen tool: it starts in the device list; a tool that has it
// shows a dotted frame only once the keyboard is used in the window (the toolkit's own state),
// and the chosen tool shows none; a shortcut typed in a panel's field takes the focus to the
// panel shown, where the next shortcut is heard too.
TEST_F(MainWindowGuiTest, TheFocusIsShownApartFromTheChosenToolAndFollowsThePanelShown)
{
    startWith({driveWith("D0", kButtonEco)});
    EXPECT_EQ(wxWindow::FindFocus(), window()->getDeviceList());
    auto tool = [&](int id) {
        for (NMToolItem* each : strip()->tools())
            if (each->getId() == id)
                return each;
        return static_cast<NMToolItem*>(nullptr);
    };
    key('4');
    tool(kPanelInfo)->SetFocus();
    settle();
    EXPECT_EQ(darkPixelsAlongTop(tool(kPanelInfo), "focus-info-before-keys"), 0);
    using SetFocusVisible = void (*)(void*, int);
    static auto setFocusVisible = reinterpret_cast<SetFocusVisible>(dlsym(RTLD_DEFAULT, "gtk_window_set_focus_visible"));
    ASSERT_NE(setFocusVisible, nullptr);
    // What the toolkit does at the window's first key.
    setFocusVisible(window()->GetHandle(), 1);
    window()->Refresh();
    settle();
    // The repaint reaches the display after the toolkit's own idle time: the frame is looked for
    // until it is drawn.
    const int width = tool(kPanelInfo)->GetSize().x - 4;
    int dots = 0;
    pump([&] {
        dots = darkPixelsAlongTop(tool(kPanelInfo), "focus-info-after-keys");
        return dots > width / 4;
    });
    EXPECT_GT(dots, width / 4);
    EXPECT_LT(dots, width * 3 / 4);
    EXPECT_EQ(darkPixelsAlongTop(tool(kPanelEco), "focus-chosen-after-keys"), 0);
    EXPECT_FALSE(keepScreenshot(window(), "main-window-focus-on-info-eco-chosen").empty());

    key('1');
    wxTextCtrl* name = window()->getInfoPanel()->nameField();
    name->SetFocus();
    ASSERT_TRUE(pump([&] { return wxWindow::FindFocus() == name; }));
    const struct {
        int key;
        int panel;
        wxWindow* area;
    } shortcuts[] = {{'2', kPanelShortcut, window()->getShortcutPanel()},
                     {'4', kPanelEco, window()->getEcoPanel()},
                     {WXK_NUMPAD1, kPanelInfo, window()->getInfoPanel()},
                     {WXK_NUMPAD2, kPanelShortcut, window()->getShortcutPanel()}};
    for (const auto& s : shortcuts) {
        key(s.key);
        EXPECT_EQ(window()->getCurrentPanel(), s.panel) << s.key;
        bool inside = false;
        for (const wxWindow* focus = wxWindow::FindFocus(); focus && !inside; focus = focus->GetParent())
            inside = focus == s.area || focus == strip()->getSelectedTool();
        EXPECT_TRUE(inside) << s.key;
    }
    EXPECT_FALSE(keepScreenshot(window(), "main-window-focus-after-shortcuts").empty());
}

TEST_F(MainWindowGuiTest, PanelCodesOfTheOtherProgramsSelectDriveAndPanel)
{
    ASSERT_NO_FATAL_FAILURE(startWith({driveWith("D0", kEcoOnly), driveWith("D1", kButtonEco)}));
    struct {
        uint64_t code;
        const char* drive;
        int tool;
    } cases[] = {{105, "D1", 11}, {107, "D0", 13}, {104, "D1", 10}, {107, "D1", 13},
                 // A code outside the table means Info; a panel the drive lacks falls back to Info.
                 {2, "D0", 10}, {105, "D0", 10}, {106, "D1", 10}};
    for (const auto& c : cases) {
        sendToCommandWindow([&](const w::WindowHandle& target) {
            w::sendCopyData(target, c.code, std::string(c.drive) + '\0');
        });
        ASSERT_TRUE(pump([&] { return !app->getShowPanelRequest()->isOutstanding(); }));
        settle();
        EXPECT_EQ(selectedId(), c.drive) << c.code;
        EXPECT_EQ(strip()->selectedToolId(), c.tool) << c.code;
    }
    // The in-process selection codes are never taken from another program.
    sendToCommandWindow([&](const w::WindowHandle& target) { w::sendCopyData(target, 102, std::string("D0") + '\0'); });
    sendToCommandWindow([&](const w::WindowHandle& target) { w::sendCopyData(target, 101, std::string("\x0b")); });
    EXPECT_EQ(selectedId(), "D1");
    EXPECT_EQ(strip()->selectedToolId(), 10);

    // A request for a drive that never comes gives up in the end; a new one replaces it.
    sendToCommandWindow([&](const w::WindowHandle& target) { w::sendCopyData(target, 105, std::string("NONE") + '\0'); });
    EXPECT_TRUE(app->getShowPanelRequest()->isOutstanding());
    sendToCommandWindow([&](const w::WindowHandle& target) { w::sendCopyData(target, 107, std::string("D1") + '\0'); });
    ASSERT_TRUE(pump([&] { return !app->getShowPanelRequest()->isOutstanding(); }));
    settle();
    EXPECT_EQ(strip()->selectedToolId(), 13);

    // 103 shows and raises the main window.
    window()->Hide();
    sendToCommandWindow([&](const w::WindowHandle& target) { w::postCommand(target, 103); });
    EXPECT_TRUE(pump([&] { return window()->IsShown(); }));
}

// The security dialogs replaced by a count of the times they were hidden.
struct HideCounter : NSHSecurityDialogs {
    explicit HideCounter(int& hidden) : hidden(hidden) {}
    void showAuthentication() override {}
    void showAddUser() override {}
    void showChangePassword() override {}
    void showFirstAdmin() override {}
    void showReset() override {}
    void hide() override { ++hidden; }
    int& hidden;
};

TEST_F(MainWindowGuiTest, ViewCodesRefreshTheCurrentPanels)
{
    ASSERT_NO_FATAL_FAILURE(startWith({driveWith("D0", kEverything)}));
    // The enabled page shows the drive, so that its refreshes can be seen: the lock texts written
    // again, the user list filled again from the drive (which has no users).
    window()->getSelectedDevice()->setEncryptionEnabled(true);
    NSHSecurityEnabledPanel* page = window()->getSecurityPanel()->getEnabledPanel();
    struct {
        int current;
        int code;
        const char* info;
        const char* security;
        const char* shortcut;
    } cases[] = {
        {13, 1, "lock,capacity,volumes", "", ""},
        {12, 1, "lock,capacity,volumes", "lock", ""},
        {12, 2, "", "users", ""},
        {10, 2, "", "", ""},
        {10, 3, "name", "", ""},
        {13, 3, "", "", ""},
        {10, 4, "identification", "", ""},
        {11, 5, "", "", "events"},
        {10, 5, "", "", ""},
        {10, 6, "volumes", "", ""},
        {10, 7, "capacity,volumes", "", ""},
        {10, 9, "", "", ""},
    };
    for (const auto& c : cases) {
        window()->selectTool(c.current);
        ASSERT_TRUE(pump([&] { return window()->getCurrentPanel() == c.current; }));
        NSHInfoPanel* info = window()->getInfoPanel();
        settle();
        ASSERT_TRUE(pump([&] { return !info->isReadingVolumes(); }));
        info->clear();
        info->setValueText("available", "");
        page->getLockButton()->SetLabel("");
        page->getUserList()->removeAllUsers();
        page->getUserList()->addUser(99, "stale", false);
        int rebuilds = window()->getShortcutPanel()->rebuildCount();
        window()->deviceNotification(c.code);
        // The free space is read on a worker and written when it comes.
        ASSERT_TRUE(pump([&] { return !info->isReadingVolumes(); }));
        // Which groups of the information panel were refreshed, as the texts they wrote show.
        std::string refreshed;
        auto note = [&](bool wrote, const char* what) {
            if (wrote)
                refreshed += std::string(refreshed.empty() ? "" : ",") + what;
        };
        note(!info->valueText("deviceState").empty(), "lock");
        note(!info->nameField()->GetValue().empty(), "name");
        note(!info->valueText("model").empty(), "identification");
        note(!info->valueText("diskSize").empty(), "capacity");
        note(!info->valueText("available").empty(), "volumes");
        EXPECT_EQ(refreshed, c.info) << c.current << " code " << c.code;
        std::string security;
        if (!page->getLockButton()->GetLabel().empty())
            security = "lock";
        if (page->getUserList()->getCount() == 0)
            security += security.empty() ? "users" : ",users";
        EXPECT_EQ(security, c.security) << c.current << " code " << c.code;
        EXPECT_EQ(window()->getShortcutPanel()->rebuildCount() - rebuilds, std::string(c.shortcut).empty() ? 0 : 1)
            << c.current << " code " << c.code;
    }
}

TEST_F(MainWindowGuiTest, RemovingTheSelectedDriveMovesTheSelection)
{
    ASSERT_NO_FATAL_FAILURE(startWith({driveWith("D0", kEcoOnly), driveWith("D1", kButtonEco),
                                       driveWith("D2", kEverything)}));
    int hidden = 0;
    window()->getSecurityPanel()->getEnabledPanel()->setDialogs(std::make_unique<HideCounter>(hidden));
    select("D1");
    // The removal and a queued selection of the going drive, handled in one go.
    window()->selectDevice("D2");
    service.removeDrive("D2");
    service.removeDrive("D1");
    ASSERT_TRUE(pump([&] { return controller()->getDeviceCount() == 1; }));
    settle();
    EXPECT_EQ(selectedId(), "D0");
    EXPECT_EQ(window()->getDeviceList()->itemIds(), std::vector<std::string>{"D0"});
    EXPECT_EQ(strip()->toolIds(), (std::vector<int>{10, 13, 14}));
    service.removeDrive("D0");
    ASSERT_TRUE(pump([&] { return controller()->getDeviceCount() == 0; }));
    settle();
    EXPECT_EQ(window()->getSelectedDevice(), nullptr);
    EXPECT_EQ(strip()->toolIds(), (std::vector<int>{10, 14}));
    EXPECT_GE(hidden, 1);
}

TEST_F(MainWindowGuiTest, TheSecurityPanelIsReattachedOnlyWhenItsToolIsCurrent)
{
    ASSERT_NO_FATAL_FAILURE(startWith({driveWith("D0", kEverything)}));
    NSHDevice* drive = window()->getSelectedDevice();
    drive->setFormatting(true);
    auto* security = window()->getSecurityPanel();
    // The end of a format run from another program changes nothing: runs end in this process.
    sendToCommandWindow([&](const w::WindowHandle& target) { w::sendCommand(target, 3); });
    EXPECT_TRUE(drive->isFormatting());
    // Reattached while the Info tool is current: the panel area keeps the Info panel alone.
    window()->reattachSecurityPanel();
    EXPECT_EQ(window()->panelsInArea(), std::vector<int>{10});
    EXPECT_EQ(security->getCurrentPage(), nullptr);
    EXPECT_FALSE(security->IsShown());

    window()->selectTool(12);
    ASSERT_TRUE(pump([&] { return window()->getCurrentPanel() == 12; }));
    EXPECT_EQ(security->getCurrentPage(), security->getFormattingPanel());
    // Reattaching makes the page choice anew from the drive's flags.
    drive->setFormatting(false);
    window()->reattachSecurityPanel();
    EXPECT_EQ(window()->panelsInArea(), std::vector<int>{12});
    EXPECT_EQ(security->getCurrentPage(), security->getDisabledPanel());
    EXPECT_TRUE(security->IsShown());
}

TEST_F(MainWindowGuiTest, ScreenshotOfTheMainWindowWithDrives)
{
    ASSERT_NO_FATAL_FAILURE(startWith({driveWith("D0", kEverything), driveWith("D1", kButtonEco),
                                       driveWith("D2", kEcoOnly)}));
    select("D0");
    window()->selectTool(12);
    ASSERT_TRUE(pump([&] { return window()->getCurrentPanel() == 12; }));
    settle();
    EXPECT_EQ(window()->getDeviceList()->itemLabels(),
              (std::vector<std::string>{"Drive D0", "Drive D1", "Drive D2"}));
    EXPECT_FALSE(keepScreenshot(window(), "main-window-drives").empty());
}

TEST_F(MainWindowGuiTest, MoreDrivesThanFitScrollTheDeviceColumn)
{
    std::vector<ScriptedDrive> drives;
    for (int i = 0; i < 7; ++i)
        drives.push_back(driveWith("D" + std::to_string(i), kEcoOnly));
    ASSERT_NO_FATAL_FAILURE(startWith(drives));
    NMTableColumn* column = window()->getDeviceList();
    EXPECT_EQ(unreachableContent(column), "");
    // Selected from another program, as the status item's menu does: the row comes into sight.
    select("D6");
    EXPECT_TRUE(liesInSight(column->getSelectedItem(), column));
    EXPECT_FALSE(keepScreenshot(window(), "main-window-seven-drives").empty());
    select("D0");
    EXPECT_TRUE(liesInSight(column->getSelectedItem(), column));
}

// The preferences' settings in the user's hive.
std::wstring setting(const wchar_t* key, const wchar_t* name, bool* present = nullptr)
{
    r::RegistryKey k;
    std::wstring text;
    bool found = r::RegistryKey::open(r::Hive::CurrentUser, key, r::Access::Read, k) == r::Result::Success &&
                 k.queryString(name, text) == r::Result::Success;
    if (present)
        *present = found;
    return text;
}

void click(wxCheckBox* box, bool on)
{
    box->SetValue(on);
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetInt(on ? 1 : 0);
    event.SetEventObject(box);
    box->GetEventHandler()->ProcessEvent(event);
}

TEST_F(MainWindowGuiTest, PreferencesDefaultsAndSwitches)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    NSHPreferencesWindow* prefs = app->getPreferencesWindow();
    EXPECT_FALSE(prefs->IsShown());
    EXPECT_EQ(setting(kNemroSettingsKey, L"Force Unmount"), L"true");
    EXPECT_EQ(setting(kNemroSettingsKey, L"Enable Logs"), L"false");
    EXPECT_EQ(setting(kNemroSettingsKey, L"Enable Blink"), L"true");
    bool present = true;
    setting(kRunKey, kStartupValue, &present);
    EXPECT_FALSE(present);
    EXPECT_FALSE(prefs->checkBox(kStartAtLoginBox)->GetValue());
    EXPECT_FALSE(prefs->checkBox(kLogsBox)->GetValue());
    EXPECT_TRUE(prefs->checkBox(kBlinkBox)->GetValue());

    click(prefs->checkBox(kStartAtLoginBox), true);
    std::wstring command = setting(kRunKey, kStartupValue, &present);
    EXPECT_TRUE(present);
    EXPECT_EQ(command.front(), L'"');
    EXPECT_NE(command.find(L"/NemroStorageHubStatusItem\""), std::wstring::npos);
    click(prefs->checkBox(kStartAtLoginBox), false);
    setting(kRunKey, kStartupValue, &present);
    EXPECT_FALSE(present);
    EXPECT_TRUE(NSHPreferencesWindow::setStartAtLogin(false));

    click(prefs->checkBox(kBlinkBox), false);
    EXPECT_EQ(setting(kNemroSettingsKey, L"Enable Blink"), L"false");
    click(prefs->checkBox(kLogsBox), true);
    EXPECT_EQ(setting(kNemroSettingsKey, L"Enable Logs"), L"true");
    EXPECT_TRUE(prefs->failureText().empty());

    // A write that fails keeps the stored value shown, and says so.
    NSHPreferencesWindow::failWritesForTesting(true);
    click(prefs->checkBox(kBlinkBox), true);
    NSHPreferencesWindow::failWritesForTesting(false);
    EXPECT_FALSE(prefs->checkBox(kBlinkBox)->GetValue());
    EXPECT_EQ(setting(kNemroSettingsKey, L"Enable Blink"), L"false");
    EXPECT_FALSE(prefs->failureText().empty());
}

TEST_F(MainWindowGuiTest, PreferencesToolAndScreenshot)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    NSHPreferencesWindow* prefs = app->getPreferencesWindow();
    app->showPreferencesWindow();
    ASSERT_TRUE(pump([&] { return prefs->IsShown(); }));
    prefs->Refresh();
    settle();
    EXPECT_FALSE(keepScreenshot(prefs, "preferences").empty());
    prefs->Close();
    EXPECT_FALSE(prefs->IsShown());
    app->showPreferencesWindow();
    EXPECT_TRUE(prefs->IsShown());
    EXPECT_TRUE(prefs->checkBox(kBlinkBox)->GetValue());
    // Escape closes it as the close box does.
    wxKeyEvent escape(wxEVT_CHAR_HOOK);
    escape.m_keyCode = WXK_ESCAPE;
    escape.SetEventObject(prefs->checkBox(kBlinkBox));
    prefs->GetEventHandler()->ProcessEvent(escape);
    EXPECT_FALSE(prefs->IsShown());
}

TEST_F(MainWindowGuiTest, EnableLogsOtherThanTrueLeavesLoggingOff)
{
    {
        r::RegistryKey key;
        ASSERT_EQ(r::RegistryKey::create(r::Hive::CurrentUser, kNemroSettingsKey, key), r::Result::Success);
        key.setString(L"Enable Logs", L"TRUE");
    }
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    EXPECT_FALSE(app->getPreferencesWindow()->checkBox(kLogsBox)->GetValue());
    EXPECT_EQ(setting(kNemroSettingsKey, L"Enable Logs"), L"TRUE");
}

std::vector<std::string> statusItemRecord(const std::filesystem::path& root)
{
    std::ifstream in(root / "status-item.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(MainWindowGuiTest, TheStatusProgramIsStartedFromTheProgramsFolderAndTold)
{
    ASSERT_NO_FATAL_FAILURE(startWith({driveWith("D0", kEverything)}));
    // Missing at start-up, it is started from the folder of the running program.
    ASSERT_TRUE(pump([&] { return w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub Status Item").has_value(); }));
    // Ctrl + keypad 0 hands the selected drive to it for its lock or unlock window.
    key(WXK_NUMPAD0);
    ASSERT_TRUE(pump([&] { return statusItemRecord(tempRoot.path()).size() >= 2; }));
    EXPECT_EQ(statusItemRecord(tempRoot.path()), (std::vector<std::string>{"start", "copydata 1 D0"}));
    // The program's end, without the start-at-login value, ends the status program too.
    stopApp();
    ASSERT_TRUE(pump([&] { return !w::findWindow("NMNotificationWindowClass", "Nemro Storage Hub Status Item").has_value(); }));
    EXPECT_EQ(statusItemRecord(tempRoot.path()).back(), "command 4");
}

// The status program has gone (here killed by its pid) when the user asks for the lock window: it
// is started again with the request; a status program that cannot start is told to the user.
TEST_F(MainWindowGuiTest, AStatusProgramThatHasGoneIsStartedAgainWithTheLockRequest)
{
    std::vector<NSHShownMessage> shown;
    setPanelMessageHandler([&](const NSHShownMessage& message) {
        shown.push_back(message);
        return wxOK;
    });
    ASSERT_NO_FATAL_FAILURE(startWith({driveWith("D0", kEverything)}));
    const char* title = "Nemro Storage Hub Status Item";
    ASSERT_TRUE(pump([&] { return w::findWindow("NMNotificationWindowClass", title).has_value(); }));
    pid_t pid = 0;
    std::ifstream(tempRoot.path() / "status-item.pid") >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(pump([&] { return !w::findWindow("NMNotificationWindowClass", title).has_value(); }));

    key(WXK_NUMPAD0);
    ASSERT_TRUE(pump([&] { return statusItemRecord(tempRoot.path()).size() >= 3; }));
    EXPECT_EQ(statusItemRecord(tempRoot.path()), (std::vector<std::string>{"start", "start", "request 1 D0"}));
    ASSERT_TRUE(pump([&] { return !app->isAwaitingStatusItem(); }));
    EXPECT_TRUE(shown.empty());
    stopApp();
    ASSERT_TRUE(pump([&] { return !w::findWindow("NMNotificationWindowClass", title).has_value(); }));
    setPanelMessageHandler(nullptr);
}

TEST_F(MainWindowGuiTest, AStatusProgramThatCannotStartForALockRequestIsToldToTheUser)
{
    std::vector<NSHShownMessage> shown;
    setPanelMessageHandler([&](const NSHShownMessage& message) {
        shown.push_back(message);
        return wxOK;
    });
    setenv("NSH_TEST_STATUS_ITEM_FAILS", "1", 1);
    ASSERT_NO_FATAL_FAILURE(startWith({driveWith("D0", kEverything)}));
    key(WXK_NUMPAD0);
    ASSERT_TRUE(pump([&] { return !shown.empty(); }));
    unsetenv("NSH_TEST_STATUS_ITEM_FAILS");
    EXPECT_FALSE(app->isAwaitingStatusItem());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "The status item could not be started, so the drive cannot be locked or unlocked now.");
    EXPECT_TRUE(statusItemRecord(tempRoot.path()).empty());
    setPanelMessageHandler(nullptr);
}

// A main program started for a panel request gets it with its start: the drive and the panel
// asked for come up, whatever the start took.
TEST_F(MainWindowGuiTest, AStartRequestShowsItsDrivesPanel)
{
    setStartRequest(NotificationRequest{kCopyDataShowShortcuts, "D1"});
    ASSERT_NO_FATAL_FAILURE(startWith({driveWith("D0", kButtonEco), driveWith("D1", kButtonEco)}));
    ASSERT_TRUE(pump([&] { return selectedId() == "D1" && window()->getCurrentPanel() == kPanelShortcut; }));
    EXPECT_FALSE(takeStartRequest().has_value());
}

TEST_F(MainWindowGuiTest, ARunningStatusProgramIsNotStartedAgain)
{
    int error = 0;
    auto window = w::NotificationWindow::create("NMNotificationWindowClass", "Nemro Storage Hub Status Item",
                                                [](const w::WindowMessage&) -> int64_t { return 0; }, error);
    ASSERT_NE(window, nullptr);
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    settle();
    EXPECT_TRUE(statusItemRecord(tempRoot.path()).empty());
    stopApp();
}

// A start the toolkit refuses (no display) is a failure of its own: the fixture holds no
// application object afterwards, so nothing uses or ends one that the toolkit has deleted.
TEST(GuiFixtureTest, AStartTheToolkitRefusesLeavesNoApplication)
{
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    {
        GuiFixture fixture;
        fixture.service.start();
        EXPECT_FALSE(fixture.startApp());
        EXPECT_EQ(fixture.app, nullptr);
    }
    if (display)
        setenv("DISPLAY", saved.c_str(), 1);
}

TEST(NSHShowPanelRequestTest, ARequestGivesUpAfterItsWaitAndAStopEndsItAtOnce)
{
    int checks = 0;
    int selections = 0;
    NSHShowPanelRequest::Target target;
    target.isReadyToShow = [&](const std::string&) {
        ++checks;
        return false;
    };
    target.selectDevice = [&](const std::string&) { ++selections; };
    target.selectTool = [&](int) { ++selections; };
    auto loop = w::EventLoop::current();
    NSHShowPanelRequest request(target, std::chrono::milliseconds(300));
    request.start("NONE", 11);
    EXPECT_TRUE(loop->runUntil([&] { return !request.isOutstanding(); }, std::chrono::seconds(20)));
    EXPECT_GE(checks, 2);
    EXPECT_EQ(selections, 0);

    // A long wait ends with stop(), which joins the thread without the GUI thread's help.
    NSHShowPanelRequest waiting(target, std::chrono::seconds(600));
    waiting.start("NONE", 11);
    loop->runUntil([&] { return checks >= 4; }, std::chrono::seconds(20));
    waiting.stop();
    EXPECT_EQ(selections, 0);
}

TEST_F(MainWindowGuiTest, TheFrenchCatalogTranslatesTheShellsTexts)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    wxTranslations* translations = wxTranslations::Get();
    ASSERT_NE(translations, nullptr);
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(
        wxString::FromUTF8((binaryFolder().parent_path() / "bin" / "translations").string()));
    translations->SetLanguage("fr");
    ASSERT_TRUE(translations->AddCatalog("internat"));
    EXPECT_EQ(wxGetTranslation("Preferences"), wxString::FromUTF8("Pr\xc3\xa9" "f\xc3\xa9rences"));
    EXPECT_EQ(actionOptionLabel("StandbyImmediate"), wxString::FromUTF8("Mise en veille imm\xc3\xa9" "diate"));
}

TEST(NSHDisplayHelpersTest, VersionTextAndOptionLabels)
{
    EXPECT_EQ(NSHPreferencesWindow::versionText(1, 4, 2, 0), "1.4.2 (0)");
    EXPECT_EQ(NSHPreferencesWindow::versionText(0x1FF, 0, 0x102, 3), "255.0.2 (3)");
    EXPECT_EQ(actionOptionLabel("ShowInfo"), "Show device info");
    EXPECT_EQ(actionOptionLabel("StandbyImmediate"), "Immediate standby");
    EXPECT_EQ(actionOptionLabel("MountUnmount"), "Mount / Unmount device");
    EXPECT_EQ(actionOptionLabel("/usr/bin/caf\xc3\xa9"), wxString::FromUTF8("/usr/bin/caf\xc3\xa9"));
}

} // namespace
