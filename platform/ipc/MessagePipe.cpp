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
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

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
    listener->m_resumeEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!listener->m_stopEvent.valid() || !listener->m_resumeEvent.valid()) {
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

void PipeListener::resume()
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_resumeEvent.get(), &one, sizeof one);
}

// One run of a listener's loop: the connections it reads, in accept order, and the steps of its
// loop, each a function of its own.
class PipeServing {
public:
    PipeServing(PipeListener& listener, PipeObserver& observer) : m_pipe(listener), m_observer(observer) {}

    // The loop of PipeListener::serve.
    void run();

private:
    using Clock = std::chrono::steady_clock;
    struct Open {
        FileDescriptor fd;
        uid_t uid = 0;
        Clock::time_point deadline;
        pid_t pid = 0;
        // A lasting connection that has carried a message: silent now, not a writer that never wrote.
        bool carried = false;
        // Not watched: the observer had no room for its next message (see PipeObserver::pipeHasRoom).
        bool paused = false;
        // Being closed by the listener: its end is no writer's leaving.
        bool retiring = false;
    };
    enum class Outcome { Keep, Close, HandedOn };

    bool watch(int fd);
    void unwatch(int fd) { ::epoll_ctl(m_poll.get(), EPOLL_CTL_DEL, fd, nullptr); }
    void setListening(bool on);
    // Reads what a connection has written, at most LIMIT messages; Keep while it stays open for
    // more. A one-message connection is handed on with its message. Unless ALL is set, a kept
    // connection whose observer has no room is paused instead of read.
    Outcome readFrom(Open& connection, int limit, bool all = false);
    // The writer of CONNECTION closed it: the observer hears of it when it carried messages.
    void writerLeft(const Open& connection);
    // Removes the connection at INDEX after a read gave OUTCOME (not Keep).
    void forget(size_t index, Outcome outcome);
    void retire(size_t index);
    void sweep();
    bool makeRoom();
    // The first uid's connection is dropped when UID holds its share of the open ones.
    void keepUidShare(uid_t uid);
    void acceptQueued();
    // One accepted connection, FD: admitted, read and kept; false when the pass is to end (the
    // uid took its share of this pass's accepts).
    bool acceptOne(int fd, std::vector<std::pair<uid_t, bool>>& verdicts, std::vector<std::pair<uid_t, size_t>>& accepted);
    bool admitted(uid_t uid, std::vector<std::pair<uid_t, bool>>& verdicts);
    int dropLate();
    void resumePaused();
    // The wait of one pass: the nearest deadline, the observer's own and a back-off's.
    int passTimeout();
    // Handles the events of one wait; false when the loop is to end.
    bool handle(const epoll_event* events, int count);
    void readReady(int fd);

    PipeListener& m_pipe;
    PipeObserver& m_observer;
    FileDescriptor m_poll;
    std::vector<Open> m_open;
    bool m_listening = true;
    bool m_backingOff = false;
};

