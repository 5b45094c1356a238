// NSHShortcutPanel: the stand-in's title and panel number.
#include "panels/NSHShortcutPanel.h"

#include "app/model/NSHMainViewController.h"

NSHShortcutPanel::NSHShortcutPanel(wxWindow* parent, wxWindowID id)
    : NSHStandInPanel(parent, id, kPanelShortcut, _("Shortcut panel"))
{
}
