// The status program's one window: the hidden notification window with the tray icon. It builds
// the device menu, opens the main program, answers the window messages of the other programs and
// of its own windows, owns the lock and unlock windows, and blinks the icon when a drive became
// ready or a lock status was answered. It is the application's view controller.
#pragma once

#include "ui/NMNotificationWindow.h"
#include "devicemodel/NSHMainViewController.h"
#include "devicemodel/NSHRepeatingTimer.h"
#include "statusitem/NSHTrayIcon.h"
#include "statusitem/NSHTrayMenu.h"
#include "statusitem/NSHVolumeWatch.h"

#include <wx/timer.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class NSHDevice;
class NSHDeviceArrayController;
class NSHDriveWindow;
class NSHLockWindow;
class NSHUnlockWindow;

inline constexpr int kBlinkTimerId = 275;
inline constexpr int kBlinkPeriodMs = 300;
inline constexpr int kBlinkTicks = 5;
inline constexpr int kWaitForDevicePeriodMs = 100;
// Without a notification area, how often the desktop is looked at for one that has come since
// (a tray host may start after this program at login).
inline constexpr int kHostCheckPeriodMs = 1000;
// The periodic check of the ready drives' volumes, for volumes that came or went.
inline constexpr int kVolumeCheckPeriodMs = 2000;
// Code 1 ids waited for: at most this many at once (the oldest goes for a new one), each for at
// most this long; an id that never becomes a drive is let go.
inline constexpr size_t kMaxWaitingDevices = 32;
inline constexpr std::chrono::seconds kWaitForDeviceLimit{60};

class NSHStatusItem final : public NMNotificationWindow, public NSHMainViewController {
public:
    // What the item asks of the program around it; the tests replace parts of it.
    struct Environment {
        std::function<NSHDeviceArrayController*()> controller;
        // Lists the disks' volumes; it runs on a worker, never on the GUI thread.
        NSHDisksLister volumes;
        // Ends the program (the main loop ends, the exit runs).
        std::function<void()> endProgram;
        // Opens a volume's root ("E:\").
        std::function<void(const std::string& root)> openVolume;
        // Opens the main program (the double click and the entry 103).
        std::function<void()> openMainProgram;
        // Shows the drive in the main program (code 104).
        std::function<void(const std::string& deviceId)> showInMainProgram;
        // Tells the main program to end (the "Exit" entry).
        std::function<void()> endMainProgram;
        // Makes the icon; the program's own picks the desktop's host.
        std::function<std::unique_ptr<NSHTrayIcon>(NSHTrayHandlers)> makeIcon;
        // The clock of the waits for code 1 drives; the steady clock when empty.
        std::function<std::chrono::steady_clock::time_point()> now;
        // The timers of the lock and unlock windows' waits for an answer; the toolkit's when empty.
        NSHTimerFactory answerTimers;
    };
    // The program's own environment.
    static Environment programEnvironment();

    explicit NSHStatusItem(Environment environment);
    ~NSHStatusItem() override;

    // The view controller's part.
    void addDevice(NSHDevice* device) override;
    void removeDevice(NSHDevice* device) override;
    void removeAllDevices() override {}
    void deviceChanged(NSHDevice*) override {}
    void deviceNotification(int code) override;
    void renameDevice(const std::string&, const std::string&) override {}
    // The service went away: the requests the windows await of it end; until a service answers
    // the registration again, a lock waiting its turn waits for it.
    void serviceLost() override;
    void registeredAgain() override;
    bool isServiceLost() const { return m_serviceLost; }

    // The menu as the model and the volume lists stand now; it waits for no disk.
    NSHTrayMenu buildMenu() const;
    // Has the volumes of the ready drives' disks listed afresh (on the worker).
    void refreshVolumes();
    const NSHVolumeWatch& volumeWatch() const { return m_volumeWatch; }
    // For the lock window's dismount: `then` once no volume listing runs; none starts until the
    // release (or the lock window's close).
    void holdVolumesThen(std::function<void()> then) { m_volumeWatch.holdThen(std::move(then)); }
    void releaseVolumes() { m_volumeWatch.release(); }
    // The command of a menu entry (as the icon reports it, or WM_COMMAND from outside).
    void menuCommand(int id);
    void openLockWindow(const std::string& deviceId);
    void openUnlockWindow(const std::string& deviceId);
    // WM_COMMAND 5: both windows go (after the current handler); the drives a window had not done
    // with are named in the log.
    void closeLockWindows();
    void closeLockWindow();
    void closeUnlockWindow();
    // A window's own end: that window alone goes.
    void closeWindow(NSHDriveWindow* window);
    // A closed window's disk work has ended: the window goes now; a lock window's dismount for a
    // lock not made has its volumes opened (mounted) again by a fresh listing.
    void retiredWorkEnded(NSHDriveWindow* window);
    // Closed windows whose disk work still runs, hidden.
    size_t retiredWindowCount() const { return m_retired.size(); }
    std::unique_ptr<NSHRepeatingTimer> makeAnswerTimer() const;
    // Ends the program as WM_COMMAND 4 does (once; later calls do nothing).
    void endProgram() { onDestroy(); }
    // Opens the lock window or the unlock window for the drive, as its lock state says.
    void lockOrUnlock(const std::string& deviceId);
    // A request of code 1: the lock or unlock window once the drive is known and ready.
    void lockUnlockRequest(const std::string& deviceId);

    void startBlink();
    void blinkStep();
    bool isBlinking() const { return m_blinkTimer.IsRunning(); }
    NSHTrayIcon::Picture picture() const { return m_picture; }

    NSHLockWindow* getLockWindow() const { return m_lockWindow; }
    NSHUnlockWindow* getUnlockWindow() const { return m_unlockWindow; }
    NSHTrayIcon* getTrayIcon() const { return m_icon.get(); }
    // Makes the icon when the desktop has a host for it now; true when there is an icon.
    bool lookForHost();
    const NSHTrayMenu& lastMenu() const { return m_menu; }
    std::vector<std::string> waitingDevices() const;
    // One tick of the wait for the drives of code 1 requests.
    void waitForDeviceTick();
    NSHDeviceArrayController* controller() const { return m_env.controller ? m_env.controller() : nullptr; }

protected:
    void onClose() override {}
    void onCommand(uint64_t code) override;
    void onCopyData(uint64_t code, const std::string& deviceId) override;
    void onDestroy() override;

private:
    void setPicture(NSHTrayIcon::Picture picture);
    // Lets a closed window go: at once, or, while its disk work runs, when that work ends.
    void letGo(NSHDriveWindow* window);
    NSHTrayHandlers trayHandlers();
    std::chrono::steady_clock::time_point now() const;

    Environment m_env;
    NSHVolumeWatch m_volumeWatch;
    wxTimer m_volumeTimer;
    wxTimer m_hostTimer;
    std::unique_ptr<NSHTrayIcon> m_icon;
    NSHTrayMenu m_menu;
    NSHLockWindow* m_lockWindow = nullptr;
    NSHUnlockWindow* m_unlockWindow = nullptr;
    std::vector<NSHDriveWindow*> m_retired;
    wxTimer m_blinkTimer;
    int m_blinkCount = 0;
    NSHTrayIcon::Picture m_picture = NSHTrayIcon::kMainPicture;
    wxTimer m_waitTimer;
    struct Waiting {
        std::string deviceId;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Waiting> m_waiting;
    bool m_ending = false;
    bool m_serviceLost = false;
};
