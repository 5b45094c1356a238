// The bus pipe server and sender, with their log lines.
#include "common/bus/PipeServer.h"

#include "common/bus/DispatcherRoot.h"
#include "common/system/DebugLog.h"
#include "platform/paths/RuntimePaths.h"

PipeServer::PipeServer(const std::string& rootName, nsh::ipc::PipeAccess access, Receiver receiver,
                       std::function<bool(uid_t)> admission, nsh::ipc::RefusalRuns::Now now,
                       nsh::ipc::RefusalRuns::Clock::duration quiet)
    : m_pipeName("\\\\.\\pipe\\" + rootName),
      m_refusals(
          [this](uid_t uid, uint64_t count, bool first) {
              if (first)
                  logRunMessage("PipeServer: refused a writer of uid %u on %s", static_cast<unsigned>(uid), m_pipeName.c_str());
              else
                  logRunMessage("PipeServer: refused %llu more writers of uid %u on %s", static_cast<unsigned long long>(count),
                             static_cast<unsigned>(uid), m_pipeName.c_str());
          },
          now, quiet),
      m_droppedAtShare(
          [this](uid_t uid, uint64_t count, bool first) {
              if (first)
                  logRunMessage("PipeServer: uid %u holds its share of connections to %s; one more dropped",
                             static_cast<unsigned>(uid), m_pipeName.c_str());
              else
                  logRunMessage("PipeServer: uid %u holds its share of connections to %s; %llu more dropped",
                             static_cast<unsigned>(uid), m_pipeName.c_str(), static_cast<unsigned long long>(count));
          },
          now, quiet),
      m_droppedAtDeadline(
          [this](uid_t uid, uint64_t count, bool first) {
              if (first)
                  logRunMessage("PipeServer: a writer of uid %u sent nothing in time on %s; dropped", static_cast<unsigned>(uid),
                             m_pipeName.c_str());
              else
                  logRunMessage("PipeServer: %llu more writers of uid %u sent nothing in time on %s; dropped",
                             static_cast<unsigned long long>(count), static_cast<unsigned>(uid), m_pipeName.c_str());
          },
          now, quiet),
      m_tooLong(
          [this](uid_t uid, uint64_t count, bool first) {
              if (first)
                  logRunMessage("did read in %s, %s, (a message of uid %u longer than %zu bytes)", m_pipeName.c_str(),
                             "BOO", static_cast<unsigned>(uid), nsh::ipc::kMaxPipeMessage);
              else
                  logRunMessage("did read in %s, %s, (%llu more messages of uid %u longer than %zu bytes)",
                             m_pipeName.c_str(), "BOO", static_cast<unsigned long long>(count), static_cast<unsigned>(uid),
                             nsh::ipc::kMaxPipeMessage);
          },
          now, quiet),
      m_droppedAtHandOver(
          [this](uid_t uid, uint64_t count, bool first) {
              if (first)
                  logRunMessage("PipeServer: uid %u has %zu messages waiting on %s; one more dropped",
                                static_cast<unsigned>(uid), kHandOverPerProcess, m_pipeName.c_str());
              else
                  logRunMessage("PipeServer: %llu more messages of uid %u dropped on %s",
                                static_cast<unsigned long long>(count), static_cast<unsigned>(uid), m_pipeName.c_str());
          },
          now, quiet),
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
    for (nsh::ipc::RefusalRuns* runs :
         {&m_refusals, &m_droppedAtShare, &m_droppedAtDeadline, &m_tooLong, &m_droppedAtHandOver})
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
    CallerLines lines(message.sender);
    passWrites();
    if (logMessage("did read in %s, %s, (%d bytes)", m_pipeName.c_str(), "OK", static_cast<int>(message.bytes.size())))
        m_waitOwed = true;
    bool postTurn = false;
    {
        std::lock_guard guard(m_handOverLock);
        if (!m_handOver.push(message.sender, {message.senderProcess, std::move(message.bytes)}, message.senderProcess)) {
            m_droppedAtHandOver.refused(message.sender);
            return;
        }
        postTurn = !m_turnPosted;
        m_turnPosted = true;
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
                return;
            }
        }
        CallerLines lines(next->first);
        logMessage("data received in main thread");
        (*m_receiver)(next->second.second, next->first, next->second.first);
    }
    {
        std::lock_guard guard(m_handOverLock);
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
    static nsh::ipc::RefusalRuns* runs = new nsh::ipc::RefusalRuns([](uid_t uid, uint64_t count, bool first) {
        if (first)
            logRunMessage("will write to an invalid root name named by uid %u; Create failed : %d",
                          static_cast<unsigned>(uid), nsh::ipc::kErrorInvalidName);
        else
            logRunMessage("%llu more invalid root names named by uid %u; Create failed : %d",
                          static_cast<unsigned long long>(count), static_cast<unsigned>(uid), nsh::ipc::kErrorInvalidName);
    });
    return *runs;
}

int sendToPipe(const std::string& receiverRoot, const std::string& text, nsh::ipc::WhenBusy whenBusy,
               std::optional<uid_t> listenerOwner)
{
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
        return nsh::ipc::kErrorInvalidName;
    }
    auto check = receiverRoot == kServiceRootName ? nsh::ipc::ListenerCheck::SystemAccount
                                                  : nsh::ipc::ListenerCheck::AnyOwner;
    nsh::ipc::PipeWrite result =
        listenerOwner ? nsh::ipc::writeToPipeLasting(receiverRoot, text, nsh::ipc::ListenerOwner{*listenerOwner}, whenBusy)
                      : nsh::ipc::writeToPipeLasting(receiverRoot, text, check, whenBusy);
    logMessage("will write to %s", escapedForLog(receiverRoot).c_str());
    if (result.openError != nsh::ipc::kErrorSuccess) {
        logMessage("Create failed : %d", result.openError);
        return result.openError;
    }
    logMessage("data written %s", result.written ? "OK" : "BOO");
    return nsh::ipc::kErrorSuccess;
}
