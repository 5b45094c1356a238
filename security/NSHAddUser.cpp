// The add-user dialog: the entries checked here in a fixed order, then one request at a time,
// authorized by the page's logged-in user of the drive, with a bounded wait for its answer.
#include "security/NSHAddUser.h"

#include "ui/NSHEntryRules.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/DebugLog.h"
#include "security/NSHPendingRequest.h"
#include "security/NSHSecret.h"
#include "security/NSHSecurityDialogOwner.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

namespace v = vocabulary;

namespace {

constexpr int kAddId = 0;
constexpr int kCancelId = 1;
constexpr int kFieldId = 2;
// Pixel width allowed for each character of the longest label when plainSize works out the dialog
// width.
constexpr int kPixelsPerCharacter = 14;
constexpr int kHeight = 220;

} // namespace

// The fields, check box and gauge must exist before the rows and the gauge link that use them.
// Only the three text rows hand their label to m_labels, so plainSize measures those and not the
// administrator or strength rows.
NSHAddUser::NSHAddUser(NSHSecurityDialogOwner& owner)
    : NSHSecurityDialog(owner, "AddUser_DispatcherObject", wxDefaultSize, wxCAPTION)
{
    m_login = makeEntryField(this, kFieldId, false);
    m_password = makeEntryField(this, kFieldId, true);
    m_repeat = makeEntryField(this, kFieldId, true);
    m_admin = new wxCheckBox(this, wxID_ANY, wxEmptyString);
    m_gauge = new wxGauge(this, wxID_ANY, kStrengthGaugeRange, wxDefaultPosition, wxSize(100, 18), wxGA_HORIZONTAL);
    setStrengthGauge(m_gauge, m_password);
    addFieldRow(securityText("New user login:"), m_login, &m_labels[0]);
    addFieldRow(securityText("New user password:"), m_password, &m_labels[1]);
    addFieldRow(securityText("Re-enter new password:"), m_repeat, &m_labels[2]);
    addFieldRow(securityText("Administrator:"), m_admin);
    addFieldRow(securityText("Password strength:"), m_gauge);
    m_main->Add(makeButtonRow(kCancelId, kAddId, securityText("Add user")), 1, wxEXPAND);

    // A request without a timer stands here until the first click, so the handlers can use
    // m_pending without a null check.
    m_pending = std::make_unique<NSHPendingRequest>(nullptr);
    m_cancel->Bind(wxEVT_BUTTON, &NSHAddUser::onCancel, this);
    m_action->Bind(wxEVT_BUTTON, &NSHAddUser::onAddUser, this);
    // The three fields share one id, so this single binding on the dialog receives the text events
    // of all of them as they propagate up.
    Bind(wxEVT_TEXT, &NSHAddUser::onText, this, kFieldId);
    setSizeAtLeast(plainSize());
    CentreOnParent();
}

// Defaulted here rather than in the header, because the unique_ptr needs the complete
// NSHPendingRequest to delete it.
NSHAddUser::~NSHAddUser() = default;

// The width follows the label texts as shown: with "Re-enter new password:" as the longest, 22
// characters give 22 * 14 = 308 pixels, by 220 high.
wxSize NSHAddUser::plainSize() const
{
    size_t longest = 0;
    for (wxStaticText* label : m_labels)
        longest = std::max(longest, label->GetLabel().length());
    return wxSize(static_cast<int>(longest) * kPixelsPerCharacter, kHeight);
}

void NSHAddUser::resetLayout()
{
    showError(wxEmptyString);
    setSizeAtLeast(plainSize());
    Layout();
}

// Covers the entries only. Callers switch m_action themselves, and Cancel stays usable while a
// request runs.
void NSHAddUser::setEntryEnabled(bool enabled)
{
    for (wxWindow* control : std::initializer_list<wxWindow*>{m_login, m_password, m_repeat, m_admin})
        control->Enable(enabled);
    // The focused field was disabled while the request ran.
    if (enabled)
        focusForRetry();
}

