// The authentication, add-user and change-password dialogs under Xvfb against the scripted
// service: lookups and local checks, one request at a time with the values of its click, the
// bounded wait with late answers dropped, and what each hands to the page.
#include "DialogFixture.h"

#include "devicemodel/NSHDeviceKinds.h"
#include "security/NSHAddUser.h"
#include "security/NSHAuthentication.h"
#include "security/NSHChangePassword.h"
#include "security/NSHFirstAdmin.h"
#include "security/NSHReset.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>

#include <functional>

namespace {

using namespace nsh::test::dialogs;

using SecurityDialogsGuiTest = nsh::test::DialogFixture;

TEST_F(SecurityDialogsGuiTest, AuthenticationChecksTheExactLoginAndHandsTheVerifiedUserToThePageOfItsDrive)
{
    auto* dialog = make<NSHAuthentication>();
    dialog->Show();
    const wxSize plain = dialog->GetSize();

    // Letter case counts: nothing is sent and both fields are emptied.
    type(dialog->getLoginField(), "Admin");
    type(dialog->getPasswordField(), "secret");
    click(dialog->getOkButton());
    EXPECT_EQ(dialog->errorText(), "User name not found");
    EXPECT_TRUE(dialog->getLoginField()->IsEmpty());
    EXPECT_TRUE(dialog->getPasswordField()->IsEmpty());
    EXPECT_TRUE(sent(dialog, v::kCheckUserPassword).empty());

    // Two wrong passwords keep one error line; the page hears of each answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        type(dialog->getLoginField(), "admin");
        type(dialog->getPasswordField(), "wrong");
        click(dialog->getOkButton());
        ASSERT_EQ(sent(dialog, v::kCheckUserPassword).size(), static_cast<size_t>(attempt + 1));
        EXPECT_EQ(sent(dialog, v::kCheckUserPassword).back().arguments, (Args{"1", "wrong"}));
        EXPECT_TRUE(dialog->isBusy());
        EXPECT_FALSE(dialog->getCancelButton()->IsEnabled());
        EXPECT_FALSE(dialog->getLoginField()->IsEnabled());
        if (attempt == 0) {
            EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-authentication-checking").empty());
        }
        // Escape while the check runs does nothing of the dialog's own.
        pressEscape(dialog);
        EXPECT_TRUE(dialog->IsShown());
        answer(dialog, v::kCheckUserPassword, {"0"});
        EXPECT_EQ(dialog->errorText(), "Wrong password");
        EXPECT_EQ(dialog->getLoginField()->GetValue(), "admin");
        EXPECT_TRUE(dialog->getPasswordField()->IsEmpty());
        EXPECT_TRUE(dialog->getOkButton()->IsEnabled());
    }
    EXPECT_EQ(owner->results, (std::vector<int>{0, 0}));
    EXPECT_GE(dialog->GetSize().y, std::max(175, plain.y));
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-authentication-wrong-password").empty());

    // The right password, answered after another drive has been selected: the user belongs to the
    // drive it was checked on, and is logged in when the page handles the result.
    type(dialog->getPasswordField(), "secret");
    click(dialog->getOkButton());
    select("K7B");
    answer(dialog, v::kCheckUserPassword, {"1"});
    EXPECT_EQ(owner->results, (std::vector<int>{0, 0, 1}));
    EXPECT_TRUE(owner->loggedInAtResult.back());
    ASSERT_TRUE(owner->getLoggedInUser("K7A"));
    EXPECT_FALSE(owner->getLoggedInUser("K7B"));
    EXPECT_EQ(owner->getLoggedInUser("K7A")->getNumber(), 1);
    EXPECT_EQ(owner->getLoggedInUser("K7A")->getPassword(), "secret");
    EXPECT_TRUE(owner->getLoggedInUser("K7A")->isAdmin());
    // The drive's own user model never holds the password.
    for (const NSHUser& user : dynamic_cast<NSHK7Enterprise*>(devices->findDevice("K7A"))->getUsers())
        EXPECT_TRUE(user.getPassword().empty());
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_FALSE(dialog->isErrorShown());
    EXPECT_EQ(dialog->GetSize(), plain);
    EXPECT_GE(plain.y, 160);
    EXPECT_TRUE(dialog->getLoginField()->IsEmpty());
    EXPECT_TRUE(dialog->getPasswordField()->IsEmpty());
}

