// The first-administrator and reset dialogs under Xvfb against the scripted service: each run is
// bound to the drive selected at its click (a selection changed mid-run leaves the other drive
// untouched), ends on Cancel before it has changed anything, gives the drive back the flags of what
// it is when a step fails, and hands the formatting worker the values of its own drive.
#include "DialogFixture.h"

#include "security/NSHFirstAdmin.h"
#include "security/NSHReset.h"
#include "platform/device/DiskAdministration.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>

namespace {

using namespace nsh::test::dialogs;

class RunDialogsGuiTest : public nsh::test::DialogFixture {
protected:
    template <class Dialog>
    Dialog* makeRunDialog()
    {
        auto* dialog = make<Dialog>();
        dialog->setFormatStarter([this](NSHFormat&, const NSHFormatValues& values) { formats.push_back(values); });
        dialog->showDialog();
        return dialog;
    }
    NSHDevice* drive(const std::string& id) { return devices->findDevice(id); }
    // Every request the dialog sent went to that drive.
    void expectOnlySentTo(const NSHSecurityDialog* dialog, const std::string& id)
    {
        fixture.settle();
        for (const nsh::test::ScriptedRequest& request : fixture.service.requests())
            if (nsh::test::repliesTo(request.replyToObject, dialog->name())) {
                EXPECT_EQ(request.receiver, id) << request.command;
            }
    }

    std::vector<NSHFormatValues> formats;
};

TEST_F(RunDialogsGuiTest, EnablingRunsOnTheDriveOfTheClickWhateverIsSelectedLater)
{
    auto* dialog = makeRunDialog<NSHFirstAdmin>();
    drive("K7A")->setEncryptionEnabled(false);
    const bool otherEncrypted = drive("K7B")->isEncryptionEnabled();
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-firstadmin").empty());
    type(dialog->getLoginField(), "boss");
    type(dialog->getPasswordField(), "Pa55word");
    type(dialog->getRepeatField(), "Pa55word");
    EXPECT_GT(dialog->getStrengthGauge()->GetValue(), 0);
    click(dialog->getFormatButton());
    ASSERT_TRUE(waitForRequest(dialog, v::kGetCapabilities));
    ASSERT_EQ(sent(dialog, v::kGetCapabilities).size(), 1u);
    // Until the capabilities answer nothing has changed.
    EXPECT_TRUE(dialog->getCancelButton()->IsEnabled());
    EXPECT_FALSE(drive("K7A")->isFormatting());

    select("K7B");
    answer(dialog, v::kGetCapabilities, {"1", "1"});
    EXPECT_TRUE(drive("K7A")->isFormatting());
    EXPECT_FALSE(drive("K7B")->isFormatting());
    EXPECT_TRUE(dialog->isBusy());
    EXPECT_FALSE(dialog->getCancelButton()->IsEnabled());
    EXPECT_FALSE(dialog->getLoginField()->IsEnabled());
    ASSERT_TRUE(waitForRequest(dialog, v::kAddUser));
    EXPECT_EQ(sent(dialog, v::kAddUser).back().arguments, (Args{"boss", "Pa55word", "1", "0", "Pa55word"}));
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-firstadmin-adding").empty());

    answer(dialog, v::kAddUser, {"1"});
    EXPECT_EQ(dialog->errorText(), "First admin added with success\n");
    EXPECT_FALSE(dialog->isBusy());
    EXPECT_TRUE(drive("K7A")->isEncryptionEnabled());
    EXPECT_EQ(drive("K7B")->isEncryptionEnabled(), otherEncrypted);
    EXPECT_EQ(sent(dialog, v::kUnlock).back().arguments, (Args{"1", "Pa55word"}));
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-firstadmin-added").empty());

    // The drive has been changed and the run goes on: Escape, like Cancel, is refused, and never
    // hides the dialog while the run goes on to the formatting of K7A's disk. The drive, unlocked
    // by the run, has user 1 logged in.
    pressEscape(dialog);
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_TRUE(dialog->isRunning());
    EXPECT_TRUE(owner->loggedIn.empty());
    drive("K7A")->setLocked(true);
    answer(dialog, v::kUnlock, {"1"});
    // The dialog hides when the disk number has come, as the run goes on without it.
    ASSERT_TRUE(fixture.pump([&] { return !dialog->IsShown(); }));
    EXPECT_TRUE(dialog->getPasswordField()->IsEmpty());
    EXPECT_FALSE(drive("K7A")->isLocked());
    ASSERT_TRUE(owner->getLoggedInUser("K7A"));
    EXPECT_FALSE(owner->getLoggedInUser("K7B"));
    EXPECT_EQ(owner->getLoggedInUser("K7A")->getNumber(), 1);
    EXPECT_EQ(owner->getLoggedInUser("K7A")->getName(), "boss");
    EXPECT_EQ(owner->getLoggedInUser("K7A")->getPassword(), "Pa55word");
    ASSERT_TRUE(fixture.pump([&] { return formats.size() == 1; }));
    EXPECT_EQ(formats[0].deviceId, "K7A");
    EXPECT_EQ(formats[0].diskNumber, 2);
    EXPECT_EQ(formats[0].deviceSize, 1000204886016u);
    EXPECT_EQ(formats[0].deviceName, "Drive K7A");
    EXPECT_FALSE(formats[0].dualRaid);
    EXPECT_TRUE(drive("K7A")->isFormatting());
    EXPECT_FALSE(drive("K7B")->isFormatting());
    EXPECT_FALSE(dialog->isRunning());
    expectOnlySentTo(dialog, "K7A");

    // The next opening gives back the buttons.
    dialog->showDialog();
    EXPECT_TRUE(dialog->getFormatButton()->IsEnabled());
    EXPECT_TRUE(dialog->getLoginField()->IsEnabled());
    EXPECT_FALSE(dialog->isErrorShown());
}

TEST_F(RunDialogsGuiTest, CancelBeforeTheCapabilitiesAnswerAddsNothing)
{
    auto* dialog = makeRunDialog<NSHFirstAdmin>();
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Cancel");
        dialog->showDialog();
        type(dialog->getLoginField(), "boss");
        type(dialog->getPasswordField(), "pw");
        type(dialog->getRepeatField(), "pw");
        click(dialog->getFormatButton());
        ASSERT_TRUE(waitForRequest(dialog, v::kGetCapabilities, escape ? 2 : 1));
        if (escape)
            pressEscape(dialog);
        else
            click(dialog->getCancelButton());
        EXPECT_FALSE(dialog->IsShown());
        EXPECT_TRUE(dialog->getLoginField()->IsEmpty());
        EXPECT_EQ(dialog->getStrengthGauge()->GetValue(), 0);
        answer(dialog, v::kGetCapabilities, {"1", "1"});
    }
    fixture.settle();
    EXPECT_TRUE(sent(dialog, v::kAddUser).empty());
    EXPECT_FALSE(drive("K7A")->isFormatting());
    EXPECT_TRUE(owner->loggedIn.empty());
    EXPECT_TRUE(formats.empty());
}

