// NSHSecurityEnabledPanel: construction, the event table, the page operations, logging in and
// out, the handlers of the users, details and lock status controls, and the protected requests
// with their answers.
#include "security/NSHSecurityEnabledPanel.h"

#include "controls/NMOwnedField.h"

#include "ui/NSHEntryRules.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "common/bus/DispatcherMessage.h"
#include "common/bus/DispatcherRoot.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/DebugLog.h"
#include "controls/NMProgressIndicator.h"
#include "controls/NMScrollBars.h"
#include "controls/NMSelectionEvent.h"
#include "controls/NMUserList.h"
#include "panels/NSHMessageBox.h"
#include "panels/NSHPanelContext.h"
#include "security/NSHDialogEvent.h"
#include "security/NSHSecret.h"
#include "security/NSHSecurityLockStatus.h"
#include "security/NSHSecurityPanelController.h"
#include "security/NSHSecurityUserDetails.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/textctrl.h>

namespace v = vocabulary;

namespace {

constexpr size_t kDriveNameBytes = 16;
// The boxes captioned with the program's name (the rename checks, the locked drive) carry it as it
// stands, untranslated.
const char* const kProgramCaption = "Nemro Storage Hub";

// Gives null both for a null device and for a drive of another kind, so callers test one pointer
// for "nothing selected" and "no user management here".
NSHK7Enterprise* asK7(NSHDevice* device)
{
    return dynamic_cast<NSHK7Enterprise*>(device);
}

// Looks the drive up afresh by its id and gives null when the application, its device controller
// or the drive is not there. Callers keep the id and not the pointer.
NSHDevice* findDrive(const std::string& deviceId)
{
    NSHMain* application = panelApplication();
    NSHDeviceArrayController* devices = application ? application->getDeviceArrayController() : nullptr;
    return devices ? devices->findDevice(deviceId) : nullptr;
}

} // namespace

// The controls sit in child panels, yet their handlers are here: command events travel up from a
// control through its parents until a handler takes them. The user list reports its selection as a
// menu event, hence EVT_MENU for it.
wxBEGIN_EVENT_TABLE(NSHSecurityEnabledPanel, NSHSecurityPanel)
    EVT_BUTTON(kModifyButtonId, NSHSecurityEnabledPanel::onModify)
    EVT_BUTTON(kNewUserButtonId, NSHSecurityEnabledPanel::onNewUser)
    EVT_BUTTON(kLockButtonId, NSHSecurityEnabledPanel::onLockUnlock)
    EVT_BUTTON(kRemoveButtonId, NSHSecurityEnabledPanel::onRemove)
    EVT_BUTTON(kChangePasswordButtonId, NSHSecurityEnabledPanel::onChangePassword)
    EVT_BUTTON(kReinitializeButtonId, NSHSecurityEnabledPanel::onReinitialize)
    EVT_MENU(kListEventId, NSHSecurityEnabledPanel::onUserSelected)
    EVT_TEXT_ENTER(kNameFieldId, NSHSecurityEnabledPanel::onNameEntered)
    EVT_CHECKBOX(kAdminBoxId, NSHSecurityEnabledPanel::onAdminChanged)
wxEND_EVENT_TABLE()

NSHSecurityEnabledPanel::NSHSecurityEnabledPanel(NSHSecurityPanelController* controller, wxWindowID id)
    : NSHSecurityPanel(controller, id),
      DispatcherObject(*panelApplication()->getDispatcherRoot(), "SecurityEnabledPanel_DispatcherObject")
{
    // Has to come first: the setLoggedInUser call below ends in showLoggedOut, which writes to
    // m_users, and that is null until the layout is built.
    buildLayout();
    // Two events are queued on this window by others: the result of a login, which may continue a
    // waiting action, and the disabled page's wish to enable encryption.
    Bind(NSH_EVT_DIALOG_FORCE, &NSHSecurityEnabledPanel::onAuthenticated, this, kDialogForceId);
    Bind(NSH_EVT_DIALOG_RETRY, &NSHSecurityEnabledPanel::onEnableEncryption, this, kDialogRetryId);
    m_dialogs = std::make_unique<NSHSecurityPageDialogs>(*this);
    // A null user takes the logging-out branch, so the controls start in their logged-out state.
    setLoggedInUser(nullptr);
}

