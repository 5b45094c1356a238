// DispatcherRoot: the registry of objects, routing of received messages, the notification targets
// and the senders.
#include "common/bus/DispatcherRoot.h"

#include "common/bus/DispatcherObject.h"
#include "common/bus/MessageVocabulary.h"
#include "common/bus/PipeServer.h"
#include "common/system/DebugLog.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/shell/ShellFolders.h"

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::unique_ptr<DispatcherRoot> g_instance;

// The owner of the pipe of the root `rootName` when it is a socket.
std::optional<uid_t> pipeOwner(const std::string& rootName)
{
    auto path = nsh::paths::pipePath(rootName);
    if (!path)
        return std::nullopt;
    struct stat st{};
    if (::lstat(path->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::nullopt;
    return st.st_uid;
}

// True when the pipe of the root `rootName` is a socket owned by `uid`.
bool pipeBelongsTo(const std::string& rootName, uid_t uid)
{
    return pipeOwner(rootName) == uid;
}

// The service may write to every program's pipe: it answers a sender only at a root of the
// sender's own, never into another user's program, nor into the system account's programs for
// a sender that is not the system account.
bool mayAnswerAt(const std::string& rootName, uid_t sender)
{
    if (rootName.empty())
        return true; // nothing is sent to an empty root
    std::optional<uid_t> owner = pipeOwner(rootName);
    return owner && (*owner == sender || (nsh::paths::isSystemAccount(sender) && nsh::paths::isSystemAccount(*owner)));
}

} // namespace

std::string makeProcessRootName()
{
    std::string file = nsh::shell::modulePath().filename().string();
    return file + ":" + std::to_string(getpid());
}

DispatcherRoot& DispatcherRoot::instance()
{
    if (!g_instance)
        g_instance = std::make_unique<DispatcherRoot>(makeProcessRootName());
    return *g_instance;
}

void DispatcherRoot::destroyInstance()
{
    g_instance.reset();
}

std::unique_ptr<DispatcherRoot> DispatcherRoot::createServiceRoot(std::function<bool(uid_t)> admission)
{
    return std::make_unique<DispatcherRoot>(kServiceRootName, std::move(admission));
}

DispatcherRoot::DispatcherRoot(std::string name, std::function<bool(uid_t)> admission)
    : m_name(std::move(name)),
      m_foreignListeners(logRunLines(
          "DispatcherRoot::notifyAll: a target of uid {uid} is dropped: its pipe is a link, or another user's listener",
          "DispatcherRoot::notifyAll: {count} more targets of uid {uid} dropped whose pipe was a link, or another user's "
          "listener")),
      m_foreignReplies(logRunLines(
          "DispatcherRoot::reply: a reply to uid {uid} is dropped: its root's pipe is a link, or another user's listener",
          "DispatcherRoot::reply: {count} more replies to uid {uid} dropped whose root's pipe was a link, or another "
          "user's listener")),
      m_unreadable(logRunLines("DispatcherRoot::receiveText: a received text of uid {uid} could not be parsed; dropped",
                               "DispatcherRoot::receiveText: {count} more texts of uid {uid} could not be parsed; dropped")),
      m_foreignReplyTo(logRunLines(
          "DispatcherRoot::dispatch: uid {uid} named a reply-to root whose pipe is not its own; nothing is answered there",
          "DispatcherRoot::dispatch: {count} more requests of uid {uid} named a reply-to root whose pipe is not its own")),
      m_cutOffReplies(logRunLines(
          "DispatcherRoot::reply: a root of uid {uid} left " + std::to_string(nsh::ipc::kMaxQueuedBytesPerConnection) +
              " bytes unread; it is cut off and what waited for it is lost",
          "DispatcherRoot::reply: {count} more roots of uid {uid} cut off with " +
              std::to_string(nsh::ipc::kMaxQueuedBytesPerConnection) + " bytes unread")),
      m_evictedRoots(logRunLines(
          "DispatcherRoot::send: a root of uid {uid} is cut off with texts unread and what waited for it is lost: the "
          "roots of uid {uid} held what the service keeps for one uid (" +
              std::to_string(nsh::ipc::kMaxLastingConnectionsPerUid) + " connections, " +
              std::to_string(nsh::ipc::kMaxQueuedBytesPerUid) + " bytes waiting)",
          "DispatcherRoot::send: {count} more roots of uid {uid} cut off with texts unread at what the service keeps "
          "for one uid")),
      m_admission(admission)
{
    // The service's main loop is an EventLoop; a windowed program's runs end as its pipe waits.
    if (isServiceRoot())
        m_runsTimer = std::make_unique<nsh::window::RunsTimer>(
            std::vector<nsh::ipc::RefusalRuns*>{&m_foreignListeners, &m_foreignReplies, &m_unreadable,
                                                &m_foreignReplyTo, &m_cutOffReplies, &m_evictedRoots});
    if (isServiceRoot()) {
        m_mainLoop = nsh::window::EventLoop::current();
        m_keptTimer = m_mainLoop->addTimer();
    }
    startPipeServer(std::move(admission));
}

DispatcherRoot::~DispatcherRoot()
{
    setNotificationObject(nullptr);
    stopPipeServer();
    if (m_mainLoop)
        m_mainLoop->removeTimer(m_keptTimer);
}

bool DispatcherRoot::isListening() const
{
    return m_pipeServer && m_pipeServer->isListening();
}

void DispatcherRoot::startPipeServer(std::function<bool(uid_t)> admission)
{
    m_stop = false;
    auto access = isServiceRoot() ? nsh::ipc::PipeAccess::Service : nsh::ipc::PipeAccess::Program;
    auto serve = [&] {
        m_pipeServer = std::make_unique<PipeServer>(
            m_name, access, [this](const std::string& text, uid_t sender, pid_t process) { receiveText(text, sender, process); }, admission);
        m_pipeServer->tickAlso(
            {&m_foreignListeners, &m_foreignReplies, &m_unreadable, &m_foreignReplyTo, &m_cutOffReplies, &m_evictedRoots});
        m_pipeServer->setRefusalReceiver(
            [this](const std::string& text, uid_t sender, pid_t process) { refuseText(text, sender, process); });
        m_pipeServer->setLossObserver([this] {
            if (m_lossObserver)
                m_lossObserver();
        });
    };
    serve();
    // A program's name is easy to guess (its file name and process id), and the pipe folder is
    // shared: another user may have made it first. The root then takes its name with a random
    // suffix that nobody can make first; it names itself in every message it sends, so the service
    // answers and notifies it there.
    const std::string wanted = m_name;
    for (int attempt = 0; attempt < 4 && !isServiceRoot() && m_pipeServer->error() == nsh::ipc::kErrorAccessDenied;
         ++attempt) {
        m_pipeServer.reset();
        m_name = wanted + nsh::ipc::unguessableName(".");
        logMessage("DispatcherRoot::startPipeServer: another user holds the pipe name %s; this root is named %s",
                   escapedForLog(wanted).c_str(), m_name.c_str());
        serve();
    }
    if (!start())
        logMessage("DispatcherRoot::startPipeServer: the pipe thread of %s could not start", m_name.c_str());
}

void DispatcherRoot::stopPipeServer()
{
    m_stop = true;
    m_pipeServer->stop();
    join();
    // The hidden window goes with the server: texts still queued for this root are dropped.
    m_pipeServer.reset();
}

void DispatcherRoot::run()
{
    if (!m_stop)
        m_pipeServer->serve();
}

std::string DispatcherRoot::registerObject(DispatcherObject* object, const std::string& wantedName)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto same = m_registry.find(wantedName);
    if (same != m_registry.end() && same->second == object)
        return wantedName;
    std::string candidate = wantedName;
    for (unsigned suffix = 2; m_registry.count(candidate) != 0; ++suffix)
        candidate = wantedName + "_" + std::to_string(suffix);
    m_registry.emplace(candidate, object);
    return candidate;
}

