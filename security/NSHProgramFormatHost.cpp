// The main program's answers to the formatting worker.
#include "security/NSHProgramFormatHost.h"

#include "ui/NSHMain.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "common/system/DebugLog.h"
#include "panels/NSHMessageBox.h"
#include "platform/shell/ShellExecution.h"
#include "platform/shell/ToolRun.h"

#include <wx/translation.h>

namespace {

wxWindow* boxOwner()
{
    return wxTheApp ? wxTheApp->GetTopWindow() : nullptr;
}

} // namespace

void formatRunEnded(const std::string& deviceId)
{
    NSHDeviceArrayController* devices = nshMain().getDeviceArrayController();
    if (NSHDevice* device = devices ? devices->findDevice(deviceId) : nullptr)
        device->setFormatting(false);
    else
        logMessage("formatRunEnded : the formatted drive is gone\n");
    nshMain().reattachSecurityPanel();
}

std::shared_ptr<NSHGuiFormatHost> makeProgramFormatHost()
{
    NSHGuiFormatHost::Handlers handlers;
    // The panels' boxes: a test answers them through the panels' handler.
    handlers.inform = [](const std::string& message) {
        showPanelMessage(boxOwner(), wxGetTranslation(wxString::FromUTF8(message)), "Nemro Storage Hub",
                         wxOK | wxICON_INFORMATION);
    };
    handlers.askReformat = [](const std::string& reason) {
        // The reason comes first: the question that ends the box stays the one Yes and No answer.
        wxString text = wxGetTranslation(wxString::FromUTF8(kReformatQuestion));
        if (!reason.empty())
            text = wxGetTranslation(wxString::FromUTF8(reason)) + "\n\n" + text;
        return showPanelMessage(boxOwner(), text, "Nemro Storage Hub", wxYES_NO | wxICON_INFORMATION) == wxYES;
    };
    handlers.openDiskManagement = [] {
        if (int error = nsh::shell::shellOpen(nsh::shell::systemFolder() / "diskmgmt.msc"))
            logMessage("NSHFormat : disk management could not open (%d)\n", error);
    };
    handlers.formatEnded = [](const std::string& deviceId, bool) { formatRunEnded(deviceId); };
    return std::make_shared<NSHGuiFormatHost>(std::move(handlers));
}
