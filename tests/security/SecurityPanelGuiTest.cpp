// The security panel in the main program under Xvfb against the scripted service: the controller's
// page choice and forwards, the disabled page's button, the formatting page, and the enabled page's
// states (logged out and in, the rights each user has over each row, the lock status), its removal,
// rename and administrator-flag requests with their answers, and the logged-in user kept for its
// own drive only. The dialogs are replaced by a recorder; a screenshot of each page.
#include "SecurityGuiSupport.h"

#include "app/support/ManagedDisplay.h"

#include "app/NSHMainWindow.h"
#include "app/NSHShowPanelRequest.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "common/bus/MessageVocabulary.h"
#include "controls/NMProgressIndicator.h"
#include "controls/NMUserList.h"
#include "panels/NSHMessageBox.h"
#include "security/NSHAddUser.h"
#include "security/NSHAuthentication.h"
#include "security/NSHDialogEvent.h"
#include "security/NSHFirstAdmin.h"
#include "security/NSHReset.h"
#include "security/NSHSecurityDisabledPanel.h"
#include "security/NSHSecurityEnabledPanel.h"
#include "security/NSHSecurityFormattingPanel.h"
#include "security/NSHSecurityLockStatus.h"
#include "security/NSHSecurityPanelController.h"
#include "support/WaitFor.h"
#include "ui/NMNotificationWindow.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/image.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <functional>

using namespace nsh::test;
namespace v = vocabulary;

namespace {

// The page's dialogs replaced by a record of what the page opened.
struct DialogRecorder : NSHSecurityDialogs {
    explicit DialogRecorder(std::vector<std::string>& shown) : shown(shown) {}
    void showAuthentication() override { shown.push_back("authentication"); }
    void showAddUser() override { shown.push_back("add user"); }
    void showChangePassword() override { shown.push_back("change password"); }
    void showFirstAdmin() override { shown.push_back("first admin"); }
    void showReset() override { shown.push_back("reset"); }
    void hide() override {}
    std::vector<std::string>& shown;
};

// A k7 with the given users (number -> {"1" administrator or "0", name}) and lock state.
ScriptedDrive k7Drive(const std::string& id, std::map<std::string, std::pair<std::string, std::string>> users,
                      bool locked = false)
{
    ScriptedDrive drive = standardDrive(v::kTypeK7Enterprise, id);
    drive.users = std::move(users);
    std::vector<std::string> numbers;
    for (const auto& [number, details] : drive.users)
        numbers.push_back(number);
    drive.answers[v::kGetUsers] = numbers;
    drive.answers[v::kGetLockStatus] = {locked ? "1" : "0"};
    for (const char* command : {v::kRemoveUser, v::kChangeUserName, v::kChangeUserIsAdmin})
        drive.answers[command] = {"1"};
    return drive;
}

const std::map<std::string, std::pair<std::string, std::string>> kTwoUsers = {{"1", {"1", "admin"}},
                                                                                 {"3", {"0", "guest"}}};

struct SecurityPanelGuiTest : ::testing::Test, GuiFixture {
    SecurityPanelGuiTest()
    {
        setPanelMessageHandler([this](const NSHShownMessage& m) {
            boxes.push_back(m.text.utf8_string());
            if (onBox)
                onBox();
            return answer;
        });
    }
    ~SecurityPanelGuiTest() override
    {
        stopApp();
        setPanelMessageHandler(nullptr);
    }

    NSHMainWindow* window() const { return app->getMainWindow(); }
    NSHSecurityPanelController* security() const { return window()->getSecurityPanel(); }
    NSHSecurityEnabledPanel* page() const { return security()->getEnabledPanel(); }
    NSHDeviceArrayController* devices() const { return app->getDeviceArrayController(); }
    NSHDevice* drive(const std::string& id) const { return devices()->findDevice(id); }

    void startWith(const std::vector<ScriptedDrive>& drives)
    {
        for (const auto& d : drives)
            service.addDrive(d, false);
        service.start();
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(pump([&] { return devices()->getReadyDeviceCount() == static_cast<int>(drives.size()); }));
        page()->setDialogs(std::make_unique<DialogRecorder>(shown));
        select(drives.front().id);
        window()->selectTool(kPanelEncryption);
        ASSERT_TRUE(pump([&] { return window()->getCurrentPanel() == kPanelEncryption; }));
        settle();
    }
    void select(const std::string& id)
    {
        window()->selectDevice(id);
        ASSERT_TRUE(pump([&] { return window()->getSelectedDevice() && window()->getSelectedDevice()->getId() == id; }));
        settle();
    }
    void selectRow(int number)
    {
        page()->getUserList()->selectUser(number);
        settle();
    }
    void logIn(int number, const std::string& name, bool administrator)
    {
        NSHUser user(number, name, "pw-" + name, administrator);
        page()->setLoggedInUser(&user);
    }
    bool enabled(wxWindow* control) const { return control->IsThisEnabled(); }
    std::string rights() const
    {
        return std::string(enabled(page()->getAdminBox()) ? "A" : "-") +
               (enabled(page()->getChangePasswordButton()) ? "P" : "-") + (enabled(page()->getNameField()) ? "N" : "-");
    }
    bool modifyShowsLoggedIn() const
    {
        return page()->getModifyButton()->GetFont().GetWeight() == wxFONTWEIGHT_BOLD &&
               page()->getModifyButton()->GetForegroundColour() == wxColour(35, 89, 154);
    }
    std::vector<std::vector<std::string>> sent(const char* command) const
    {
        std::vector<std::vector<std::string>> result;
        for (const auto& r : service.requestsNamed(command))
            result.push_back(r.arguments);
        return result;
    }
    void clickButton(wxButton* button)
    {
        click(button);
        settle();
    }
    void enter()
    {
        wxCommandEvent event(wxEVT_TEXT_ENTER, page()->getNameField()->GetId());
        page()->onNameEntered(event);
        settle();
    }
    void toggleAdmin()
    {
        page()->getAdminBox()->SetValue(!page()->getAdminBox()->GetValue());
        wxCommandEvent event(wxEVT_CHECKBOX, page()->getAdminBox()->GetId());
        page()->onAdminChanged(event);
        settle();
    }