TEST_F(SecurityDialogsGuiTest, AnUnansweredCheckGivesTheDialogBackAndItsLateAnswerLogsNobodyIn)
{
    auto* dialog = make<NSHAuthentication>();
    dialog->Show();
    type(dialog->getLoginField(), "admin");
    type(dialog->getPasswordField(), "guess");
    click(dialog->getOkButton());
    fireLastTimer();
    EXPECT_FALSE(dialog->isBusy());
    EXPECT_TRUE(dialog->getOkButton()->IsEnabled());
    EXPECT_TRUE(dialog->getCancelButton()->IsEnabled());
    EXPECT_EQ(dialog->errorText(), "The device did not answer. Please try again.");
    EXPECT_TRUE(dialog->getPasswordField()->IsEmpty());
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-authentication-no-answer").empty());

    // A second check goes out; the first check's late "1" is not taken for its answer.
    type(dialog->getPasswordField(), "other");
    click(dialog->getOkButton());
    ASSERT_EQ(sent(dialog, v::kCheckUserPassword).size(), 2u);
    fixture.service.answerRequest(sent(dialog, v::kCheckUserPassword).front(), v::resultName(v::kCheckUserPassword),
                                  {"1"});
    fixture.settle();
    wxTheApp->ProcessPendingEvents();
    EXPECT_TRUE(owner->loggedIn.empty());
    EXPECT_TRUE(owner->results.empty());
    EXPECT_TRUE(dialog->isBusy());
    answer(dialog, v::kCheckUserPassword, {"0"});
    EXPECT_EQ(owner->results, (std::vector<int>{0}));
    EXPECT_TRUE(owner->loggedIn.empty());

    // Cancel and Escape hide and clean up, with nothing sent.
    for (bool escape : {false, true}) {
        dialog->Show();
        type(dialog->getLoginField(), "admin");
        if (escape)
            pressEscape(dialog);
        else
            click(dialog->getCancelButton());
        EXPECT_FALSE(dialog->IsShown());
        EXPECT_FALSE(dialog->isErrorShown());
        EXPECT_TRUE(dialog->getLoginField()->IsEmpty());
    }
    EXPECT_EQ(sent(dialog, v::kCheckUserPassword).size(), 2u);
}

TEST_F(SecurityDialogsGuiTest, ALockedDriveTakesNoLoginEvenWhenItLocksDuringTheCheck)
{
    auto* dialog = make<NSHAuthentication>();
    dialog->Show();
    NSHDevice* k7 = devices->findDevice("K7A");
    k7->setLocked(true);
    type(dialog->getLoginField(), "admin");
    type(dialog->getPasswordField(), "secret");
    click(dialog->getOkButton());
    EXPECT_EQ(dialog->errorText(), "This device is locked. Please unlock it first.");
    EXPECT_TRUE(dialog->getPasswordField()->IsEmpty());
    EXPECT_TRUE(sent(dialog, v::kCheckUserPassword).empty());
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-authentication-locked").empty());

    // Unlocked, checked, and locked again before the answer: the page refuses the login, which the
    // dialog says, telling the page of no login.
    k7->setLocked(false);
    type(dialog->getPasswordField(), "secret");
    click(dialog->getOkButton());
    ASSERT_EQ(sent(dialog, v::kCheckUserPassword).size(), 1u);
    owner->refuseLogin = true;
    answer(dialog, v::kCheckUserPassword, {"1"});
    EXPECT_EQ(owner->results, std::vector<int>{0});
    EXPECT_TRUE(owner->loggedIn.empty());
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(dialog->errorText(), "This device is locked. Please unlock it first.");
    EXPECT_TRUE(dialog->getOkButton()->IsEnabled());
}

