// Named message pipes on local SOCK_SEQPACKET sockets: one epoll loop per listener serves every
// connection; a packet is one message, and a kept connection carries one message after another.
#include "platform/ipc/MessagePipe.h"

#include "platform/paths/RuntimePaths.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <list>
#include <mutex>
#include <optional>

namespace nsh::ipc {

namespace fs = std::filesystem;

namespace {

mode_t modeFor(PipeAccess access)
{
    return access == PipeAccess::Service ? 0666 : 0600;
}

} // namespace

PipeListener::PipeListener(fs::path path, PipeAccess access, size_t maxMessage)
    : m_path(std::move(path)), m_access(access), m_maxMessage(maxMessage), m_ownerUid(geteuid()),
      m_buffer(maxMessage)
{
}

std::unique_ptr<PipeListener> PipeListener::create(std::string_view name, PipeAccess access, int& error)
{
    auto path = nsh::paths::pipePath(name);
    if (!path) {
        error = kErrorInvalidName;
        return nullptr;
    }
    // The service's name is reserved for the system account.
    if (access == PipeAccess::Service && !nsh::paths::isSystemAccount(geteuid())) {
        error = kErrorAccessDenied;
        return nullptr;
    }
    // The pipe folder is shared like /tmp: everyone may create, only owners remove.
    if (!ensureFolder(nsh::paths::pipeDirectory(), 01777)) {
        error = windowsErrorFromErrno(errno);
        return nullptr;
    }
    return createAt(*path, access, kMaxPipeMessage, error);
}

std::unique_ptr<PipeListener> PipeListener::createAt(const fs::path& path, PipeAccess access, size_t maxMessage,
                                                     int& error)
{
    std::unique_ptr<PipeListener> listener(new PipeListener(path, access, maxMessage));
    listener->m_stopEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!listener->m_stopEvent.valid()) {
        error = windowsErrorFromErrno(errno);
        return nullptr;
    }
    ForeignOwner foreign = access == PipeAccess::Service ? ForeignOwner::Replace : ForeignOwner::Refuse;
    error = listenAt(path, modeFor(access), kMaxPipeConnections, foreign, listener->m_listener, listener->m_device,
                     listener->m_inode);
    if (error != kErrorSuccess)
        return nullptr;
    return listener;
}

PipeListener::~PipeListener()
{
    m_listener.reset();
    removeSocketFile(m_path, m_device, m_inode);
}

bool PipeListener::admits(uid_t uid) const
{
    switch (m_access) {
    case PipeAccess::Service:
        return true;
    case PipeAccess::Program:
        return uid == m_ownerUid || nsh::paths::isSystemAccount(uid);
    case PipeAccess::SameUser:
        return uid == m_ownerUid;
    }
    return false;
}

void PipeListener::stop()
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_stopEvent.get(), &one, sizeof one);
}