bool DispatcherRoot::unregisterObject(DispatcherObject* object)
{
    bool wasNotificationObject;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        wasNotificationObject = object != nullptr && m_notificationObject == object;
    }
    if (wasNotificationObject)
        setNotificationObject(nullptr);
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_registry.find(object->name());
    if (found == m_registry.end() || found->second != object)
        return false;
    m_registry.erase(found);
    return true;
}

DispatcherObject* DispatcherRoot::findObject(const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_registry.find(name);
    return found == m_registry.end() ? nullptr : found->second;
}

void DispatcherRoot::setNotificationObject(DispatcherObject* object)
{
    if (isServiceRoot())
        return;
    DispatcherObject* previous;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        previous = m_notificationObject;
    }
    if (previous != nullptr)
        sendToService("", "", "Command_DeregisterNotificationObject", {previous->name(), m_name});
    if (object != nullptr)
        sendToService("", kDeviceArrayObjectName, "Command_RegisterNotificationObject", {object->name(), m_name});
    std::lock_guard<std::mutex> guard(m_lock);
    m_notificationObject = object;
}

void DispatcherRoot::sendToService(const std::string& receiverObject, const std::string& replyToObject,
                                   const std::string& command, const std::vector<std::string>& arguments)
{
    send(DispatcherMessage(command, arguments, receiverObject, kServiceRootName, replyToObject, m_name));
}