bool PipeServing::watch(int fd)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(m_poll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void PipeServing::setListening(bool on)
{
    if (on == m_listening)
        return;
    if (on)
        watch(m_pipe.m_listener.get());
    else
        unwatch(m_pipe.m_listener.get());
    m_listening = on;
}

namespace {

// The messages one kept connection gives in one go outside its own wake (a sweep before an
// accept, a resume, its first read): what a writer that has just switched connections left on the
// earlier one, or what fills the observer's room again. A writer that writes as fast as the
// observer takes never ends such a read, and meanwhile no other connection is read or accepted:
// the rest of its messages are read one per wake, in turn with the others.
constexpr int kReadsInOneGo = 1024;

} // namespace

PipeServing::Outcome PipeServing::readFrom(Open& connection, int limit, bool all)
{
    for (int i = 0; i < limit; ++i) {
        if (m_pipe.m_lasting && !all && !m_observer.pipeHasRoom(connection.uid, connection.pid)) {
            // Its writer's messages wait on its side until the observer has room again.
            if (!connection.paused)
                unwatch(connection.fd.get());
            connection.paused = true;
            return Outcome::Keep;
        }
        iovec part{m_pipe.m_buffer.data(), m_pipe.m_maxMessage};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        ssize_t n = ::recvmsg(connection.fd.get(), &header, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return Outcome::Keep;
            m_observer.pipeReadFailed(windowsErrorFromErrno(errno));
            return Outcome::Close;
        }
        // Zero bytes: the writer left (after its messages, or without writing).
        if (n == 0) {
            writerLeft(connection);
            return Outcome::Close;
        }
        if ((header.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > m_pipe.m_maxMessage) {
            m_observer.pipeMessageTooLong(connection.uid, static_cast<size_t>(n));
            if (!m_pipe.m_lasting)
                return Outcome::Close;
            continue;
        }
        std::string bytes(m_pipe.m_buffer.data(), static_cast<size_t>(n));
        if (!m_pipe.m_lasting) {
            unwatch(connection.fd.get());
            m_observer.pipeMessage(PipeMessage{std::move(bytes), connection.uid, std::move(connection.fd), connection.pid});
            return Outcome::HandedOn;
        }
        connection.carried = true;
        connection.deadline = Clock::now() + m_pipe.m_deadline;
        m_observer.pipeMessage(PipeMessage{std::move(bytes), connection.uid, FileDescriptor(), connection.pid});
    }
    return Outcome::Keep;
}

void PipeServing::writerLeft(const Open& connection)
{
    if (m_pipe.m_lasting && connection.carried && !connection.retiring)
        m_observer.pipeWriterLeft(connection.uid, connection.pid);
}

void PipeServing::forget(size_t index, Outcome outcome)
{
    if (outcome == Outcome::Close && !m_open[index].paused)
        unwatch(m_open[index].fd.get());
    m_open.erase(m_open.begin() + static_cast<std::ptrdiff_t>(index));
}

// Ends a connection without losing what its writer got in: once its reading side is shut, the
// writer's next write fails (and it connects again), so the messages already queued are the last
// ones; they are handed over before it is closed (whether the observer has room or not: it counts
// what it cannot take).
void PipeServing::retire(size_t index)
{
    Open& connection = m_open[index];
    if (!connection.paused)
        unwatch(connection.fd.get());
    ::shutdown(connection.fd.get(), SHUT_RD);
    connection.retiring = true;
    if (connection.fd.valid())
        readFrom(connection, 1 << 20, true);
    m_open.erase(m_open.begin() + static_cast<std::ptrdiff_t>(index));
}

// Reads what the connections wrote meanwhile, in accept order.
void PipeServing::sweep()
{
    for (size_t i = 0; i < m_open.size();) {
        if (m_open[i].paused) {
            ++i;
            continue;
        }
        Outcome outcome = readFrom(m_open[i], kReadsInOneGo);
        if (outcome == Outcome::Keep)
            ++i;
        else
            forget(i, outcome);
    }
}

// Room for one more connection: the oldest silent lasting one gives way (its writer connects again
// when it next writes). False when every connection is a writer yet to write, or one whose
// messages wait for the observer's room.
bool PipeServing::makeRoom()
{
    for (size_t i = 0; i < m_open.size(); ++i) {
        if (m_open[i].carried && !m_open[i].paused) {
            retire(i);
            return true;
        }
    }
    return false;
}

// One uid's connections may not take the pipe from everyone else: at its share, one of them makes
// room, and a process that floods gives up its own, not its neighbours': the connection to go is
// one of the process holding the most of the uid's, among those one whose messages wait for the
// observer's room (a writer that fills its own share), then the oldest.
void PipeServing::keepUidShare(uid_t uid)
{
    std::map<pid_t, size_t> perProcess;
    size_t held = 0;
    for (const Open& o : m_open)
        if (o.uid == uid) {
            ++perProcess[o.pid];
            ++held;
        }
    if (held < kMaxPipeConnectionsPerUid)
        return;
    auto rank = [&](const Open& o) { return std::pair{perProcess[o.pid], o.paused}; };
    std::optional<size_t> chosen;
    for (size_t i = 0; i < m_open.size(); ++i)
        if (m_open[i].uid == uid && (!chosen || rank(m_open[i]) > rank(m_open[*chosen])))
            chosen = i;
    bool silent = !m_open[*chosen].carried;
    retire(*chosen);
    if (silent)
        m_observer.pipeConnectionDropped(uid, false);
}

bool PipeServing::admitted(uid_t uid, std::vector<std::pair<uid_t, bool>>& verdicts)
{
    for (const auto& [u, verdict] : verdicts)
        if (u == uid)
            return verdict;
    bool verdict = m_pipe.admits(uid) && (!m_pipe.m_admission || m_pipe.m_admission(uid));
    verdicts.emplace_back(uid, verdict);
    return verdict;
}

bool PipeServing::acceptOne(int fd, std::vector<std::pair<uid_t, bool>>& verdicts,
                            std::vector<std::pair<uid_t, size_t>>& accepted)
{
    Open connection{FileDescriptor(fd), 0, Clock::now() + m_pipe.m_deadline};
    auto peer = peerCredentials(fd);
    if (!peer || !admitted(peer->uid, verdicts)) {
        m_observer.pipePeerRefused(peer ? peer->uid : static_cast<uid_t>(-1));
        return true;
    }
    connection.uid = peer->uid;
    connection.pid = peer->pid;
    bool system = nsh::paths::isSystemAccount(peer->uid);
    if (!system)
        keepUidShare(peer->uid);
    // A writer finished its earlier message before it opened this connection: read the open
    // connections first, so that message is handed over first.
    if (!m_open.empty())
        sweep();
    Outcome outcome = readFrom(connection, m_pipe.m_lasting ? kReadsInOneGo : 1);
    if (outcome == Outcome::Keep) {
        if (!connection.paused && !watch(connection.fd.get())) {
            m_observer.pipeReadFailed(windowsErrorFromErrno(errno));
            return true;
        }
        m_open.push_back(std::move(connection));
    }
    if (system)
        return true;
    auto found = std::find_if(accepted.begin(), accepted.end(), [&](const auto& a) { return a.first == peer->uid; });
    if (found == accepted.end())
        found = accepted.insert(accepted.end(), {peer->uid, 0});
    return ++found->second < kMaxPipeConnectionsPerUid;
}

// One pass over the queued connections. Refused writers are closed in the same pass (a flood of
// them empties the queue at once instead of holding it full), each uid's verdict is asked once per
// pass, and one uid gets at most its share of accepts per pass: then the connections already open
// are read before the queue is taken up again.
void PipeServing::acceptQueued()
{
    std::vector<std::pair<uid_t, bool>> verdicts;
    std::vector<std::pair<uid_t, size_t>> accepted;
    for (int round = 0; round < 4 * kMaxPipeConnections; ++round) {
        if (m_open.size() >= static_cast<size_t>(kMaxPipeConnections) && !makeRoom()) {
            setListening(false);
            return;
        }
        int fd = ::accept4(m_pipe.m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN)
                return;
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors or memory: stop watching the listener instead of spinning on it;
            // it is watched again when a connection ends or after a short pause.
            m_observer.pipeAcceptFailed(windowsErrorFromErrno(errno));
            setListening(false);
            m_backingOff = m_open.empty();
            return;
        }
        if (!acceptOne(fd, verdicts, accepted))
            return;
    }
}

// Ends the connections whose deadline passed; the milliseconds to the next deadline (-1: none is
// open). A connection that waits for the observer's room is not late.
int PipeServing::dropLate()
{
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (size_t i = 0; i < m_open.size();) {
        if (m_open[i].paused) {
            ++i;
            continue;
        }
        if (m_open[i].deadline <= now) {
            uid_t uid = m_open[i].uid;
            bool silent = !m_open[i].carried;
            retire(i);
            if (silent)
                m_observer.pipeConnectionDropped(uid, true);
            if (!m_backingOff)
                setListening(true);
            continue;
        }
        next = std::min(next, m_open[i].deadline);
        ++i;
    }
    if (next == Clock::time_point::max())
        return -1;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<decltype(wait)>(wait, 60000));
}