void PipeListener::serve(PipeObserver& observer)
{
    FileDescriptor poll(::epoll_create1(EPOLL_CLOEXEC));
    if (!poll.valid()) {
        observer.pipeAcceptFailed(windowsErrorFromErrno(errno));
        return;
    }
    auto watch = [&](int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return ::epoll_ctl(poll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
    };
    auto unwatch = [&](int fd) { ::epoll_ctl(poll.get(), EPOLL_CTL_DEL, fd, nullptr); };
    if (!watch(m_stopEvent.get()) || !watch(m_listener.get())) {
        observer.pipeAcceptFailed(windowsErrorFromErrno(errno));
        return;
    }

    using Clock = std::chrono::steady_clock;
    struct Open {
        FileDescriptor fd;
        uid_t uid;
        Clock::time_point deadline;
        pid_t pid = 0;
        // A lasting connection that has carried a message: silent now, not a writer that never wrote.
        bool carried = false;
    };
    // In accept order; every one is watched.
    std::vector<Open> open;
    bool listening = true;
    bool backingOff = false;

    auto setListening = [&](bool on) {
        if (on == listening)
            return;
        if (on)
            watch(m_listener.get());
        else
            unwatch(m_listener.get());
        listening = on;
    };

    enum class Outcome { Keep, Close, HandedOn };
    // Reads what a connection has written, at most `limit` messages; Keep while it stays open for
    // more. A one-message connection is handed on with its message.
    auto readFrom = [&](Open& connection, int limit) {
        for (int i = 0; i < limit; ++i) {
            iovec part{m_buffer.data(), m_maxMessage};
            msghdr header{};
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            ssize_t n = ::recvmsg(connection.fd.get(), &header, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    return Outcome::Keep;
                observer.pipeReadFailed(windowsErrorFromErrno(errno));
                return Outcome::Close;
            }
            // Zero bytes: the writer left (after its messages, or without writing).
            if (n == 0)
                return Outcome::Close;
            if ((header.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > m_maxMessage) {
                observer.pipeMessageTooLong(connection.uid, static_cast<size_t>(n));
                if (!m_lasting)
                    return Outcome::Close;
                continue;
            }
            std::string bytes(m_buffer.data(), static_cast<size_t>(n));
            if (!m_lasting) {
                unwatch(connection.fd.get());
                observer.pipeMessage(PipeMessage{std::move(bytes), connection.uid, std::move(connection.fd), connection.pid});
                return Outcome::HandedOn;
            }
            connection.carried = true;
            connection.deadline = Clock::now() + m_deadline;
            observer.pipeMessage(PipeMessage{std::move(bytes), connection.uid, FileDescriptor(), connection.pid});
        }
        return Outcome::Keep;
    };

    // Ends a connection without losing what its writer got in: once its reading side is shut,
    // the writer's next write fails (and it connects again), so the messages already queued are
    // the last ones; they are handed over before it is closed.
    auto retire = [&](size_t index) {
        Open& connection = open[index];
        unwatch(connection.fd.get());
        ::shutdown(connection.fd.get(), SHUT_RD);
        if (connection.fd.valid())
            readFrom(connection, 1 << 20);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(index));
    };

    // Reads what the connections wrote meanwhile, in accept order.
    auto sweep = [&] {
        for (size_t i = 0; i < open.size();) {
            Outcome outcome = readFrom(open[i], 1 << 20);
            if (outcome == Outcome::Keep) {
                ++i;
                continue;
            }
            if (outcome == Outcome::Close)
                unwatch(open[i].fd.get());
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        }
    };

    // Room for one more connection: the oldest silent lasting one gives way (its writer connects
    // again when it next writes). False when every connection is a writer yet to write.
    auto makeRoom = [&] {
        for (size_t i = 0; i < open.size(); ++i) {
            if (open[i].carried) {
                retire(i);
                return true;
            }
        }
        return false;
    };

    // One pass over the queued connections. Refused writers are closed in the same pass (a flood
    // of them empties the queue at once instead of holding it full), each uid's verdict is asked
    // once per pass, and one uid gets at most its share of accepts per pass: then the connections
    // already open are read before the queue is taken up again.
    auto acceptQueued = [&] {
        std::vector<std::pair<uid_t, bool>> verdicts;
        std::vector<std::pair<uid_t, size_t>> accepted;
        auto verdictOf = [&](uid_t uid) {
            for (const auto& [u, admitted] : verdicts)
                if (u == uid)
                    return admitted;
            bool admitted = admits(uid) && (!m_admission || m_admission(uid));
            verdicts.emplace_back(uid, admitted);
            return admitted;
        };
        for (int round = 0; round < 4 * kMaxPipeConnections; ++round) {
            if (open.size() >= static_cast<size_t>(kMaxPipeConnections) && !makeRoom()) {
                setListening(false);
                return;
            }
            int fd = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN)
                    return;
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Out of descriptors or memory: stop watching the listener instead of spinning on
                // it; it is watched again when a connection ends or after a short pause.
                observer.pipeAcceptFailed(windowsErrorFromErrno(errno));
                setListening(false);
                backingOff = open.empty();
                return;
            }
            Open connection{FileDescriptor(fd), 0, Clock::now() + m_deadline};
            auto peer = peerCredentials(fd);
            if (!peer || !verdictOf(peer->uid)) {
                observer.pipePeerRefused(peer ? peer->uid : static_cast<uid_t>(-1));
                continue;
            }
            connection.uid = peer->uid;
            connection.pid = peer->pid;
            bool system = nsh::paths::isSystemAccount(peer->uid);
            // One uid's connections may not take the pipe from everyone else: at its share, its
            // oldest connection makes room.
            if (!system) {
                size_t held = static_cast<size_t>(std::count_if(
                    open.begin(), open.end(), [&](const Open& o) { return o.uid == peer->uid; }));
                if (held >= kMaxPipeConnectionsPerUid) {
                    for (size_t i = 0; i < open.size(); ++i) {
                        if (open[i].uid == peer->uid) {
                            bool silent = !open[i].carried;
                            retire(i);
                            if (silent)
                                observer.pipeConnectionDropped(peer->uid, false);
                            break;
                        }
                    }
                }
            }
            // A writer finished its earlier message before it opened this connection: read the
            // open connections first, so that message is handed over first.
            if (!open.empty())
                sweep();
            Outcome outcome = readFrom(connection, m_lasting ? 1 << 20 : 1);
            if (outcome == Outcome::Keep) {
                if (!watch(connection.fd.get())) {
                    observer.pipeReadFailed(windowsErrorFromErrno(errno));
                    continue;
                }
                open.push_back(std::move(connection));
            }
            if (!system) {
                auto found = std::find_if(accepted.begin(), accepted.end(),
                                          [&](const auto& a) { return a.first == peer->uid; });
                if (found == accepted.end())
                    found = accepted.insert(accepted.end(), {peer->uid, 0});
                if (++found->second >= kMaxPipeConnectionsPerUid)
                    return;
            }
        }
    };

    // Ends the connections whose deadline passed; the milliseconds to the next deadline (-1:
    // none is open).
    auto dropLate = [&]() -> int {
        Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (size_t i = 0; i < open.size();) {
            if (open[i].deadline <= now) {
                uid_t uid = open[i].uid;
                bool silent = !open[i].carried;
                retire(i);
                if (silent)
                    observer.pipeConnectionDropped(uid, true);
                if (!backingOff)
                    setListening(true);
                continue;
            }
            next = std::min(next, open[i].deadline);
            ++i;
        }
        if (next == Clock::time_point::max())
            return -1;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::min<decltype(wait)>(wait, 60000));
    };

    epoll_event events[kMaxPipeConnections + 8];
    for (;;) {
        observer.pipeWaiting();
        int timeout = dropLate();
        if (std::optional<std::chrono::milliseconds> own = observer.pipeTimeout()) {
            int ms = static_cast<int>(std::clamp<long long>(own->count(), 0, 60000));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        if (backingOff)
            timeout = timeout < 0 ? 100 : std::min(timeout, 100);
        int n = ::epoll_wait(poll.get(), events, static_cast<int>(std::size(events)), timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            observer.pipeAcceptFailed(windowsErrorFromErrno(errno));
            return;
        }
        observer.pipeWoken();
        bool acceptReady = false;
        // Connections first, the listener last: a sender's earlier message, already waiting on an
        // open connection, is handed over before its next connection is accepted.
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == m_stopEvent.get())
                return;
            if (fd == m_listener.get()) {
                acceptReady = true;
                continue;
            }
            auto found = std::find_if(open.begin(), open.end(), [fd](const Open& o) { return o.fd.get() == fd; });
            if (found == open.end())
                continue;
            // One message per connection and wake: the connection stays ready while it holds more,
            // and a busy writer does not hold up the others.
            Outcome outcome = readFrom(*found, 1);
            if (outcome == Outcome::Keep)
                continue;
            if (outcome == Outcome::Close)
                unwatch(fd);
            open.erase(found);
            if (!backingOff)
                setListening(true);
        }
        if (n == 0 && backingOff) {
            backingOff = false;
            setListening(true);
            acceptReady = true;
        }
        if (acceptReady)
            acceptQueued();
    }
}