TEST_F(RunDialogsGuiTest, AFailedEnablingStepGivesTheDriveTheFlagsOfWhatItIs)
{
    auto* dialog = makeRunDialog<NSHFirstAdmin>();
    // The local checks come first, in the order of the fields.
    struct Check {
        const char* login;
        const char* password;
        const char* repeat;
        const char* message;
    } checks[] = {{"boss", "", "pw", "Empty field(s)"}, {"", "pw", "pw", "Empty field(s)"},
                  {"boss", "pw", "pv", "Passwords do not match"}};
    for (const Check& c : checks) {
        type(dialog->getLoginField(), c.login);
        type(dialog->getPasswordField(), c.password);
        type(dialog->getRepeatField(), c.repeat);
        click(dialog->getFormatButton());
        EXPECT_EQ(dialog->errorText(), c.message);
    }
    EXPECT_TRUE(dialog->getRepeatField()->IsEmpty());
    // A forbidden character empties all three.
    type(dialog->getLoginField(), "bo#ss");
    EXPECT_TRUE(dialog->getLoginField()->IsEmpty());
    EXPECT_TRUE(sent(dialog, v::kGetCapabilities).empty());

    struct Step {
        const char* refused;
        const char* message;
        bool encrypted;
    } steps[] = {{v::kAddUser, "Adding first user failed", false},
                 {v::kUnlock, "Unlocking the device has failed.", true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.refused);
        drive("K7A")->setEncryptionEnabled(false);
        dialog->showDialog();
        type(dialog->getLoginField(), "boss");
        type(dialog->getPasswordField(), "pw");
        type(dialog->getRepeatField(), "pw");
        click(dialog->getFormatButton());
        answer(dialog, v::kGetCapabilities, {"1", "1"});
        ASSERT_TRUE(waitForRequest(dialog, v::kAddUser, &step == steps ? 1 : 2));
        answer(dialog, v::kAddUser, {&step == steps ? "0" : "1"});
        if (std::string(step.refused) == v::kUnlock)
            answer(dialog, v::kUnlock, {"0"});
        EXPECT_EQ(dialog->errorText(), step.message);
        EXPECT_TRUE(owner->loggedIn.empty());
        EXPECT_FALSE(drive("K7A")->isFormatting());
        EXPECT_EQ(drive("K7A")->isEncryptionEnabled(), step.encrypted);
        EXPECT_FALSE(dialog->isRunning());
        EXPECT_FALSE(dialog->isBusy());
        if (&step == steps) {
            EXPECT_TRUE(dialog->getFormatButton()->IsEnabled());
            EXPECT_TRUE(dialog->getLoginField()->IsEnabled());
            EXPECT_TRUE(dialog->getPasswordField()->IsEmpty());
            EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-firstadmin-failed").empty());
        }
    }
    EXPECT_TRUE(sent(dialog, v::kGetDiskNumber).empty());
    EXPECT_TRUE(formats.empty());
}

