// The transport of the bus: the pipe server that a root runs on its own thread, handing every
// received text over to the root's thread through a hidden window, and sendToPipe, which writes
// one text to a receiver root. A sender keeps its connection to each receiver and writes its later
// texts on it, one text per packet; the receiver reads each connection until its sender closes it
// (or leaves it silent past the deadline) and hands its texts over in the order they were written.
// Nothing is ever written back on a connection: answers travel as new texts the other way. The
// texts wait for the root's thread in a bounded queue per sender's uid and are handed over in
// turn, one of each uid, so one uid's flood neither grows the process nor holds up the others. A
// process whose share is full is read no further until the root's thread has taken some of its
// texts: they wait on the writer's side, so an honest writer's burst loses nothing.
#pragma once

#include "common/system/CallerQueues.h"
#include "common/system/DebugLog.h"
#include "platform/ipc/MessagePipe.h"
#include "platform/ipc/RefusalRuns.h"
#include "platform/window/MessageWindow.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

inline constexpr const char* kDispatcherWindowClass = "com.nemro.nemrostoragehub.dispatcher.class";

class PipeServer : private nsh::ipc::PipeObserver {
public:
    // Receives one text on the root's thread, with the uid of the process that wrote it.
    // A text of uid SENDER, written by process PROCESS.
    using Receiver = std::function<void(const std::string& text, uid_t sender, pid_t process)>;

    // On the root's thread: makes the hidden window (title = the root's name) and the pipe. A pipe
    // that cannot be made is logged; such a server then receives nothing.
    // ADMISSION, when given, is asked of every writer the pipe's access rule admits. NOW times the
    // runs of log lines that writers cause (tests pass a clock they advance).
    // QUIET is the quiet time that ends those runs.
    PipeServer(const std::string& rootName, nsh::ipc::PipeAccess access, Receiver receiver,
               std::function<bool(uid_t)> admission = {},
               nsh::ipc::RefusalRuns::Now now = nsh::ipc::RefusalRuns::Clock::now,
               nsh::ipc::RefusalRuns::Clock::duration quiet = nsh::ipc::RefusalRuns::kQuiet);
    ~PipeServer() override;

    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // The texts of one process of a uid that may wait for the root's thread (a uid's processes
    // each have their share); its connection is read no further meanwhile. A text refused all the
    // same (more of the uid's processes than CallerQueues takes, more uids, or a connection the
    // pipe closes) is dropped, counted in a run of the uid that names the cause, and given to
    // the refusal receiver. A turn of the root's thread hands over at most kHandOverTurn texts,
    // then lets its loop run its timers and thread messages.
    static constexpr size_t kHandOverPerProcess = 256;
    static constexpr size_t kHandOverTurn = 32;

    bool isListening() const { return m_listener != nullptr; }
    // Any thread: the texts waiting for the root's thread.
    size_t waitingTexts()
    {
        std::lock_guard guard(m_handOverLock);
        return m_handOver.size();
    }
    // Further runs the pipe's loop ends (the root's), besides its own and the log's; set before
    // serve(). Their due hooks are left to their owner.
    void tickAlso(std::vector<nsh::ipc::RefusalRuns*> runs) { m_alsoTicked = std::move(runs); }
    // On the pipe's thread: a text of SENDER's process PROCESS that the hand-over refused (set
    // before serve()).
    void setRefusalReceiver(Receiver refused) { m_refused = std::move(refused); }
    // Called on the root's thread when a text of the system account may have been lost on its way
    // here (refused at the hand-over, or the connection it kept ended); set on that thread.
    void setLossObserver(std::function<void()> observer) { m_lossObserver = std::move(observer); }
    // The Windows error code of the pipe's creation (0 when it listens; 5 when another user holds
    // the name).
    int error() const { return m_error; }
    // The body of the root's thread: serves until stop().
    void serve();
    // Any thread: ends serve() promptly.
    void stop();

private:
    void pipeWaiting() override;
    std::optional<std::chrono::milliseconds> pipeTimeout() override;
    // On the root's thread: hands over the texts of one turn.
    void handOverTurn();
    void pipeWoken() override;
    void pipeMessage(nsh::ipc::PipeMessage&& message) override;
    bool pipeHasRoom(uid_t sender, pid_t process) override;
    void pipeWriterLeft(uid_t sender, pid_t process) override;
    // A text of the system account may be lost: the loss observer hears of it on the root's thread.
    void systemTextLost();
    void pipeMessageTooLong(uid_t sender, size_t length) override;
    void pipeReadFailed(int error) override;
    void pipeAcceptFailed(int error) override;
    void pipePeerRefused(uid_t uid) override;
    void pipeConnectionDropped(uid_t uid, bool deadline) override;
    // Before a line of the loop's pass that is not in a run: the pass's wake line first.
    void passWrites();
    // The scope in which the lines a text of SENDER causes count against its share; none on a
    // program's pipe.
    std::optional<CallerLines> callerLines(uid_t sender) const;

