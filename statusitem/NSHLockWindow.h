// The status item's progress window for locking an encrypted drive: "Unmounting volumes..." with
// a spinner while the drive's volumes are dismounted on a worker and "Command_Lock" is sent; it
// closes on success and says so when the lock was refused. A dismount that fails on a busy volume
// shows the forced-unmount window counting down: Force sends the lock, Retry starts over, Cancel
// closes without locking.
#pragma once

#include "statusitem/NSHDriveWindow.h"

class NSHErrorUnmount;
class NMProgressIndicator;

class NSHLockWindow final : public NSHDriveWindow {
public:
    explicit NSHLockWindow(NSHStatusItem* owner);
    ~NSHLockWindow() override;

    void showForDevice(const std::string& deviceId);
    void startLock();
    void sendLock();
    void performMessage(const DispatcherMessage& message) override;
    void deviceGone() override;

    wxString messageText() const;
    bool isSpinning() const;
    NSHErrorUnmount* getErrorUnmount() const { return m_errorUnmount; }

private:
    void dismountDone(bool dismounted);
    void lockAnswered(bool locked);
    void showMessage(const wxString& text, bool spinning);
    void onForceUnmount(wxCommandEvent& event);
    void onRetryUnmount(wxCommandEvent& event);
    void onCancelUnmount(wxCommandEvent& event);

    NSHErrorUnmount* m_errorUnmount = nullptr;
    NMProgressIndicator* m_spinner = nullptr;
    wxStaticText* m_message = nullptr;
    // A run is under way (from the start of the dismount to the answer); answers outside one are
    // stale.
    bool m_running = false;
};
