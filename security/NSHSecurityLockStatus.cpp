// NSHSecurityLockStatus: the layout of the lock status row and its texts.
#include "security/NSHSecurityLockStatus.h"

#include "ui/NSHResources.h"

#include <wx/button.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

// The status texts wrap so that the page, with its scroll bar, fits the panel area a title bar
// leaves at the main window's one size (748 x 490 inside the frame).
constexpr int kStatusWrap = 360;

void spacer(wxSizer* sizer, int width, int height)
{
    sizer->Add(width, height, 1, wxEXPAND, 5);
}

// What the status line says of a locked or an unlocked drive.
wxString lockStatusText(bool locked)
{
    return locked ? _("This device is encrypted and currently locked. A password is needed in order to access the data.")
                  : _("This device is encrypted and currently unlocked. You can lock the device to protect your data.");
}

} // namespace

NSHSecurityLockStatus::NSHSecurityLockStatus(wxWindow* page)
    : wxPanel(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL)
{
    auto* box = new wxBoxSizer(wxVERTICAL);
    auto* label = new wxStaticText(this, wxID_ANY, _("Status:"));
    label->SetFont(boldFont10());
    box->Add(label, 0, wxALL, 5);
    m_inner = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* grid = new wxFlexGridSizer(5, 3, 0, 0);
    grid->SetFlexibleDirection(wxBOTH);
    grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    grid->AddGrowableCol(1);
    auto spacerRow = [&] {
        for (int i = 0; i < 3; ++i)
            spacer(grid, 0, 5);
    };
    spacerRow();
    spacer(grid, 15, 0);
    m_status = new wxStaticText(m_inner, wxID_ANY, lockStatusText(true));
    m_status->Wrap(kStatusWrap);
    grid->Add(m_status, 0, wxALL, 5);
    m_lock = new wxButton(m_inner, kLockButtonId, _("Unlock device..."));
    grid->Add(m_lock, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT | wxALL, 0);
    spacerRow();
    spacer(grid, 15, 0);
    m_reinitializeText = new wxStaticText(
        m_inner, wxID_ANY, _("If you want to disable the encryption on this disk, you need to reinitialize it."));
    m_reinitializeText->Wrap(kStatusWrap);
    grid->Add(m_reinitializeText, 0, wxALL, 5);
    m_reinitialize = new wxButton(m_inner, kReinitializeButtonId, _("Reinitialize"));
    grid->Add(m_reinitialize, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT | wxALL, 0);
    spacerRow();
    m_inner->SetSizer(grid);
    m_inner->Layout();
    grid->Fit(m_inner);
    box->Add(m_inner, 1, wxEXPAND | wxALL, 0);
    SetSizer(box);
    Layout();
    box->Fit(this);
}

void NSHSecurityLockStatus::showLocked(bool locked)
{
    m_lock->SetLabel(locked ? _("Unlock...") : _("Lock..."));
    m_status->SetLabel(lockStatusText(locked));
    m_status->Wrap(kStatusWrap);
    // The sizes each control had are not the ones its new text needs, and the page's own layout
    // does not reach a panel whose size stays the same: every level is laid out again, from the
    // row up to the scrolled panel, and repainted.
    m_lock->InvalidateBestSize();
    m_lock->SetSize(m_lock->GetBestSize());
    m_status->InvalidateBestSize();
    m_inner->InvalidateBestSize();
    m_inner->Layout();
    InvalidateBestSize();
    Layout();
    wxWindow* page = GetParent();
    page->InvalidateBestSize();
    page->Layout();
    wxWindow* repainted = page;
    if (auto* scrolled = dynamic_cast<wxScrolledWindow*>(page->GetParent())) {
        scrolled->Layout();
        scrolled->FitInside();
        repainted = scrolled;
    }
    // The row's own panels were given their sizes by the layouts above only where those changed.
    m_inner->Layout();
    // Inside the scrolled panel the toolkit keeps the widgets' old allocations where the sizes it
    // is given stay the same, so a changed label is drawn in its old room (the text cut, the
    // button an empty box) until the page is shown anew, as a change of drive shows it: it is.
    if (page->IsShown()) {
        page->Hide();
        page->Show();
        if (wxWindow* panel = page->GetParent())
            panel->Layout();
    }
    repainted->Refresh();
    repainted->Update();
}

wxString NSHSecurityLockStatus::statusText() const
{
    wxString text = m_status->GetLabel();
    text.Replace("\n", " ");
    return text;
}
