// The chain of service requests behind the first-administrator and reset dialogs, bound for its
// whole length to the drive chosen at the click: every request goes to that drive, its disk is
// pinned, its flags are restored when a step fails, and the run ends when the drive goes or the
// user cancels. Each step has the dialogs' bounded wait, counted from the step's start (the disk
// work of a step counts in it): a run whose answer does not come ends as a failed step, and the
// drive's state is read again. Each request has a reply-to object of its own (NSHRequestReplies):
// an answer of an ended run reaches nothing, and an answer the run does not wait for is ignored.
// Display-free: the dialog shows what the run reports through its host.
#pragma once

#include "devicemodel/NSHRepeatingTimer.h"
#include "ui/NSHDiskWork.h"
#include "security/NSHFormat.h"
#include "security/NSHPendingRequest.h"
#include "security/NSHRequestReplies.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DispatcherMessage;
class DispatcherRoot;
class NSHDevice;
class NSHUser;

// What the dialog shows for a step of its run.
enum class NSHRunStep {
    Busy,      // a request that changes the drive is out: fields and buttons disabled, spinner turning
    Confirmed, // the drive took the change: spinner stopped, fields and buttons still disabled
    Hidden,    // the dialog hides while the run goes on
    Failed,    // the run ended before formatting: fields and buttons usable again
    Formatting // the formatting worker runs: fields enabled, buttons disabled until the next opening
};

class NSHSecurityRunHost {
public:
    virtual ~NSHSecurityRunHost() = default;
    // The proxy of that drive while the program knows it.
    virtual NSHDevice* findDevice(const std::string& deviceId) = 0;
    virtual void reattachSecurityPanel() = 0;
    // The dialog's message line (the text untranslated).
    virtual void showMessage(const std::string& text) = 0;
    virtual void showStep(NSHRunStep step) = 0;
    virtual void startFormat(const NSHFormatValues& values) = 0;
    // A failure the user must hear of while the dialog is hidden (a message box).
    virtual void reportFailure(const std::string& text) = 0;
    // The first administrator exists and has unlocked the drive: it becomes the page's logged-in
    // user for that drive.
    virtual void firstAdminAdded(const std::string& deviceId, const NSHUser& admin) { (void)deviceId, (void)admin; }
    // The timer of the wait for each answer (made once, at the run's first request); none waits
    // without a limit.
    virtual std::unique_ptr<NSHRepeatingTimer> makeAnswerTimer() { return nullptr; }
    // What tells, on the disk worker, whether the format that ends the run may run for this user;
    // the run asks it before it changes anything.
    virtual NSHFormatCheck formatCheck() { return formatRefusal; }
};

// Shown when the drive's disk cannot be found once encryption has changed.
inline constexpr const char* kNoDiskText = "The disk of the device could not be found. It has not been formatted.";

class NSHSecurityRun {
public:
    // Each request's reply-to object is named `replyTo` + "." + a number of its own.
    NSHSecurityRun(DispatcherRoot& root, std::string replyTo, NSHSecurityRunHost& host);
    virtual ~NSHSecurityRun();
    NSHSecurityRun(const NSHSecurityRun&) = delete;
    NSHSecurityRun& operator=(const NSHSecurityRun&) = delete;

    bool isRunning() const { return !m_deviceId.empty(); }
    const std::string& deviceId() const { return m_deviceId; }
    // The user cancelled: the run ends where it stands; its outstanding answer will be ignored.
    void cancel();
    // The drive went away: the run ends, and nothing more is sent or formatted.
    void driveGone(const std::string& deviceId);

protected:
    // Binds the run to the drive and remembers its disk number and flags.
    bool bind(NSHDevice* device);
    void send(const std::string& command, const std::vector<std::string>& arguments = {});
    // The bound drive's proxy; null once it has gone.
    NSHDevice* device();
    // Ends the run; restores the drive's flags to the given state first when it is still known.
    // An answer still awaited is given up (it will reach no object), and the drive's state read
    // again.
    void end(bool restoreFlags, bool encrypted);
    // The drive's encryption as the run last knew it for sure (at the start, then after each
    // change the drive confirmed): what its flags go back to when an answer never comes.
    void confirmEncryption(bool encrypted) { m_encryptedNow = encrypted; }
    // Runs the job on the disk worker, then `next` on this thread while the run is still the same.
    void afterWork(std::function<void()> job, std::function<void()> next);
    // Asks on the worker whether the format that ends the run may run, then `next`; when it may
    // not, the run ends there with the reason shown, nothing on the drive changed.
    void checkFormatThen(std::function<void()> next);
    // Locks and dismounts the volumes of the drive's disk at the click (pinning that disk's path
    // for the run) on the worker, then `next`.
    void lockAndDismountThen(std::function<void()> next);
    void takeDiskNumber(const std::string& value);
    void takeSize(const std::string& value);
    // The name answer, the last before formatting: the formatting worker starts and the run ends;
    // without a disk number the drive's flags say what the drive is now and nothing is formatted.
    void finish(const std::string& deviceName, bool encryptedAfter);
    virtual void handle(const DispatcherMessage& message) = 0;
    // Called when the run ends; wipes what the run kept.
    virtual void ended() {}

    NSHSecurityRunHost& m_host;
    NSHFormatValues m_values;
    bool m_encryptedAtStart = false;

private:
    // A message at the reply-to object of the request now waiting; true when it was the answer.
    bool takeAnswer(const DispatcherMessage& message);
    // Starts the wait of a step (the timer is made at the first).
    void startWait();
    // No answer came within the wait, or the disk work did not end within it: the run ends as a
    // failed step.
    void noAnswer();

    DispatcherRoot& m_root;
    NSHRequestReplies m_replies;
    std::string m_deviceId;
    int32_t m_clickDiskNumber = -1;
    std::string m_expected;                 // the answer the run waits for; empty while the worker runs
    bool m_working = false;                 // the disk worker runs for this run
    bool m_timerRunsOn = false;             // the next request keeps the wait its step's work started
    uint64_t m_generation = 0;              // one more for every ended run
    bool m_encryptedNow = false;
    std::unique_ptr<NSHRepeatingTimer> m_answerTimer;
    bool m_timerMade = false;
    NSHDiskWork m_work;
};

// Enabling encryption: capabilities, the volumes locked and dismounted, the first administrator
// added, the drive unlocked with it, disk number, size and name, then the formatting worker.
class NSHFirstAdminRun : public NSHSecurityRun {
public:
    using NSHSecurityRun::NSHSecurityRun;
    ~NSHFirstAdminRun() override;
    // Starts a run for the drive with the typed login and password; false when one is running or
    // there is no drive.
    bool start(NSHDevice* device, const std::string& login, const std::string& password);

protected:
    void handle(const DispatcherMessage& message) override;
    void ended() override;

private:
    std::string m_login;
    std::string m_password;
};

// Disabling encryption: the administrator's password checked, capabilities, the volumes locked and
// dismounted, encryption disabled, disk number (with the rescan on newer systems), size and name,
// then the formatting worker.
class NSHResetRun : public NSHSecurityRun {
public:
    using NSHSecurityRun::NSHSecurityRun;
    ~NSHResetRun() override;
    bool start(NSHDevice* device, int32_t userNumber, const std::string& password);

protected:
    void handle(const DispatcherMessage& message) override;
    void ended() override;

private:
    std::string m_userNumber;
    std::string m_password;
};
