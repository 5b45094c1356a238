// NSHEcoManagementPanel: the stand-in's title and panel number.
#include "panels/NSHEcoManagementPanel.h"

#include "app/model/NSHMainViewController.h"

NSHEcoManagementPanel::NSHEcoManagementPanel(wxWindow* parent, wxWindowID id)
    : NSHStandInPanel(parent, id, kPanelEco, _("Eco panel"))
{
}
