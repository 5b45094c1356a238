// NMUserList and its rows: building a row, selection and the queued events.
#include "controls/NMUserList.h"

#include "controls/NMLiteralLabel.h"
#include "controls/NMScrollBars.h"
#include "controls/NMSelectionEvent.h"

#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace {

// Builds a scrolling list whose rows are child panels, and keeps at most one of them as the
// selection. A click or a call to selectUser ends in the row's select(), which has the list drop
// the old selection, lets the list record, scroll to and announce the new one, and then paints
// itself. The list holds the pointer to the selected row while the row holds its own flag and
// colours, so changes should go through select() or the list's deselect() to keep the two in step.
const wxColour kSelectedColour(35, 89, 154);

} // namespace

NMUserListItem::NMUserListItem(NMUserList* list, int userNumber, const wxString& name, bool administrator,
                               const wxImage& picture, const wxFont& nameFont)
    : wxPanel(list, wxID_ANY, wxDefaultPosition, wxSize(-1, -1), wxTAB_TRAVERSAL, "panel"),
      m_list(list),
      m_userNumber(userNumber),
      m_administrator(administrator)
{
    wxImage icon = picture;
    // Without a valid picture the row still gets a 25 x 35 bitmap below, so its text lines up with
    // that of the other rows.
    if (icon.IsOk())
        icon.Rescale(25, 35, wxIMAGE_QUALITY_NORMAL);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    m_picture = new wxStaticBitmap(this, wxID_ANY, icon.IsOk() ? wxBitmap(icon) : wxBitmap(25, 35, 32),
                                   wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");
    sizer->Add(m_picture, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    auto* texts = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
    auto* textSizer = new wxBoxSizer(wxVERTICAL);
    m_name = new wxStaticText(texts, wxID_ANY, literalLabel(name), wxDefaultPosition, wxDefaultSize, 0, "staticText");
    m_name->SetFont(nameFont.IsOk() ? nameFont : m_name->GetFont().Bold());
    m_role = new wxStaticText(texts, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    m_role->SetLabel(administrator ? _("Administrator") : _("Read and write"));
    textSizer->Add(m_name, 1, wxEXPAND | wxALL, 3);
    textSizer->Add(m_role, 1, wxEXPAND | wxALL, 3);
    texts->SetSizer(textSizer);
    texts->Layout();
    textSizer->Fit(texts);
    sizer->Add(texts, 1, wxEXPAND | wxALL, 0);
    sizer->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, "staticLine"), 0,
               wxEXPAND | wxALL, 0);

    // A click on the name or the role reaches the text panel, and from there the row.
    for (wxWindow* part : {static_cast<wxWindow*>(m_picture), static_cast<wxWindow*>(texts),
                           static_cast<wxWindow*>(m_name), static_cast<wxWindow*>(m_role)})
        forwardToParent(part);
    Bind(wxEVT_LEFT_DOWN, &NMUserListItem::onLeftDown, this);
    SetSizer(sizer);
    Layout();
    // A row starts hidden and addUser shows it; a sizer gives a hidden window no room.
    Hide();
}

void NMUserListItem::onLeftDown(wxMouseEvent&)
{
    select();
}

void NMUserListItem::colour(const wxColour& background, const wxColour& text)
{
    SetBackgroundColour(background);
    // The parent of the name is the inner text panel, which has a background of its own and would
    // otherwise keep the old colour behind the text.
    m_name->GetParent()->SetBackgroundColour(background);
    m_name->SetForegroundColour(text);
    m_role->SetForegroundColour(text);
    Refresh();
}

// The order matters when the selected row is selected again: the list's deselect() clears this
// row's flag and paints it white, so the flag and the blue must come after it. Such a repeat posts
// "Deselected" and then "Selected" for the same user.
void NMUserListItem::select()
{
    m_list->deselect();
    m_list->notifySelected(this);
    m_selected = true;
    colour(kSelectedColour, *wxWHITE);
}

// Changes just the row's flag and colours; the list's pointer and the event are the work of
// NMUserList::deselect, which calls this.
void NMUserListItem::deselect()
{
    m_selected = false;
    colour(*wxWHITE, *wxBLACK);
}

wxString NMUserListItem::getName() const
{
    // GetLabelText undoes the mnemonic escaping, so a label held as "A && B" comes back as "A &
    // B".
    return m_name->GetLabelText();
}

wxString NMUserListItem::getRole() const
{
    return m_role->GetLabel();
}

wxWindow* NMUserListItem::getRoleControl() const
{
    return m_role;
}

NMUserList::NMUserList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size)
    : wxScrolledWindow(parent, id, position, size, wxVSCROLL | wxBORDER_STATIC | wxTAB_TRAVERSAL, "panel"),
      m_owner(parent),
      m_size(size)
{
    SetScrollRate(3, 3);
    useSteadyScrollBars(this);
    SetMinSize(size);
    SetBackgroundColour(*wxWHITE);
    m_sizer = new wxBoxSizer(wxVERTICAL);
    m_sizer->SetMinSize(size);
    SetSizer(m_sizer);
    Layout();
}

