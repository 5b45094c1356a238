// What the first-administrator and the reset dialog share: a modeless dialog that runs one chain
// of requests (NSHSecurityRun) bound to the drive chosen at the click, shows the run's steps and
// message line, and ends in the formatting worker of its NSHFormat part.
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
    // The message line; an empty text removes it.
    void showMessage(const wxString& text);
    void performMessage(const DispatcherMessage& message) override;
    // The drive went away: its run ends, nothing more is sent or formatted.
    void driveGone(const std::string& deviceId);
    bool isRunning() const;

    // How the worker is started: the program's formatting worker unless a test gives another.
    using FormatStarter = std::function<void(NSHFormat& format, const NSHFormatValues& values)>;
    void setFormatStarter(FormatStarter starter) { m_formatStarter = std::move(starter); }

protected:
    virtual NSHSecurityRun& run() = 0;
    virtual const std::vector<wxTextCtrl*>& fields() const = 0;
    // The sizes without and with the message line (invalid: the dialog keeps its size).
    virtual wxSize plainSize() const = 0;
    virtual wxSize messageSize() const = 0;
    void onCancel(wxCommandEvent& event);
    void onEscape() override;
    // Empties the fields, then hides; a running run is cancelled when `cancelRun`.
    void cancel(bool cancelRun);
    // After Cancel or Escape has emptied the fields.
    virtual void entriesCleared() {}

    // The run's host.
    NSHDevice* findDevice(const std::string& deviceId) override;
    void reattachSecurityPanel() override;
    void showMessage(const std::string& text) override;
    void showStep(NSHRunStep step) override;
    void startFormat(const NSHFormatValues& values) override;
    void reportFailure(const std::string& text) override;
    std::unique_ptr<NSHRepeatingTimer> makeAnswerTimer() override { return makeTimer(); }

    void setControlsEnabled(bool fields, bool buttons);
    void emptyPasswords();

private:
    FormatStarter m_formatStarter;
};