PipeWrite writeToSocket(const fs::path& path, std::string_view bytes, ListenerCheck check,
                        FileDescriptor* keepConnection)
{
    PipeWrite result;
    FileDescriptor connection;
    // A one-message write first tries a connection that does not wait: it needs no send time-out,
    // and a fresh connection always has room for one message. Only a full queue (busy) waits.
    bool quick = keepConnection == nullptr;
    result.openError = quick ? connectWithoutWaiting(path, connection) : kErrorPipeBusy;
    if (result.openError == kErrorPipeBusy) {
        quick = false;
        result.openError = connectTo(path, connection);
    }
    if (result.openError != kErrorSuccess)
        return result;
    if (check == ListenerCheck::SystemAccount) {
        auto listener = peerCredentials(connection.get());
        if (!listener || !nsh::paths::isSystemAccount(listener->uid)) {
            result.openError = kErrorAccessDenied;
            return result;
        }
    }
    ssize_t n = ::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && quick && errno == EAGAIN) {
        pollfd room{connection.get(), POLLOUT, 0};
        if (::poll(&room, 1, kConnectWaitMilliseconds) == 1)
            n = ::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    result.written = n >= 0 && static_cast<size_t>(n) == bytes.size();
    if (keepConnection != nullptr && result.written)
        *keepConnection = std::move(connection);
    return result;
}

