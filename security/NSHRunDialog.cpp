// The modeless dialogs that run a security chain.
#include "security/NSHRunDialog.h"

#include "app/NSHMain.h"
#include "common/system/DebugLog.h"

#include <wx/button.h>
#include <wx/textctrl.h>

NSHRunDialog::NSHRunDialog(NSHSecurityDialogOwner& owner, const std::string& busName, const wxSize& size, long style)
    : NSHSecurityDialog(owner, busName, size, style)
{
}

NSHRunDialog::~NSHRunDialog() = default;

void NSHRunDialog::showDialog()
{
    m_cancel->Enable();
    m_action->Enable();
    showMessage(wxString());
    for (wxTextCtrl* field : fields())
        emptyField(field);
    Show();
    Raise();
}

void NSHRunDialog::showMessage(const wxString& text)
{
    setErrorLine(text, plainSize(), messageSize());
}

void NSHRunDialog::performMessage(const DispatcherMessage& message)
{
    if (!run().takeAnswer(message))
        logMessage("%s received a wrong message from service (should not happen)\n", name().c_str());
}

void NSHRunDialog::driveGone(const std::string& deviceId)
{
    run().driveGone(deviceId);
}

bool NSHRunDialog::isRunning() const
{
    return const_cast<NSHRunDialog*>(this)->run().isRunning();
}

std::string NSHRunDialog::runDeviceId() const
{
    return const_cast<NSHRunDialog*>(this)->run().deviceId();
}

void NSHRunDialog::onCancel(wxCommandEvent&)
{
    cancel(true);
}

void NSHRunDialog::onCharHook(wxKeyEvent& event)
{
    if (event.GetKeyCode() == WXK_ESCAPE && escapeAllowed())
        cancel(false);
    event.Skip();
}

void NSHRunDialog::cancel(bool cancelRun)
{
    if (cancelRun)
        run().cancel();
    for (wxTextCtrl* field : fields())
        emptyField(field);
    closeDialog();
}

NSHDevice* NSHRunDialog::findDevice(const std::string& deviceId)
{
    return NSHSecurityDialog::findDevice(deviceId);
}

void NSHRunDialog::reattachSecurityPanel()
{
    nshMain().reattachSecurityPanel();
}

void NSHRunDialog::showMessage(const std::string& text)
{
    showMessage(securityText(text.c_str()));
}

void NSHRunDialog::showStep(NSHRunStep) {}

void NSHRunDialog::startFormat(const NSHFormatValues& values)
{
    if (m_formatStarter)
        m_formatStarter(*this, values);
}

void NSHRunDialog::reportFailure(const std::string& text)
{
    Show();
    showMessage(text);
}