    std::string m_pipeName;
    // What writers cause, logged once per uid and run with their count: refused writers, waiting
    // connections dropped at the uid's share and at the deadline, messages too long.
    nsh::ipc::RefusalRuns m_refusals;
    nsh::ipc::RefusalRuns m_droppedAtShare;
    nsh::ipc::RefusalRuns m_droppedAtDeadline;
    nsh::ipc::RefusalRuns m_tooLong;
    nsh::ipc::RefusalRuns m_droppedAtProcessShare;
    nsh::ipc::RefusalRuns m_droppedAtProcessCap;
    nsh::ipc::RefusalRuns m_droppedAtCallerCap;
    std::vector<nsh::ipc::RefusalRuns*> m_alsoTicked;
    std::mutex m_handOverLock;
    // Each text with the process that wrote it.
    CallerQueues<std::pair<pid_t, std::string>> m_handOver{kHandOverPerProcess, 1024};
    // A turn is queued on the root's thread (at most one at a time).
    bool m_turnPosted = false;
    // The listener holds a connection back for want of room in the hand-over.
    bool m_roomWanted = false;
    Receiver m_refused;
    std::function<void()> m_lossObserver;
    // The loop's wait and wake lines are written only around a pass that wrote a line of its own:
    // a pass that only refused or dropped writes none (they are counted in the runs).
    bool m_waitOwed = true;
    bool m_wakeOwed = false;
    bool m_boundsCallers;
    nsh::window::MessageWindow m_window;
    std::unique_ptr<nsh::ipc::PipeListener> m_listener;
    std::shared_ptr<Receiver> m_receiver;
    int m_error = 0;
};

// The run of the invalid root names callers named as a reply-to or target (the sending thread's
// CallerLines says whose), for the loop that ends its runs by a timer.
nsh::ipc::RefusalRuns& invalidRootNames();

// Writes one text to the root named `receiverRoot` on the process's lasting connection to it (one
// per root, made at the pipe's own socket, never through a link, so every text to one root keeps
// its order); failures are logged and the text is lost. A text for the service's root is written
// only when the service's pipe belongs to the system account. With WhenBusy::Fail a receiver that
// does not read fails at once as busy (231); with WhenBusy::Queue the text waits for it (see
// there). With LISTENER_OWNER the text is written only to a listener of that uid (5 otherwise).
// Returns the write's outcome: the open's Windows error code (kErrorSuccess when the text went out,
// waits, or the connection opened) and whether it was written, waits or cut the reader off.
nsh::ipc::PipeWrite sendToPipe(const std::string& receiverRoot, const std::string& text,
               nsh::ipc::WhenBusy whenBusy = nsh::ipc::WhenBusy::Wait,
               std::optional<uid_t> listenerOwner = std::nullopt);