// Whenever a dialog's fields are emptied, its strength gauge falls to 0 with them.
TEST_F(SecurityDialogsGuiTest, TheStrengthGaugeFallsToZeroWhenTheFieldsAreEmptied)
{
    owner->setLoggedInUser("K7A", NSHUser(1, "admin", "adminpw", true));
    owner->selected = 1;
    auto* add = make<NSHAddUser>();
    auto* change = make<NSHChangePassword>();
    auto* first = make<NSHFirstAdmin>();
    struct Fields {
        wxWindow* dialog;
        wxTextCtrl* other; // the field beside the two passwords
        wxTextCtrl* password;
        wxTextCtrl* repeat;
        wxGauge* gauge;
        wxButton* action;
    };
    const Fields all[] = {
        {add, add->getLoginField(), add->getPasswordField(), add->getRepeatField(), add->getStrengthGauge(),
         add->getAddButton()},
        {change, change->getCurrentField(), change->getNewField(), change->getConfirmField(),
         change->getStrengthGauge(), change->getChangeButton()},
        {first, first->getLoginField(), first->getPasswordField(), first->getRepeatField(),
         first->getStrengthGauge(), first->getFormatButton()},
    };
    const struct {
        const char* how;
        std::function<void(const Fields&)> empty;
        bool firstAdminOnly;
    } ways[] = {
        {"a forbidden character", [](const Fields& f) { type(f.repeat, "Str0ng|Pass"); }, false},
        {"a mismatch", [](const Fields& f) {
             type(f.repeat, "Str0ng-Pas");
             click(f.action);
         }, false},
        {"reopening", [&](const Fields&) {
             first->Hide();
             first->showDialog();
         }, true},
    };
    for (const auto& way : ways)
        for (const Fields& f : all) {
            if (way.firstAdminOnly && f.dialog != first)
                continue;
            SCOPED_TRACE(std::string(way.how) + " in " + f.dialog->GetName().utf8_string());
            f.dialog->Show();
            type(f.other, "carol");
            type(f.password, "Str0ng-Pass");
            type(f.repeat, "Str0ng-Pass");
            ASSERT_GT(f.gauge->GetValue(), 0);
            way.empty(f);
            EXPECT_TRUE(f.password->IsEmpty());
            EXPECT_EQ(f.gauge->GetValue(), 0);
        }
    EXPECT_TRUE(sent(add, v::kAddUser).empty());
    EXPECT_TRUE(sent(change, v::kCheckUserPassword).empty());
    EXPECT_TRUE(sent(first, v::kGetCapabilities).empty());
}

// Return in a field presses the dialog's default button while it is enabled; on a button it is
// that button's own.
TEST_F(SecurityDialogsGuiTest, ReturnInAFieldPressesTheDefaultButton)
{
    owner->setLoggedInUser("K7A", NSHUser(1, "admin", "adminpw", true));
    owner->selected = 3;
    devices->findDevice("K7A")->setEncryptionEnabled(true);
    auto* login = make<NSHAuthentication>();
    auto* add = make<NSHAddUser>();
    auto* change = make<NSHChangePassword>();
    auto* first = make<NSHFirstAdmin>();
    auto* reset = make<NSHReset>();
    first->setFormatStarter([](NSHFormat&, const NSHFormatValues&) {});
    reset->setFormatStarter([](NSHFormat&, const NSHFormatValues&) {});
    const struct {
        NSHSecurityDialog* dialog;
        std::vector<std::pair<wxTextCtrl*, const char*>> typed; // the last field has the keyboard
        const char* request;
    } cases[] = {
        {login, {{login->getLoginField(), "admin"}, {login->getPasswordField(), "secret"}}, v::kCheckUserPassword},
        {add, {{add->getLoginField(), "carol"}, {add->getPasswordField(), "pw"}, {add->getRepeatField(), "pw"}},
         v::kAddUser},
        {change, {{change->getCurrentField(), "guestpw"}, {change->getNewField(), "pw"}, {change->getConfirmField(), "pw"}},
         v::kCheckUserPassword},
        {first, {{first->getLoginField(), "boss"}, {first->getPasswordField(), "pw"}, {first->getRepeatField(), "pw"}},
         v::kGetCapabilities},
        {reset, {{reset->getLoginField(), "admin"}, {reset->getPasswordField(), "pw"}}, v::kCheckUserPassword},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialog->name());
        c.dialog->Show();
        for (const auto& [field, text] : c.typed)
            type(field, text);
        // On Cancel, Return is Cancel's: the action is not pressed.
        pressReturn(c.dialog->getCancelButton());
        EXPECT_TRUE(sent(c.dialog, c.request).empty());
        pressReturn(c.typed.back().first);
        // A run's first request follows its check on the disk worker.
        waitForRequest(c.dialog, c.request);
        EXPECT_EQ(sent(c.dialog, c.request).size(), 1u);
        // A disabled default button takes no Return.
        c.dialog->getActionButton()->Disable();
        pressReturn(c.typed.front().first);
        EXPECT_EQ(sent(c.dialog, c.request).size(), 1u);
        c.dialog->Hide();
    }
}