void DispatcherRoot::reply(const DispatcherMessage& received, const std::string& command,
                           const std::vector<std::string>& arguments)
{
    // The reply-to root was the requester's when the request came, but its name may since have
    // been replaced by a link or taken by another user's listener: a reply is written only to a
    // listener of the requester's uid (any of the system account's for a system requester) at the
    // pipe's own socket, on the connection that carries this root's notifications, so the two
    // arrive in the order they were sent. A request made in this process is answered as this
    // process's own.
    // The service never waits on a program: what the program has not read yet waits for it, up to
    // its connection's quota.
    const uid_t requester = received.sender().value_or(geteuid());
    DispatcherMessage answer(command, arguments, received.replyToObject(), received.replyToRoot(), "", "");
    nsh::ipc::PipeWrite sent = sendToPipe(answer.receiverRoot(), answer.toText(), senderMode(), requester);
    rootsEvicted(sent.evicted, requester);
    if (sent.cutOff)
        m_cutOffReplies.refused(requester);
    else if (sent.openError == nsh::ipc::kErrorAccessDenied)
        m_foreignReplies.refused(requester);
}

nsh::ipc::WhenBusy DispatcherRoot::senderMode() const
{
    // The service never waits on a program that does not read; a program waits for the service
    // as an open of its busy pipe does.
    return isServiceRoot() ? nsh::ipc::WhenBusy::Queue : nsh::ipc::WhenBusy::Wait;
}

void DispatcherRoot::refuseText(const std::string& text, uid_t sender, pid_t process)
{
    // Only the service's commands have a "not done" answer, and a program's peers are its own user
    // and the service.
    if (!isServiceRoot())
        return;
    auto message = DispatcherMessage::fromText(text);
    if (!message || message->replyToRoot().empty() || !mayAnswerAt(message->replyToRoot(), sender))
        return;
    // Never silence where the command's answer can say "not done": the requester learns at once
    // that nothing was done, as at a drive's queue.
    if (std::optional<std::string_view> failed = vocabulary::failedAnswerValue(message->command())) {
        message->setSender(sender);
        message->setSenderProcess(process);
        reply(*message, vocabulary::resultName(message->command()), {std::string(*failed), vocabulary::kCallerQueueFull});
    }
}

