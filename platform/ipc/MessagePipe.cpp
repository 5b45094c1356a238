// Named message pipes on local SOCK_SEQPACKET sockets: one epoll loop per listener serves every
// connection; each connection carries one message.
#include "platform/ipc/MessagePipe.h"

#include "platform/paths/RuntimePaths.h"

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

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
    struct Waiting {
        FileDescriptor fd;
        uid_t uid;
        Clock::time_point deadline;
    };
    // In accept order.
    std::vector<Waiting> waiting;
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

    // Reads the one message of a connection; false while its writer has not written yet.
    auto readOne = [&](FileDescriptor& fd, uid_t uid) {
        iovec part{m_buffer.data(), m_maxMessage};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        ssize_t n = ::recvmsg(fd.get(), &header, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return false;
            observer.pipeReadFailed(windowsErrorFromErrno(errno));
            return true;
        }
        if ((header.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > m_maxMessage) {
            observer.pipeMessageTooLong(static_cast<size_t>(n));
            return true;
        }
        // Zero bytes: a writer that connected and left without writing.
        if (n > 0)
            observer.pipeMessage(PipeMessage{std::string(m_buffer.data(), static_cast<size_t>(n)), uid, std::move(fd)});
        return true;
    };

    // Reads what the waiting connections wrote meanwhile, in accept order.
    auto sweepWaiting = [&] {
        for (size_t i = 0; i < waiting.size();) {
            int fd = waiting[i].fd.get();
            unwatch(fd);
            if (readOne(waiting[i].fd, waiting[i].uid)) {
                waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                watch(fd);
                ++i;
            }
        }
    };

    auto acceptAll = [&] {
        while (waiting.size() < static_cast<size_t>(kMaxPipeConnections)) {
            int accepted = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (accepted < 0) {
                if (errno == EAGAIN)
                    return;
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Out of descriptors or memory: stop watching the listener instead of spinning on
                // it; it is watched again when a connection ends or after a short pause.
                observer.pipeAcceptFailed(windowsErrorFromErrno(errno));
                setListening(false);
                backingOff = waiting.empty();
                return;
            }
            FileDescriptor connection(accepted);
            auto peer = peerCredentials(accepted);
            if (!peer || !admits(peer->uid) || (m_admission && !m_admission(peer->uid))) {
                observer.pipePeerRefused(peer ? peer->uid : static_cast<uid_t>(-1));
                continue;
            }
            // A writer finished its earlier message before it opened this connection: read the
            // waiting connections first, so that message is handed over first.
            if (!waiting.empty())
                sweepWaiting();
            if (!readOne(connection, peer->uid)) {
                // One uid's connections that have not written may not take the pipe from
                // everyone else: at its share, its oldest silent connection makes room.
                if (!nsh::paths::isSystemAccount(peer->uid)) {
                    size_t held = static_cast<size_t>(std::count_if(
                        waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.uid == peer->uid; }));
                    if (held >= kMaxPipeConnectionsPerUid) {
                        auto oldest = std::find_if(waiting.begin(), waiting.end(),
                                                   [&](const Waiting& w) { return w.uid == peer->uid; });
                        unwatch(oldest->fd.get());
                        waiting.erase(oldest);
                        observer.pipeConnectionDropped(peer->uid, false);
                    }
                }
                int fd = connection.get();
                if (!watch(fd)) {
                    observer.pipeReadFailed(windowsErrorFromErrno(errno));
                    continue;
                }
                waiting.push_back(Waiting{std::move(connection), peer->uid, Clock::now() + m_deadline});
            }
            // One connection per wake: the listener is watched level-triggered, so the wait
            // returns at once while more are queued, and an idle pipe costs no accept that fails.
            return;
        }
        setListening(false);
    };

    // Drops the connections whose deadline passed; the milliseconds to the next deadline (-1:
    // none is waiting).
    auto dropLate = [&]() -> int {
        Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (size_t i = 0; i < waiting.size();) {
            if (waiting[i].deadline <= now) {
                unwatch(waiting[i].fd.get());
                observer.pipeConnectionDropped(waiting[i].uid, true);
                waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
                if (!backingOff)
                    setListening(true);
                continue;
            }
            next = std::min(next, waiting[i].deadline);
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
        // accepted connection, is handed over before its next connection is accepted.
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == m_stopEvent.get())
                return;
            if (fd == m_listener.get()) {
                acceptReady = true;
                continue;
            }
            auto found = std::find_if(waiting.begin(), waiting.end(), [fd](const Waiting& w) { return w.fd.get() == fd; });
            if (found == waiting.end())
                continue;
            // Unwatched before the read, which may close the connection or hand it on.
            unwatch(fd);
            if (!readOne(found->fd, found->uid)) {
                watch(fd);
            } else {
                waiting.erase(found);
                if (!backingOff)
                    setListening(true);
            }
        }
        if (n == 0 && backingOff) {
            backingOff = false;
            setListening(true);
            acceptReady = true;
        }
        if (acceptReady)
            acceptAll();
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