TEST_F(RunDialogsGuiTest, AnEnablingRequestWithoutAnAnswerEndsTheRunAsAFailure)
{
    auto* dialog = makeRunDialog<NSHFirstAdmin>();
    drive("K7A")->setEncryptionEnabled(false);
    type(dialog->getLoginField(), "boss");
    type(dialog->getPasswordField(), "pw");
    type(dialog->getRepeatField(), "pw");
    click(dialog->getFormatButton());
    answer(dialog, v::kGetCapabilities, {"1", "1"});
    ASSERT_TRUE(waitForRequest(dialog, v::kAddUser));
    // The service has gone: everything is disabled, Escape is refused, the page formats.
    pressEscape(dialog);
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_TRUE(drive("K7A")->isFormatting());

    fireLastTimer();
    EXPECT_FALSE(dialog->isRunning());
    EXPECT_FALSE(dialog->isBusy());
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(dialog->errorText(), "The device did not answer. Please try again.");
    EXPECT_TRUE(dialog->getFormatButton()->IsEnabled());
    EXPECT_TRUE(dialog->getCancelButton()->IsEnabled());
    EXPECT_TRUE(dialog->getLoginField()->IsEnabled());
    EXPECT_FALSE(drive("K7A")->isFormatting());
    EXPECT_FALSE(drive("K7A")->isEncryptionEnabled());
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-firstadmin-no-answer").empty());
    // The late answer is the ended run's: it adds nobody's login and goes no further.
    answer(dialog, v::kAddUser, {"1"});
    EXPECT_TRUE(owner->loggedIn.empty());
    EXPECT_TRUE(sent(dialog, v::kUnlock).empty());
    pressEscape(dialog);
    EXPECT_FALSE(dialog->IsShown());
}

// The reset dialog on an encrypted K7A.
class ResetGuiTest : public RunDialogsGuiTest {
protected:
    void SetUp() override
    {
        RunDialogsGuiTest::SetUp();
        drive("K7A")->setEncryptionEnabled(true);
        drive("K7B")->setEncryptionEnabled(true);
        dialog = makeRunDialog<NSHReset>();
    }
    void login(const char* name, const char* password)
    {
        type(dialog->getLoginField(), name);
        type(dialog->getPasswordField(), password);
        click(dialog->getResetButton());
    }
    NSHReset* dialog = nullptr;
};

TEST_F(ResetGuiTest, TheWarningShowsWholeWhenAWindowManagerTakesItsFrameOutOfTheSize)
{
    // At the first showing a window manager may keep the size given and draw its frame inside
    // it: the dialog grows back until its contents, the wrapped warning's last line too, fit.
    wxSizer* contents = dialog->GetSizer();
    ASSERT_GE(dialog->GetClientSize().y, contents->ComputeFittingClientSize(dialog).y);
    dialog->SetClientSize(dialog->GetClientSize() - wxSize(4, 30));
    EXPECT_TRUE(fixture.pump([&] {
        const wxSize need = contents->ComputeFittingClientSize(dialog);
        return dialog->GetClientSize().x >= need.x && dialog->GetClientSize().y >= need.y;
    }));
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-reset-regrown").empty());
}