void DispatcherRoot::notifyAll(const std::string& command, const std::vector<std::string>& arguments)
{
    std::vector<NotificationTarget> targets = notificationTargets();
    // Each owner's verdict is asked once per notification.
    std::vector<std::pair<uid_t, bool>> verdicts;
    auto admitted = [&](uid_t uid) {
        for (const auto& [u, verdict] : verdicts)
            if (u == uid)
                return verdict;
        bool verdict = !m_admission || m_admission(uid);
        verdicts.emplace_back(uid, verdict);
        if (!verdict)
            logMessage("DispatcherRoot::notifyAll: uid %u may no longer reach the service; its targets are dropped",
                       static_cast<unsigned>(uid));
        return verdict;
    };
    // The uid whose request made the change, if a caller's.
    std::optional<uid_t> cause = CallerLines::current();
    for (const auto& target : targets) {
        // A user who may no longer reach the service is dropped now, not at the end of a period
        // that would keep its notification for a later registration of the same name.
        if (!admitted(target.owner)) {
            dropNotificationTarget(target, false);
            continue;
        }
        if (m_mainLoop && cause && *cause != target.owner && !foreignNotificationDue(target, command, arguments))
            continue;
        notifyTarget(target, command, arguments, admitted);
    }
}

void DispatcherRoot::notifyTarget(const NotificationTarget& target, const std::string& command,
                                  const std::vector<std::string>& arguments, const std::function<bool(uid_t)>& admitted)
{
    if (!admitted(target.owner)) {
        dropNotificationTarget(target, false);
        return;
    }
    // A target that does not read holds up neither this thread nor the targets after it: its
    // notifications wait for it, in order, up to its connection's quota; past it the target is cut
    // off and dropped (its program, which sees the connection end, registers again). The pipe was
    // its owner's when it registered, but its name may since have been replaced by a link or taken
    // by another user's listener: only a listener of the target's owner, at the pipe's own socket,
    // is written to.
    nsh::ipc::PipeWrite sent =
        sendToPipe(target.rootName, DispatcherMessage(command, arguments, target.objectName, target.rootName, "", "").toText(),
                   senderMode(), target.owner);
    rootsEvicted(sent.evicted, target.owner);
    int error = sent.openError;
    if (sent.cutOff) {
        logMessage("DispatcherRoot::notifyAll: %s left %zu bytes unread; it is cut off and its target dropped",
                   escapedForLog(target.rootName).c_str(), nsh::ipc::kMaxQueuedBytesPerConnection);
        dropNotificationTarget(target, false);
    } else if (error == nsh::ipc::kErrorFileNotFound) {
        // A program that ended without deregistering: its pipe is gone for good.
        dropNotificationTarget(target, true);
    } else if (error == nsh::ipc::kErrorAccessDenied) {
        m_foreignListeners.refused(target.owner);
        dropNotificationTarget(target, false);
    } else {
        noteTargetBusy(target, error == nsh::ipc::kErrorPipeBusy);
    }
}

bool DispatcherRoot::foreignNotificationDue(const NotificationTarget& target, const std::string& command,
                                            const std::vector<std::string>& arguments)
{
    const auto now = m_mainLoop->clock()->now();
    std::lock_guard guard(m_keptLock);
    // What is past its period and keeps nothing is forgotten: the map holds only recent changes.
    for (auto it = m_kept.begin(); it != m_kept.end();)
        it = !it->second.kept && now - it->second.lastSent >= kForeignNotificationPeriod ? m_kept.erase(it) : std::next(it);
    KeptKey key{target.rootName, target.objectName, target.owner, command, arguments};
    auto [entry, fresh] = m_kept.try_emplace(key, KeptNotification{now, false});
    if (fresh)
        return true;
    // Within the period: the one kept tells of this change too, since a notification carries no
    // more than the drive it is about and the target asks for the rest.
    entry->second.kept = true;
    auto end = entry->second.lastSent + kForeignNotificationPeriod;
    if (!m_keptTimerDue || end < *m_keptTimerDue) {
        m_keptTimerDue = end;
        m_mainLoop->armTimer(m_keptTimer, end, nsh::window::Clock::Duration::zero(), [this] { sendKeptNotifications(); });
    }
    return false;
}

