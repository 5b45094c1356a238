// NSHSecurityFormattingPanel: the centred message and the turning indicator.
#include "security/NSHSecurityFormattingPanel.h"

#include "ui/NSHResources.h"
#include "devicemodel/NSHDevice.h"
#include "controls/NMProgressIndicator.h"
#include "security/NSHSecurityPanelController.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

// Stacks a message and an indicator between two stretching spacers, so the pair stays centred at
// any page height. The label starts empty until update finds a formatting drive; startIndicator
// works independently of it, so the indicator can turn before there is any text.
NSHSecurityFormattingPanel::NSHSecurityFormattingPanel(NSHSecurityPanelController* controller, wxWindowID id)
    : NSHSecurityPanel(controller, id)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(0, 0, 1, wxEXPAND, 5);
    m_message = new wxStaticText(this, wxID_ANY, wxEmptyString);
    sizer->Add(m_message, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
    m_indicator = new NMProgressIndicator(this, wxBitmap(loadPngResource("PROGRESS-32", "PNG")), wxDefaultPosition);
    sizer->Add(m_indicator, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
    sizer->Add(0, 0, 1, wxEXPAND, 5);
    SetSizer(sizer);
    Layout();
}

// A null drive, or one that is not formatting, leaves the label unchanged. The layout runs again
// because the new text is wider.
void NSHSecurityFormattingPanel::update(NSHDevice* device)
{
    if (!device || !device->isFormatting())
        return;
    m_message->SetLabel(_("The disk is being formatted"));
    Layout();
}

void NSHSecurityFormattingPanel::startIndicator()
{
    m_indicator->showRunning(true);
    Layout();
}

wxString NSHSecurityFormattingPanel::messageText() const
{
    return m_message->GetLabel();
}