PipeWrite writeToPipe(std::string_view name, std::string_view bytes, ListenerCheck check)
{
    auto path = nsh::paths::pipePath(name);
    if (!path)
        return PipeWrite{kErrorInvalidName, false};
    return writeToSocket(*path, bytes, check);
}

} // namespace nsh::ipc

namespace nsh::ipc {

namespace {

// What a writer asks of the listener at the other end: a ListenerCheck, or its owner.
struct ListenerRule {
    ListenerCheck check = ListenerCheck::AnyOwner;
    std::optional<uid_t> owner;
};

// One lasting connection of this process, to one socket path, whatever rule its writers ask for:
// every message to one receiver goes on it, so they arrive in the order they were sent. It is made
// without following a link, and the uid of its listener is learnt once, when it is made.
struct Lasting {
    std::string path;
    std::mutex mutex;
    FileDescriptor connection;
    uid_t listener = 0;
    // The listener's uid as the list counts it (under g_lastingMutex); none until a connection
    // was made.
    std::optional<uid_t> receiver;
};

// The process's lasting connections, the most recently used first, at most
// kMaxLastingConnectionsPerUid of each receiving uid (MessagePipe.h).
std::mutex g_lastingMutex;
std::list<std::shared_ptr<Lasting>> g_lasting;

std::shared_ptr<Lasting> lastingFor(const std::string& path)
{
    std::lock_guard<std::mutex> guard(g_lastingMutex);
    for (auto it = g_lasting.begin(); it != g_lasting.end(); ++it) {
        if ((*it)->path == path) {
            if (it != g_lasting.begin())
                g_lasting.splice(g_lasting.begin(), g_lasting, it);
            return g_lasting.front();
        }
    }
    auto made = std::make_shared<Lasting>();
    made->path = path;
    g_lasting.push_front(made);
    return made;
}

// LASTING, whose mutex the caller holds, now has a connection to a listener of uid LISTENER: it
// counts towards that uid's bound, and the oldest of that uid's beyond the bound are closed.
void keepLasting(const std::shared_ptr<Lasting>& lasting, uid_t listener)
{
    std::lock_guard<std::mutex> guard(g_lastingMutex);
    lasting->receiver = listener;
    if (std::find(g_lasting.begin(), g_lasting.end(), lasting) == g_lasting.end())
        g_lasting.push_front(lasting);
    size_t held = 0;
    for (auto it = g_lasting.begin(); it != g_lasting.end();) {
        if ((*it)->receiver == listener && ++held > kMaxLastingConnectionsPerUid) {
            it = g_lasting.erase(it);
            continue;
        }
        ++it;
    }
}

// LASTING, whose mutex the caller holds, could not be connected: it leaves the list unless
// another writer connected it meanwhile.
void forgetLasting(const std::shared_ptr<Lasting>& lasting)
{
    std::lock_guard<std::mutex> guard(g_lastingMutex);
    if (!lasting->connection.valid() && !lasting->receiver)
        g_lasting.remove(lasting);
}

// True when a listener of uid LISTENER passes RULE.
bool listenerPasses(uid_t listener, const ListenerRule& rule)
{
    if (rule.owner)
        return listener == *rule.owner
            || (nsh::paths::isSystemAccount(*rule.owner) && nsh::paths::isSystemAccount(listener));
    return rule.check == ListenerCheck::AnyOwner || nsh::paths::isSystemAccount(listener);
}

// Opens a lasting connection: without waiting first, then (when the queue is full and the caller
// may wait) as a busy pipe's open waits. A link at the path is refused, so the listener reached is
// the socket file at the path itself; its uid is returned in LISTENER.
int openLasting(const fs::path& path, WhenBusy whenBusy, FileDescriptor& connection, uid_t& listener)
{
    int error = connectWithoutWaiting(path, connection, Links::Refuse);
    if (error == kErrorPipeBusy && whenBusy == WhenBusy::Wait) {
        error = connectTo(path, connection, kConnectWaitMilliseconds, Links::Refuse);
        if (error == kErrorSuccess) {
            int flags = ::fcntl(connection.get(), F_GETFL);
            if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK) != 0)
                error = windowsErrorFromErrno(errno);
        }
    }
    std::optional<PeerCredentials> peer;
    if (error == kErrorSuccess && !(peer = peerCredentials(connection.get())))
        error = kErrorAccessDenied;
    if (error != kErrorSuccess) {
        connection.reset();
        return error;
    }
    listener = peer->uid;
    return kErrorSuccess;
}

