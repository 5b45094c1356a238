// The status item's progress window for locking an encrypted drive: "Unmounting volumes..." with
// a spinner while the drive's volumes are dismounted on a worker and "Command_Lock" is sent; it
// closes on success and says so when the lock was refused. A dismount that fails on a busy volume
// shows the forced-unmount window counting down: Force sends the lock, Retry starts over, Cancel
// closes without locking.
// The window works on one drive at a time, named under the message: a lock asked for another drive
// meanwhile waits its turn (shown as waiting) and then runs whole, its own dismount and then its
// own "Command_Lock". When drives waited, the window closes only if every lock went through;
// otherwise it ends by naming each drive that was not locked and why. A lock that could not be sent,
// or whose service went away, ends at once as not made; one unanswered after kLockAnswerTimeout ends
// by the drive's lock state. While the service is away the next drive's turn waits for it (at most
// kAnswerTimeout). Once a run has ended with a message, Close (and at any time Escape and the
// close box) closes the window.
#pragma once

#include "statusitem/NSHDriveWindow.h"

#include <vector>

class NSHErrorUnmount;
class wxButton;
class NMProgressIndicator;

// Shown while a lock has not been answered within the windows' wait.
inline constexpr const char* kLockNotAnsweredYetText =
    "The device has not answered the lock yet.\nThis window tells how the lock ends.";
// A lock the drive refused, and what the user can do about it: the drive refuses while a file is
// open on one of its volumes.
inline constexpr const char* kLockRefusedText = "The device could not be locked.";
inline constexpr const char* kLockRefusedHint = "A file may be open on the device:\nclose it, then lock again.";
// Neither the lock's answer nor the drive's lock state came.
inline constexpr const char* kLockNotAnsweredText = "The device did not answer the lock.";
inline constexpr const char* kWaitingForServiceText = "Waiting for the device service...";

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
    // A lock runs (from the wait for the volume listing to the answer, the user's choice included),
    // or waits for the service to come back.
    bool isUnderWay() const { return m_running || isWorking() || m_awaitingService; }
    wxString driveText() const;
    wxString waitingText() const;
    wxButton* getCloseButton() const { return m_close; }
    // The service answers again after its loss: a drive waiting its turn for it runs now.
    void serviceBack();
    bool isWaitingForService() const { return m_awaitingService; }

private:
    void stillWaiting() override;
    void lockStateAnswered(std::optional<bool> locked) override;
    void noAnswer() override;
    void requestLost(const char* why) override;
    // A lock is waited for longer than the service may take to run one (kLockAnswerTimeout); one
    // it still runs past that ends by its late answer or the drive's lock state.
    std::chrono::milliseconds answerBound() const override { return kLockAnswerTimeout; }
    void dismount();
    void dismountDone(uint64_t run, bool dismounted);
    // REFUSAL is the text told when the drive did not lock.
    void lockAnswered(bool locked, const char* refusal = kLockRefusedText);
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
    void onKey(wxKeyEvent& event);
    // The run is over and the window tells how: Close is offered.
    void offerClose(bool offered);

    NSHErrorUnmount* m_errorUnmount = nullptr;
    NMProgressIndicator* m_spinner = nullptr;
    wxStaticText* m_message = nullptr;
    wxStaticText* m_drive = nullptr;
    wxStaticText* m_waiting = nullptr;
    wxButton* m_close = nullptr;
    std::unique_ptr<NSHRepeatingTimer> m_serviceTimer;
    bool m_awaitingService = false;
    // A drive of this window refused the lock: the hint of why goes under what is told.
    bool m_refused = false;
    // A run is under way (from the start of the dismount to the answer); answers outside one are
    // stale.
    bool m_running = false;
    // Counts the runs, so that a dismount's end for a run that ended meanwhile starts nothing.
    uint64_t m_run = 0;
    std::string m_name;
    // What became of earlier drives of this window that were not locked ("name: why").
    std::vector<wxString> m_told;
};