    std::vector<std::string> shown;
    std::vector<std::string> boxes;
    std::function<void()> onBox;
    int answer = wxOK;
};

TEST_F(SecurityPanelGuiTest, ThePageFollowsTheFlagsFormattingOverEnabledOverDisabled)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers)}));
    NSHDevice* k7 = drive("K7A");
    const struct {
        bool formatting;
        bool encrypted;
        NSHSecurityPanel* page;
    } cases[] = {
        {true, true, security()->getFormattingPanel()},
        {true, false, security()->getFormattingPanel()},
        {false, true, security()->getEnabledPanel()},
        {false, false, security()->getDisabledPanel()},
    };
    for (const auto& c : cases) {
        k7->setFormatting(c.formatting);
        k7->setEncryptionEnabled(c.encrypted);
        window()->reattachSecurityPanel();
        EXPECT_EQ(security()->getCurrentPage(), c.page) << c.formatting << c.encrypted;
        for (NSHSecurityPanel* p : {static_cast<NSHSecurityPanel*>(security()->getFormattingPanel()),
                                    static_cast<NSHSecurityPanel*>(security()->getEnabledPanel()),
                                    static_cast<NSHSecurityPanel*>(security()->getDisabledPanel())})
            EXPECT_EQ(p->IsShown(), p == c.page) << c.formatting << c.encrypted;
        EXPECT_TRUE(security()->IsShown());
    }
    // The formatting page turns, with its text once an update finds the flag set.
    k7->setFormatting(true);
    window()->reattachSecurityPanel();
    NSHSecurityFormattingPanel* formatting = security()->getFormattingPanel();
    EXPECT_TRUE(formatting->getIndicator()->isRunning());
    EXPECT_EQ(formatting->messageText(), "The disk is being formatted");
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-formatting-page").empty());

    // Detached: no page, the controller hidden; detach again and the forwards do nothing; a null
    // device attaches nothing.
    security()->detach(k7);
    EXPECT_EQ(security()->getCurrentPage(), nullptr);
    EXPECT_FALSE(security()->IsShown());
    security()->Show();
    security()->detach(k7);
    EXPECT_TRUE(security()->IsShown());
    security()->clear();
    security()->update(k7);
    security()->updateLockStatus();
    security()->updateUserList();
    security()->attach(nullptr);
    EXPECT_EQ(security()->getCurrentPage(), nullptr);
    EXPECT_FALSE(formatting->IsShown());
}

TEST_F(SecurityPanelGuiTest, TheFormattingTextWaitsForAnUpdateThatFindsTheFlag)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers)}));
    NSHSecurityFormattingPanel fresh(security(), wxID_ANY);
    EXPECT_EQ(fresh.messageText(), "");
    EXPECT_FALSE(fresh.getIndicator()->isRunning());
    fresh.update(drive("K7A"));
    EXPECT_EQ(fresh.messageText(), "");
    drive("K7A")->setFormatting(true);
    fresh.update(drive("K7A"));
    EXPECT_EQ(fresh.messageText(), "The disk is being formatted");
    drive("K7A")->setFormatting(false);
    fresh.update(drive("K7A"));
    EXPECT_EQ(fresh.messageText(), "The disk is being formatted");
}

TEST_F(SecurityPanelGuiTest, EnableEncryptionOpensTheFirstAdministratorDialogThroughTheHiddenEnabledPage)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", {})}));
    ASSERT_EQ(security()->getCurrentPage(), security()->getDisabledPanel());
    EXPECT_FALSE(page()->IsShown());
    click(security()->getDisabledPanel()->getEnableButton());
    // Queued: nothing opens inside the click.
    EXPECT_TRUE(shown.empty());
    settle();
    EXPECT_EQ(shown, std::vector<std::string>{"first admin"});
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-disabled-page").empty());
}

