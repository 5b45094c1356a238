// The change-password dialog: the current password checked, then the change, both for the user
// selected at the click and each within a bounded wait.
#include "security/NSHChangePassword.h"

#include "ui/NSHEntryRules.h"
#include "devicemodel/NSHDevice.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/DebugLog.h"
#include "security/NSHPendingRequest.h"
#include "security/NSHSecret.h"
#include "security/NSHSecurityDialogOwner.h"
#include "security/NSHSecurityRules.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

namespace v = vocabulary;

namespace {

constexpr int kChangeId = 0;
constexpr int kCancelId = 1;
constexpr int kFieldId = 2;
constexpr int kPixelsPerCharacter = 14;
constexpr int kHeight = 220;

// Only an exact "1" passes, so an empty answer or any other value counts as a refused password.
bool isTrue(const DispatcherMessage& message)
{
    return !message.arguments().empty() && message.arguments()[0] == "1";
}

} // namespace

NSHChangePassword::NSHChangePassword(NSHSecurityDialogOwner& owner)
    : NSHSecurityDialog(owner, "ChangePWD_DispatcherObject", wxSize(390, 210), wxCAPTION)
{
    m_current = makeEntryField(this, kFieldId, true);
    m_new = makeEntryField(this, kFieldId, true);
    m_confirm = makeEntryField(this, kFieldId, true);
    m_gauge = new wxGauge(this, wxID_ANY, kStrengthGaugeRange, wxDefaultPosition, wxSize(100, 15), wxGA_HORIZONTAL);
    // The gauge follows the new password, not the current one or the confirmation.
    setStrengthGauge(m_gauge, m_new);
    addFieldRow(securityText("Password:"), m_current, &m_labels[0]);
    addFieldRow(securityText("New password:"), m_new, &m_labels[1]);
    addFieldRow(securityText("Confirm new password:"), m_confirm, &m_labels[2]);
    addFieldRow(securityText("Password strength:"), m_gauge);
    m_main->Add(makeButtonRow(kCancelId, kChangeId, securityText("Change password")), 1, wxEXPAND);

    // Keeps m_pending non-null before the first click, as onChangePassword asks it at once whether
    // a request is running.
    m_pending = std::make_unique<NSHPendingRequest>(nullptr);
    m_cancel->Bind(wxEVT_BUTTON, &NSHChangePassword::onCancel, this);
    m_action->Bind(wxEVT_BUTTON, &NSHChangePassword::onChangePassword, this);
    Bind(wxEVT_TEXT, &NSHChangePassword::onText, this, kFieldId);
    // A fixed starting size. resetLayout later asks for the one measured from the labels.
    setSizeAtLeast(wxSize(390, 210));
    CentreOnParent();
}

NSHChangePassword::~NSHChangePassword() = default;

// With "Confirm new password:" as the longest label, 21 characters give 21 * 14 = 294 pixels of
// width.
wxSize NSHChangePassword::plainSize() const
{
    size_t longest = 0;
    for (wxStaticText* label : m_labels)
        longest = std::max(longest, label->GetLabel().length());
    return wxSize(static_cast<int>(longest) * kPixelsPerCharacter, kHeight);
}

void NSHChangePassword::resetLayout()
{
    showError(wxEmptyString);
    setSizeAtLeast(plainSize());
    Layout();
}

// Unlike in the add-user dialog, both buttons are switched together with the fields, so neither
// can be clicked between the two requests.
void NSHChangePassword::setEntryEnabled(bool enabled)
{
    for (wxWindow* control : std::initializer_list<wxWindow*>{m_current, m_new, m_confirm, m_cancel, m_action})
        control->Enable(enabled);
    // The focused field was disabled while the request ran.
    if (enabled)
        focusForRetry();
}

// Starts the first of two requests. The entries are checked before the selection and the login,
// and nothing is sent until all of them pass. The change itself is sent from takeAnswer, once the
// drive has confirmed the current password.
void NSHChangePassword::onChangePassword(wxCommandEvent&)
{
    if (m_pending->isPending())
        return;
    if (m_new->IsEmpty() || m_confirm->IsEmpty()) {
        showError(securityText("Empty field(s)"));
        return;
    }
    if (m_new->GetValue() != m_confirm->GetValue()) {
        showError(securityText("Passwords do not match"));
        for (wxTextCtrl* field : {m_current, m_new, m_confirm})
            emptyField(field);
        return;
    }
    NSHDevice* device = selectedDevice();
    // The user whose password changes is the one selected on the page, who need not be the
    // logged-in user.
    std::optional<int32_t> user = m_owner.selectedUserNumber();
    if (!device || !user) {
        showError(securityText("No user is selected."));
        return;
    }
    // Only the presence of a login matters here. takeAnswer looks the user up again, because the
    // login can end while the check runs.
    if (!m_owner.getLoggedInUser(device->getId())) {
        showError(securityText("Administrator authorization needed"));
        return;
    }
    std::optional<std::string> current = narrowForm(m_current->GetValue());
    // Reading the confirmation is enough, since it was found equal to the new password above.
    std::optional<std::string> changed = narrowForm(m_confirm->GetValue());
    if (!current || !changed) {
        for (wxTextCtrl* field : {m_current, m_new, m_confirm})
            emptyField(field);
        return;
    }
    showError(wxEmptyString);

    // The user, the drive and the new password are those of this click for both requests.
    m_deviceId = device->getId();
    m_pending = std::make_unique<NSHPendingRequest>(makeTimer());
    m_awaited = v::resultName(v::kCheckUserPassword);
    m_pending->begin(m_awaited, [this] { timedOut(); });
    // The number and the new password travel with the pending request, so the second step uses
    // them without reading the fields or the selection again. For user 3 the check sends "3" and
    // the current password. The change then sends "3", the new password, and the number and
    // password of the logged-in user.
    m_pending->userNumber = *user;
    m_pending->secret = *changed;
    wipeSecret(*changed);
    setEntryEnabled(false);
    startSpinner();
    sendToDrive(m_deviceId, v::kCheckUserPassword, makeDispatcherArguments(std::to_string(*user), *current));
    wipeSecret(*current);
}