// The work is done here because the child panels are destroyed only later, by the window base
// class, when this class's members are already gone. The dialogs were given this page as their
// owner, so they go while it is still whole.
NSHSecurityEnabledPanel::~NSHSecurityEnabledPanel()
{
    getUserList()->removeAllUsers();
    m_dialogs.reset();
    m_loggedIn.logOut();
}

void NSHSecurityEnabledPanel::buildLayout()
{
    auto* sizer = new wxFlexGridSizer(0, 1, 0, 0);
    sizer->SetFlexibleDirection(wxBOTH);
    sizer->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    sizer->AddGrowableCol(0);
    // The users and details area, row 0, takes all spare height; the lock status below keeps its
    // own.
    sizer->AddGrowableRow(0);
    m_users = new NSHSecurityUserDetails(this);
    sizer->Add(m_users, 1, wxEXPAND | wxALL, 0);
    sizer->Add(0, 5, 1, wxEXPAND, 5);
    sizer->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
               wxEXPAND | wxALL, 5);
    m_lockStatus = new NSHSecurityLockStatus(this);
    sizer->Add(m_lockStatus, 1, wxEXPAND | wxALL, 0);
    SetSizer(sizer);
    Layout();
}

// This getter and those after it, down to getAdminIndicator, forward to the two child panels that
// own the controls. They are valid once buildLayout has run.
NMUserList* NSHSecurityEnabledPanel::getUserList() const
{
    return m_users->getUserList();
}

wxButton* NSHSecurityEnabledPanel::getNewUserButton() const
{
    return m_users->getNewUserButton();
}

wxButton* NSHSecurityEnabledPanel::getModifyButton() const
{
    return m_users->getModifyButton();
}

wxButton* NSHSecurityEnabledPanel::getRemoveButton() const
{
    return m_users->getRemoveButton();
}

wxButton* NSHSecurityEnabledPanel::getChangePasswordButton() const
{
    return m_users->getChangePasswordButton();
}

wxButton* NSHSecurityEnabledPanel::getLockButton() const
{
    return m_lockStatus->getLockButton();
}

wxButton* NSHSecurityEnabledPanel::getReinitializeButton() const
{
    return m_lockStatus->getReinitializeButton();
}

wxTextCtrl* NSHSecurityEnabledPanel::getNameField() const
{
    return m_users->getNameField();
}

wxCheckBox* NSHSecurityEnabledPanel::getAdminBox() const
{
    return m_users->getAdminBox();
}

NMProgressIndicator* NSHSecurityEnabledPanel::getNameIndicator() const
{
    return m_users->getNameIndicator();
}

NMProgressIndicator* NSHSecurityEnabledPanel::getAdminIndicator() const
{
    return m_users->getAdminIndicator();
}

// Takes ownership, and the assignment destroys the set held before. The new set must not be null:
// the handlers call through m_dialogs without a test.
void NSHSecurityEnabledPanel::setDialogs(std::unique_ptr<NSHSecurityDialogs> dialogs)
{
    m_dialogs = std::move(dialogs);
}

// ---- The page operations ----

void NSHSecurityEnabledPanel::clear()
{
    getUserList()->removeAllUsers();
}

void NSHSecurityEnabledPanel::showLockStatus(NSHDevice* device)
{
    m_lockStatus->showLocked(device->isLocked());
}

// Shows a drive from scratch. Without a drive it stops after emptying the list, leaving the login,
// the lock status and the buttons as they were. With one, the login is checked first, then the
// rows are filled, and only then can a kept name find its user's row to select.
void NSHSecurityEnabledPanel::update(NSHDevice* device)
{
    getUserList()->removeAllUsers();
    if (!device)
        return;
    checkLoggedInDrive();
    m_users->fillUsers(device);
    // A name typed for one of this drive's users and not sent comes back with its user.
    if (std::optional<int32_t> typedFor = m_users->nameOwner().keptItemOf(device->getId());
        typedFor && m_users->rowOf(*typedFor))
        getUserList()->selectUser(*typedFor);
    showLockStatus(device);
    NSHK7Enterprise* k7 = asK7(device);
    // A drive at the limit disables the button, one user fewer enables it. A drive of another kind
    // has no count to compare and leaves it enabled.
    getNewUserButton()->Enable(!k7 || k7->getUserCount() < kMaxDriveUsers);
    Layout();
}

