// The bus pipe server and sender, with their log lines.
#include "common/bus/PipeServer.h"

#include "common/bus/DispatcherRoot.h"
#include "common/system/DebugLog.h"
#include "platform/paths/RuntimePaths.h"

PipeServer::PipeServer(const std::string& rootName, nsh::ipc::PipeAccess access, Receiver receiver,
                       std::function<bool(uid_t)> admission, nsh::ipc::RefusalRuns::Now now,
                       nsh::ipc::RefusalRuns::Clock::duration quiet)
    : m_pipeName("\\\\.\\pipe\\" + rootName),
      m_refusals(logRunLines("PipeServer: refused a writer of uid {uid} on " + m_pipeName,
                             "PipeServer: refused {count} more writers of uid {uid} on " + m_pipeName),
                 now, quiet),
      m_droppedAtShare(logRunLines("PipeServer: uid {uid} holds its share of connections to " + m_pipeName + "; one more dropped",
                                   "PipeServer: uid {uid} holds its share of connections to " + m_pipeName + "; {count} more dropped"),
                       now, quiet),
      m_droppedAtDeadline(logRunLines("PipeServer: a writer of uid {uid} sent nothing in time on " + m_pipeName + "; dropped",
                                      "PipeServer: {count} more writers of uid {uid} sent nothing in time on " + m_pipeName +
                                          "; dropped"),
                          now, quiet),
      m_tooLong(logRunLines("did read in " + m_pipeName + ", BOO, (a message of uid {uid} longer than " +
                                std::to_string(nsh::ipc::kMaxPipeMessage) + " bytes)",
                            "did read in " + m_pipeName + ", BOO, ({count} more messages of uid {uid} longer than " +
                                std::to_string(nsh::ipc::kMaxPipeMessage) + " bytes)"),
                now, quiet),
      m_droppedAtProcessShare(
          logRunLines("PipeServer: a process of uid {uid} has " + std::to_string(kHandOverPerProcess) +
                          " messages waiting on " + m_pipeName + "; one more dropped",
                      "PipeServer: {count} more messages of uid {uid} dropped on " + m_pipeName + " past their process's " +
                          std::to_string(kHandOverPerProcess) + " waiting"),
          now, quiet),
      m_droppedAtProcessCap(
          logRunLines("PipeServer: " + std::to_string(CallerQueues<int>::kProcessesPerCaller) +
                          " other processes of uid {uid} have messages waiting on " + m_pipeName +
                          "; a message of one more of its processes dropped",
                      "PipeServer: {count} more messages of uid {uid} dropped on " + m_pipeName + ": " +
                          std::to_string(CallerQueues<int>::kProcessesPerCaller) +
                          " other processes of the uid had messages waiting"),
          now, quiet),
      m_droppedAtCallerCap(logRunLines("PipeServer: too many uids have messages waiting on " + m_pipeName +
                                           "; a message of uid {uid} dropped",
                                       "PipeServer: {count} more messages of uid {uid} dropped on " + m_pipeName +
                                           ": too many uids had messages waiting"),
                           now, quiet),
      m_boundsCallers(access == nsh::ipc::PipeAccess::Service),
      m_window(kDispatcherWindowClass, rootName),
      m_receiver(std::make_shared<Receiver>(std::move(receiver)))
{
    int& error = m_error;
    m_listener = nsh::ipc::PipeListener::create(rootName, access, error);
    if (m_listener && admission)
        m_listener->setAdmission(std::move(admission));
    // Senders keep their connection to a root for their next messages.
    if (m_listener)
        m_listener->setLastingConnections(true);
    if (!m_listener)
        logMessage("Should not happen : could not create the pipe %s, error %d.", m_pipeName.c_str(), error);
}

PipeServer::~PipeServer() = default;

void PipeServer::serve()
{
    // Without a pipe there is nothing to wait for: the thread ends instead of spinning.
    if (!m_listener)
        return;
    logMessage("did create pipes");
    m_listener->serve(*this);
}

void PipeServer::stop()
{
    if (m_listener)
        m_listener->stop();
}

