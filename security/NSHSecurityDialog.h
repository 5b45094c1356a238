// What the five security dialogs share: a caption dialog with the security panel's background, a
// bus object named after the dialog, requests sent to one drive (known by its id, looked up at
// each use so a drive that went is never used), each with a reply-to object of its own, the error
// line above the button row, and the button row with its spinner.
#pragma once

#include "devicemodel/NSHRepeatingTimer.h"
#include "common/bus/DispatcherObject.h"
#include "security/NSHPendingRequest.h"
#include "security/NSHRequestReplies.h"
#include "ui/NSHWindowPlacement.h"

#include <wx/dialog.h>

#include <memory>
#include <string>
#include <vector>

class NMProgressIndicator;
class NSHDevice;
class NSHUser;
class NSHSecurityDialogOwner;
class wxBoxSizer;
class wxButton;
class wxPanel;
class wxSizer;
class wxStaticText;
class wxGauge;
class wxTextCtrl;

class NSHSecurityDialog : public wxDialog, public DispatcherObject {
public:
    NSHSecurityDialog(NSHSecurityDialogOwner& owner, const std::string& busName, const wxSize& size, long style);
    ~NSHSecurityDialog() override;

    // Each time it appears the dialog is centred on its owner: made once with the page, it would
    // otherwise keep where it was first placed, or open at the screen's corner under a window
    // manager.
    bool Show(bool show = true) override;

    // The error (or message) line's text, and whether it is shown.
    wxString errorText() const;
    bool isErrorShown() const;
    // True while the spinner is shown (a request runs).
    bool isBusy() const;
    wxButton* getCancelButton() const { return m_cancel; }
    wxButton* getActionButton() const { return m_action; }

    // Tests give timers they fire by hand; the dialogs run on the toolkit's timers otherwise.
    void setTimerFactory(NSHTimerFactory factory) { m_timers = std::move(factory); }
    // The drive went away.
    virtual void driveGone(const std::string& deviceId) { (void)deviceId; }
    // A message to the dialog's own bus name: no request names it as its reply-to, so it is no
    // answer; it is logged and changes nothing.
    void performMessage(const DispatcherMessage& message) override;

protected:
    // Escape: when the dialog allows it, onEscape runs once the key's own dispatch has ended (the
    // dialog may hide then). Modal dialogs allow it while no request runs.
    virtual bool escapeAllowed() const { return !isBusy(); }
    virtual void onEscape() = 0;

    // The selected drive of the main window, and a drive by its id (null when it has gone).
    static NSHDevice* selectedDevice();
    static NSHDevice* findDevice(const std::string& deviceId);
    // The request goes with a reply-to object of its own; the request before it, if one still
    // waits, ends (its answer will reach nothing).
    void sendToDrive(const std::string& deviceId, const std::string& command, const std::vector<std::string>& arguments);
    // A message at the reply-to object of the request now waiting; true when it was that
    // request's answer (the request then ends), false when it leaves the request waiting.
    virtual bool takeAnswer(const DispatcherMessage& message) = 0;
    std::unique_ptr<NSHRepeatingTimer> makeTimer() const;

    // The button row: flexible space, the spinner's place, Cancel and the action button.
    wxSizer* makeButtonRow(int cancelId, int actionId, const wxString& actionLabel);
    // The error line: a row of its own just above the button row (placed at `row` of the main
    // sizer), the text 150 pixels from the left; an empty text removes it. `withError` is the
    // dialog's size while a line is shown, `plain` without one (an invalid size keeps the size).
    void setErrorLine(const wxString& text, const wxSize& plain, const wxSize& withError);
    // The line's text colour: an error red unless the dialog shows other messages on it too.
    void setLineColour(const wxColour& colour) { m_lineColour = colour; }
    void startSpinner();
    void stopSpinner();
    // Hides the dialog, ending its modal run when it has one.
    void closeDialog();
    // Empties a field without a change event; emptying the password of the strength gauge brings
    // the gauge to 0.
    void emptyField(wxTextCtrl* field);
    // A text field limited to 16 characters (masked for a password), with the given id.
    wxTextCtrl* makeEntryField(wxWindow* parent, int id, bool password);
    // A row of the dialog: the label right-aligned and its control, equal widths, between flexible
    // spaces of half that width each.
    void addFieldRow(const wxString& label, wxWindow* control, wxStaticText** labelOut = nullptr);
    // The dialogs with a strength gauge: the gauge shows the strength of what `password` holds,
    // 0 whenever it is emptied.
    void setStrengthGauge(wxGauge* gauge, wxTextCtrl* password);
    // Their rule, run on every change of their fields: a forbidden character (or one the code page
    // cannot hold) in any field empties them all without further events, so the gauge falls to 0;
    // otherwise the gauge shows the password's strength.
    void checkEntries(const std::vector<wxTextCtrl*>& fields);
    // The keyboard focus once the dialog has told of a refusal (a wrong entry, a failed or
    // unanswered request), taken when the current handler has returned and the controls are back:
    // the first entry field, in the dialog's order, that is enabled and empty (the one to type
    // again); with none, the default button when it is enabled; else the first enabled field, else
    // Cancel. The focus is never left on a disabled control, where typing and Escape are lost.
    void focusForRetry();
    // The size given, grown where the dialog's contents need more in this toolkit's fonts.
    void setSizeAtLeast(const wxSize& size);
    // The request now waiting is given up (no answer came in time, or the user cancelled): its
    // answer, should it still come, reaches nothing; the drive's state is read again, since the
    // request may have been carried out unseen.
    void giveUpAnswer(const std::string& deviceId);

    // The message shown when the drive does not answer within the bounded wait.
    static wxString noAnswerText();
    // The message shown when a login is asked of a locked drive.
    static wxString lockedText();

    NSHSecurityDialogOwner& m_owner;
    wxBoxSizer* m_main = nullptr;
    wxButton* m_cancel = nullptr;
    wxButton* m_action = nullptr;
    NMProgressIndicator* m_spinner = nullptr;

private:
    void onCharHook(wxKeyEvent& event);
    void pressActionButton();
    void onSize(wxSizeEvent& event);
    // True when the client area gives the contents the room they need.
    bool fitsContents() const;
    void applyRetryFocus();

    wxPanel* m_errorRow = nullptr;
    wxStaticText* m_error = nullptr;
    wxSizer* m_buttonRow = nullptr;
    NSHTimerFactory m_timers;
    NSHRequestReplies m_replies;
    wxColour m_lineColour{180, 0, 0};
    bool m_growPending = false;
    bool m_focusPending = false;
    wxGauge* m_strengthGauge = nullptr;
    wxTextCtrl* m_strengthPassword = nullptr;
    NSHWindowPlacement m_placement{*this};
};

// A dialog text through the translation catalog.
wxString securityText(const char* english);