void NSHSecurityEnabledPanel::hideDialogs()
{
    checkLoggedInDrive();
    m_dialogs->hide();
}

// The check passes on the selected drive's lock state as well as its id, so a login that no longer
// holds ends before the new status is drawn.
void NSHSecurityEnabledPanel::updateLockStatus()
{
    checkLoggedInDrive();
    if (NSHDevice* device = panelSelectedDevice())
        showLockStatus(device);
}

void NSHSecurityEnabledPanel::updateUserList()
{
    if (NSHDevice* device = panelSelectedDevice()) {
        // A notification of the drive shown keeps the user selected, whose name may be being typed.
        NMUserListItem* selected = getUserList()->getSelectedItem();
        // The user number is kept, not the row, because the rows are about to be removed and made
        // anew. If that user is no longer on the drive, rowOf finds nothing below and no selection
        // is restored.
        const std::optional<int32_t> number =
            selected ? std::optional<int32_t>(selected->getUserNumber()) : std::nullopt;
        getUserList()->removeAllUsers();
        m_users->fillUsers(device);
        if (number && m_users->rowOf(*number))
            getUserList()->selectUser(*number);
    }
    getUserList()->Fit();
    Layout();
    // The list scrolled its selected row into sight before its new layout: it does so again on it,
    // or the row's foot stays under the list's edge.
    if (NMUserListItem* row = getUserList()->getSelectedItem())
        scrollChildIntoView(getUserList(), row);
}

wxString NSHSecurityEnabledPanel::statusText() const
{
    return m_lockStatus->statusText();
}

// Names the action that waits for a login and that onAuthenticated will continue. The text is
// empty when none waits.
std::string NSHSecurityEnabledPanel::pendingAction() const
{
    switch (m_pending) {
    case Pending::AddUser:
        return "add user";
    case Pending::RemoveUser:
        return "remove user";
    case Pending::None:
        break;
    }
    return {};
}

// ---- The logged-in user ----

bool NSHSecurityEnabledPanel::setLoggedInUser(const NSHUser* user, const std::string& deviceId)
{
    // An empty id stands for the drive selected in the main window; any other id is looked up.
    NSHDevice* drive = deviceId.empty() ? panelSelectedDevice() : findDrive(deviceId);
    // Logging out and a refused login share this branch: a null user, a missing drive or a refusal
    // by logIn all end with nobody logged in, so a failed attempt also ends the login held before.
    // The result tells them apart: a null user gives true, since logging out was the wish, while a
    // user for a drive that has gone gives false.
    if (!user || !drive || !m_loggedIn.logIn(NSHLoginDrive{drive->getId(), drive->isLocked()}, *user)) {
        m_loggedIn.logOut();
        showLoggedOut();
        return !user;
    }
    m_users->showLoggedIn(true);
    NMUserListItem* row = getUserList()->getSelectedItem();
    std::optional<int32_t> selectedNumber;
    if (row)
        selectedNumber = row->getUserNumber();
    // Logging in only enables.
    m_users->applyRights(detailRightsForLogin(*m_loggedIn.user(), selectedNumber), false);
    return true;
}

void NSHSecurityEnabledPanel::showLoggedOut()
{
    m_users->showLoggedIn(false);
}

// A snapshot of what a login depends on, the drive's id and whether it is locked, taken at each
// call so that checks compare with the present state.
std::optional<NSHLoginDrive> NSHSecurityEnabledPanel::selectedLoginDrive() const
{
    NSHDevice* selected = panelSelectedDevice();
    if (!selected)
        return std::nullopt;
    return NSHLoginDrive{selected->getId(), selected->isLocked()};
}

// A true result from check means the login has just ended, so the controls must follow. Methods
// that show or use the login call this first, because the selection or the lock may have changed
// since.
void NSHSecurityEnabledPanel::checkLoggedInDrive()
{
    if (m_loggedIn.check(selectedLoginDrive()))
        showLoggedOut();
}

// The login, a name typed but not sent and the dialogs each depend on a drive by its id, so each
// is told. The controls change only if the login was on this drive.
void NSHSecurityEnabledPanel::driveRemoved(const std::string& deviceId)
{
    if (m_loggedIn.driveLeft(deviceId))
        showLoggedOut();
    m_users->nameOwner().driveLeft(deviceId);
    m_dialogs->driveGone(deviceId);
}

