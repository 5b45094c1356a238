// The login dialog: the user looked up by exact name among the drive's users, the password checked
// by the drive within a bounded wait, and the verified user handed to the page.
#include "security/NSHAuthentication.h"

#include "ui/NSHEntryRules.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/DebugLog.h"
#include "security/NSHDialogEvent.h"
#include "security/NSHPendingRequest.h"
#include "security/NSHSecret.h"
#include "security/NSHSecurityDialogOwner.h"
#include "security/NSHSecurityRules.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace v = vocabulary;

namespace {

constexpr int kOkId = 0;
constexpr int kCancelId = 1;
constexpr int kPasswordId = 2;
const wxSize kPlainSize(350, 160);
const wxSize kErrorSize(350, 175);

} // namespace

NSHAuthentication::NSHAuthentication(NSHSecurityDialogOwner& owner)
    : NSHSecurityDialog(owner, "Authentication_DispatcherObject", kPlainSize, wxCAPTION)
{
    // The prompt and the button row take the height they need, the field block any more: the rows
    // follow one another without an empty band, in this toolkit's fonts as at the designed size.
    m_main->Add(new wxStaticText(this, wxID_ANY, securityText("Please log in order to perform this action:")), 0,
                wxALIGN_CENTER | wxALL, 5);

    m_login = makeEntryField(this, wxID_ANY, false);
    m_password = makeEntryField(this, kPasswordId, true);
    auto* column = new wxFlexGridSizer(2);
    column->AddGrowableCol(0, 1);
    column->AddGrowableCol(1, 1);
    for (auto [label, field] : {std::pair{"Login:", m_login}, std::pair{"Password:", m_password}}) {
        column->Add(new wxStaticText(this, wxID_ANY, securityText(label)), 1,
                    wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 5);
        column->Add(field, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);
    }
    auto* block = new wxBoxSizer(wxHORIZONTAL);
    block->AddStretchSpacer(1);
    block->Add(column, 5, wxALIGN_CENTER_VERTICAL);
    block->AddStretchSpacer(2);
    m_main->Add(block, 1, wxEXPAND);
    m_main->Add(makeButtonRow(kCancelId, kOkId, securityText("OK")), 0, wxEXPAND);

    m_pending = std::make_unique<NSHPendingRequest>(nullptr);
    m_cancel->Bind(wxEVT_BUTTON, &NSHAuthentication::onCancel, this);
    m_action->Bind(wxEVT_BUTTON, &NSHAuthentication::onOk, this);
    m_password->Bind(wxEVT_TEXT, &NSHAuthentication::onPasswordText, this);
    setSizeAtLeast(kPlainSize);
    CentreOnParent();
}

NSHAuthentication::~NSHAuthentication() = default;

void NSHAuthentication::setEntryEnabled(bool enabled)
{
    for (wxWindow* control : std::initializer_list<wxWindow*>{m_cancel, m_action, m_login, m_password})
        control->Enable(enabled);
    // The focused field was disabled while the check ran: without a focus again, Escape and typing
    // would do nothing until a click.
    if (enabled)
        focusForRetry();
}

void NSHAuthentication::onOk(wxCommandEvent&)
{
    if (m_pending->isPending())
        return;
    NSHDevice* device = selectedDevice();
    auto* drive = dynamic_cast<NSHK7Enterprise*>(device);
    std::optional<NSHUser> match;
    if (drive) {
        for (const NSHUser& user : drive->getUsers()) {
            if (wxString::FromUTF8(user.getName()) == m_login->GetValue()) {
                match = user;
                break;
            }
        }
    }
    if (!match) {
        emptyField(m_login);
        emptyField(m_password);
        showError(securityText("User name not found"));
        return;
    }
    // The page takes no login on a locked drive: the user unlocks it first.
    if (device->isLocked()) {
        emptyField(m_password);
        showError(lockedText());
        return;
    }
    // A password the code page cannot hold is no password of the drive.
    std::optional<std::string> password = narrowForm(m_password->GetValue());
    if (!password) {
        emptyField(m_password);
        showError(securityText("Wrong password"));
        return;
    }

    // The check, its user and the password it verifies belong to this click, whatever the list or
    // the selection does before the answer.
    m_deviceId = device->getId();
    match->setPassword(std::string());
    m_matched = match;
    m_pending = std::make_unique<NSHPendingRequest>(makeTimer());
    m_pending->begin(v::resultName(v::kCheckUserPassword), [this] { timedOut(); });
    m_pending->userNumber = match->getNumber();
    m_pending->secret = *password;
    setEntryEnabled(false);
    startSpinner();
    sendToDrive(m_deviceId, v::kCheckUserPassword, makeDispatcherArguments(std::to_string(match->getNumber()), *password));
    wipeSecret(*password);
}

bool NSHAuthentication::takeAnswer(const DispatcherMessage& message)
{
    if (message.command() != v::resultName(v::kCheckUserPassword)) {
        logMessage("NSHAuthentication received a wrong message from service (should not happen)");
        return false;
    }
    if (!m_pending->take(message.command())) {
        logMessage("NSHAuthentication : an answer without a check in flight is ignored\n");
        return true;
    }
    setEntryEnabled(true);
    stopSpinner();
    const bool correct = !message.arguments().empty() && message.arguments()[0] == "1";
    // The page may still refuse the login: the drive locked or went while the check ran.
    bool loggedIn = false;
    if (correct && m_matched) {
        NSHUser user = *m_matched;
        user.setPassword(m_pending->secret);
        loggedIn = m_owner.setLoggedInUser(m_deviceId, user);
        user.wipePassword();
    }
    postDialogEvent(m_owner.dialogOwnerWindow(), NSH_EVT_DIALOG_FORCE, kDialogForceId, loggedIn ? 1 : 0);
    if (loggedIn) {
        emptyField(m_login);
        emptyField(m_password);
        showError(wxEmptyString);
        closeDialog();
    } else {
        emptyField(m_password);
        NSHDevice* drive = findDevice(m_deviceId);
        showError(!correct ? securityText(refusedPasswordText(message.arguments(), "Wrong password"))
                  : drive  ? lockedText()
                           : securityText("The device is no longer connected."));
    }
    m_pending->abandon();
    m_matched.reset();
    return true;
}

void NSHAuthentication::timedOut()
{
    giveUpAnswer(m_deviceId);
    m_matched.reset();
    setEntryEnabled(true);
    stopSpinner();
    emptyField(m_password);
    showError(noAnswerText());
}

void NSHAuthentication::onCancel(wxCommandEvent&)
{
    if (m_pending->isPending())
        giveUpAnswer(m_deviceId);
    m_pending->abandon();
    m_matched.reset();
    emptyField(m_login);
    emptyField(m_password);
    showError(wxEmptyString);
    closeDialog();
}

void NSHAuthentication::onEscape()
{
    wxCommandEvent cancel;
    onCancel(cancel);
}

void NSHAuthentication::onPasswordText(wxCommandEvent&)
{
    wxString text = m_password->GetValue();
    if (utf16Length(text) > kEntryFieldLimit)
        m_password->ChangeValue(cutToUtf16Units(text));
}

void NSHAuthentication::showError(const wxString& message)
{
    setErrorLine(message, kPlainSize, kErrorSize);
}