// The observer has room again: the paused connections, in accept order, are read as far as it has.
void PipeServing::resumePaused()
{
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(m_pipe.m_resumeEvent.get(), &count, sizeof count);
    for (size_t i = 0; i < m_open.size();) {
        Open& connection = m_open[i];
        if (!connection.paused) {
            ++i;
            continue;
        }
        if (!m_observer.pipeHasRoom(connection.uid, connection.pid)) {
            ++i;
            continue;
        }
        connection.paused = false;
        connection.deadline = Clock::now() + m_pipe.m_deadline;
        if (!watch(connection.fd.get())) {
            m_observer.pipeReadFailed(windowsErrorFromErrno(errno));
            m_open.erase(m_open.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        Outcome outcome = readFrom(connection, kReadsInOneGo);
        if (outcome == Outcome::Keep)
            ++i;
        else
            forget(i, outcome);
    }
}

int PipeServing::passTimeout()
{
    int timeout = dropLate();
    if (std::optional<std::chrono::milliseconds> own = m_observer.pipeTimeout()) {
        int ms = static_cast<int>(std::clamp<long long>(own->count(), 0, 60000));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (m_backingOff)
        timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    return timeout;
}

void PipeServing::readReady(int fd)
{
    auto found = std::find_if(m_open.begin(), m_open.end(), [fd](const Open& o) { return o.fd.get() == fd; });
    if (found == m_open.end())
        return;
    // One message per connection and wake: the connection stays ready while it holds more, and a
    // busy writer does not hold up the others.
    Outcome outcome = readFrom(*found, 1);
    if (outcome == Outcome::Keep)
        return;
    forget(static_cast<size_t>(found - m_open.begin()), outcome);
    if (!m_backingOff)
        setListening(true);
}

bool PipeServing::handle(const epoll_event* events, int count)
{
    bool acceptReady = false;
    bool resumeReady = false;
    // Connections first, the listener last: a sender's earlier message, already waiting on an open
    // connection, is handed over before its next connection is accepted.
    for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        if (fd == m_pipe.m_stopEvent.get())
            return false;
        if (fd == m_pipe.m_listener.get())
            acceptReady = true;
        else if (fd == m_pipe.m_resumeEvent.get())
            resumeReady = true;
        else
            readReady(fd);
    }
    if (resumeReady)
        resumePaused();
    if (count == 0 && m_backingOff) {
        m_backingOff = false;
        setListening(true);
        acceptReady = true;
    }
    if (acceptReady)
        acceptQueued();
    return true;
}

void PipeServing::run()
{
    m_poll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!m_poll.valid() || !watch(m_pipe.m_stopEvent.get()) || !watch(m_pipe.m_resumeEvent.get()) ||
        !watch(m_pipe.m_listener.get())) {
        m_observer.pipeAcceptFailed(windowsErrorFromErrno(errno));
        return;
    }
    epoll_event events[kMaxPipeConnections + 8];
    for (;;) {
        m_observer.pipeWaiting();
        int timeout = passTimeout();
        int n = ::epoll_wait(m_poll.get(), events, static_cast<int>(std::size(events)), timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_observer.pipeAcceptFailed(windowsErrorFromErrno(errno));
            return;
        }
        m_observer.pipeWoken();
        if (!handle(events, n))
            return;
    }
}

void PipeListener::serve(PipeObserver& observer)
{
    PipeServing(*this, observer).run();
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
    std::string name;
    std::string path;
    std::mutex mutex;
    // Under `mutex`: the connection, its listener's uid, the messages that wait for room in it
    // (oldest first) and the flusher's key for the connection (0: not watched).
    FileDescriptor connection;
    uid_t listener = 0;
    std::deque<std::string> queued;
    uint64_t watchKey = 0;
    // Changed under both `mutex` and g_lastingMutex, so read under either: the uid whose account
    // the open connection is charged to (none while it has no connection), and what its waiting
    // messages are charged there.
    std::optional<uid_t> receiver;
    size_t queuedBytes = 0;
};

// The process's lasting connections, the most recently used first: every connection open, and
// the ones being made (without a receiver yet); and what they hold for each receiving uid (see
// kMaxLastingConnectionsPerUid, kMaxQueuedBytesPerUid). Lock order: a connection's mutex, then
// g_lastingMutex, then the flusher's; another connection's mutex is only tried (try_lock) while
// these are held.
std::mutex g_lastingMutex;
std::list<std::shared_ptr<Lasting>> g_lasting;
ReceiverAccounts g_accounts(kMaxLastingConnectionsPerUid, kMaxQueuedBytesPerUid);

// The thread that watches the process's lasting connections: each for its end (a listener that
// closes its side gives the descriptor back at once, whether messages wait for it or not), and
// the ones with messages waiting for room too, written in order as their listeners read.
class Flusher {
public:
    // The process's flusher, its thread started on first use (and again in a child after fork).
    static Flusher& instance();

    // LASTING's new connection (its mutex held by the caller) is watched for its end.
    void watch(const std::shared_ptr<Lasting>& lasting);
    // LASTING's connection (its mutex held) is watched for room as well, or no longer.
    void wantRoom(Lasting& lasting, bool room);
    // LASTING's connection (its mutex held) goes.
    void unwatch(Lasting& lasting);

private:
    Flusher();
    void run();
    // The connection of KEY has EVENTS: what waits is written as far as it has room, or it ended.
    void serve(uint64_t key, uint32_t events);

    std::mutex m_mutex;
    FileDescriptor m_poll;
    uint64_t m_nextKey = 1;
    std::map<uint64_t, std::shared_ptr<Lasting>> m_watched;
};

Flusher* g_flusher = nullptr;
// The parent's flusher as a child of fork sees it: kept (never used) so that it stays reachable.
Flusher* g_parentsFlusher = nullptr;
std::once_flag g_flusherAtFork;

Flusher& Flusher::instance()
{
    static std::mutex made;
    std::lock_guard guard(made);
    // A child of fork has none of the parent's threads: it makes its own flusher when it needs one.
    std::call_once(g_flusherAtFork, [] {
        ::pthread_atfork(nullptr, nullptr, [] {
            g_parentsFlusher = g_flusher;
            g_flusher = nullptr;
        });
    });
    if (g_flusher == nullptr)
        g_flusher = new Flusher();
    return *g_flusher;
}

Flusher::Flusher() : m_poll(::epoll_create1(EPOLL_CLOEXEC))
{
    // The flusher lives as long as the process: its thread is never joined, and waits in epoll
    // when nothing happens.
    std::thread([this] { run(); }).detach();
}

void Flusher::watch(const std::shared_ptr<Lasting>& lasting)
{
    std::lock_guard guard(m_mutex);
    const uint64_t key = m_nextKey++;
    m_watched.emplace(key, lasting);
    lasting->watchKey = key;
    epoll_event event{};
    event.events = EPOLLRDHUP;
    event.data.u64 = key;
    ::epoll_ctl(m_poll.get(), EPOLL_CTL_ADD, lasting->connection.get(), &event);
}

void Flusher::wantRoom(Lasting& lasting, bool room)
{
    std::lock_guard guard(m_mutex);
    epoll_event event{};
    event.events = EPOLLRDHUP | (room ? EPOLLOUT : 0u);
    event.data.u64 = lasting.watchKey;
    // A child of fork has a flusher of its own, without the connections the parent made.
    if (::epoll_ctl(m_poll.get(), EPOLL_CTL_MOD, lasting.connection.get(), &event) != 0 && errno == ENOENT)
        ::epoll_ctl(m_poll.get(), EPOLL_CTL_ADD, lasting.connection.get(), &event);
}

void Flusher::unwatch(Lasting& lasting)
{
    std::lock_guard guard(m_mutex);
    ::epoll_ctl(m_poll.get(), EPOLL_CTL_DEL, lasting.connection.get(), nullptr);
    // The caller holds the connection's mutex, so it holds a reference too.
    m_watched.erase(lasting.watchKey);
    lasting.watchKey = 0;
}

void Flusher::run()
{
    epoll_event events[32];
    for (;;) {
        int n = ::epoll_wait(m_poll.get(), events, static_cast<int>(std::size(events)), -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < n; ++i)
            serve(events[i].data.u64, events[i].events);
    }
}

// Closes LASTING's connection with whatever waited for it (its mutex and g_lastingMutex held by
// the caller, who holds a reference to it as well): its receiver's account is refunded. It stays
// in the list without a connection, so a writer that holds it and one that looks the pipe up
// meet on it, until a lookup finds nobody else holding it (see lastingFor).
void closeLocked(Lasting& lasting)
{
    if (lasting.watchKey != 0)
        Flusher::instance().unwatch(lasting);
    if (lasting.receiver) {
        g_accounts.refundBytes(*lasting.receiver, lasting.queuedBytes);
        g_accounts.refundConnection(*lasting.receiver);
        lasting.receiver.reset();
    }
    lasting.queued.clear();
    lasting.queuedBytes = 0;
    lasting.connection.reset();
}

// Drops from the list the entries without a connection that no writer holds any more
// (g_lastingMutex held): the list holds the connections open and the ones being made.
void pruneClosed()
{
    g_lasting.remove_if([](const std::shared_ptr<Lasting>& l) { return !l->receiver && l.use_count() == 1; });
}

// The same with g_lastingMutex not held yet.
void closeConnection(Lasting& lasting)
{
    std::lock_guard guard(g_lastingMutex);
    closeLocked(lasting);
}

void Flusher::serve(uint64_t key, uint32_t events)
{
    std::shared_ptr<Lasting> lasting;
    {
        std::lock_guard guard(m_mutex);
        auto found = m_watched.find(key);
        if (found == m_watched.end())
            return;
        lasting = found->second;
    }
    std::lock_guard guard(lasting->mutex);
    // The connection the event was for went meanwhile (and another may have been made).
    if (lasting->watchKey != key)
        return;
    bool ended = (events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
    size_t written = 0;
    while (!ended && !lasting->queued.empty()) {
        const std::string& next = lasting->queued.front();
        ssize_t n = ::send(lasting->connection.get(), next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        // The listener went: what waited for it goes too, and the next message connects anew.
        ended = n < 0;
        if (!ended) {
            written += next.size() + kQueuedMessageCost;
            lasting->queued.pop_front();
        }
    }
    std::lock_guard accounts(g_lastingMutex);
    if (ended) {
        closeLocked(*lasting);
        return;
    }
    if (lasting->receiver)
        g_accounts.refundBytes(*lasting->receiver, written);
    lasting->queuedBytes -= std::min(written, lasting->queuedBytes);
    if (lasting->queued.empty())
        wantRoom(*lasting, false);
}

// Closes the least recently used other connection to a listener of UID, one with nothing waiting
// first (g_lastingMutex held; SELF's mutex held by the caller); one closed with messages waiting
// is named in EVICTED. False when none could be taken (each is in another thread's hands now).
bool evictFor(uid_t uid, const Lasting* self, std::vector<std::string>& evicted)
{
    for (bool withQueue : {false, true}) {
        for (auto it = g_lasting.rbegin(); it != g_lasting.rend(); ++it) {
            std::shared_ptr<Lasting> other = *it;
            if (other.get() == self || other->receiver != uid || (other->queuedBytes != 0) != withQueue)
                continue;
            std::unique_lock lock(other->mutex, std::try_to_lock);
            if (!lock.owns_lock())
                continue;
            if (other->queuedBytes != 0)
                evicted.push_back(other->name);
            closeLocked(*other);
            return true;
        }
    }
    return false;
}

// Charges COST more bytes waiting for SELF (its mutex and g_lastingMutex held) to UID's account:
// past the uid's total, its connection holding the most gives way, until the charge fits; each is
// named in EVICTED. False when SELF holds the most (or a larger one is in another thread's hands).
bool chargeQueued(Lasting& self, uid_t uid, size_t cost, std::vector<std::string>& evicted)
{
    while (!g_accounts.chargeBytes(uid, cost)) {
        std::shared_ptr<Lasting> largest;
        for (const auto& other : g_lasting)
            if (other.get() != &self && other->receiver == uid && other->queuedBytes > self.queuedBytes &&
                (!largest || other->queuedBytes > largest->queuedBytes))
                largest = other;
        if (!largest)
            return false;
        std::unique_lock lock(largest->mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        evicted.push_back(largest->name);
        closeLocked(*largest);
    }
    return true;
}

// Puts BYTES behind the messages waiting for LASTING's connection (its mutex held by the caller).
// Past the connection's quota the connection is cut off: closed, with what waited; past its uid's
// total, the uid's connection holding the most gives way, this one when it holds the most.
PipeWrite queueLasting(const std::shared_ptr<Lasting>& lasting, std::string_view bytes, PipeWrite result)
{
    const size_t cost = bytes.size() + kQueuedMessageCost;
    std::lock_guard guard(g_lastingMutex);
    if (lasting->queuedBytes + cost > kMaxQueuedBytesPerConnection) {
        closeLocked(*lasting);
        result.openError = kErrorPipeBusy;
        result.cutOff = true;
        return result;
    }
    if (!lasting->receiver || !chargeQueued(*lasting, *lasting->receiver, cost, result.evicted)) {
        result.evicted.push_back(lasting->name);
        closeLocked(*lasting);
        result.openError = kErrorPipeBusy;
        return result;
    }
    lasting->queued.emplace_back(bytes);
    lasting->queuedBytes += cost;
    if (lasting->queued.size() == 1)
        Flusher::instance().wantRoom(*lasting, true);
    result.openError = kErrorSuccess;
    result.queued = true;
    return result;
}

std::shared_ptr<Lasting> lastingFor(std::string_view name, const std::string& path)
{
    std::lock_guard<std::mutex> guard(g_lastingMutex);
    pruneClosed();
    for (auto it = g_lasting.begin(); it != g_lasting.end(); ++it) {
        if ((*it)->path == path) {
            if (it != g_lasting.begin())
                g_lasting.splice(g_lasting.begin(), g_lasting, it);
            return g_lasting.front();
        }
    }
    auto made = std::make_shared<Lasting>();
    made->name = name;
    made->path = path;
    g_lasting.push_front(made);
    return made;
}

// LASTING, whose mutex the caller holds, now has a connection to a listener of uid LISTENER: it is
// charged to that uid's account (the least recently used of that uid's others closed first when
// the uid holds its bound) and watched for its end. False when no room could be made.
bool keepLasting(const std::shared_ptr<Lasting>& lasting, uid_t listener, std::vector<std::string>& evicted)
{
    std::lock_guard<std::mutex> guard(g_lastingMutex);
    while (!g_accounts.chargeConnection(listener))
        if (!evictFor(listener, lasting.get(), evicted))
            return false;
    lasting->receiver = listener;
    auto found = std::find(g_lasting.begin(), g_lasting.end(), lasting);
    if (found == g_lasting.end())
        g_lasting.push_front(lasting);
    else
        g_lasting.splice(g_lasting.begin(), g_lasting, found);
    Flusher::instance().watch(lasting);
    return true;
}

// LASTING, whose mutex the caller holds, could not be connected: it leaves the list unless
// another writer connected it meanwhile.
void forgetLasting(const std::shared_ptr<Lasting>& lasting)
{
    std::lock_guard<std::mutex> guard(g_lastingMutex);
    if (!lasting->connection.valid() && !lasting->receiver)
        g_lasting.remove(lasting);
}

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
    std::shared_ptr<Lasting> lasting = lastingFor(name, path->native());
    std::lock_guard<std::mutex> guard(lasting->mutex);
    PipeWrite result;
    // A kept connection first; when the listener has closed it (it ended, or let the silent
    // connection go), once more on a fresh one. A message the listener took before it closed was
    // handed over: its reading side is shut before it reads the last ones.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = !lasting->connection.valid();
        if (fresh) {
            result.openError = openLasting(*path, whenBusy, lasting->connection, lasting->listener);
            if (result.openError == kErrorSuccess && !keepLasting(lasting, lasting->listener, result.evicted)) {
                // The uid's other connections are all in other threads' hands this moment.
                lasting->connection.reset();
                result.openError = kErrorPipeBusy;
            }
            if (result.openError != kErrorSuccess) {
                forgetLasting(lasting);
                return result;
            }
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
            closeConnection(*lasting);
            continue;
        }
        // Messages wait for this connection already: this one goes behind them.
        if (!lasting->queued.empty())
            return queueLasting(lasting, bytes, std::move(result));
        ssize_t n = ::send(lasting->connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN && whenBusy == WhenBusy::Queue)
            return queueLasting(lasting, bytes, std::move(result));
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
        closeConnection(*lasting);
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

size_t queuedBytes(std::string_view name)
{
    auto path = nsh::paths::pipePath(name);
    if (!path)
        return 0;
    std::lock_guard<std::mutex> guard(g_lastingMutex);
    for (const auto& l : g_lasting)
        if (l->path == path->native())
            return l->queuedBytes;
    return 0;
}

ReceiverHeld heldForReceiver(uid_t uid)
{
    std::lock_guard<std::mutex> guard(g_lastingMutex);
    return g_accounts.held(uid);
}

void closeLastingConnections()
{
    std::vector<std::shared_ptr<Lasting>> all;
    {
        std::lock_guard<std::mutex> guard(g_lastingMutex);
        all.assign(g_lasting.begin(), g_lasting.end());
    }
    for (const auto& lasting : all) {
        std::lock_guard<std::mutex> guard(lasting->mutex);
        closeConnection(*lasting);
    }
    all.clear();
    std::lock_guard<std::mutex> guard(g_lastingMutex);
    pruneClosed();
}

} // namespace nsh::ipc
