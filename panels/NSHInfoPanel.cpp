// NSHInfoPanel: the stand-in's title and panel number.
#include "panels/NSHInfoPanel.h"

#include "app/model/NSHMainViewController.h"

NSHInfoPanel::NSHInfoPanel(wxWindow* parent, wxWindowID id)
    : NSHStandInPanel(parent, id, kPanelInfo, _("Info panel"))
{
}