void NSHAddUser::onAddUser(wxCommandEvent&)
{
    // One user per click: a second click while the request runs sends nothing.
    if (m_pending->isPending())
        return;
    NSHDevice* device = selectedDevice();
    // Null both when no device is selected and when the selected one is of another kind, so one
    // test covers both.
    auto* drive = dynamic_cast<NSHK7Enterprise*>(device);
    if (!drive) {
        showError(securityText("The device is no longer connected."));
        return;
    }
    // The comparison is exact and case-sensitive: with "Bob" on the drive, "bob" passes here.
    for (const NSHUser& user : drive->getUsers()) {
        if (wxString::FromUTF8(user.getName()) == m_login->GetValue()) {
            showError(securityText("User name already used"));
            emptyField(m_login);
            return;
        }
    }
    if (m_password->IsEmpty() || m_repeat->IsEmpty() || m_login->IsEmpty()) {
        showError(securityText("Empty field(s)"));
        return;
    }
    if (m_password->GetValue() != m_repeat->GetValue()) {
        showError(securityText("Passwords do not match"));
        emptyField(m_password);
        emptyField(m_repeat);
        return;
    }
    // This user authorizes the request: its number and password travel as the last two arguments.
    const NSHUser* admin = m_owner.getLoggedInUser(drive->getId());
    if (!admin) {
        showError(securityText("Administrator authorization needed"));
        return;
    }
    std::optional<std::string> login = narrowForm(m_login->GetValue());
    std::optional<std::string> password = narrowForm(m_password->GetValue());
    if (!login || !password) {
        for (wxTextCtrl* field : {m_login, m_password, m_repeat})
            emptyField(field);
        return;
    }

    // The id is kept because the timeout and onCancel need the drive of this click, even if the
    // selection has changed by then.
    m_deviceId = drive->getId();
    m_pending = std::make_unique<NSHPendingRequest>(makeTimer());
    // The wait begins before the send, so the request is already registered when its answer
    // arrives. The callback runs only if none comes in time, and it gives the dialog back with the
    // entries kept.
    m_pending->begin(v::resultName(v::kAddUser), [this] {
        giveUpAnswer(m_deviceId);
        setEntryEnabled(true);
        m_action->Enable();
        stopSpinner();
        showError(noAnswerText());
    });
    setEntryEnabled(false);
    m_action->Disable();
    startSpinner();
    sendToDrive(m_deviceId, v::kAddUser,
                makeDispatcherArguments(*login, *password, m_admin->IsChecked() ? "1" : "0",
                                        std::to_string(admin->getNumber()), admin->getPassword()));
    // The arguments are built from this copy, so it can be wiped only after the send.
    wipeSecret(*password);
}

// Returns false only for an answer to some other command. One that no wait takes any more, such as
// after a cancel, counts as handled and changes nothing.
bool NSHAddUser::takeAnswer(const DispatcherMessage& message)
{
    if (message.command() != v::resultName(v::kAddUser)) {
        logMessage("NSHAddUser received a wrong message from service (should not happen)");
        return false;
    }
    if (!m_pending->take(message.command()))
        return true;
    m_pending->abandon();
    setEntryEnabled(true);
    m_action->Enable();
    stopSpinner();
    // Any first argument except "0" means success, while an empty list means failure.
    bool added = !message.arguments().empty() && message.arguments()[0] != "0";
    if (added) {
        closeDialog();
        clearEntries();
    } else {
        // The entries stay filled in, so the user can correct them and try again.
        showError(securityText("Add user failed"));
    }
    return true;
}

// The dialog object serves later openings too, so nothing of the previous user may remain in it.
void NSHAddUser::clearEntries()
{
    for (wxTextCtrl* field : {m_login, m_password, m_repeat})
        emptyField(field);
    m_gauge->SetValue(0);
    m_admin->SetValue(false);
    showError(wxEmptyString);
}

void NSHAddUser::onText(wxCommandEvent&)
{
    checkEntries({m_login, m_password, m_repeat});
}

void NSHAddUser::onCancel(wxCommandEvent&)
{
    // A request still out may add the user; the list shows it when the drive reports it. Its
    // answer no longer concerns this dialog.
    if (m_pending->isPending()) {
        m_pending->abandon();
        giveUpAnswer(m_deviceId);
    }
    setEntryEnabled(true);
    m_action->Enable();
    stopSpinner();
    clearEntries();
    closeDialog();
}

void NSHAddUser::onEscape()
{
    wxCommandEvent cancel;
    onCancel(cancel);
}

void NSHAddUser::showError(const wxString& message)
{
    // The same size is passed for both states, so an error line does not ask for a taller dialog.
    setErrorLine(message, plainSize(), plainSize());
}