TEST_F(SecurityPanelGuiTest, RightsOverEachRowFollowTheLoggedInUser)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers)}));
    ASSERT_EQ(security()->getCurrentPage(), page());
    ASSERT_EQ(page()->getUserList()->getCount(), 2);
    // The refill ends with the last user's details.
    EXPECT_EQ(page()->getNameField()->GetValue(), "guest");
    EXPECT_FALSE(page()->getAdminBox()->GetValue());
    EXPECT_EQ(rights(), "---");
    EXPECT_FALSE(modifyShowsLoggedIn());
    EXPECT_EQ(page()->getLockButton()->GetLabel(), "Lock...");
    EXPECT_EQ(page()->statusText(),
              "This device is encrypted and currently unlocked. You can lock the device to protect your data.");
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-enabled-logged-out").empty());

    const struct {
        int loggedIn; // 0: nobody
        bool administrator;
        int row;
        const char* onLogin; // what logging in while the row is selected leaves enabled
        const char* onSelect; // after selecting the row again
    } cases[] = {
        {1, true, 1, "APN", "APN"}, {1, true, 3, "APN", "APN"},
        {3, false, 3, "-PN", "-PN"}, {3, false, 1, "---", "---"},
        {0, false, 3, "---", "---"},
    };
    for (const auto& c : cases) {
        page()->setLoggedInUser(nullptr);
        selectRow(c.row);
        if (c.loggedIn)
            logIn(c.loggedIn, c.loggedIn == 1 ? "admin" : "guest", c.administrator);
        EXPECT_EQ(rights(), c.onLogin) << c.loggedIn << " on row " << c.row;
        EXPECT_EQ(modifyShowsLoggedIn(), c.loggedIn != 0);
        selectRow(c.row == 1 ? 3 : 1);
        selectRow(c.row);
        EXPECT_EQ(rights(), c.onSelect) << c.loggedIn << " on row " << c.row;
        EXPECT_EQ(page()->getNameField()->GetValue(), c.row == 1 ? "admin" : "guest");
        EXPECT_EQ(page()->getAdminBox()->GetValue(), c.row == 1);
    }
    // Logging in as a user while another row is selected leaves enabled what was enabled.
    page()->setLoggedInUser(nullptr);
    selectRow(1);
    page()->getNameField()->Enable();
    logIn(3, "guest", false);
    EXPECT_EQ(rights(), "--N");

    // "Modify" while logged in logs out at once and disables the details; logged out it asks.
    logIn(1, "admin", true);
    EXPECT_EQ(rights(), "APN");
    EXPECT_TRUE(page()->getAdminBox()->GetValue());
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-enabled-logged-in").empty());
    clickButton(page()->getModifyButton());
    EXPECT_EQ(page()->getLoggedInUser(), nullptr);
    EXPECT_EQ(rights(), "---");
    EXPECT_FALSE(modifyShowsLoggedIn());
    EXPECT_TRUE(shown.empty());
    clickButton(page()->getModifyButton());
    EXPECT_EQ(shown, std::vector<std::string>{"authentication"});
    EXPECT_EQ(page()->pendingAction(), "");
}

TEST_F(SecurityPanelGuiTest, TheLockStatusShowsOnTheButtonAndTheText)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers, true), k7Drive("K7B", kTwoUsers, false)}));
    EXPECT_EQ(page()->getLockButton()->GetLabel(), "Unlock...");
    EXPECT_EQ(page()->statusText(), "This device is encrypted and currently locked. A password is needed in order to "
                                    "access the data.");
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-enabled-locked").empty());
    select("K7B");
    EXPECT_EQ(page()->getLockButton()->GetLabel(), "Lock...");
    // The lock button hands the drive to the status item; the page itself changes nothing.
    clickButton(page()->getLockButton());
    EXPECT_EQ(page()->getLockButton()->GetLabel(), "Lock...");
}

// The dark pixels (a drawn text's) of that screen area, as the display server has it; the area
// is kept as NAME.png.
int darkPixelsOnScreen(const wxRect& area, const std::string& name)
{
    const std::string path = nsh::test::keepScreenArea(area, name);
    wxImage image;
    if (path.empty() || !image.LoadFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG))
        return -1;
    int dark = 0;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x)
            dark += image.GetRed(x, y) + image.GetGreen(x, y) + image.GetBlue(x, y) < 3 * 100 ? 1 : 0;
    return dark;
}

// The inside of a button, its frame left out.
int darkPixelsIn(wxWindow* button, const std::string& name)
{
    return darkPixelsOnScreen(button->GetScreenRect().Deflate(4), name);
}

// A lock or an unlock from the status item: the drive's new lock status comes in while the page
// is shown, and the status row takes its new texts. Each control gets the room its text needs,
// inside the row, both ways.
TEST_F(SecurityPanelGuiTest, TheLockStatusRowMakesRoomForItsNewTexts)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers, true)}));
    service.withhold(v::kGetLockStatus);
    const struct {
        const char* answer;
        const char* label;
        const char* screenshot;
    } cases[] = {{"0", "Lock...", "security-enabled-after-unlock"}, {"1", "Unlock...", "security-enabled-after-lock"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t asked = service.requestsNamed(v::kGetLockStatus, "K7A").size();
        service.push(v::kLockStatusChanged, {});
        ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kGetLockStatus, "K7A").size() > asked; }));
        service.answerRequest(service.requestsNamed(v::kGetLockStatus, "K7A").back(), v::resultName(v::kGetLockStatus),
                              {c.answer});
        ASSERT_TRUE(pump([&] { return page()->getLockButton()->GetLabel() == c.label; }));
        settle();
        NSHSecurityLockStatus* row = page()->getLockStatus();
        for (wxWindow* control : std::initializer_list<wxWindow*>{row->getStatusTextControl(), row->getLockButton()}) {
            SCOPED_TRACE(control->GetLabel().utf8_string());
            const wxSize best = control->GetBestSize();
            EXPECT_GE(control->GetSize().x, best.x);
            EXPECT_GE(control->GetSize().y, best.y);
            const wxRect inside(wxPoint(0, 0), control->GetParent()->GetClientSize());
            EXPECT_TRUE(inside.Contains(control->GetRect())) << "cut by its row";
        }
        EXPECT_FALSE(row->getStatusTextControl()->GetRect().Intersects(row->getLockButton()->GetRect()));
        EXPECT_FALSE(keepSettledScreenshot(window(), c.screenshot).empty());
        // As the display shows it: the button's label is drawn (not an empty box), and the status
        // text's last line too, at the foot of its room.
        EXPECT_GT(darkPixelsIn(row->getLockButton(), std::string(c.screenshot) + "-button"), 10);
        wxRect lastLine = row->getStatusTextControl()->GetScreenRect();
        lastLine.SetTop(lastLine.GetBottom() - lastLine.height / 2);
        EXPECT_GT(darkPixelsOnScreen(lastLine, std::string(c.screenshot) + "-text"), 10);
    }
}