// Handles both steps, told apart by the command name. A confirmed check sends the change and
// leaves the dialog waiting; each other accepted answer ends the request. False is returned for a
// foreign command and for an answer that no wait takes.
bool NSHChangePassword::takeAnswer(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    bool check = command == v::resultName(v::kCheckUserPassword);
    if (!check && command != v::resultName(v::kChangeUserPassword)) {
        logMessage("NSHChangePassword received a wrong message from service (should not happen)");
        return false;
    }
    if (!m_pending->take(command))
        return false;
    if (check) {
        if (!isTrue(message)) {
            requestEnded();
            // Only the current password was refused, so the new one and its confirmation stay for
            // the next try.
            emptyField(m_current);
            showError(securityText(refusedPasswordText(message.arguments(), "Wrong password")));
            return true;
        }
        const NSHUser* admin = m_owner.getLoggedInUser(m_deviceId);
        if (!admin) {
            // Logged out, or another drive selected, while the check ran.
            requestEnded();
            showError(securityText("Administrator authorization needed"));
            return true;
        }
        m_awaited = v::resultName(v::kChangeUserPassword);
        // The same request object moves on to the second answer, keeping its user number and
        // secret. The controls stay disabled and the spinner keeps running between the steps.
        m_pending->next(m_awaited);
        sendToDrive(m_deviceId, v::kChangeUserPassword,
                    makeDispatcherArguments(std::to_string(m_pending->userNumber), m_pending->secret,
                                            std::to_string(admin->getNumber()), admin->getPassword()));
        return true;
    }
    // Looser than the check: here any first argument other than "0" counts as success. On failure
    // all three entries are kept.
    if (message.arguments().empty() || message.arguments()[0] == "0") {
        requestEnded();
        showError(securityText("Can't change password. An error occured"));
        return true;
    }
    const NSHUser* admin = m_owner.getLoggedInUser(m_deviceId);
    // When the logged-in user changed their own password, the page's copy must follow, or later
    // requests would be authorized with the old one. For another user's password the copy stays as
    // it is. This reads m_pending, so it comes before requestEnded abandons it.
    if (admin && admin->getNumber() == m_pending->userNumber)
        m_owner.setLoggedInPassword(m_deviceId, m_pending->secret);
    requestEnded();
    for (wxTextCtrl* field : {m_current, m_new, m_confirm})
        emptyField(field);
    m_gauge->SetValue(0);
    showError(wxEmptyString);
    closeDialog();
    return true;
}

// Common end of each accepted answer except a confirmed check. The wait is abandoned before the
// controls come back, so the next click is not turned away as still pending.
void NSHChangePassword::requestEnded()
{
    m_pending->abandon();
    setEntryEnabled(true);
    stopSpinner();
}

void NSHChangePassword::timedOut()
{
    // The wait has ended; the answer it waited for is given up.
    giveUpAnswer(m_deviceId);
    setEntryEnabled(true);
    stopSpinner();
    // The new password and its confirmation stay, so a retry needs only the current one typed
    // again.
    emptyField(m_current);
    showError(noAnswerText());
}

void NSHChangePassword::onText(wxCommandEvent&)
{
    // All three fields are checked together, whichever of them changed.
    checkEntries({m_current, m_new, m_confirm});
}

void NSHChangePassword::onCancel(wxCommandEvent&)
{
    for (wxTextCtrl* field : {m_current, m_new, m_confirm})
        emptyField(field);
    m_gauge->SetValue(0);
    showError(wxEmptyString);
    closeDialog();
}

void NSHChangePassword::onEscape()
{
    // onCancel ignores its event, so an empty one is enough to share its path.
    wxCommandEvent cancel;
    onCancel(cancel);
}

void NSHChangePassword::showError(const wxString& message)
{
    setErrorLine(message, plainSize(), plainSize());
}
