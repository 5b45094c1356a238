// The window shown when the volumes of a drive could not be unmounted before a security change:
// retry after closing open files, cancel, or force the unmount (by itself after five seconds in
// its forcing mode). It unmounts nothing: it posts the decision to its owner (NSHDialogEvent).
#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

class wxButton;
class wxStaticText;

class NSHErrorUnmount : public wxFrame {
public:
    static constexpr int kCountdownSeconds = 5;

    explicit NSHErrorUnmount(wxEvtHandler* owner);
    ~NSHErrorUnmount() override;

    // Shows the window for one decision: counting down to a forced unmount (force), or asking.
    void showFailure(bool force);

    // One second of the countdown, as the timer delivers it.
    void tick();
    bool isCounting() const { return m_timer.IsRunning(); }
    int secondsLeft() const { return m_secondsLeft; }
    wxString messageText() const;
    bool isRetryShown() const;

    wxButton* getRetryButton() const { return m_retry; }
    wxButton* getCancelButton() const { return m_cancel; }
    wxButton* getForceButton() const { return m_force; }

private:
    void onClose(wxCloseEvent& event);
    void onCancel(wxCommandEvent& event);
    void onRetry(wxCommandEvent& event);
    void onForceUnmount(wxCommandEvent& event);
    void onTimer(wxTimerEvent& event);
    void decide(wxEventType type, int id);
    void showCountdown();

    wxEvtHandler* m_owner;
    wxButton* m_retry = nullptr;
    wxButton* m_cancel = nullptr;
    wxButton* m_force = nullptr;
    wxStaticText* m_title = nullptr;
    wxStaticText* m_message = nullptr;
    wxTimer m_timer;
    int m_secondsLeft = 0;

    wxDECLARE_EVENT_TABLE();
};