TEST_F(SecurityPanelGuiTest, ALockedDriveTakesNoLoginAndEachActionSaysToUnlockFirst)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers, true)}));
    const std::vector<std::string> unlockFirst{"This device is locked. Please unlock it first."};
    // A login handed to the page while the drive is locked is refused, not shown and forgotten.
    logIn(1, "admin", true);
    EXPECT_EQ(page()->getLoggedInUser(), nullptr);
    EXPECT_FALSE(modifyShowsLoggedIn());
    EXPECT_EQ(rights(), "---");

    // Every action that needs a login says so, and opens nothing.
    selectRow(3);
    const struct {
        const char* action;
        std::function<void()> run;
    } actions[] = {
        {"Modify", [&] { clickButton(page()->getModifyButton()); }},
        {"Remove", [&] { clickButton(page()->getRemoveButton()); }},
        {"New user...", [&] { clickButton(page()->getNewUserButton()); }},
        {"Change password...", [&] { clickButton(page()->getChangePasswordButton()); }},
        {"rename", [&] {
             page()->getNameField()->ChangeValue("visitor");
             enter();
         }},
        {"administrator flag", [&] { toggleAdmin(); }},
    };
    for (const auto& a : actions) {
        SCOPED_TRACE(a.action);
        boxes.clear();
        a.run();
        EXPECT_EQ(boxes, unlockFirst);
        EXPECT_TRUE(shown.empty());
        EXPECT_EQ(page()->pendingAction(), "");
    }
    EXPECT_FALSE(page()->getAdminBox()->GetValue());
    EXPECT_TRUE(sent(v::kChangeUserName).empty());
    EXPECT_TRUE(sent(v::kChangeUserIsAdmin).empty());
    EXPECT_EQ(page()->getRemoveButton()->GetLabel(), "Remove");
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-enabled-locked-no-login").empty());

    // Unlocked: the login is asked for and kept.
    service.withhold(v::kGetLockStatus);
    service.push(v::kLockStatusChanged, {});
    ASSERT_TRUE(pump([&] { return !service.requestsNamed(v::kGetLockStatus, "K7A").empty(); }));
    service.answerRequest(service.requestsNamed(v::kGetLockStatus, "K7A").back(), v::resultName(v::kGetLockStatus),
                          {"0"});
    ASSERT_TRUE(pump([&] { return !drive("K7A")->isLocked(); }));
    settle();
    boxes.clear();
    clickButton(page()->getModifyButton());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(shown, std::vector<std::string>{"authentication"});
    logIn(1, "admin", true);
    EXPECT_NE(page()->getLoggedInUser(), nullptr);
    EXPECT_TRUE(modifyShowsLoggedIn());
}

TEST_F(SecurityPanelGuiTest, NewUserOpensTheDialogThatWhoIsLoggedInNeeds)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers), k7Drive("K7B", kTwoUsers, true)}));
    const struct {
        const char* drive;
        int loggedIn; // 0: nobody
        bool administrator;
        std::vector<std::string> shown;
        const char* pending;
        const char* box;
    } cases[] = {
        {"K7B", 0, false, {}, "", "This device is locked. Please unlock it first."},
        {"K7A", 1, true, {"add user"}, "", ""},
        {"K7A", 0, false, {"authentication"}, "add user", ""},
        {"K7A", 3, false, {"authentication"}, "add user", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.drive) + " by " + std::to_string(c.loggedIn));
        select(c.drive);
        page()->setLoggedInUser(nullptr);
        if (c.loggedIn)
            logIn(c.loggedIn, c.loggedIn == 1 ? "admin" : "guest", c.administrator);
        shown.clear();
        boxes.clear();
        clickButton(page()->getNewUserButton());
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(page()->pendingAction(), c.pending);
        EXPECT_EQ(boxes, std::string(c.box).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
    }
}

TEST_F(SecurityPanelGuiTest, TheLoggedInUserBelongsToItsDriveAndIsForgottenWhenLeft)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers), k7Drive("K7B", kTwoUsers),
                                       k7Drive("K7C", kTwoUsers)}));

    // Another drive selected: logged out, and a removal there asks for a login instead of
    // carrying K7A's password.
    logIn(1, "admin", true);
    ASSERT_NE(page()->getLoggedInUser(), nullptr);
    select("K7B");
    EXPECT_EQ(page()->getLoggedInUser(), nullptr);
    EXPECT_FALSE(modifyShowsLoggedIn());
    selectRow(3);
    clickButton(page()->getRemoveButton());
    EXPECT_EQ(shown, std::vector<std::string>{"authentication"});
    EXPECT_TRUE(sent(v::kRemoveUser).empty());

    // The drive goes.
    logIn(1, "admin", true);
    service.removeDrive("K7B");
    ASSERT_TRUE(pump([&] { return !drive("K7B"); }));
    settle();
    EXPECT_EQ(page()->getLoggedInUser(), nullptr);

    // The drive locks, while another panel is shown.
    select("K7C");
    logIn(1, "admin", true);
    window()->selectTool(kPanelInfo);
    service.withhold(v::kGetLockStatus);
    service.push(v::kLockStatusChanged, {});
    ASSERT_TRUE(pump([&] { return !service.requestsNamed(v::kGetLockStatus, "K7C").empty(); }));
    service.answerRequest(service.requestsNamed(v::kGetLockStatus, "K7C").back(), v::resultName(v::kGetLockStatus),
                          {"1"});
    ASSERT_TRUE(pump([&] { return drive("K7C")->isLocked(); }));
    settle();
    EXPECT_FALSE(modifyShowsLoggedIn());
    EXPECT_EQ(page()->getLoggedInUser(), nullptr);
}

