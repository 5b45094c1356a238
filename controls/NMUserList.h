// The list of a drive's users on the security page: one row per user with its icon, its name in
// bold and its role. Every change of the selection goes to the owner as a queued selection event
// with id 101 whose integer is the row's user number. The user records behind the rows are
// re-created at every refill of the list, so the events carry no pointer to them (their client
// data is null): owners read the user by number, or the selected row, when the event arrives.
#pragma once

#include <wx/font.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>

#include <vector>

class wxStaticBitmap;
class wxStaticText;
class NMUserList;

class NMUserListItem : public wxPanel {
public:
    NMUserListItem(NMUserList* list, int userNumber, const wxString& name, bool administrator, const wxImage& icon,
                   const wxFont& nameFont);
    ~NMUserListItem() override = default;

    void select();
    void deselect();
    int getUserNumber() const { return m_userNumber; }
    bool isAdmin() const { return m_administrator; }
    wxString getName() const;
    wxString getRole() const;
    bool isSelected() const { return m_selected; }
    wxWindow* getRoleControl() const;

private:
    void onLeftDown(wxMouseEvent& event);
    void colour(const wxColour& background, const wxColour& text);

    wxStaticBitmap* m_picture;
    wxStaticText* m_name;
    wxStaticText* m_role;
    bool m_selected = false;
    NMUserList* m_list;
    int m_userNumber;
    bool m_administrator;
};

class NMUserList : public wxScrolledWindow {
public:
    NMUserList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size);
    ~NMUserList() override;

    // What the rows draw, handed by the owner: the icons of an administrator and of a reader and
    // writer (shown at 25 x 35), and the font of the names. Rows added later use them.
    void setLook(const wxImage& administratorIcon, const wxImage& userIcon, const wxFont& nameFont);
    void addUser(int userNumber, const wxString& name, bool administrator);
    void removeAllUsers();
    NMUserListItem* getSelectedItem() const { return m_selected; }
    int getCount() const { return static_cast<int>(m_rows.size()); }
    NMUserListItem* getItemAt(int index) const;
    void deselect();
    void notifySelected(NMUserListItem* row);
    void selectUser(int userNumber);
    void selectFirstUser();

private:
    void post(const char* kind, NMUserListItem* row);

    wxBoxSizer* m_sizer;
    wxWindow* m_owner;
    // The size the list was made with; it widens by its scroll bar while its rows overflow.
    wxSize m_size;
    NMUserListItem* m_selected = nullptr;
    std::vector<NMUserListItem*> m_rows;
    wxImage m_administratorIcon;
    wxImage m_userIcon;
    wxFont m_nameFont;
};
