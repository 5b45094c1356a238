// What the lock and the unlock window share: a frame of the status item that works on one drive,
// known by its id and looked up at each use (a drive unplugged while the window is open is then
// found gone, never used), a bus object for the service's answer, and the disk work (the rescan
// after the answer) on a worker so that the GUI thread never waits for the disk. Each request to the
// drive gets a reply-to object of its own, never reused and let go when the request is over, so an
// answer reaches only the request it belongs to and a late one finds no receiver. Every request
// ends: one that could not be written to the service, or whose service went away before it
// answered, ends at once; one still unanswered after answerBound() has the drive's lock state
// asked (its late answer is still taken), and one with neither answer after a second bound ends as
// not answered. A window's own end (its last drive done with, Cancel, Escape, the close box) closes
// that window alone; one whose disk work still runs is hidden and let go when that work's end comes
// back, so the GUI thread never waits for the disk.
#pragma once

#include "devicemodel/NSHAnswerTimeout.h"
#include "devicemodel/NSHDeviceArrayController.h"

#include "common/bus/DispatcherObject.h"
#include "devicemodel/NSHRepeatingTimer.h"
#include "ui/NSHDiskWork.h"

#include <wx/frame.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Why a request ended without its answer (untranslated).
inline constexpr const char* kNotSentText = "No device service took the request.";
inline constexpr const char* kServiceGoneText = "The device service stopped before answering.";

class NSHDevice;
class ReplyToObject;
class NSHStatusItem;
class wxBitmap;
class wxPanel;
class wxStaticBitmap;
class wxStaticText;

class NSHDriveWindow : public wxFrame, public DispatcherObject {
public:
    NSHDriveWindow(NSHStatusItem* owner, const std::string& busName);
    ~NSHDriveWindow() override;

    const std::string& deviceId() const { return m_deviceId; }
    // The drive went away: the window says so and sends nothing more.
    virtual void deviceGone() = 0;
    bool isWorking() const { return m_work.isBusy(); }
    // The window goes: an answer still awaited finds no receiver from now on.
    void forgetAnswer();
    // The reply-to object of the request awaited; empty when none is.
    std::string answerName() const;
    // The drives waiting their turn in this window, in the order asked.
    std::vector<std::string> waitingDevices() const;
    // The names of the drives this window has not yet done with (its own under way or in entry,
    // then those waiting), as shown.
    virtual std::vector<std::string> unfinishedDrives() const = 0;
    // The window has been closed while its disk work runs: that work's end lets it go, never
    // running what the window would have done next.
    void retire() { m_retired = true; }
    bool isRetired() const { return m_retired; }
    // An answer is awaited, its time-out running.
    bool isAwaitingAnswer() const { return m_answerTimer && m_answerTimer->isRunning(); }
    // The service's process went away (the program saw its pipe go or a new one stand): the
    // request it was asked and has not answered ends at once.
    void serviceLost();
    // The drive's lock state as the program knows it changed (the proxy's answer came).
    virtual void lockStateChanged() {}

protected:
    // The drive as the controller knows it now; null when it is gone.
    NSHDevice* device() const;
    void setDeviceId(const std::string& deviceId) { m_deviceId = deviceId; }
    // The drive's disk number and path, kept when a run starts, so the rescan reaches that disk.
    void keepDisk();
    // The rescan step after the service's answer, on the worker; then `done` on the GUI thread.
    void rescanThen(std::function<void()> done);
    // Runs a job on the worker; then `done` on the GUI thread while the window is in use (once it is
    // retired, the end lets the window go instead).
    bool work(std::function<void()> job, std::function<void()> done);
    // This window's own end: it alone goes, once the current handler has returned.
    void closeOwn();
    // Sends the request with a reply-to object of its own, whose answer reaches performMessage; the
    // request awaited before it is forgotten. False, with nothing awaited, when it could not be
    // written to the service (no service listens). When no answer has come after answerBound(),
    // stillWaiting() runs and the drive's lock state is asked (lockStateAnswered), the request's
    // own answer still taken; with neither after one more bound, noAnswer() runs.
    bool sendToDrive(const std::string& command, const std::vector<std::string>& arguments);
    // Takes the answer of the request awaited: its time-outs stop and the lock state's ask is
    // forgotten.
    void answerCame();
    // The request's answer has not come within the bound; its lock state is being asked (and the
    // request's late answer is still taken).
    virtual void stillWaiting() {}
    // The drive's lock state, as asked after the bound: true locked, false unlocked, none when the
    // service did not say (its error answers).
    virtual void lockStateAnswered(std::optional<bool> locked) = 0;
    // Neither the request's answer nor the lock state came: the request ends unanswered.
    virtual void noAnswer() = 0;
    // The request ended without an answer for WHY (the service's loss; untranslated text).
    virtual void requestLost(const char* why) = 0;
    // How long an answer is waited for before the lock state is asked, and that answer after it.
    virtual std::chrono::milliseconds answerBound() const { return kAnswerTimeout; }
    // Lays the panel out, the frame growing to the panel's least size when its lines need more
    // room than the frame's size gives (rows of waiting drives, several results, a long name).
    void fitPanel();

    struct Turn {
        std::string deviceId;
        std::string name;
    };
    // The drive's name as the waiting line and the window show it: with its serial when another
    // present drive has the same name, so the two can be told apart.
    std::string shownName(const std::string& deviceId) const;
    // The drive waits its turn, unless it is the window's drive or waits already.
    void waitTurn(const std::string& deviceId);
    // "Waiting: " and the waiting drives' names, a drive a line (see waitingLines); empty when
    // none waits.
    wxString waitingLine() const;

    wxPanel* m_panel = nullptr;
    NSHStatusItem* m_owner;
    int m_diskNumber = -1;
    std::string m_diskPath;
    std::deque<Turn> m_turns;

private:
    void onClose(wxCloseEvent& event);
    void answerBoundEnded();
    void askLockState();
    // Writes COMMAND for this window's drive with REPLY_TO as its reply-to object; false when it
    // could not be written.
    bool writeToService(const std::string& replyTo, const std::string& command, const std::vector<std::string>& arguments);
    std::string m_deviceId;
    std::unique_ptr<ReplyToObject> m_answer;
    // The lock state's ask after the bound, with a reply-to object of its own.
    std::unique_ptr<ReplyToObject> m_stateAnswer;
    std::string m_command;
    // The service's pipe the request was written to.
    NSHDeviceArrayController::PipeIdentity m_sentTo;
    std::unique_ptr<NSHRepeatingTimer> m_answerTimer;
    bool m_retired = false;
    NSHDiskWork m_work;
};

// The waiting line's rows for NAMES: "Waiting: " and the first name, then a name a row, at most
// kShownWaitingRows rows; when more wait, the last row counts the rest ("and 3 more"), so each name
// shown is whole, serial included.
inline constexpr size_t kShownWaitingRows = 3;
std::vector<std::string> waitingLines(const std::vector<std::string>& names);

// The frame's picture of a lock, 64x64.
wxStaticBitmap* lockPicture(wxWindow* parent);
// The spinner's picture ("PROGRESS-16", "PROGRESS-32").
wxBitmap progressPicture(const char* name);