TEST_F(SecurityPanelGuiTest, RemovalAsksForALoginThenConfirmsAndSendsTheRowOfTheClick)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers)}));
    selectRow(3);
    clickButton(page()->getRemoveButton());
    EXPECT_EQ(shown, std::vector<std::string>{"authentication"});
    EXPECT_EQ(page()->pendingAction(), "remove user");

    // A wrong password: nothing; the right one (the dialog logs in, then posts 1): the removal goes
    // on to its confirmation. The list moves to another row while the box is open.
    postDialogEvent(page(), NSH_EVT_DIALOG_FORCE, kDialogForceId, 0);
    settle();
    EXPECT_EQ(page()->pendingAction(), "remove user");
    EXPECT_TRUE(boxes.empty());
    logIn(1, "admin", true);
    onBox = [&] { page()->getUserList()->selectUser(1); };
    answer = wxYES;
    postDialogEvent(page(), NSH_EVT_DIALOG_FORCE, kDialogForceId, 1);
    settle();
    EXPECT_EQ(boxes, std::vector<std::string>{"Are you sure you want to remove guest from the users?"});
    EXPECT_EQ(page()->pendingAction(), "");
    EXPECT_EQ(sent(v::kRemoveUser), (std::vector<std::vector<std::string>>{{"3", "1", "pw-admin"}}));

    // The checks that stop a removal, in their order.
    onBox = nullptr;
    const struct {
        int row;
        int loggedIn;
        bool administrator;
        int answer;
        const char* box;
    } cases[] = {
        {1, 1, true, wxOK, "The user admin cannot be deleted because it is the only administrator."},
        {3, 3, false, wxOK, "You need to be an administrator in order to remove a user."},
        {3, 0, false, wxOK, ""},
        {3, 1, true, wxNO, "Are you sure you want to remove guest from the users?"},
    };
    for (const auto& c : cases) {
        boxes.clear();
        shown.clear();
        page()->setLoggedInUser(nullptr);
        if (c.loggedIn)
            logIn(c.loggedIn, c.loggedIn == 1 ? "admin" : "guest", c.administrator);
        selectRow(c.row);
        answer = c.answer;
        clickButton(page()->getRemoveButton());
        EXPECT_EQ(boxes, std::string(c.box).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box})
            << c.row << " by " << c.loggedIn;
        EXPECT_EQ(sent(v::kRemoveUser).size(), 1u) << c.row << " by " << c.loggedIn;
    }
}

// The drive signs out and locks when the user who unlocked it is removed, and no lock notification
// says so: the users' change has the lock status asked again, and the page shows the drive locked.
TEST_F(SecurityPanelGuiTest, RemovingTheUserWhoUnlockedTheDriveShowsItLocked)
{
    ScriptedDrive k7 = k7Drive("K7A", kTwoUsers);
    ASSERT_NO_FATAL_FAILURE(startWith({k7}));
    EXPECT_EQ(page()->getLockButton()->GetLabel(), "Lock...");
    logIn(1, "admin", true);
    selectRow(3);
    answer = wxYES;
    clickButton(page()->getRemoveButton());
    settle();
    ASSERT_EQ(sent(v::kRemoveUser), (std::vector<std::vector<std::string>>{{"3", "1", "pw-admin"}}));

    // The service's answer: the guest gone, the drive locked, told as a change of users only.
    k7.users.erase("3");
    k7.answers[v::kGetUsers] = {"1"};
    k7.answers[v::kGetLockStatus] = {"1"};
    service.removeDrive("K7A", false);
    service.addDrive(k7, false);
    service.push(v::kUserListChanged, {"K7A"});
    ASSERT_TRUE(pump([&] { return drive("K7A")->isLocked(); }));
    settle();
    EXPECT_EQ(page()->getLockButton()->GetLabel(), "Unlock...");
    EXPECT_EQ(page()->statusText(), "This device is encrypted and currently locked. A password is needed in order to "
                                    "access the data.");
    EXPECT_FALSE(keepSettledScreenshot(window(), "security-enabled-locked-after-user-removed").empty());
}

