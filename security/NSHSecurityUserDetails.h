// The users half of the security-enabled page: the drive's user list with "New user...", and the
// details of the selected user (name field, administrator box, "Change password...") with
// "Remove" and "Modify". It shows what the page decides: the rows, the selected user, the rights
// the logged-in user has over it, whether someone is logged in, the turning indicators. The
// controls' events go up to the page, whose handlers act on them.
#pragma once

#include <wx/panel.h>

#include <cstdint>
#include <memory>
#include <string>

class wxButton;
class wxCheckBox;
class wxTextCtrl;
class NMOwnedField;
class NMProgressIndicator;
class NMUserList;
class NMUserListItem;
class NSHDevice;
struct NSHDetailRights;

inline constexpr int kModifyButtonId = 100;
inline constexpr int kNewUserButtonId = 101;
inline constexpr int kRemoveButtonId = 102;
inline constexpr int kNameFieldId = 105;
inline constexpr int kAdminBoxId = 106;
inline constexpr int kChangePasswordButtonId = 107;

class NSHSecurityUserDetails : public wxPanel {
public:
    explicit NSHSecurityUserDetails(wxWindow* page);
    ~NSHSecurityUserDetails() override;

    // One row per user of the drive (a k7; nothing for another kind).
    void fillUsers(NSHDevice* device);
    // The row's name and administrator flag in the details, raising no handler. The name field is
    // the row's user on that drive: a name typed for another user and not sent stays that user's,
    // and one typed for this user comes back.
    void showUser(const std::string& deviceId, const NMUserListItem& row);
    // Whose name the name field holds, and the names typed and not sent.
    NMOwnedField& nameOwner() const { return *m_nameOwner; }
    // The row of that user number, or null.
    NMUserListItem* rowOf(int32_t number) const;
    // Enables what the rights allow; with `disableOthers` disables the rest.
    void applyRights(const NSHDetailRights& rights, bool disableOthers);
    // "Modify" in the logged-in look (blue, bold) or not; logged out, the detail controls are
    // disabled.
    void showLoggedIn(bool loggedIn);
    static void startIndicator(NMProgressIndicator* indicator);
    static void stopIndicator(NMProgressIndicator* indicator);

    NMUserList* getUserList() const { return m_userList; }
    wxButton* getNewUserButton() const { return m_newUser; }
    wxButton* getModifyButton() const { return m_modify; }
    wxButton* getRemoveButton() const { return m_remove; }
    wxButton* getChangePasswordButton() const { return m_changePassword; }
    wxTextCtrl* getNameField() const { return m_name; }
    wxCheckBox* getAdminBox() const { return m_admin; }
    NMProgressIndicator* getNameIndicator() const { return m_nameIndicator; }
    NMProgressIndicator* getAdminIndicator() const { return m_adminIndicator; }

private:
    NMUserList* m_userList = nullptr;
    wxButton* m_newUser = nullptr;
    wxTextCtrl* m_name = nullptr;
    std::unique_ptr<NMOwnedField> m_nameOwner;
    NMProgressIndicator* m_nameIndicator = nullptr;
    NMProgressIndicator* m_adminIndicator = nullptr;
    wxCheckBox* m_admin = nullptr;
    wxButton* m_changePassword = nullptr;
    wxButton* m_remove = nullptr;
    wxButton* m_modify = nullptr;
};