TEST_F(SecurityDialogsGuiTest, EveryDialogOpensCentredOnItsOwner)
{
    // The owner away from the screen's centre, where a dialog placed once at its making would stay.
    owner->window->SetSize(40, 30, 620, 460);
    owner->window->Show();
    auto* first = make<NSHFirstAdmin>();
    auto* reset = make<NSHReset>();
    first->setFormatStarter([](NSHFormat&, const NSHFormatValues&) {});
    reset->setFormatStarter([](NSHFormat&, const NSHFormatValues&) {});
    for (NSHSecurityDialog* dialog : std::initializer_list<NSHSecurityDialog*>{
             make<NSHAuthentication>(), make<NSHAddUser>(), make<NSHChangePassword>(), first, reset}) {
        SCOPED_TRACE(dialog->name());
        for (int opening = 0; opening < 2; ++opening) {
            dialog->Show();
            fixture.settle();
            const wxRect ownerRect = owner->window->GetRect();
            const wxRect rect = dialog->GetRect();
            EXPECT_NEAR(rect.x + rect.width / 2, ownerRect.x + ownerRect.width / 2, 2);
            EXPECT_NEAR(rect.y + rect.height / 2, ownerRect.y + ownerRect.height / 2, 2);
            if (opening == 0)
                nsh::test::keepScreenArea(ownerRect, "security-dialog-centred-" + dialog->name());
            dialog->Hide();
            // The owner moved between two openings: the dialog follows it.
            owner->window->Move(120, 90);
        }
        owner->window->Move(40, 30);
    }
}

// The add-user dialog with the page's administrator logged in on K7A.
class AddUserGuiTest : public nsh::test::DialogFixture {
protected:
    void SetUp() override
    {
        DialogFixture::SetUp();
        owner->setLoggedInUser("K7A", NSHUser(1, "admin", "adminpw", true));
        dialog = make<NSHAddUser>();
        dialog->resetLayout();
        dialog->Show();
    }
    void fill(const wxString& login, const wxString& password, const wxString& repeat)
    {
        type(dialog->getLoginField(), login);
        type(dialog->getPasswordField(), password);
        type(dialog->getRepeatField(), repeat);
    }
    NSHAddUser* dialog = nullptr;
};