TEST_F(ResetGuiTest, OnlyAnAdministratorFoundByItsExactLoginIsChecked)
{
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-reset").empty());
    login("Admin", "pw");
    EXPECT_EQ(dialog->errorText(), "Invalid identification\n");
    EXPECT_TRUE(dialog->getLoginField()->IsEmpty());
    login("guest", "pw");
    EXPECT_EQ(dialog->errorText(), "Administrator authorization needed\n");
    EXPECT_TRUE(dialog->getLoginField()->IsEmpty());
    EXPECT_TRUE(dialog->getPasswordField()->IsEmpty());
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-reset-refused").empty());
    EXPECT_TRUE(sent(dialog, v::kCheckUserPassword).empty());

    login("admin", "bad");
    ASSERT_TRUE(waitForRequest(dialog, v::kCheckUserPassword));
    EXPECT_EQ(sent(dialog, v::kCheckUserPassword).back().arguments, (Args{"1", "bad"}));
    EXPECT_TRUE(dialog->isBusy());
    EXPECT_FALSE(dialog->getResetButton()->IsEnabled());
    EXPECT_TRUE(drive("K7A")->isFormatting());
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-reset-checking").empty());
    answer(dialog, v::kCheckUserPassword, {"0"});
    EXPECT_EQ(dialog->errorText(), "The password you entered is false. Please try again.");
    EXPECT_TRUE(dialog->getPasswordField()->IsEmpty());
    EXPECT_TRUE(dialog->getResetButton()->IsEnabled());
    EXPECT_TRUE(drive("K7A")->isEncryptionEnabled());
    EXPECT_FALSE(drive("K7A")->isFormatting());
    EXPECT_TRUE(sent(dialog, v::kGetCapabilities).empty());
}

TEST_F(ResetGuiTest, ACheckThatNeverReachedTheDriveIsNoWrongPassword)
{
    login("admin", "good");
    answer(dialog, v::kCheckUserPassword, {"0", v::kDriveMisconfigured});
    EXPECT_EQ(dialog->errorText(), "The drive cannot be reached");
    EXPECT_TRUE(dialog->getResetButton()->IsEnabled());
    EXPECT_TRUE(drive("K7A")->isEncryptionEnabled());
    EXPECT_TRUE(sent(dialog, v::kGetCapabilities).empty());
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-reset-drive-misconfigured").empty());
}

TEST_F(ResetGuiTest, DisablingRunsOnTheDriveOfTheClickAndAFailedDisableLeavesItEncrypted)
{
    // The drive refuses to disable encryption: it is still encrypted and not formatting.
    login("admin", "good");
    select("K7B");
    answer(dialog, v::kCheckUserPassword, {"1"});
    EXPECT_EQ(dialog->errorText(), "Checking password with success\n");
    answer(dialog, v::kGetCapabilities, {"1", "1"});
    ASSERT_TRUE(waitForRequest(dialog, v::kDisableEncryption));
    EXPECT_EQ(sent(dialog, v::kDisableEncryption).back().arguments, (Args{"1", "good"}));
    EXPECT_FALSE(drive("K7A")->isEncryptionEnabled());
    answer(dialog, v::kDisableEncryption, {"0"});
    EXPECT_EQ(dialog->errorText(), "Disabling encryption has failed.\n");
    EXPECT_TRUE(drive("K7A")->isEncryptionEnabled());
    EXPECT_FALSE(drive("K7A")->isFormatting());
    EXPECT_TRUE(dialog->getResetButton()->IsEnabled());
    EXPECT_TRUE(sent(dialog, v::kGetDiskNumber).empty());
    EXPECT_FALSE(nsh::test::keepScreenshot(dialog, "security-reset-failed").empty());

    // Again on K7A, with Escape while the check runs: the dialog hides and the run goes on.
    select("K7A");
    login("admin", "good");
    select("K7B");
    pressEscape(dialog);
    EXPECT_FALSE(dialog->IsShown());
    answer(dialog, v::kCheckUserPassword, {"1"});
    answer(dialog, v::kGetCapabilities, {"1", "11", "0", "0", "4096", "0", "8192"});
    ASSERT_TRUE(waitForRequest(dialog, v::kDisableEncryption, 2));
    answer(dialog, v::kDisableEncryption, {"1"});
    ASSERT_TRUE(fixture.pump([&] { return formats.size() == 1; }));
    EXPECT_EQ(formats[0].deviceId, "K7A");
    EXPECT_EQ(formats[0].diskNumber, 2);
    EXPECT_TRUE(formats[0].dualRaid);
    EXPECT_EQ(formats[0].raid0Size, 4096u);
    EXPECT_FALSE(drive("K7A")->isEncryptionEnabled());
    EXPECT_TRUE(drive("K7A")->isFormatting());
    EXPECT_TRUE(drive("K7B")->isEncryptionEnabled());
    EXPECT_FALSE(drive("K7B")->isFormatting());
    expectOnlySentTo(dialog, "K7A");
}

