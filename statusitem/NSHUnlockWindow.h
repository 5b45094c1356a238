// The status item's login window for a locked encrypted drive: a user name and a password, the
// user found among the drive's users, "Command_Unlock" sent, and the window closes on success or
// shows "Wrong password".
// An unlock asked for another drive while the window serves one (its login being typed, or its
// answer or rescan awaited) waits its turn, shown as waiting; once the drive is unlocked, or the
// user cancels it, the window serves the next drive instead of closing. As soon as two drives were
// asked, it names the drive it is for. An unlock that could not be sent, or whose service went away,
// gives the entry back at once with the reason; one unanswered within the bounded wait ends by the
// drive's lock state: the entry comes back with the window's failure text meanwhile, and the window
// is done with the drive when that state, the unlock's late answer or the drive's lock state as the
// program learns it says unlocked. With drives waiting, the window moves on
// to the next one with the word why instead of giving the entry back.
#pragma once

#include "statusitem/NSHDriveWindow.h"

class NMProgressIndicator;
class wxButton;
class wxTextCtrl;

class NSHUnlockWindow final : public NSHDriveWindow {
public:
    explicit NSHUnlockWindow(NSHStatusItem* owner);

    // Serves the drive, or, while an unlock runs for another drive, has it wait its turn.
    void showForDevice(const std::string& deviceId);
    void reset();
    void showError(const wxString& text);
    void performMessage(const DispatcherMessage& message) override;
    void deviceGone() override;
    std::vector<std::string> unfinishedDrives() const override;

    // The OK button's work.
    void login();
    wxTextCtrl* getLoginField() const { return m_login; }
    wxTextCtrl* getPasswordField() const { return m_password; }
    wxButton* getOkButton() const { return m_ok; }
    wxButton* getCancelButton() const { return m_cancel; }
    wxString errorText() const;
    bool isErrorShown() const;
    bool isSpinning() const;
    // An unlock was sent and its answer or the rescan after it is awaited.
    bool isUnderWay() const { return m_waiting || isWorking(); }
    wxString driveText() const;
    wxString waitingText() const;

    void lockStateChanged() override;

private:
    void stillWaiting() override;
    void lockStateAnswered(std::optional<bool> locked) override;
    void noAnswer() override;
    void requestLost(const char* why) override;
    // The unlock ended without the drive's word on it: the entry comes back with WHY (or the next
    // drive's turn comes, told why).
    void giveEntryBack(const char* why);
    // The window serves a drive: its login is being typed, or its answer or rescan is awaited.
    bool isServing() const;
    void serve(const std::string& deviceId, const std::string& name = {});
    void showTurns();
    // The current drive is done with (unlocked, cancelled or gone): the next waiting drive, or the
    // window closes. TOLD is said on the next drive's error line.
    void nextTurnOrClose(const wxString& told = wxString());
    void sendUnlock(int32_t userNumber, const std::string& password);
    void setEntryEnabled(bool enabled);
    void stopSpinner();
    // `refusal` is the text shown when the drive did not unlock.
    void unlockAnswered(bool unlocked, const char* refusal);
    void onOk(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);
    void onKey(wxKeyEvent& event);

    wxTextCtrl* m_login = nullptr;
    wxTextCtrl* m_password = nullptr;
    wxButton* m_cancel = nullptr;
    wxButton* m_ok = nullptr;
    wxStaticText* m_error = nullptr;
    NMProgressIndicator* m_spinner = nullptr;
    wxSizer* m_grid = nullptr;
    wxStaticText* m_drive = nullptr;
    wxStaticText* m_turnsLine = nullptr;
    bool m_waiting = false;
    bool m_gone = false;
    // The entry was given back without the drive's answer: the drive may still turn unlocked.
    bool m_unanswered = false;
    bool m_several = false;
    std::string m_name;
};
