// The status item's progress window for locking an encrypted drive: "Unmounting volumes..." with
// a spinner while the drive's volumes are dismounted on a worker and "Command_Lock" is sent; it
// closes on success and says so when the lock was refused. A dismount that fails on a busy volume
// shows the forced-unmount window counting down: Force sends the lock, Retry starts over, Cancel
// closes without locking.
// The window works on one drive at a time, named under the message: a lock asked for another drive
// meanwhile waits its turn (shown as waiting) and then runs whole, its own dismount and then its
// own "Command_Lock". When drives waited, the window closes only if every lock went through;
// otherwise it ends by naming each drive that was not locked and why. An answer that does not come
// within the bounded wait is a lock not made.
#pragma once

#include "statusitem/NSHDriveWindow.h"

#include <vector>

class NSHErrorUnmount;
class NMProgressIndicator;

// Shown while a lock has not been answered within the windows' wait.
inline constexpr const char* kLockNotAnsweredYetText =
    "The device has not answered the lock yet.\nThis window tells how the lock ends.";

class NSHLockWindow final : public NSHDriveWindow {
public:
    explicit NSHLockWindow(NSHStatusItem* owner);
    ~NSHLockWindow() override;

    // Starts the drive's lock, or, while one runs for another drive, has it wait its turn.
    void showForDevice(const std::string& deviceId);
    void startLock();
    void sendLock();
    void performMessage(const DispatcherMessage& message) override;
    void deviceGone() override;
    std::vector<std::string> unfinishedDrives() const override;

    wxString messageText() const;
    bool isSpinning() const;
    NSHErrorUnmount* getErrorUnmount() const { return m_errorUnmount; }
    // A lock runs (from the wait for the volume listing to the answer, the user's choice included).
    bool isUnderWay() const { return m_running || isWorking(); }
    wxString driveText() const;
    wxString waitingText() const;

private:
    void noAnswer() override;
    // A lock is waited for longer than the service may take to run one (kLockAnswerTimeout); one
    // it still runs past that ends as the drive answers, and the window tells so.
    std::chrono::milliseconds answerBound() const override { return kLockAnswerTimeout; }
    bool awaitsLateAnswer() const override { return true; }
    void dismount();
    void dismountDone(uint64_t run, bool dismounted);
    void lockAnswered(bool locked);
    // The current drive's run is over: OUTCOME is null for a lock that went through, else the text
    // of why not (or of the user's cancel, which tells nothing). The next waiting drive's run
    // starts once no disk job of the ended one runs.
    void runEnded(const char* outcome);
    void nextTurnWhenIdle();
    void showTurns();
    void showMessage(const wxString& text, bool spinning);
    void onForceUnmount(wxCommandEvent& event);
    void onRetryUnmount(wxCommandEvent& event);
    void onCancelUnmount(wxCommandEvent& event);

    NSHErrorUnmount* m_errorUnmount = nullptr;
    NMProgressIndicator* m_spinner = nullptr;
    wxStaticText* m_message = nullptr;
    wxStaticText* m_drive = nullptr;
    wxStaticText* m_waiting = nullptr;
    // A run is under way (from the start of the dismount to the answer); answers outside one are
    // stale.
    bool m_running = false;
    // Counts the runs, so that a dismount's end for a run that ended meanwhile starts nothing.
    uint64_t m_run = 0;
    std::string m_name;
    // What became of earlier drives of this window that were not locked ("name: why").
    std::vector<wxString> m_told;
};