std::optional<std::chrono::milliseconds> PipeServer::pipeTimeout()
{
    // Runs that went quiet end here, with their counts; the loop wakes when the next one ends.
    std::optional<nsh::ipc::RefusalRuns::Clock::duration> next;
    auto tick = [&](nsh::ipc::RefusalRuns& runs) {
        std::optional<nsh::ipc::RefusalRuns::Clock::duration> left = runs.tick();
        if (left && (!next || *left < *next))
            next = left;
    };
    for (nsh::ipc::RefusalRuns* runs : {&m_refusals, &m_droppedAtShare, &m_droppedAtDeadline, &m_tooLong,
                                         &m_droppedAtProcessShare, &m_droppedAtProcessCap, &m_droppedAtCallerCap})
        tick(*runs);
    for (nsh::ipc::RefusalRuns* runs : m_alsoTicked)
        tick(*runs);
    tick(CallerLines::leftOut());
    tick(invalidRootNames());
    if (!next)
        return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(*next, nsh::ipc::RefusalRuns::Clock::duration::zero()));
}

void PipeServer::pipeWaiting()
{
    if (m_waitOwed)
        logMessage("waiting in for pipes in thread...");
    m_waitOwed = false;
    m_wakeOwed = false;
}

void PipeServer::pipeWoken()
{
    m_wakeOwed = true;
}

void PipeServer::passWrites()
{
    // The wait line is owed once a line of this pass was written (a caller past its share of
    // lines writes none).
    if (m_wakeOwed && logMessage("got something in pipe in thread...")) {
        m_wakeOwed = false;
        m_waitOwed = true;
    }
}

void PipeServer::pipeMessage(nsh::ipc::PipeMessage&& message)
{
    std::optional<CallerLines> lines = callerLines(message.sender);
    passWrites();
    if (logMessage("did read in %s, %s, (%d bytes)", m_pipeName.c_str(), "OK", static_cast<int>(message.bytes.size())))
        m_waitOwed = true;
    bool postTurn = false;
    using Refusal = CallerQueues<std::pair<pid_t, std::string>>::Refusal;
    Refusal refusal = Refusal::Taken;
    {
        std::lock_guard guard(m_handOverLock);
        refusal = m_handOver.refusal(message.sender, message.senderProcess);
        if (refusal == Refusal::Taken) {
            m_handOver.push(message.sender, {message.senderProcess, std::move(message.bytes)}, message.senderProcess);
            postTurn = !m_turnPosted;
            m_turnPosted = true;
        }
    }
    if (refusal != Refusal::Taken) {
        (refusal == Refusal::ProcessFull        ? m_droppedAtProcessShare
         : refusal == Refusal::TooManyProcesses ? m_droppedAtProcessCap
                                                : m_droppedAtCallerCap)
            .refused(message.sender);
        if (m_refused)
            m_refused(message.bytes, message.sender, message.senderProcess);
        if (nsh::paths::isSystemAccount(message.sender))
            systemTextLost();
        return;
    }
    if (postTurn && !m_window.post([this] { handOverTurn(); })) {
        {
            std::lock_guard guard(m_handOverLock);
            m_handOver.clear();
            m_turnPosted = false;
        }
        logMessage("PipeServer: the hand-over to the main thread failed; messages of %s lost", m_pipeName.c_str());
    }
}

bool PipeServer::pipeHasRoom(uid_t sender, pid_t process)
{
    std::lock_guard guard(m_handOverLock);
    // Only a process's own full share holds its connection back: the root's thread empties it in
    // the process's turns. A text refused for another cause is read and refused at once.
    bool room = m_handOver.refusal(sender, process) != CallerQueues<std::pair<pid_t, std::string>>::Refusal::ProcessFull;
    m_roomWanted = m_roomWanted || !room;
    return room;
}

void PipeServer::pipeWriterLeft(uid_t sender, pid_t)
{
    // A program's service ended its connection: it ended, or cut this program off with texts the
    // program did not read in time.
    if (!m_boundsCallers && nsh::paths::isSystemAccount(sender))
        systemTextLost();
}

void PipeServer::systemTextLost()
{
    m_window.post([this] {
        if (m_lossObserver)
            m_lossObserver();
    });
}