TEST_F(SecurityPanelGuiTest, RenameChecksTheNameThenSendsAndWaitsForTheAnswer)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers)}));
    selectRow(3);
    logIn(1, "admin", true);
    const struct {
        const char* typed;
        const char* box;
        const char* fieldAfter;
    } refused[] = {
        {"", "You have not typed a name for the user.", ""},
        {"gu|est", "The characters you have just typed for the name are forbidden.\n Please choose an other name.", ""},
        {"guest", "The username you've choosen already exists. Please choose an other one.", ""},
        {"admin", "The username you've choosen already exists. Please choose an other one.", ""},
    };
    for (const auto& c : refused) {
        boxes.clear();
        page()->getNameField()->ChangeValue(wxString::FromUTF8(c.typed));
        enter();
        EXPECT_EQ(boxes, std::vector<std::string>{c.box}) << c.typed;
        EXPECT_EQ(page()->getNameField()->GetValue(), c.fieldAfter) << c.typed;
        EXPECT_TRUE(enabled(page()->getNameField()));
        EXPECT_FALSE(page()->getNameIndicator()->isRunning());
    }
    EXPECT_TRUE(sent(v::kChangeUserName).empty());

    // Sent: the field waits with its indicator until the answer.
    boxes.clear();
    service.setHoldAnswers(true);
    page()->getNameField()->ChangeValue("visitor");
    enter();
    EXPECT_EQ(sent(v::kChangeUserName), (std::vector<std::vector<std::string>>{{"3", "visitor", "1", "pw-admin"}}));
    EXPECT_FALSE(enabled(page()->getNameField()));
    EXPECT_TRUE(page()->getNameIndicator()->isRunning());
    service.releaseAll();
    settle();
    EXPECT_TRUE(enabled(page()->getNameField()));
    EXPECT_FALSE(page()->getNameIndicator()->isRunning());
    EXPECT_TRUE(boxes.empty());

    // Refused by the drive: the box, and the refused text stays.
    page()->getNameField()->ChangeValue("other");
    enter();
    service.dropHeld();
    service.answerRequest(service.requestsNamed(v::kChangeUserName).back(), v::resultName(v::kChangeUserName), {"0"});
    settle();
    EXPECT_EQ(boxes, std::vector<std::string>{"You must be an administrator in order to change this user's name"});
    EXPECT_EQ(page()->getNameField()->GetValue(), "other");
    EXPECT_TRUE(enabled(page()->getNameField()));
}

TEST_F(SecurityPanelGuiTest, TheAdministratorFlagKeepsTheOnlyAdministratorAndRevertsARefusal)
{
    ASSERT_NO_FATAL_FAILURE(
        startWith({k7Drive("K7A", {{"1", {"1", "admin"}}, {"2", {"1", "boss"}}, {"3", {"0", "guest"}}})}));
    logIn(1, "admin", true);

    // Granted: sent with the new value, the box waits for the answer.
    selectRow(3);
    service.setHoldAnswers(true);
    toggleAdmin();
    EXPECT_EQ(sent(v::kChangeUserIsAdmin), (std::vector<std::vector<std::string>>{{"3", "1", "1", "pw-admin"}}));
    EXPECT_FALSE(enabled(page()->getAdminBox()));
    EXPECT_TRUE(page()->getAdminIndicator()->isRunning());
    // Refused: the box goes back and is enabled again.
    service.dropHeld();
    service.answerRequest(service.requestsNamed(v::kChangeUserIsAdmin).back(), v::resultName(v::kChangeUserIsAdmin),
                          {"0"});
    settle();
    EXPECT_EQ(boxes, std::vector<std::string>{"You must be an administrator in order to change this user's rights"});
    EXPECT_FALSE(page()->getAdminBox()->GetValue());
    EXPECT_TRUE(enabled(page()->getAdminBox()));
    EXPECT_FALSE(page()->getAdminIndicator()->isRunning());

    // One of two administrators may lose the flag.
    service.setHoldAnswers(false);
    selectRow(2);
    toggleAdmin();
    EXPECT_EQ(sent(v::kChangeUserIsAdmin).back(), (std::vector<std::string>{"2", "0", "1", "pw-admin"}));
}

TEST_F(SecurityPanelGuiTest, TheOnlyAdministratorKeepsItsFlag)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers)}));
    logIn(1, "admin", true);
    selectRow(1);
    toggleAdmin();
    EXPECT_EQ(boxes, std::vector<std::string>{"The user admin cannot be deleted because it is the only administrator."});
    EXPECT_TRUE(page()->getAdminBox()->GetValue());
    EXPECT_TRUE(sent(v::kChangeUserIsAdmin).empty());
}

TEST_F(SecurityPanelGuiTest, NewUserStopsAtTenUsers)
{
    std::map<std::string, std::pair<std::string, std::string>> nine, ten;
    for (int i = 1; i <= 10; ++i) {
        (i < 10 ? nine : ten)[std::to_string(i)] = {i == 1 ? "1" : "0", "user" + std::to_string(i)};
        ten[std::to_string(i)] = {i == 1 ? "1" : "0", "user" + std::to_string(i)};
    }
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", nine), k7Drive("K7B", ten)}));
    EXPECT_TRUE(enabled(page()->getNewUserButton()));
    // Nobody logged in: the login first, with the add pending; after the dialog the ninth-user
    // rule disables the button, whatever was done.
    clickButton(page()->getNewUserButton());
    EXPECT_EQ(shown, std::vector<std::string>{"authentication"});
    EXPECT_EQ(page()->pendingAction(), "add user");
    EXPECT_FALSE(enabled(page()->getNewUserButton()));
    logIn(1, "user1", true);
    postDialogEvent(page(), NSH_EVT_DIALOG_FORCE, kDialogForceId, 1);
    settle();
    EXPECT_EQ(shown, (std::vector<std::string>{"authentication", "add user"}));

    select("K7B");
    EXPECT_FALSE(enabled(page()->getNewUserButton()));
    shown.clear();
    page()->onNewUser(*std::make_unique<wxCommandEvent>());
    EXPECT_TRUE(shown.empty());
}

