// NSHGetMessage: the codes the main program takes from the other programs.
#include "app/NSHGetMessage.h"

#include "app/NSHApp.h"
#include "app/NSHMainWindow.h"
#include "app/model/NSHDevice.h"
#include "common/system/DebugLog.h"

NSHGetMessage::NSHGetMessage(NSHApp* application) : NMNotificationWindow(kMainWindowTitle), m_application(application)
{
}

void NSHGetMessage::onCommand(uint64_t code)
{
    if (code == kCommandFormatEnded) {
        NSHMainWindow* window = m_application->getMainWindow();
        if (NSHDevice* device = window->getSelectedDevice())
            device->setFormatting(false);
        window->reattachSecurityPanel();
    } else if (code == kCommandShowMainWindow) {
        m_application->showMainWindow();
    }
}

void NSHGetMessage::onCopyData(uint64_t code, const std::string& deviceId)
{
    // The drive and panel selections of a show-panel request stay inside the program: those
    // codes are never taken from another process.
    if (code == kCopyDataSelectPanel || code == kCopyDataSelectDevice) {
        logMessage("NSHGetMessage: code %llu from another program ignored", static_cast<unsigned long long>(code));
        return;
    }
    m_application->showDevicePanel(code, deviceId);
}

void NSHGetMessage::onDestroy()
{
    wxTheApp->ExitMainLoop();
}
