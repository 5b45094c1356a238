// What the first-administrator and the reset dialog share: a modeless dialog opened for the
// selected drive that runs one chain of requests (NSHSecurityRun) on that drive only, shows the
// run's steps and message line, and ends in the formatting worker of its NSHFormat part. It closes
// when its drive goes, as the run on that drive ends: what is typed there never reaches another
// drive, nor the same drive once it comes back.
#pragma once

#include "security/NSHFormat.h"
#include "security/NSHSecurityDialog.h"
#include "security/NSHSecurityRun.h"

#include <functional>

class NSHRunDialog : public NSHSecurityDialog, public NSHFormat, protected NSHSecurityRunHost {
public:
    NSHRunDialog(NSHSecurityDialogOwner& owner, const std::string& busName, const wxSize& size, long style);
    ~NSHRunDialog() override;

    // Called by the page: buttons enabled, message line removed, fields emptied, shown in front.
    void showDialog();
    // Opening the dialog opens it for the selected drive.
    bool Show(bool show = true) override;
    // The message line; an empty text removes it.
    void showMessage(const wxString& text);
    // The drive went away: its run ends, nothing more is sent or formatted; the dialog, opened
    // for it or running on it, closes.
    void driveGone(const std::string& deviceId) override;
    // Closes the dialog, as driveGone does, when the drive it was opened for is no longer known.
    void closeIfDriveGone();
    // Closes the dialog, as driveGone does, when it was opened for a drive and runs nothing.
    void closeIfIdle();
    bool isRunning() const;

    // How the worker is started: the program's formatting worker unless a test gives another.
    using FormatStarter = std::function<void(NSHFormat& format, const NSHFormatValues& values)>;
    void setFormatStarter(FormatStarter starter) { m_formatStarter = std::move(starter); }
    // What tells whether the format may run: the machine's elevation unless a test gives another.
    void setFormatCheck(NSHFormatCheck check) { m_formatCheck = std::move(check); }

protected:
    virtual NSHSecurityRun& run() = 0;
    virtual const std::vector<wxTextCtrl*>& fields() const = 0;
    // The sizes without and with the message line (invalid: the dialog keeps its size).
    virtual wxSize plainSize() const = 0;
    virtual wxSize messageSize() const = 0;
    void onCancel(wxCommandEvent& event);
    bool escapeAllowed() const override;
    void onEscape() override;
    // Empties the fields, then hides; a running run is cancelled when `cancelRun`.
    void cancel(bool cancelRun);
    // After Cancel or Escape has emptied the fields.
    virtual void entriesCleared() {}
    // The drive the dialog was opened for while the program knows it; null once it has gone.
    NSHDevice* openedForDevice() const;

    // The run's host.
    NSHDevice* findDevice(const std::string& deviceId) override;
    void reattachSecurityPanel() override;
    void showMessage(const std::string& text) override;
    void showStep(NSHRunStep step) override;
    void startFormat(const NSHFormatValues& values) override;
    void reportFailure(const std::string& text) override;
    std::unique_ptr<NSHRepeatingTimer> makeAnswerTimer() override { return makeTimer(); }
    NSHFormatCheck formatCheck() override { return m_formatCheck ? m_formatCheck : NSHSecurityRunHost::formatCheck(); }
    // The run sends its requests with reply-to objects of its own, which hand it their answers.
    bool takeAnswer(const DispatcherMessage&) override { return false; }

    void setControlsEnabled(bool fields, bool buttons);
    void emptyPasswords();

private:
    void openForSelected();

    FormatStarter m_formatStarter;
    NSHFormatCheck m_formatCheck;
    std::string m_openedFor;
};