TEST_F(SecurityPanelGuiTest, TheFirstAdministratorStaysLoggedInAfterItsOwnUnlock)
{
    // A drive without users reports itself locked until it is set up and unlocked.
    ScriptedDrive blank = k7Drive("K7A", {}, true);
    blank.answers[v::kGetCapabilities] = {"0", "0"};
    blank.answers[v::kAddUser] = {"1"};
    blank.answers[v::kUnlock] = {"1"};
    blank.answers[v::kGetDiskNumber] = {"2"};
    blank.answers[v::kGetDeviceName] = {"k7"};
    ASSERT_NO_FATAL_FAILURE(startWith({blank}));
    page()->setDialogs(std::make_unique<NSHSecurityPageDialogs>(*page()));
    NSHFirstAdmin* first = static_cast<NSHSecurityPageDialogs*>(page()->getDialogs())->getFirstAdmin();
    std::vector<NSHFormatValues> formats;
    first->setFormatStarter([&](NSHFormat&, const NSHFormatValues& values) { formats.push_back(values); });
    ASSERT_TRUE(drive("K7A")->isLocked());

    clickButton(security()->getDisabledPanel()->getEnableButton());
    ASSERT_TRUE(first->IsShown());
    first->getLoginField()->SetValue("boss");
    first->getPasswordField()->SetValue("Pa55word");
    first->getRepeatField()->SetValue("Pa55word");
    click(first->getFormatButton());
    ASSERT_TRUE(pump([&] { return formats.size() == 1; }));

    // The formatting ends and the page is read again before the drive's next lock answer: the
    // run's own unlock is known, and user 1 is still logged in; that answer keeps it so.
    EXPECT_FALSE(drive("K7A")->isLocked());
    drive("K7A")->setFormatting(false);
    window()->reattachSecurityPanel();
    settle();
    ASSERT_EQ(security()->getCurrentPage(), page());
    const NSHUser* admin = page()->getLoggedInUser();
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(admin->getNumber(), 1);
    EXPECT_EQ(admin->getName(), "boss");
    EXPECT_EQ(admin->getPassword(), "Pa55word");
    EXPECT_TRUE(modifyShowsLoggedIn());
    service.withhold(v::kGetLockStatus);
    service.push(v::kLockStatusChanged, {});
    ASSERT_TRUE(pump([&] { return !service.requestsNamed(v::kGetLockStatus, "K7A").empty(); }));
    service.answerRequest(service.requestsNamed(v::kGetLockStatus, "K7A").back(), v::resultName(v::kGetLockStatus),
                          {"0"});
    settle();
    EXPECT_NE(page()->getLoggedInUser(), nullptr);
}

TEST_F(SecurityPanelGuiTest, HidingTheDialogsEndsAModalAddUserAndLeavesTheResetOpen)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers)}));
    // The program's own dialogs this time.
    page()->setDialogs(std::make_unique<NSHSecurityPageDialogs>(*page()));
    auto* dialogs = static_cast<NSHSecurityPageDialogs*>(page()->getDialogs());
    logIn(1, "admin", true);
    clickButton(page()->getReinitializeButton());
    ASSERT_TRUE(dialogs->getReset()->IsShown());
    bool wasModal = false;
    app->CallAfter([&] {
        wasModal = dialogs->getAddUser()->IsModal();
        page()->hideDialogs();
    });
    clickButton(page()->getNewUserButton());
    EXPECT_TRUE(wasModal);
    EXPECT_FALSE(dialogs->getAddUser()->IsShown());
    EXPECT_TRUE(dialogs->getReset()->IsShown());
}

// Another program's request for another drive (a plugged drive's launcher run) while the user
// types in a security dialog: the dialog stays open with what was typed, and the request waits for
// its end; a first administrator's dialog, modeless, stays open while another drive is chosen.
TEST_F(SecurityPanelGuiTest, AnotherProgramsRequestWaitsForTheDialogTheUserTypesIn)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers), k7Drive("K7B", kTwoUsers), k7Drive("K7C", {})}));
    page()->setDialogs(std::make_unique<NSHSecurityPageDialogs>(*page()));
    auto* dialogs = static_cast<NSHSecurityPageDialogs*>(page()->getDialogs());
    NSHAuthentication* authentication = dialogs->getAuthentication();
    const auto showing = [&](const std::string& id, int panel) {
        return window()->getSelectedDevice() && window()->getSelectedDevice()->getId() == id &&
               window()->getCurrentPanel() == panel;
    };
    bool stayedModal = false;
    bool switched = false;
    bool waited = false;
    app->CallAfter([&] {
        authentication->getLoginField()->SetValue("chi");
        app->showDevicePanel(kCopyDataShowInfo, "K7B");
        // The request looks again every 100 ms: in a second it has had ten chances to switch.
        switched = waitFor(
            [&] {
                wxTheApp->ProcessPendingEvents();
                wxTheApp->Yield(true);
                return showing("K7B", kPanelInfo) || !authentication->IsModal();
            },
            std::chrono::seconds(1));
        stayedModal = authentication->IsModal() && authentication->getLoginField()->GetValue() == "chi";
        waited = app->getShowPanelRequest()->isOutstanding() && showing("K7A", kPanelEncryption);
        if (authentication->IsModal())
            click(authentication->getCancelButton());
    });
    clickButton(page()->getModifyButton());
    EXPECT_FALSE(switched);
    EXPECT_TRUE(stayedModal);
    EXPECT_TRUE(waited);
    // Once the user has closed it, the request goes on.
    EXPECT_TRUE(pump([&] { return showing("K7B", kPanelInfo) && !app->getShowPanelRequest()->isOutstanding(); }));

    // The first administrator's dialog for the drive without users, half filled in: the user
    // chooses another drive, then another program asks for one; the dialog stays with its text.
    select("K7C");
    window()->selectTool(kPanelEncryption);
    ASSERT_TRUE(pump([&] { return showing("K7C", kPanelEncryption); }));
    settle();
    NSHFirstAdmin* first = typeFirstAdministrator(*this, "chief", "Pass-word9");
    ASSERT_NE(first, nullptr);
    select("K7A");
    EXPECT_TRUE(first->IsShown());
    app->showDevicePanel(kCopyDataShowInfo, "K7B");
    EXPECT_FALSE(waitFor(
        [&] {
            wxTheApp->ProcessPendingEvents();
            wxTheApp->Yield(true);
            return showing("K7B", kPanelInfo) || !first->IsShown();
        },
        std::chrono::seconds(1)));
    EXPECT_TRUE(first->IsShown());
    EXPECT_EQ(first->getLoginField()->GetValue(), "chief");
    EXPECT_FALSE(keepScreenshot(first, "security-first-admin-kept-over-a-request").empty());
    click(first->getCancelButton());
    EXPECT_TRUE(pump([&] { return showing("K7B", kPanelInfo); }));
}

