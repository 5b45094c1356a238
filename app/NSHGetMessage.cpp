// NSHGetMessage: the codes the main program takes from the other programs.
#include "app/NSHGetMessage.h"

#include "app/NSHApp.h"
#include "common/system/DebugLog.h"

NSHGetMessage::NSHGetMessage(NSHApp* application) : NMNotificationWindow(kMainWindowTitle), m_application(application)
{
}

void NSHGetMessage::onCommand(uint64_t code)
{
    if (code == kCommandFormatEnded) {
        // A formatting run hands its end to the GUI thread itself, with its own drive; the code
        // from another program would clear the flag of whichever drive is selected.
        logMessage("NSHGetMessage: code %llu from another program ignored", static_cast<unsigned long long>(code));
    } else if (code == kCommandShowMainWindow) {
        m_application->showMainWindow();
    } else if (code == kCommandActivateMainWindow) {
        m_application->activateMainWindow();
    }
}

void NSHGetMessage::onRequest(uint64_t code, const std::string& deviceId, std::optional<uint64_t> made)
{
    // The drive and panel selections of a show-panel request stay inside the program: those
    // codes are never taken from another process.
    if (code == kCopyDataSelectPanel || code == kCopyDataSelectDevice) {
        logMessage("NSHGetMessage: code %llu from another program ignored", static_cast<unsigned long long>(code));
        return;
    }
    m_application->showDevicePanel(code, deviceId, made);
}

void NSHGetMessage::onDestroy()
{
    wxTheApp->ExitMainLoop();
}