NMUserList::~NMUserList()
{
    removeAllUsers();
}

// The row must not be null. Its user number is read here, so the event does not need the row to
// exist when it arrives.
void NMUserList::post(const char* kind, NMUserListItem* row)
{
    postSelectionEvent(m_owner, kListEventId, kind, row->getUserNumber(), nullptr);
}

void NMUserList::setLook(const wxImage& administratorIcon, const wxImage& userIcon, const wxFont& nameFont)
{
    m_administratorIcon = administratorIcon;
    m_userIcon = userIcon;
    m_nameFont = nameFont;
}

void NMUserList::addUser(int userNumber, const wxString& name, bool administrator)
{
    auto* row = new NMUserListItem(this, userNumber, name, administrator,
                                   administrator ? m_administratorIcon : m_userIcon, m_nameFont);
    m_rows.push_back(row);
    row->Show();
    m_sizer->Add(row, 0, wxEXPAND | wxALL, 0);
    m_sizer->Fit(this);
    Layout();
    // The rows that do not fit scroll; the bar takes its room beside them, and the list widens by
    // it so that no row's text is cut: the owner's next layout gives the list its new width.
    FitInside();
    // The sizer's minimum never falls below the list's original size, so equal heights mean that
    // the rows fit. A row is at least 45 high (the 35 of the picture and a border of 5 above and
    // below): in a list 100 high, three rows need at least 135 and the bar's width is added.
    const bool overflowing = m_sizer->GetMinSize().GetHeight() > m_size.GetHeight();
    const int bar = overflowing ? wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this) : 0;
    SetMinSize(wxSize(m_size.GetWidth() + bar, m_size.GetHeight()));
    InvalidateBestSize();
    Layout();
    if (GetParent())
        GetParent()->Layout();
    // Either way the new row ends up selected. Adding users 1 and 2 to an empty list posts
    // "Selected" 1, "Deselected" 1, "Selected" 2.
    if (m_rows.size() == 1)
        selectFirstUser();
    else
        selectUser(userNumber);
}

void NMUserList::removeAllUsers()
{
    // Must come before the rows go: it reads the selected row's number and repaints it, and leaves
    // no pointer to a destroyed row.
    deselect();
    while (!m_rows.empty()) {
        NMUserListItem* row = m_rows.back();
        m_rows.pop_back();
        // Detach takes the row out of the sizer without deleting it; Destroy then disposes of the
        // window.
        m_sizer->Detach(row);
        row->Destroy();
    }
}

NMUserListItem* NMUserList::getItemAt(int index) const
{
    return index >= 0 && index < getCount() ? m_rows[static_cast<size_t>(index)] : nullptr;
}

void NMUserList::deselect()
{
    if (m_selected == nullptr)
        return;
    post("Deselected", m_selected);
    m_selected->deselect();
    m_selected = nullptr;
}

// Does not clear an earlier selection; select() has done that before it calls here. A null row
// empties the selection without an event.
void NMUserList::notifySelected(NMUserListItem* row)
{
    m_selected = row;
    if (row != nullptr) {
        scrollChildIntoView(this, row);
        post("Selected", row);
    }
}

// An unknown number leaves the selection as it is. If several rows share the number, each is
// selected in turn and the last one stays selected.
void NMUserList::selectUser(int userNumber)
{
    for (NMUserListItem* row : m_rows)
        if (row->getUserNumber() == userNumber)
            row->select();
}

void NMUserList::selectFirstUser()
{
    if (m_rows.empty())
        m_selected = nullptr;
    else
        m_rows.front()->select();
}
