// The shared frame of the lock and unlock windows.
#include "statusitem/NSHDriveWindow.h"

#include "ui/NSHMain.h"
#include "ui/NSHResources.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "common/bus/DispatcherRoot.h"
#include "common/system/DebugLog.h"
#include "security/NSHDiskVolumes.h"
#include "statusitem/NSHStatusItem.h"

#include <wx/app.h>
#include <wx/panel.h>
#include <wx/statbmp.h>

namespace {

DispatcherRoot& applicationRoot()
{
    return *nshMain().getDispatcherRoot();
}

} // namespace

NSHDriveWindow::NSHDriveWindow(NSHStatusItem* owner, const std::string& busName)
    : wxFrame(nullptr, wxID_ANY, "Nemro Storage Hub", wxDefaultPosition, wxSize(400, 250),
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      DispatcherObject(applicationRoot(), busName), m_owner(owner)
{
    SetIcons(programIcons("IDI_MAINICON"));
    SetBackgroundColour(wxColour(232, 232, 232));
    m_panel = new wxPanel(this);
    m_panel->SetBackgroundColour(wxColour(232, 232, 232));
    Bind(wxEVT_CLOSE_WINDOW, &NSHDriveWindow::onClose, this);
}

NSHDriveWindow::~NSHDriveWindow() = default;

NSHDevice* NSHDriveWindow::device() const
{
    NSHDeviceArrayController* controller = m_owner->controller();
    return controller && !m_deviceId.empty() ? controller->findDevice(m_deviceId) : nullptr;
}

void NSHDriveWindow::keepDisk()
{
    NSHDevice* drive = device();
    m_diskNumber = drive ? drive->getDiskNumber() : -1;
    m_diskPath.clear();
}

void NSHDriveWindow::rescanThen(std::function<void()> done)
{
    int disk = m_diskNumber;
    std::string path = m_diskPath;
    if (!work([disk, path] { rescanAndRefreshDisk(disk, realDiskPause(), path); }, std::move(done)))
        logMessage("NSHDriveWindow : a disk job is still running\n");
}

void NSHDriveWindow::closeLockWindows()
{
    m_owner->closeLockWindows();
}

void NSHDriveWindow::sendToDrive(const std::string& command, const std::vector<std::string>& arguments)
{
    root().sendToService(m_deviceId, name(), command, arguments);
}

void NSHDriveWindow::onClose(wxCloseEvent&)
{
    closeLockWindows();
}

wxStaticBitmap* lockPicture(wxWindow* parent)
{
    wxImage image = loadPngResource("LOCK_ICON", "PNG");
    if (image.IsOk())
        image.Rescale(64, 64, wxIMAGE_QUALITY_HIGH);
    return new wxStaticBitmap(parent, wxID_ANY, wxBitmap(image));
}

wxBitmap progressPicture(const char* name)
{
    return wxBitmap(loadPngResource(name, "PNG"));
}