// Only answers for the drive asked about. Unlike the overload without arguments it is const: it
// neither ends a stale login nor touches the controls.
const NSHUser* NSHSecurityEnabledPanel::getLoggedInUser(const std::string& deviceId) const
{
    return m_loggedIn.forDrive(deviceId, selectedLoginDrive());
}

// The dialogs' way in. The user is never null here, so false can only mean that the login was
// refused.
bool NSHSecurityEnabledPanel::setLoggedInUser(const std::string& deviceId, const NSHUser& user)
{
    return setLoggedInUser(&user, deviceId);
}

void NSHSecurityEnabledPanel::setLoggedInPassword(const std::string& deviceId, const std::string& password)
{
    // A new password for another drive is ignored; otherwise sendProtected would authorize
    // requests with a password that does not belong to the logged-in user.
    if (deviceId == m_loggedIn.deviceId())
        m_loggedIn.setPassword(password);
}

std::optional<int32_t> NSHSecurityEnabledPanel::selectedUserNumber() const
{
    NMUserListItem* row = getUserList()->getSelectedItem();
    if (!row)
        return std::nullopt;
    return row->getUserNumber();
}

// Ends a stale login before answering, so a call can change the controls. The object belongs to
// m_loggedIn: ask again after a message box or anything else that may log out, as sendProtected
// does, rather than keep the pointer.
NSHUser* NSHSecurityEnabledPanel::getLoggedInUser()
{
    checkLoggedInDrive();
    return m_loggedIn.user();
}

// ---- The handlers ----

void NSHSecurityEnabledPanel::showUnlockFirst()
{
    showBox(wxGetTranslation(kUnlockFirstText), kProgramCaption, wxOK | wxICON_EXCLAMATION);
}

// Tells the user something only when the drive is locked. On an unlocked drive without a login it
// returns false silently.
bool NSHSecurityEnabledPanel::loggedInOrTell()
{
    if (getLoggedInUser())
        return true;
    NSHDevice* device = panelSelectedDevice();
    if (device && device->isLocked())
        showUnlockFirst();
    return false;
}

// One button serves both ways: with a user logged in it logs out, otherwise it opens the login,
// which a locked drive does not get.
void NSHSecurityEnabledPanel::onModify(wxCommandEvent&)
{
    if (getLoggedInUser()) {
        setLoggedInUser(nullptr);
        return;
    }
    NSHDevice* device = panelSelectedDevice();
    if (device && device->isLocked()) {
        showUnlockFirst();
        return;
    }
    // A login ending with result 0 leaves m_pending set, since onAuthenticated returns early.
    // Without this reset, an old "remove user" would run after a login that was asked for on its
    // own.
    m_pending = Pending::None;
    m_dialogs->showAuthentication();
}

void NSHSecurityEnabledPanel::onNewUser(wxCommandEvent&)
{
    NSHK7Enterprise* k7 = asK7(panelSelectedDevice());
    if (!k7)
        return;
    const int count = k7->getUserCount();
    // The decision is made from the user count, the login and the lock state together. The first
    // two cases return; the two that open a dialog go on to the test after the switch.
    switch (newUserStep(count, getLoggedInUser(), k7->isLocked())) {
    case NSHNewUserStep::Nothing:
        return;
    case NSHNewUserStep::UnlockFirst:
        showUnlockFirst();
        return;
    case NSHNewUserStep::AddUser:
        m_dialogs->showAddUser();
        break;
    case NSHNewUserStep::Login:
        // Set before the dialog opens, since onAuthenticated reads it to continue with the
        // add-user dialog.
        m_pending = Pending::AddUser;
        m_dialogs->showAuthentication();
        break;
    }
    // With one place left, the user about to be added would take it, so the button goes off now.
    // update compares the drive's own count again.
    if (count == kMaxDriveUsers - 1)
        getNewUserButton()->Disable();
}

void NSHSecurityEnabledPanel::onLockUnlock(wxCommandEvent&)
{
    if (NSHMain* application = panelApplication())
        application->lockUnlockSelectedDevice();
}