void PipeServer::handOverTurn()
{
    // The window goes with the server, on this thread: a turn that runs finds the server alive.
    for (size_t i = 0; i < kHandOverTurn; ++i) {
        std::optional<std::pair<uid_t, std::pair<pid_t, std::string>>> next;
        {
            std::lock_guard guard(m_handOverLock);
            next = m_handOver.pop();
            if (!next) {
                m_turnPosted = false;
                if (m_roomWanted && m_listener) {
                    m_roomWanted = false;
                    m_listener->resume();
                }
                return;
            }
        }
        std::optional<CallerLines> lines = callerLines(next->first);
        logMessage("data received in main thread");
        (*m_receiver)(next->second.second, next->first, next->second.first);
    }
    {
        std::lock_guard guard(m_handOverLock);
        if (m_roomWanted && m_listener) {
            m_roomWanted = false;
            m_listener->resume();
        }
        if (m_handOver.empty()) {
            m_turnPosted = false;
            return;
        }
    }
    // More is waiting: the next turn comes after the loop's timers and thread messages.
    if (!m_window.post([this] { handOverTurn(); })) {
        std::lock_guard guard(m_handOverLock);
        m_handOver.clear();
        m_turnPosted = false;
    }
}

std::optional<CallerLines> PipeServer::callerLines(uid_t sender) const
{
    // The service bounds the lines each of its callers causes. A program's pipe admits only its
    // own user and the service, whose texts are what the program's log is for: it bounds none.
    if (!m_boundsCallers)
        return std::nullopt;
    return std::optional<CallerLines>(std::in_place, sender);
}

void PipeServer::pipeMessageTooLong(uid_t sender, size_t)
{
    m_tooLong.refused(sender);
}

void PipeServer::pipeReadFailed(int error)
{
    passWrites();
    logMessage("Could not setup read completion routine %d", error);
}

void PipeServer::pipeAcceptFailed(int error)
{
    passWrites();
    logMessage("Error %d.", error);
}

void PipeServer::pipePeerRefused(uid_t uid)
{
    m_refusals.refused(uid);
}

void PipeServer::pipeConnectionDropped(uid_t uid, bool deadline)
{
    (deadline ? m_droppedAtDeadline : m_droppedAtShare).refused(uid);
}

nsh::ipc::RefusalRuns& invalidRootNames()
{
    static nsh::ipc::RefusalRuns* runs = new nsh::ipc::RefusalRuns(
        logRunLines("will write to an invalid root name named by uid {uid}; Create failed : " +
                        std::to_string(nsh::ipc::kErrorInvalidName),
                    "{count} more invalid root names named by uid {uid}; Create failed : " +
                        std::to_string(nsh::ipc::kErrorInvalidName)));
    return *runs;
}

nsh::ipc::PipeWrite sendToPipe(const std::string& receiverRoot, const std::string& text, nsh::ipc::WhenBusy whenBusy,
                               std::optional<uid_t> listenerOwner)
{
    const nsh::ipc::PipeWrite invalid{nsh::ipc::kErrorInvalidName, false};
    // A request without a reply-to root wants no answer: nothing is sent, and it is no invalid name.
    if (receiverRoot.empty())
        return invalid;
    // A root name comes from outside (a reply-to, a notification target): one that is not a valid
    // pipe name is refused before it becomes a path, and is not copied into the log.
    if (!nsh::paths::escapeName(receiverRoot)) {
        // Named by a caller: in a run of its uid.
        if (std::optional<uid_t> caller = CallerLines::current()) {
            invalidRootNames().refused(*caller);
        } else {
            logMessage("will write to an invalid root name (%zu bytes)", receiverRoot.size());
            logMessage("Create failed : %d", nsh::ipc::kErrorInvalidName);
        }
        return invalid;
    }
    auto check = receiverRoot == kServiceRootName ? nsh::ipc::ListenerCheck::SystemAccount
                                                  : nsh::ipc::ListenerCheck::AnyOwner;
    nsh::ipc::PipeWrite result =
        listenerOwner ? nsh::ipc::writeToPipeLasting(receiverRoot, text, nsh::ipc::ListenerOwner{*listenerOwner}, whenBusy)
                      : nsh::ipc::writeToPipeLasting(receiverRoot, text, check, whenBusy);
    logMessage("will write to %s", escapedForLog(receiverRoot).c_str());
    if (result.openError != nsh::ipc::kErrorSuccess) {
        logMessage("Create failed : %d", result.openError);
        return result;
    }
    logMessage("data written %s", result.written ? "OK" : result.queued ? "later (the reader has not read yet)" : "BOO");
    return result;
}
