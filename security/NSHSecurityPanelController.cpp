// NSHSecurityPanelController: the stand-in's title, panel number and hidden pages.
#include "security/NSHSecurityPanelController.h"

#include "app/model/NSHMainViewController.h"
#include "security/NSHSecurityPanel.h"

NSHSecurityPanelController::NSHSecurityPanelController(wxWindow* parent, wxWindowID id)
    : NSHStandInPanel(parent, id, kPanelEncryption, _("Encryption panel")),
      m_enabled(new NSHSecurityPanel(this, id)),
      m_disabled(new NSHSecurityPanel(this, id))
{
    m_enabled->Hide();
    m_disabled->Hide();
}