TEST_F(AddUserGuiTest, TheEntriesAreCheckedInOrderBeforeAnythingIsSent)
{
    struct Case {
        const char* login;
        const char* password;
        const char* repeat;
        const char* error;
        bool loginKept, passwordsKept;
    } cases[] = {
        // The name in use is found before the empty field, with the exact case.
        {"admin", "", "", "User name already used", false, true},
        {"Admin", "", "", "Empty field(s)", true, true},
        {"", "pw", "pw", "Empty field(s)", true, true},
        {"carol", "pw1", "pw2", "Passwords do not match", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fill(c.login, c.password, c.repeat);
        click(dialog->getAddButton());
        EXPECT_EQ(dialog->errorText(), c.error);
        EXPECT_EQ(dialog->getLoginField()->GetValue(), c.loginKept ? wxString(c.login) : wxString());
        EXPECT_EQ(dialog->getPasswordField()->GetValue(), c.passwordsKept ? wxString(c.password) : wxString());
    }
    EXPECT_TRUE(sent(dialog, v::kAddUser).empty());
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-adduser-error").empty());

    // A forbidden character in the re-entered password empties all three.
    fill("carol", "Str0ng-Pass", "Str0ng-Pass");
    EXPECT_GT(dialog->getStrengthGauge()->GetValue(), 0);
    type(dialog->getRepeatField(), wxString::FromUTF8("Str0ng-Pass\xC3\xA9"));
    EXPECT_TRUE(dialog->getLoginField()->IsEmpty());
    EXPECT_TRUE(dialog->getPasswordField()->IsEmpty());
    EXPECT_TRUE(dialog->getRepeatField()->IsEmpty());
    // Apostrophes, blanks and u with diaeresis pass; an empty password shows 0.
    fill(wxString::FromUTF8("o'n\xC3\xBC l"), "", "");
    EXPECT_EQ(dialog->getLoginField()->GetValue(), wxString::FromUTF8("o'n\xC3\xBC l"));
    EXPECT_EQ(dialog->getStrengthGauge()->GetValue(), 0);
}

TEST_F(AddUserGuiTest, ADoubleClickAddsOneUserAuthorizedByTheLoggedInAdministrator)
{
    fill("carol", "pw", "pw");
    dialog->getAdminBox()->SetValue(true);
    click(dialog->getAddButton());
    EXPECT_FALSE(dialog->getAddButton()->IsEnabled());
    click(dialog->getAddButton());
    ASSERT_EQ(sent(dialog, v::kAddUser).size(), 1u);
    EXPECT_EQ(sent(dialog, v::kAddUser).back().receiver, "K7A");
    EXPECT_EQ(sent(dialog, v::kAddUser).back().arguments, (Args{"carol", "pw", "1", "1", "adminpw"}));
    EXPECT_TRUE(dialog->isBusy());
    EXPECT_FALSE(dialog->getLoginField()->IsEnabled());
    EXPECT_TRUE(dialog->getCancelButton()->IsEnabled());
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-adduser-adding").empty());

    // Refused: the entries stay, usable again; the next try sends one more request.
    answer(dialog, v::kAddUser, {"0"});
    EXPECT_EQ(dialog->errorText(), "Add user failed");
    EXPECT_EQ(dialog->getLoginField()->GetValue(), "carol");
    EXPECT_TRUE(dialog->getAddButton()->IsEnabled());
    click(dialog->getAddButton());
    ASSERT_EQ(sent(dialog, v::kAddUser).size(), 2u);
    answer(dialog, v::kAddUser, {"1"});
    EXPECT_FALSE(dialog->IsShown());

    // The next opening starts clean.
    dialog->resetLayout();
    EXPECT_TRUE(dialog->getLoginField()->IsEmpty());
    EXPECT_TRUE(dialog->getPasswordField()->IsEmpty());
    EXPECT_FALSE(dialog->getAdminBox()->IsChecked());
    EXPECT_EQ(dialog->getStrengthGauge()->GetValue(), 0);
    EXPECT_FALSE(dialog->isErrorShown());
    EXPECT_GE(dialog->GetSize().x, 308);
    EXPECT_GE(dialog->GetSize().y, 220);

    // Without a logged-in user for the selected drive nothing is sent.
    select("K7B");
    dialog->Show();
    fill("dave", "pw", "pw");
    click(dialog->getAddButton());
    EXPECT_EQ(dialog->errorText(), "Administrator authorization needed");
    EXPECT_EQ(sent(dialog, v::kAddUser).size(), 2u);
}

// An add-user whose answer did not come in time, then one on the other drive, which answers at
// once: that answer is the second request's own, and the first one's, late, changes nothing.
TEST_F(AddUserGuiTest, AnAnswerGivenUpOnIsNoAnswerToTheNextRequest)
{
    fill("carol", "pw", "pw");
    click(dialog->getAddButton());
    ASSERT_EQ(sent(dialog, v::kAddUser).size(), 1u);
    const nsh::test::ScriptedRequest givenUp = sent(dialog, v::kAddUser).back();
    fireLastTimer();
    EXPECT_EQ(dialog->errorText(), "The device did not answer. Please try again.");

    owner->setLoggedInUser("K7B", NSHUser(1, "admin", "adminpw", true));
    select("K7B");
    fill("dave", "pw", "pw");
    click(dialog->getAddButton());
    ASSERT_EQ(sent(dialog, v::kAddUser).size(), 2u);
    EXPECT_EQ(sent(dialog, v::kAddUser).back().receiver, "K7B");
    answer(dialog, v::kAddUser, {"1"});
    EXPECT_FALSE(dialog->isBusy()) << "the answer was taken for the first request's";
    EXPECT_FALSE(dialog->IsShown());

    dialog->resetLayout();
    dialog->Show();
    fixture.service.answerRequest(givenUp, v::resultName(v::kAddUser), {"0"});
    fixture.settle();
    wxTheApp->ProcessPendingEvents();
    EXPECT_FALSE(dialog->isErrorShown());
    EXPECT_TRUE(dialog->getAddButton()->IsEnabled());
}

// The change-password dialog with the page's administrator logged in on K7A.
class ChangePasswordGuiTest : public nsh::test::DialogFixture {
protected:
    void SetUp() override
    {
        DialogFixture::SetUp();
        owner->setLoggedInUser("K7A", NSHUser(1, "admin", "adminpw", true));
        dialog = make<NSHChangePassword>();
        dialog->resetLayout();
        dialog->Show();
    }
    void fill(const wxString& current, const wxString& changed, const wxString& confirm)
    {
        type(dialog->getCurrentField(), current);
        type(dialog->getNewField(), changed);
        type(dialog->getConfirmField(), confirm);
    }
    NSHChangePassword* dialog = nullptr;
};

TEST_F(SecurityDialogsGuiTest, AnAuthenticationThatNeverReachedTheDriveIsNoWrongPassword)
{
    auto* dialog = make<NSHAuthentication>();
    dialog->Show();
    type(dialog->getLoginField(), "admin");
    type(dialog->getPasswordField(), "secret");
    click(dialog->getOkButton());
    answer(dialog, v::kCheckUserPassword, {"0", v::kDriveMisconfigured});
    EXPECT_EQ(dialog->errorText(), "The drive cannot be reached");
    EXPECT_EQ(owner->results, std::vector<int>{0});
    EXPECT_FALSE(owner->getLoggedInUser("K7A"));
    EXPECT_TRUE(dialog->getOkButton()->IsEnabled());
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-authentication-drive-misconfigured").empty());
}

TEST_F(ChangePasswordGuiTest, TheAnswerAfterAListRefillChangesTheUserOfTheClick)
{
    // The guest's row is selected at the click; a refill moves the selection to the administrator
    // before the check is answered.
    owner->selected = 3;
    fill("guestpw", "newpw", "newpw");
    click(dialog->getChangeButton());
    ASSERT_EQ(sent(dialog, v::kCheckUserPassword).size(), 1u);
    EXPECT_EQ(sent(dialog, v::kCheckUserPassword).back().arguments, (Args{"3", "guestpw"}));
    EXPECT_FALSE(dialog->getCancelButton()->IsEnabled());
    EXPECT_TRUE(dialog->isBusy());
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-changepassword-checking").empty());
    owner->selected = 1;
    answer(dialog, v::kCheckUserPassword, {"1"});
    ASSERT_EQ(sent(dialog, v::kChangeUserPassword).size(), 1u);
    EXPECT_EQ(sent(dialog, v::kChangeUserPassword).back().arguments, (Args{"3", "newpw", "1", "adminpw"}));
    EXPECT_TRUE(dialog->isBusy());
    answer(dialog, v::kChangeUserPassword, {"1"});
    EXPECT_FALSE(dialog->IsShown());
    // Another user's password changed: the page's kept password stays.
    EXPECT_EQ(owner->getLoggedInUser("K7A")->getPassword(), "adminpw");

    // The logged-in user's own password: the page keeps the new one.
    dialog->resetLayout();
    dialog->Show();
    fill("adminpw", "fresh", "fresh");
    click(dialog->getChangeButton());
    answer(dialog, v::kCheckUserPassword, {"1"});
    answer(dialog, v::kChangeUserPassword, {"1"});
    EXPECT_EQ(owner->getLoggedInUser("K7A")->getPassword(), "fresh");
}

TEST_F(ChangePasswordGuiTest, ACheckThatNeverReachedTheDriveIsNoWrongPassword)
{
    owner->selected = 1;
    fill("adminpw", "b", "b");
    click(dialog->getChangeButton());
    answer(dialog, v::kCheckUserPassword, {"0", v::kDriveMisconfigured});
    EXPECT_EQ(dialog->errorText(), "The drive cannot be reached");
    EXPECT_TRUE(sent(dialog, v::kChangeUserPassword).empty());
    EXPECT_TRUE(dialog->getChangeButton()->IsEnabled());
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-changepassword-drive-misconfigured").empty());
}

TEST_F(ChangePasswordGuiTest, RefusalsAndAnUnansweredChangeGiveTheDialogBack)
{
    owner->selected = 1;
    // The current password is not checked here: an empty one goes to the drive.
    fill("", "a", "a");
    click(dialog->getChangeButton());
    EXPECT_EQ(sent(dialog, v::kCheckUserPassword).back().arguments, (Args{"1", ""}));
    answer(dialog, v::kCheckUserPassword, {"0"});
    EXPECT_EQ(dialog->errorText(), "Wrong password");
    EXPECT_TRUE(dialog->getChangeButton()->IsEnabled());
    EXPECT_EQ(dialog->getNewField()->GetValue(), "a");

    fill("adminpw", "b", "c");
    click(dialog->getChangeButton());
    EXPECT_EQ(dialog->errorText(), "Passwords do not match");
    EXPECT_TRUE(dialog->getCurrentField()->IsEmpty());
    EXPECT_EQ(sent(dialog, v::kCheckUserPassword).size(), 1u);

    fill("adminpw", "b", "b");
    click(dialog->getChangeButton());
    answer(dialog, v::kCheckUserPassword, {"1"});
    answer(dialog, v::kChangeUserPassword, {"0"});
    EXPECT_EQ(dialog->errorText(), "Can't change password. An error occured");
    EXPECT_EQ(owner->getLoggedInUser("K7A")->getPassword(), "adminpw");
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-changepassword-refused").empty());

    // The change is never answered: the bounded wait gives the dialog back; the late "1" changes
    // nothing that the page keeps.
    click(dialog->getChangeButton());
    answer(dialog, v::kCheckUserPassword, {"1"});
    fireLastTimer();
    EXPECT_FALSE(dialog->isBusy());
    EXPECT_TRUE(dialog->getCancelButton()->IsEnabled());
    EXPECT_EQ(dialog->errorText(), "The device did not answer. Please try again.");
    answer(dialog, v::kChangeUserPassword, {"1"});
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(owner->getLoggedInUser("K7A")->getPassword(), "adminpw");
}

// After a refusal the controls come back with the keyboard focus on the field to type again, or
// on the default button when nothing was emptied: the keys and Escape work without a click.
TEST_F(SecurityDialogsGuiTest, AfterARefusalEachDialogHasTheKeysWithoutAClick)
{
    walkRefusalsOfEveryDialog("security-focus");
}

} // namespace