PipeWrite writeLasting(std::string_view name, std::string_view bytes, const ListenerRule& rule, WhenBusy whenBusy)
{
    auto path = nsh::paths::pipePath(name);
    if (!path)
        return PipeWrite{kErrorInvalidName, false};
    std::shared_ptr<Lasting> lasting = lastingFor(path->native());
    std::lock_guard<std::mutex> guard(lasting->mutex);
    PipeWrite result;
    // A kept connection first; when the listener has closed it (it ended, or let the silent
    // connection go), once more on a fresh one. A message the listener took before it closed was
    // handed over: its reading side is shut before it reads the last ones.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = !lasting->connection.valid();
        if (fresh) {
            result.openError = openLasting(*path, whenBusy, lasting->connection, lasting->listener);
            if (result.openError != kErrorSuccess) {
                forgetLasting(lasting);
                return result;
            }
            keepLasting(lasting, lasting->listener);
        }
        // The listener was checked when the connection was made; a writer that asks for another
        // owner than the one there is refused, and the connection stays for the writers it suits
        // (closing it could let its last messages be read after the next connection's). Only a
        // connection whose listener has gone (its program ended, the name may be taken again)
        // is made once more and checked anew.
        if (!listenerPasses(lasting->listener, rule)) {
            pollfd state{lasting->connection.get(), 0, 0};
            if (fresh || ::poll(&state, 1, 0) != 1 || (state.revents & (POLLHUP | POLLERR)) == 0) {
                result.openError = kErrorAccessDenied;
                return result;
            }
            lasting->connection.reset();
            continue;
        }
        ssize_t n = ::send(lasting->connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) {
            // The listener's queue is full: it is not reading.
            pollfd room{lasting->connection.get(), POLLOUT, 0};
            if (whenBusy == WhenBusy::Wait && ::poll(&room, 1, kConnectWaitMilliseconds) == 1) {
                n = ::send(lasting->connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            } else {
                result.openError = kErrorPipeBusy;
                return result;
            }
        }
        if (n >= 0) {
            result.openError = kErrorSuccess;
            result.written = static_cast<size_t>(n) == bytes.size();
            return result;
        }
        int failure = errno;
        lasting->connection.reset();
        if (fresh || (failure != EPIPE && failure != ECONNRESET && failure != ECONNREFUSED && failure != ENOTCONN)) {
            result.openError = kErrorSuccess;
            result.written = false;
            return result;
        }
    }
    return result;
}

} // namespace

PipeWrite writeToPipeLasting(std::string_view name, std::string_view bytes, ListenerCheck check, WhenBusy whenBusy)
{
    return writeLasting(name, bytes, ListenerRule{check, std::nullopt}, whenBusy);
}

PipeWrite writeToPipeLasting(std::string_view name, std::string_view bytes, ListenerOwner owner, WhenBusy whenBusy)
{
    return writeLasting(name, bytes, ListenerRule{ListenerCheck::AnyOwner, owner.uid}, whenBusy);
}

size_t lastingConnectionCount(std::string_view name)
{
    auto path = nsh::paths::pipePath(name);
    if (!path)
        return 0;
    std::lock_guard<std::mutex> guard(g_lastingMutex);
    return static_cast<size_t>(std::count_if(g_lasting.begin(), g_lasting.end(), [&](const std::shared_ptr<Lasting>& l) {
        return l->path == path->native() && l->receiver.has_value();
    }));
}

void closeLastingConnections()
{
    std::lock_guard<std::mutex> guard(g_lastingMutex);
    g_lasting.clear();
}

} // namespace nsh::ipc