TEST_F(ResetGuiTest, ADisablingRequestWithoutAnAnswerGivesTheDialogBackWithTheDrivesFlags)
{
    // The service goes once encryption is disabled and the dialog has hidden: the run ends, the
    // dialog comes back with the message, and the drive's flags say it is not encrypted.
    fixture.service.withhold(v::kGetDeviceSize);
    login("admin", "good");
    answer(dialog, v::kCheckUserPassword, {"1"});
    answer(dialog, v::kGetCapabilities, {"1", "1"});
    ASSERT_TRUE(waitForRequest(dialog, v::kDisableEncryption));
    answer(dialog, v::kDisableEncryption, {"1"});
    ASSERT_TRUE(waitForRequest(dialog, v::kGetDeviceSize));
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_TRUE(drive("K7A")->isFormatting());
    fireLastTimer();
    EXPECT_FALSE(dialog->isRunning());
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(dialog->errorText(), "The device did not answer. Please try again.");
    EXPECT_TRUE(dialog->getResetButton()->IsEnabled());
    EXPECT_FALSE(drive("K7A")->isFormatting());
    EXPECT_FALSE(drive("K7A")->isEncryptionEnabled());
    EXPECT_TRUE(formats.empty());

    // Gone before the password check is answered: the drive is still encrypted.
    drive("K7A")->setEncryptionEnabled(true);
    dialog->showDialog();
    login("admin", "good");
    ASSERT_TRUE(fixture.pump([&] { return drive("K7A")->isFormatting(); }));
    fireLastTimer();
    EXPECT_EQ(dialog->errorText(), "The device did not answer. Please try again.");
    EXPECT_FALSE(drive("K7A")->isFormatting());
    EXPECT_TRUE(drive("K7A")->isEncryptionEnabled());
    EXPECT_TRUE(dialog->getResetButton()->IsEnabled());
}

// A run whose format would be refused the administrators' rights changes nothing on the drive:
// no request is sent, the drive keeps its flags, the dialog says an administrator must do it and
// gives the keys back to the password to type again.
TEST_F(RunDialogsGuiTest, ARunTheUserMayNotFormatChangesNothingAndSaysWhy)
{
    const auto refused = [] { return std::optional<std::string>(nsh::device::kElevationRefused); };
    // The run of the dialog, started on K7A, ends at once with nothing sent and the flags kept.
    const auto expectNothingChanged = [&](NSHRunDialog* dialog, const std::vector<std::string>& unsent,
                                          bool encrypted, const std::string& shot, wxTextCtrl* retype) {
        ASSERT_TRUE(fixture.pump([&] { return !dialog->isRunning(); }));
        EXPECT_EQ(dialog->errorText(), wxString::FromUTF8(kAdministratorMustFormatText));
        for (const std::string& command : unsent)
            EXPECT_TRUE(sent(dialog, command).empty()) << command;
        EXPECT_FALSE(drive("K7A")->isFormatting());
        EXPECT_EQ(drive("K7A")->isEncryptionEnabled(), encrypted);
        EXPECT_TRUE(dialog->getActionButton()->IsEnabled());
        expectKeysWithoutAClick(dialog, retype, shot);
    };

    drive("K7A")->setEncryptionEnabled(false);
    auto* enabling = makeRunDialog<NSHFirstAdmin>();
    enabling->setFormatCheck(refused);
    type(enabling->getLoginField(), "boss");
    type(enabling->getPasswordField(), "Pa55word");
    type(enabling->getRepeatField(), "Pa55word");
    click(enabling->getFormatButton());
    expectNothingChanged(enabling, {v::kGetCapabilities, v::kAddUser}, false, "security-firstadmin-administrator-needed",
                         enabling->getPasswordField());

    drive("K7A")->setEncryptionEnabled(true);
    auto* reset = makeRunDialog<NSHReset>();
    reset->setFormatCheck(refused);
    type(reset->getLoginField(), "admin");
    type(reset->getPasswordField(), "good");
    click(reset->getResetButton());
    expectNothingChanged(reset, {v::kCheckUserPassword, v::kDisableEncryption}, true, "security-reset-administrator-needed",
                         reset->getPasswordField());
}

} // namespace
