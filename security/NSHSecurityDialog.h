// What the five security dialogs share: a caption dialog with the security panel's background, a
// bus object for the service's answers, requests sent to one drive (known by its id, looked up at
// each use so a drive that went is never used), the error line above the button row, and the
// button row with its spinner.
#pragma once

#include "app/model/NSHRepeatingTimer.h"
#include "common/bus/DispatcherObject.h"

#include <wx/dialog.h>

#include <memory>
#include <string>
#include <vector>

class NMProgressIndicator;
class NSHDevice;
class NSHSecurityDialogOwner;
class wxBoxSizer;
class wxButton;
class wxPanel;
class wxSizer;
class wxStaticText;
class wxTextCtrl;

class NSHSecurityDialog : public wxDialog, public DispatcherObject {
public:
    NSHSecurityDialog(NSHSecurityDialogOwner& owner, const std::string& busName, const wxSize& size, long style);
    ~NSHSecurityDialog() override;

    // The error (or message) line's text, and whether it is shown.
    wxString errorText() const;
    bool isErrorShown() const { return m_error != nullptr; }
    // True while the spinner is shown (a request runs).
    bool isBusy() const;
    wxButton* getCancelButton() const { return m_cancel; }
    wxButton* getActionButton() const { return m_action; }

    // Tests give timers they fire by hand; the dialogs run on the toolkit's timers otherwise.
    void setTimerFactory(NSHTimerFactory factory) { m_timers = std::move(factory); }

protected:
    // The selected drive of the main window, and a drive by its id (null when it has gone).
    static NSHDevice* selectedDevice();
    static NSHDevice* findDevice(const std::string& deviceId);
    void sendToDrive(const std::string& deviceId, const std::string& command, const std::vector<std::string>& arguments);
    std::unique_ptr<NSHRepeatingTimer> makeTimer() const;

    // The button row: flexible space, the spinner's place, Cancel and the action button.
    wxSizer* makeButtonRow(int cancelId, int actionId, const wxString& actionLabel);
    // The error line: a row of its own just above the button row (placed at `row` of the main
    // sizer), the text 150 pixels from the left; an empty text removes it. `withError` is the
    // dialog's size while a line is shown, `plain` without one (an invalid size keeps the size).
    void setErrorLine(const wxString& text, const wxSize& plain, const wxSize& withError);
    void startSpinner();
    void stopSpinner();
    // Hides the dialog, ending its modal run when it has one.
    void closeDialog();
    // Empties a field without a change event.
    static void emptyField(wxTextCtrl* field);

    NSHSecurityDialogOwner& m_owner;
    wxBoxSizer* m_main = nullptr;
    wxButton* m_cancel = nullptr;
    wxButton* m_action = nullptr;
    NMProgressIndicator* m_spinner = nullptr;

private:
    wxPanel* m_errorRow = nullptr;
    wxStaticText* m_error = nullptr;
    wxSizer* m_buttonRow = nullptr;
    NSHTimerFactory m_timers;
};

// A dialog text through the translation catalog.
wxString securityText(const char* english);