void DispatcherRoot::sendKeptNotifications()
{
    const auto now = m_mainLoop->clock()->now();
    std::vector<KeptKey> due;
    {
        std::lock_guard guard(m_keptLock);
        m_keptTimerDue.reset();
        std::optional<nsh::window::Clock::TimePoint> next;
        for (auto& [key, entry] : m_kept) {
            if (!entry.kept)
                continue;
            auto end = entry.lastSent + kForeignNotificationPeriod;
            if (end <= now) {
                due.push_back(key);
                entry.kept = false;
                entry.lastSent = now;
            } else if (!next || end < *next) {
                next = end;
            }
        }
        if (next) {
            m_keptTimerDue = next;
            m_mainLoop->armTimer(m_keptTimer, *next, nsh::window::Clock::Duration::zero(),
                                 [this] { sendKeptNotifications(); });
        }
    }
    std::vector<NotificationTarget> targets = notificationTargets();
    auto admitted = [this](uid_t uid) { return !m_admission || m_admission(uid); };
    for (const KeptKey& key : due) {
        const auto& [rootName, objectName, owner, command, arguments] = key;
        // Only to a target still registered.
        for (const NotificationTarget& target : targets)
            if (target.rootName == rootName && target.objectName == objectName && target.owner == owner) {
                notifyTarget(target, command, arguments, admitted);
                break;
            }
    }
}

void DispatcherRoot::rootsEvicted(const std::vector<std::string>& roots, uid_t owner)
{
    for (const std::string& root : roots) {
        m_evictedRoots.refused(owner);
        for (const NotificationTarget& target : notificationTargets())
            if (target.rootName == root)
                dropNotificationTarget(target, false);
    }
}

void DispatcherRoot::noteTargetBusy(const NotificationTarget& target, bool busy)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_targets.begin(); it != m_targets.end(); ++it) {
        if (it->objectName != target.objectName || it->rootName != target.rootName || it->owner != target.owner)
            continue;
        it->busy = busy ? it->busy + 1 : 0;
        if (it->busy >= kMaxTargetBusyNotifications) {
            logMessage("DispatcherRoot::notifyAll: the pipe of %s was busy at %u notifications in a row; its target is "
                       "dropped",
                       escapedForLog(target.rootName).c_str(), it->busy);
            m_targets.erase(it);
        }
        return;
    }
}

void DispatcherRoot::forgetKeptNotifications(const NotificationTarget& target)
{
    // What was kept for a target that goes is never written to a later target of the same names.
    std::lock_guard guard(m_keptLock);
    for (auto it = m_kept.begin(); it != m_kept.end();) {
        const auto& [rootName, objectName, owner, command, arguments] = it->first;
        it = rootName == target.rootName && objectName == target.objectName && owner == target.owner ? m_kept.erase(it)
                                                                                                     : std::next(it);
    }
}

void DispatcherRoot::dropNotificationTarget(const NotificationTarget& target, bool pipeGone)
{
    forgetKeptNotifications(target);
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_targets.begin(); it != m_targets.end(); ++it) {
        if (it->objectName == target.objectName && it->rootName == target.rootName && it->owner == target.owner) {
            if (pipeGone)
                logMessage("DispatcherRoot::notifyAll: the pipe of %s is gone; its target is dropped",
                           escapedForLog(target.rootName).c_str());
            m_targets.erase(it);
            return;
        }
    }
}

void DispatcherRoot::send(const DispatcherMessage& message)
{
    sendToPipe(message.receiverRoot(), message.toText(), senderMode());
}