// A drive with more users than the list shows at once (5 to 8; the window has one size): every
// user's name and role are drawn whole beside the list's scroll bar, and everything on the page can
// be scrolled into sight, the texts at its foot too, under no window manager and under openbox; the
// same after the users are asked again. The pictures show the page scrolled to its foot.
void expectManyUsersWhole(SecurityPanelGuiTest& test, const std::string& picture)
{
    for (int count = 5; count <= 8; ++count) {
        SCOPED_TRACE(std::to_string(count) + " users");
        std::map<std::string, std::pair<std::string, std::string>> users;
        for (int i = 1; i <= count; ++i)
            users[std::to_string(i)] = {i == 1 ? "1" : "0", "user" + std::to_string(i)};
        const std::string id = "K7U" + std::to_string(count);
        test.service.addDrive(k7Drive(id, users));
        ASSERT_TRUE(test.pump([&] { return test.drive(id) && test.drive(id)->isReady(); }));
        test.select(id);
        test.window()->selectTool(kPanelEncryption);
        ASSERT_TRUE(test.pump([&] { return test.window()->getCurrentPanel() == kPanelEncryption; }));
        test.settle();
        const auto expectWhole = [&](const std::string& shot) {
            NMUserList* list = test.page()->getUserList();
            ASSERT_EQ(list->getCount(), count);
            for (int i = 0; i < list->getCount(); ++i) {
                NMUserListItem* row = list->getItemAt(i);
                SCOPED_TRACE(row->getName().utf8_string());
                EXPECT_LE(row->GetSize().x, list->GetClientSize().x) << "the row lies under the scroll bar";
                wxWindow* role = row->getRoleControl();
                EXPECT_GE(role->GetSize().x, role->GetBestSize().x) << "\"" << row->getRole() << "\" is cut";
                EXPECT_LE(role->GetParent()->GetPosition().x + role->GetRect().GetRight(), row->GetClientSize().x);
            }
            // The selected row is in sight whole.
            if (NMUserListItem* selected = list->getSelectedItem()) {
                const wxRect rect = selected->GetRect();
                EXPECT_GE(rect.GetTop(), 0);
                EXPECT_LE(rect.GetBottom(), list->GetClientSize().y) << "the selected row's foot is cut";
            }
            // The page's foot, the reinitialise text and its button, lies within what its panel
            // scrolls over, each drawn at its whole height.
            NSHSecurityPanelController* security = test.security();
            for (wxWindow* foot : std::initializer_list<wxWindow*>{test.page()->getLockStatus()->getReinitializeText(),
                                                                   test.page()->getReinitializeButton()}) {
                const wxPoint top =
                    security->CalcUnscrolledPosition(security->ScreenToClient(foot->GetScreenPosition()));
                EXPECT_LE(top.y + foot->GetSize().y, security->GetVirtualSize().y);
                EXPECT_GE(foot->GetSize().y, foot->GetBestSize().y);
            }
            security->Scroll(0, security->GetVirtualSize().y);
            test.settle();
            EXPECT_FALSE(keepSettledScreenshot(test.window(), shot).empty());
            security->Scroll(0, 0);
        };
        expectWhole(picture + "-" + std::to_string(count) + "-users");
        test.service.push(v::kUserListChanged, {id});
        ASSERT_TRUE(test.pump([&] { return test.service.requestsNamed(v::kGetUsers, id).size() >= 2; }));
        test.settle();
        expectWhole(picture + "-" + std::to_string(count) + "-users-asked-again");
    }
}

TEST_F(SecurityPanelGuiTest, ManyUsersLeaveEveryTextOfThePageWhole)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers)}));
    expectManyUsersWhole(*this, "security-enabled-many");
}

struct SecurityPanelManagedGuiTest : UnderWindowManager<SecurityPanelGuiTest> {};

TEST_F(SecurityPanelManagedGuiTest, ManyUsersLeaveEveryTextOfThePageWhole)
{
    ASSERT_NO_FATAL_FAILURE(startWith({k7Drive("K7A", kTwoUsers)}));
    expectManyUsersWhole(*this, "security-enabled-many-openbox");
}

} // namespace