void NSHSecurityEnabledPanel::showBox(const wxString& text, const wxString& caption, long style)
{
    showPanelMessage(this, text, caption, style);
}

// Runs for the button and again from onAuthenticated after a login asked for here. The second run
// reads the row, the drive and the login anew and repeats all checks, so a user who has just
// logged in can still be told that an administrator is needed or that removing oneself is not
// possible. Only Confirm gets past the switch.
void NSHSecurityEnabledPanel::onRemove(wxCommandEvent&)
{
    NSHDevice* device = panelSelectedDevice();
    NSHK7Enterprise* k7 = asK7(device);
    NMUserListItem* row = getUserList()->getSelectedItem();
    if (!k7 || !row)
        return;
    // The row and the drive are taken once: a refill of the list while a box is open must not
    // make the removal name another user or go to another drive.
    const int32_t number = row->getUserNumber();
    const wxString name = row->getName();
    const std::string deviceId = device->getId();
    const NSHUser* user = getLoggedInUser();
    const wxString caption = _("Remove user");
    switch (removalCheck(getUserList()->getCount(), row->isAdmin(), k7->getAdminCount(), user, number, k7->isLocked())) {
    case NSHRemovalCheck::LastRowAdministrator:
        showBox(wxString::Format(_("You cannot remove %s from the users because it is the last administrator."), name),
                caption, wxOK | wxICON_EXCLAMATION);
        return;
    case NSHRemovalCheck::OnlyAdministrator:
        showBox(wxString::Format(_("The user %s cannot be deleted because it is the only administrator."), name), caption,
                wxOK | wxICON_EXCLAMATION);
        return;
    case NSHRemovalCheck::UnlockFirst:
        showUnlockFirst();
        return;
    case NSHRemovalCheck::NeedsLogin:
        m_pending = Pending::RemoveUser;
        m_dialogs->showAuthentication();
        return;
    case NSHRemovalCheck::NotAdministrator:
        showBox(_("You need to be an administrator in order to remove a user."), caption, wxOK | wxICON_EXCLAMATION);
        return;
    case NSHRemovalCheck::Self:
        showBox(_("You cannot remove yourself from the users. It has to be done by another admin."), caption,
                wxOK | wxICON_EXCLAMATION);
        return;
    case NSHRemovalCheck::Confirm:
        break;
    }
    if (showPanelMessage(this, wxString::Format(_("Are you sure you want to remove %s from the users?"), name), caption,
                         wxYES_NO | wxICON_EXCLAMATION) != wxYES) {
        logMessage("Removal canceled by the user");
        return;
    }
    // While the box was open the selection may have moved to another drive, or the user logged out.
    NSHDevice* now = panelSelectedDevice();
    // The number means a user of the drive it was read from; user 3 elsewhere may be someone else.
    // So a changed selection drops the removal without a word. A logout in the meantime is caught
    // by sendProtected, which then sends nothing.
    if (!now || now->getId() != deviceId)
        return;
    logMessage("Send command to service");
    sendProtected(v::kRemoveUser, {std::to_string(number)});
}

void NSHSecurityEnabledPanel::onChangePassword(wxCommandEvent&)
{
    // The selection is tested first, so without a selected row no box about unlocking appears.
    if (getUserList()->getSelectedItem() && loggedInOrTell())
        m_dialogs->showChangePassword();
}

void NSHSecurityEnabledPanel::onReinitialize(wxCommandEvent&)
{
    m_dialogs->showReset();
}

void NSHSecurityEnabledPanel::onUserSelected(wxCommandEvent& event)
{
    if (event.GetString() != "Selected")
        return;
    // The event names the row by its user number; the row is read now, as it stands.
    const int32_t number = event.GetInt();
    // The list may have been refilled since the event was raised. A number without a row is then
    // dropped.
    NMUserListItem* row = m_users->rowOf(number);
    NSHDevice* device = panelSelectedDevice();
    if (!row || !device)
        return;
    m_users->showUser(device->getId(), *row);
    // The login may be null here, and the rights are worked out for that case too. The flag is
    // true, unlike at login, because moving to another user may have to take rights away as well
    // as give them.
    m_users->applyRights(detailRightsForSelection(getLoggedInUser(), number), true);
}