void DispatcherRoot::receiveText(const std::string& text, uid_t sender, pid_t process)
{
    auto message = DispatcherMessage::fromText(text);
    if (!message) {
        m_unreadable.refused(sender);
    } else {
        message->setSender(sender);
        message->setSenderProcess(process);
        dispatch(*message, sender);
    }
    if (m_deliveryObserver)
        m_deliveryObserver();
}

void DispatcherRoot::dispatch(const DispatcherMessage& received, uid_t sender)
{
    // The message carries its sender from here on, so that a reply made later (on a drive's
    // thread) is written only to a listener of that uid.
    if (received.sender() != sender) {
        DispatcherMessage stamped = received;
        stamped.setSender(sender);
        dispatch(stamped, sender);
        return;
    }
    // A request that names another user's program as its reply-to root is carried out without
    // an answer, and without an error report there either.
    if (isServiceRoot() && !mayAnswerAt(received.replyToRoot(), sender)) {
        m_foreignReplyTo.refused(sender);
        DispatcherMessage unanswered(received.command(), received.arguments(), received.receiverObject(),
                                     received.receiverRoot(), received.replyToObject(), "");
        unanswered.setSenderProcess(received.senderProcess());
        dispatch(unanswered, sender);
        return;
    }
    const DispatcherMessage& message = received;
    const auto& arguments = message.arguments();
    if (message.receiverObject().empty() && isServiceRoot()) {
        if (message.command() == "Command_RegisterNotificationObject" && arguments.size() == 2) {
            if (addNotificationTarget(arguments[0], arguments[1], sender))
                reply(message, "Command_RegisterNotificationObject_Result", {"1"});
        } else if (message.command() == "Command_DeregisterNotificationObject" && arguments.size() >= 2) {
            removeNotificationTarget(arguments[1], sender);
        }
        return;
    }
    if (DispatcherObject* object = findObject(message.receiverObject())) {
        object->receiveMessage(message, sender);
        return;
    }
    if (message.command() != "Error_NoSuchObject")
        reply(message, "Error_NoSuchObject", {message.command(), message.receiverObject()});
}

bool DispatcherRoot::addNotificationTarget(const std::string& objectName, const std::string& rootName, uid_t sender)
{
    // The target's root name becomes a pipe path for every notification: it must be a valid name,
    // and its pipe the sender's own, so nobody can direct the service's notifications elsewhere.
    if (!nsh::paths::escapeName(rootName) || !pipeBelongsTo(rootName, sender)) {
        logMessage("DispatcherRoot::addNotificationTarget: refused a target of uid %u whose root pipe is not its own",
                   static_cast<unsigned>(sender));
        return false;
    }
    if (objectName.size() > kMaxTargetObjectName) {
        logMessage("DispatcherRoot::addNotificationTarget: refused a target of uid %u with an object name of %zu bytes",
                   static_cast<unsigned>(sender), objectName.size());
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    size_t held = 0;
    for (const auto& target : m_targets)
        held += target.owner == sender ? 1 : 0;
    if (held >= kMaxTargetsPerUid) {
        logMessage("DispatcherRoot::addNotificationTarget: uid %u already holds %zu targets; refused",
                   static_cast<unsigned>(sender), held);
        return false;
    }
    m_targets.push_back(NotificationTarget{objectName, rootName, sender});
    return true;
}

bool DispatcherRoot::removeNotificationTarget(const std::string& rootName, uid_t sender)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_targets.begin(); it != m_targets.end(); ++it) {
        if (it->rootName != rootName)
            continue;
        // Only the uid that registered a target (or the system account) takes it away.
        if (it->owner != sender && !nsh::paths::isSystemAccount(sender)) {
            logMessage("DispatcherRoot::removeNotificationTarget: refused a removal by uid %u",
                       static_cast<unsigned>(sender));
            return false;
        }
        m_targets.erase(it);
        return true;
    }
    return false;
}

std::vector<NotificationTarget> DispatcherRoot::notificationTargets() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_targets;
}
