// The stand-in panels' body: a title line naming the panel and the drive it is shown for.
#include "app/standin/NSHStandInPanel.h"

#include "devicemodel/NSHDevice.h"

#include <wx/stattext.h>

// Shows one line of text built from the title and the attached drive, and counts attach and update
// calls. The attach method fills in the text before it fits and shows the panel; detach hides it
// and restores the bare title.
NSHStandInPanel::NSHStandInPanel(wxWindow* parent, wxWindowID id, int number, const wxString& title)
    : NSHPanel(parent, id, number), m_title(title)
{
    m_text = new wxStaticText(this, wxID_ANY, m_title);
    getSizer()->Add(m_text, 0, wxALL, 10);
}

void NSHStandInPanel::show(NSHDevice* device)
{
    if (device)
        m_text->SetLabel(wxString::Format("%s: %s (%s)", m_title, wxString::FromUTF8(device->getName()),
                                          wxString::FromUTF8(device->getId())));
    else
        m_text->SetLabel(m_title + _(": no device"));
}

void NSHStandInPanel::attach(NSHDevice* device)
{
    // Counts an attach without a device too, unlike update, which ignores null.
    ++m_attachCount;
    show(device);
    getSizer()->FitInside(this);
    Show();
    Layout();
}

void NSHStandInPanel::detach(NSHDevice*)
{
    Hide();
    m_text->SetLabel(m_title);
}

void NSHStandInPanel::clear()
{
    m_text->SetLabel(m_title);
}

void NSHStandInPanel::update(NSHDevice* device)
{
    if (!device)
        return;
    ++m_updateCount;
    show(device);
}

wxString NSHStandInPanel::shownText() const
{
    return m_text->GetLabel();
}

void NSHStandInPanel::noteRefresh(const char* what)
{
    // The comma goes before every name but the first: "lock" then "users" gives "lock,users".
    if (!refreshes.empty())
        refreshes += ",";
    refreshes += what;
}
