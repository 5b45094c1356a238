// The modeless dialogs that run a security chain.
#include "security/NSHRunDialog.h"

#include "ui/NSHMain.h"
#include "devicemodel/NSHDevice.h"
#include "security/NSHProgramFormatHost.h"
#include "common/system/DebugLog.h"

#include <wx/button.h>
#include <wx/textctrl.h>

NSHRunDialog::NSHRunDialog(NSHSecurityDialogOwner& owner, const std::string& busName, const wxSize& size, long style)
    : NSHSecurityDialog(owner, busName, size, style)
{
    // The message line tells of successes as well as failures.
    setLineColour(wxNullColour);
}

NSHRunDialog::~NSHRunDialog() = default;

void NSHRunDialog::showDialog()
{
    // Brought up again from another drive's page, an idle dialog is that drive's from now on.
    if (IsShown() && !isRunning())
        openForSelected();
    m_cancel->Enable();
    m_action->Enable();
    showMessage(wxString());
    for (wxTextCtrl* field : fields())
        emptyField(field);
    Show();
    Raise();
}

bool NSHRunDialog::Show(bool show)
{
    if (show && !IsShown())
        openForSelected();
    return NSHSecurityDialog::Show(show);
}

void NSHRunDialog::openForSelected()
{
    NSHDevice* selected = selectedDevice();
    m_openedFor = selected ? selected->getId() : std::string();
}

void NSHRunDialog::showMessage(const wxString& text)
{
    setErrorLine(text, plainSize(), messageSize());
}

void NSHRunDialog::driveGone(const std::string& deviceId)
{
    NSHSecurityDialog::driveGone(deviceId);
    const bool itsDrive = deviceId == m_openedFor || (run().isRunning() && run().deviceId() == deviceId);
    run().driveGone(deviceId);
    if (!itsDrive)
        return;
    m_openedFor.clear();
    if (IsShown()) {
        logMessage("%s : its drive went; the dialog closes\n", name().c_str());
        cancel(false);
    }
}

void NSHRunDialog::closeIfDriveGone()
{
    if (run().isRunning() && !findDevice(run().deviceId()))
        driveGone(run().deviceId());
    if (!m_openedFor.empty() && !openedForDevice())
        driveGone(m_openedFor);
}

void NSHRunDialog::closeIfIdle()
{
    if (!run().isRunning() && !m_openedFor.empty())
        driveGone(m_openedFor);
}

NSHDevice* NSHRunDialog::openedForDevice() const
{
    return NSHSecurityDialog::findDevice(m_openedFor);
}

bool NSHRunDialog::isRunning() const
{
    return const_cast<NSHRunDialog*>(this)->run().isRunning();
}

void NSHRunDialog::onCancel(wxCommandEvent&)
{
    cancel(true);
}

bool NSHRunDialog::escapeAllowed() const
{
    // While a run is under way Escape does what Cancel does: before the run has changed anything
    // (Cancel still enabled) it ends the run; once Cancel is disabled it is ignored, as Cancel is,
    // and never hides the dialog while the run goes on.
    return NSHSecurityDialog::escapeAllowed() && (!isRunning() || m_cancel->IsEnabled());
}

void NSHRunDialog::onEscape()
{
    cancel(m_cancel->IsEnabled());
}

void NSHRunDialog::cancel(bool cancelRun)
{
    if (cancelRun)
        run().cancel();
    for (wxTextCtrl* field : fields())
        emptyField(field);
    entriesCleared();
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

void NSHRunDialog::setControlsEnabled(bool fields, bool buttons)
{
    for (wxTextCtrl* field : this->fields())
        field->Enable(fields);
    m_cancel->Enable(buttons);
    m_action->Enable(buttons);
}

void NSHRunDialog::emptyPasswords()
{
    // With its change event, so that a strength gauge falls back to 0.
    for (wxTextCtrl* field : fields())
        if (field->HasFlag(wxTE_PASSWORD))
            field->SetValue(wxEmptyString);
}

void NSHRunDialog::showStep(NSHRunStep step)
{
    switch (step) {
    case NSHRunStep::Busy:
        // A message of an earlier try no longer applies.
        showMessage(wxString());
        setControlsEnabled(false, false);
        startSpinner();
        break;
    case NSHRunStep::Confirmed:
        stopSpinner();
        break;
    case NSHRunStep::Hidden:
        // The run goes on without the dialog; nothing typed stays behind in a hidden window.
        stopSpinner();
        for (wxTextCtrl* field : fields())
            emptyField(field);
        closeDialog();
        break;
    case NSHRunStep::Failed:
        // The run has wiped the password it was given: the user types it again.
        stopSpinner();
        emptyPasswords();
        setControlsEnabled(true, true);
        focusForRetry();
        break;
    case NSHRunStep::Formatting:
        stopSpinner();
        setControlsEnabled(true, false);
        break;
    }
}

void NSHRunDialog::startFormat(const NSHFormatValues& values)
{
    if (m_formatStarter) {
        m_formatStarter(*this, values);
        return;
    }
    if (!startFormatThread(values, makeProgramFormatHost())) {
        // A worker of an earlier run still formats: this run's drive leaves its formatting state.
        logMessage("%s : a formatting worker still runs; the disk is not formatted\n", name().c_str());
        formatRunEnded(values.deviceId);
    }
}

void NSHRunDialog::reportFailure(const std::string& text)
{
    // Back for the drive of its run, whatever is selected now.
    NSHSecurityDialog::Show();
    Raise();
    showMessage(text);
}