// Sends a request on behalf of the logged-in user to the selected drive. The values are taken by
// copy, so they can be extended and wiped here without touching the caller's. True means only that
// the request was sent; its outcome comes later to performMessage, because name() is given as the
// sender.
bool NSHSecurityEnabledPanel::sendProtected(const std::string& command, std::vector<std::string> values)
{
    NSHDevice* device = panelSelectedDevice();
    const NSHUser* user = getLoggedInUser();
    if (!device || !user)
        return false;
    // The user's number and password always go last, after the request's own values. A removal of
    // user 3 has one value and becomes three; renaming user 3 has two and becomes four. Any other
    // count reaches the default case and is not sent.
    values.push_back(std::to_string(user->getNumber()));
    values.push_back(user->getPassword());
    std::vector<std::string> arguments;
    switch (values.size()) {
    case 3:
        arguments = makeDispatcherArguments(values[0], values[1], values[2]);
        break;
    case 4:
        arguments = makeDispatcherArguments(values[0], values[1], values[2], values[3]);
        break;
    default:
        return false;
    }
    root().sendToService(device->getId(), name(), command, arguments);
    // Both lists hold the password in plain form, so both are wiped, but only after the send call
    // has returned, as it reads the arguments.
    for (std::string& value : values)
        wipeSecret(value);
    for (std::string& value : arguments)
        wipeSecret(value);
    return true;
}

void NSHSecurityEnabledPanel::onNameEntered(wxCommandEvent&)
{
    // The name goes to the user the field holds, on the drive it holds it for, and only while that
    // drive is the one shown (whose logged-in user authorises the change).
    NMOwnedField& field = m_users->nameOwner();
    // A copy, so the target stays the same through the boxes and field changes below. The selected
    // row is not used, since it may differ from the user the text was typed for.
    const NMFieldOwner owner = field.owner();
    NSHDevice* selected = panelSelectedDevice();
    if (owner.empty() || !selected || selected->getId() != owner.deviceId)
        return;
    const wxString text = getNameField()->GetValue();
    if (text.empty()) {
        showBox("You have not typed a name for the user.", kProgramCaption, wxOK | wxCENTRE);
        return;
    }
    // A name that has no form in the machine's code page could be neither tested nor sent: it is
    // refused like a forbidden character.
    std::optional<std::string> name = narrowForm(text);
    // The missing form is tested first. Past this line *name can be read without a further check.
    if (!name || hasForbiddenCharacter(text)) {
        field.setText(wxEmptyString);
        showBox("The characters you have just typed for the name are forbidden.\n Please choose an other name.",
                kProgramCaption, wxOK | wxCENTRE);
        return;
    }
    NSHK7Enterprise* k7 = asK7(selected);
    NMUserListItem* row = m_users->rowOf(owner.item);
    if (!k7 || !row || !loggedInOrTell())
        return;
    const int32_t number = owner.item;
    // From here the field is busy: disabled, with its indicator running. Each way out that sends
    // nothing must undo both; after a successful send performMessage does it when the answer
    // comes.
    getNameField()->Disable();
    NSHSecurityUserDetails::startIndicator(getNameIndicator());
    // The comparison is exact, so "Ann" and "ann" are different names. The user being renamed is
    // not left out, so entering the unchanged name is refused too.
    for (const NSHUser& user : k7->getUsers())
        if (text == panelText(user.getName())) {
            NSHSecurityUserDetails::stopIndicator(getNameIndicator());
            getNameField()->Enable();
            field.setText(wxEmptyString);
            showBox("The username you've choosen already exists. Please choose an other one.", kProgramCaption,
                    wxOK | wxCENTRE);
            return;
        }
    if (name->size() > kDriveNameBytes)
        getNameField()->ChangeValue(text.Left(kDriveNameBytes));
    field.sent();
    if (!sendProtected(v::kChangeUserName, {std::to_string(number), *name})) {
        NSHSecurityUserDetails::stopIndicator(getNameIndicator());
        getNameField()->Enable();
    }
}

