// The lock run: dismount on the worker, the lock request, the answer and the rescan on the worker.
#include "statusitem/NSHLockWindow.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHText.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/DebugLog.h"
#include "security/NSHDialogEvent.h"
#include "security/NSHDiskVolumes.h"
#include "security/NSHErrorUnmount.h"

#include <wx/statbmp.h>

#include "controls/NMProgressIndicator.h"

#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace v = vocabulary;

NSHLockWindow::NSHLockWindow(NSHStatusItem* owner) : NSHDriveWindow(owner, "Lock_DispatcherObject")
{
    m_errorUnmount = new NSHErrorUnmount(this);
    Bind(NSH_EVT_DIALOG_FORCE, &NSHLockWindow::onForceUnmount, this, kDialogForceId);
    Bind(NSH_EVT_DIALOG_RETRY, &NSHLockWindow::onRetryUnmount, this, kDialogRetryId);
    Bind(NSH_EVT_DIALOG_CANCEL, &NSHLockWindow::onCancelUnmount, this, kDialogCancelId);

    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(15);
    column->Add(lockPicture(m_panel), 0, wxALIGN_CENTER | wxALL, 5);
    column->AddSpacer(5);
    m_message = new wxStaticText(m_panel, wxID_ANY, wxString::FromUTF8(translateText("Unmounting volumes...")),
                                 wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
    column->Add(m_message, 0, wxEXPAND | wxALL, 5);
    column->AddSpacer(5);
    wxBitmap spinnerPicture = progressPicture("PROGRESS-32");
    auto* spinnerPanel = new wxPanel(m_panel);
    spinnerPanel->SetMinSize(spinnerPicture.GetSize() + wxSize(10, 10));
    m_spinner = new NMProgressIndicator(spinnerPanel, spinnerPicture, wxPoint(5, 5));
    m_spinner->Hide();
    column->Add(spinnerPanel, 0, wxALIGN_CENTER);
    column->AddSpacer(15);
    m_panel->SetSizer(column);
    Centre(wxBOTH);
}

NSHLockWindow::~NSHLockWindow()
{
    Unbind(NSH_EVT_DIALOG_FORCE, &NSHLockWindow::onForceUnmount, this, kDialogForceId);
    Unbind(NSH_EVT_DIALOG_RETRY, &NSHLockWindow::onRetryUnmount, this, kDialogRetryId);
    Unbind(NSH_EVT_DIALOG_CANCEL, &NSHLockWindow::onCancelUnmount, this, kDialogCancelId);
    m_errorUnmount->Destroy();
}

void NSHLockWindow::showForDevice(const std::string& deviceId)
{
    setDeviceId(deviceId);
    startLock();
}

void NSHLockWindow::showMessage(const wxString& text, bool spinning)
{
    m_message->SetLabel(text);
    m_spinner->Show(spinning);
    if (spinning)
        m_spinner->start();
    else
        m_spinner->stop();
    m_panel->Layout();
}

void NSHLockWindow::startLock()
{
    Show();
    Raise();
    showMessage(wxString::FromUTF8(translateText("Unmounting volumes...")), true);
    if (!device()) {
        deviceGone();
        return;
    }
    if (isWorking())
        return;
    keepDisk();
    m_running = true;
    int disk = m_diskNumber;
    auto path = std::make_shared<std::string>();
    auto dismounted = std::make_shared<bool>(false);
    work(
        [disk, path, dismounted] {
            *path = diskPathOfNumber(disk);
            *dismounted = lockAndDismountDiskVolumes(disk, *path);
        },
        [this, path, dismounted] {
            m_diskPath = *path;
            dismountDone(*dismounted);
        });
}

void NSHLockWindow::dismountDone(bool dismounted)
{
    if (!device()) {
        deviceGone();
        return;
    }
    if (dismounted) {
        sendLock();
        return;
    }
    // A volume is busy: the user decides, the window counting down to forcing.
    m_errorUnmount->showFailure(true);
}

void NSHLockWindow::sendLock()
{
    if (!device()) {
        deviceGone();
        return;
    }
    m_running = true;
    sendToDrive(v::kLock, {});
}

void NSHLockWindow::performMessage(const DispatcherMessage& message)
{
    if (message.command() != v::resultName(v::kLock)) {
        logMessage("NSLockWindows received a wrong message from service (should not happen)");
        return;
    }
    if (!m_running)
        return;
    bool locked = !message.arguments().empty() && parseInt32(message.arguments()[0]).value_or(0) == 1;
    rescanThen([this, locked] { lockAnswered(locked); });
}

void NSHLockWindow::lockAnswered(bool locked)
{
    // The drive went while the rescan ran: the window goes on saying so.
    if (!m_running)
        return;
    m_running = false;
    if (locked) {
        closeLockWindows();
        return;
    }
    logMessage("Lock has failed");
    showMessage(wxString::FromUTF8(translateText("The device could not be locked.")), false);
}

void NSHLockWindow::deviceGone()
{
    m_running = false;
    m_errorUnmount->Hide();
    showMessage(wxString::FromUTF8(translateText("The device is no longer connected.")), false);
}

wxString NSHLockWindow::messageText() const
{
    return m_message->GetLabel();
}

bool NSHLockWindow::isSpinning() const
{
    return m_spinner->IsShown() && m_spinner->isRunning();
}

void NSHLockWindow::onForceUnmount(wxCommandEvent&)
{
    sendLock();
}

void NSHLockWindow::onRetryUnmount(wxCommandEvent&)
{
    startLock();
}

void NSHLockWindow::onCancelUnmount(wxCommandEvent&)
{
    m_running = false;
    closeLockWindows();
}