// The box has already changed when this runs, so each refusal has to put it back. SetValue raises
// no checkbox event, so doing that does not call this handler again.
void NSHSecurityEnabledPanel::onAdminChanged(wxCommandEvent&)
{
    NSHK7Enterprise* k7 = asK7(panelSelectedDevice());
    NMUserListItem* row = getUserList()->getSelectedItem();
    if (!k7 || !row) {
        getAdminBox()->SetValue(!getAdminBox()->GetValue());
        return;
    }
    // The row still holds the rights from before the click. With one administrator left that box
    // must stay checked; with two, the change may go on.
    if (row->isAdmin() && k7->getAdminCount() == 1) {
        showBox(wxString::Format(_("The user %s cannot be deleted because it is the only administrator."),
                                 row->getName()),
                _("Remove user"), wxOK | wxICON_EXCLAMATION);
        getAdminBox()->SetValue(true);
        return;
    }
    const bool checked = getAdminBox()->GetValue();
    if (!loggedInOrTell()) {
        getAdminBox()->SetValue(!checked);
        return;
    }
    getAdminBox()->Disable();
    NSHSecurityUserDetails::startIndicator(getAdminIndicator());
    // The new state travels as "1" or "0": making user 3 an administrator sends "3" and "1" before
    // the login's own two values. The box stays disabled until the answer, so a second change
    // cannot overtake the first.
    if (!sendProtected(v::kChangeUserIsAdmin, {std::to_string(row->getUserNumber()), checked ? "1" : "0"})) {
        NSHSecurityUserDetails::stopIndicator(getAdminIndicator());
        getAdminBox()->SetValue(!checked);
        getAdminBox()->Enable();
    }
}

void NSHSecurityEnabledPanel::onAuthenticated(wxCommandEvent& event)
{
    if (event.GetInt() == 0)
        return;
    // Copied and cleared before acting, because onRemove may itself ask for a login and set
    // m_pending again. Clearing it afterwards would lose that new request.
    const Pending pending = m_pending;
    m_pending = Pending::None;
    // An empty event that only fills onRemove's parameter; the handler does not read it.
    wxCommandEvent click;
    if (pending == Pending::AddUser)
        m_dialogs->showAddUser();
    else if (pending == Pending::RemoveUser)
        onRemove(click);
}

// Reached through the event that the disabled page queues, not through a control of this page.
void NSHSecurityEnabledPanel::onEnableEncryption(wxCommandEvent&)
{
    m_dialogs->showFirstAdmin();
}

// Receives the answers to what sendProtected sent. They are told apart by the result name of the
// command alone; other messages pass without effect.
void NSHSecurityEnabledPanel::performMessage(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    // Only a first argument of exactly "1" is success. An answer without arguments counts as a
    // failure, and the size test keeps it from being read out of bounds.
    const bool done = !message.arguments().empty() && message.arguments()[0] == "1";
    // A removal that succeeded does not touch the rows here; the list changes when updateUserList
    // or update fills it again from the drive.
    if (command == v::resultName(v::kRemoveUser)) {
        if (done) {
            NSHK7Enterprise* k7 = asK7(panelSelectedDevice());
            if (k7 && k7->getUserCount() <= kMaxDriveUsers)
                getNewUserButton()->Enable();
            logMessage("User removal correctly ended");
        } else {
            showBox(_("An error has occured. User remove aborted."), _("Remove user"), wxOK | wxICON_EXCLAMATION);
        }
    } else if (command == v::resultName(v::kChangeUserName)) {
        logMessage("Change User Name result");
        // Done for success and failure alike, since onNameEntered left the field disabled and the
        // indicator running when it sent the request.
        getNameField()->Enable();
        NSHSecurityUserDetails::stopIndicator(getNameIndicator());
        if (!done) {
            logMessage("Change name service result error : should not happen");
            showBox(_("You must be an administrator in order to change this user's name"), _("Change name"),
                    wxOK | wxICON_EXCLAMATION);
        }
    } else if (command == v::resultName(v::kChangeUserIsAdmin)) {
        logMessage("Change User Is Admin result");
        NSHSecurityUserDetails::stopIndicator(getAdminIndicator());
        if (!done) {
            getAdminBox()->SetValue(!getAdminBox()->GetValue());
            logMessage("Change is admin service result error : should not happen");
            showBox(_("You must be an administrator in order to change this user's rights"),
                    _("Change administration rights"), wxOK | wxICON_EXCLAMATION);
        }
        // Comes last, so the box cannot be clicked while its old value is being restored and the
        // message is open.
        getAdminBox()->Enable();
    }
}
