// Named message pipes: a listener that receives messages of at most a fixed size from the peers its
// access rule admits, and the writers. A connection carries one message per packet. A writer either
// sends one message on a fresh connection and closes it, or keeps its connection to a listener and
// sends several messages on it (writeToPipeLasting: one kept connection per pipe, made without
// following a link and shared by the process's threads); a listener that keeps connections
// (setLastingConnections) reads each one until its writer closes it or it stays silent past the
// deadline, and hands its messages over in the order they were written. A pipe "\\.\pipe\NAME" is
// the socket at nsh::paths::pipePath(NAME).
#pragma once

#include "platform/ipc/ReceiverAccounts.h"
#include "platform/ipc/UnixSocket.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nsh::ipc {

inline constexpr size_t kMaxPipeMessage = 4096;
// Connections read at one time; more wait in the socket's queue of the same length, and beyond
// that a writer's open fails with kErrorPipeBusy.
inline constexpr int kMaxPipeConnections = 63;
// The share of those connections one uid may hold while they wait for their message (the system
// account is not limited; beyond it the uid's oldest waiting connection is dropped), and how long
// a connection may wait before it is dropped.
inline constexpr size_t kMaxPipeConnectionsPerUid = 16;
inline constexpr int kPipeMessageDeadlineMilliseconds = 2000;

// Who may create a pipe and who may write to it.
enum class PipeAccess {
    // The service's pipe: only the system account creates it (and replaces another owner's socket
    // of that name); every local user may write. Mode 0666.
    Service,
    // A program's pipe: its own user and the system account may write. Mode 0600.
    Program,
    // A per-user endpoint: only the owner's own uid may write. Mode 0600.
    SameUser,
};

// What a writer checks of the listener before it writes.
enum class ListenerCheck { AnyOwner, SystemAccount };

// The stricter check of a writer that knows whose the listener must be: the process at the other
// end of the connection is of uid `uid` (any of the system account, when `uid` is one).
struct ListenerOwner {
    uid_t uid = 0;
};

// One received message with the sender's uid. `connection` is still open: a listener whose
// callers answer on it (see NotificationWindow) keeps it; otherwise it is closed when dropped.
// On a listener that keeps its connections (setLastingConnections) it is empty.
struct PipeMessage {
    std::string bytes;
    uid_t sender = 0;
    FileDescriptor connection;
    // The process that made the connection (its pid when it connected).
    pid_t senderProcess = 0;
};

// Events of a listener's loop, called on the serving thread.
class PipeObserver {
public:
    virtual ~PipeObserver() = default;
    virtual void pipeWaiting() {}
    // Before each wait: how long the observer's own next work may wait (the end of a run of log
    // lines); nothing, no limit of its own.
    virtual std::optional<std::chrono::milliseconds> pipeTimeout() { return std::nullopt; }
    virtual void pipeWoken() {}
    virtual void pipeMessage(PipeMessage&& message) = 0;
    // Before each message of a kept connection of process PROCESS of uid SENDER is read: false when
    // the observer cannot take it now. The connection is then read no further (its writer's
    // messages wait on its side) until resume() and a fresh answer of true.
    virtual bool pipeHasRoom(uid_t sender, pid_t process) { (void)sender, (void)process; return true; }
    // A kept connection that had carried messages was closed by its writer (the writer ended, or
    // cut the connection off with messages it could not write): what it wrote last may be missing.
    virtual void pipeWriterLeft(uid_t sender, pid_t process) { (void)sender, (void)process; }
    // A message of SENDER longer than the largest one was dropped whole.
    virtual void pipeMessageTooLong(uid_t sender, size_t length) { (void)sender, (void)length; }
    virtual void pipeReadFailed(int error) { (void)error; }
    virtual void pipeAcceptFailed(int error) { (void)error; }
    virtual void pipePeerRefused(uid_t uid) { (void)uid; }
    // A waiting connection of UID was closed: its uid needed room beyond its share, or it had not
    // written its message by the deadline.
    virtual void pipeConnectionDropped(uid_t uid, bool deadline) { (void)uid, (void)deadline; }
};

class PipeListener {
public:
    // The listener for the pipe NAME. Nothing, with a Windows error code in `error`, when the name
    // is refused (123), the caller may not create it (5), or a live listener holds it (231).
    static std::unique_ptr<PipeListener> create(std::string_view name, PipeAccess access, int& error);
    // The listener at an explicit socket path (the per-user endpoints of platform/window).
    static std::unique_ptr<PipeListener> createAt(const std::filesystem::path& path, PipeAccess access,
                                                  size_t maxMessage, int& error);
    // Closes every connection and removes the socket file when it is still this listener's.
    ~PipeListener();

    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Serves on the calling thread until stop(). Connections are accepted in arrival order and a
    // message already written when its connection is accepted is handed over before the next
    // connection is accepted, so one sender's messages keep their order. A connection that has
    // not written yet waits without holding up the others.
    void serve(PipeObserver& observer);
    // Ends serve() promptly; callable from any thread, also before serve() began.
    void stop();
    // Any thread: the observer has room again; the connections it had no room for are asked again.
    void resume();

    const std::filesystem::path& path() const { return m_path; }
    // True when a peer of that uid may write to this pipe.
    bool admits(uid_t uid) const;
    // A further rule for the peers the access rule admits (the service admits only users with a
    // session); set before serve().
    void setAdmission(std::function<bool(uid_t)> admission) { m_admission = std::move(admission); }
    // How long an accepted connection may wait for its message; set before serve().
    void setMessageDeadline(std::chrono::milliseconds deadline) { m_deadline = deadline; }
    // Keeps a connection after its message for the writer's next ones (the bus's lasting
    // writers), until the writer closes it or it stays silent past the deadline; a writer that
    // sends one message per connection is served the same. Set before serve().
    void setLastingConnections(bool lasting) { m_lasting = lasting; }

private:
    PipeListener(std::filesystem::path path, PipeAccess access, size_t maxMessage);

    std::filesystem::path m_path;
    PipeAccess m_access;
    size_t m_maxMessage;
    uid_t m_ownerUid;
    FileDescriptor m_listener;
    FileDescriptor m_stopEvent;
    FileDescriptor m_resumeEvent;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::vector<char> m_buffer;
    std::function<bool(uid_t)> m_admission;
    std::chrono::milliseconds m_deadline{kPipeMessageDeadlineMilliseconds};
    bool m_lasting = false;

    friend class PipeServing;
};

// The outcome of one write: the open's Windows error code (kErrorSuccess when it opened: 123 name
// refused, 2 nobody listens, 5 refused or, with ListenerCheck::SystemAccount, a listener that is
// not the system account, 231 busy), then whether the whole message was written.
struct PipeWrite {
    int openError = kErrorSuccess;
    bool written = false;
    // With WhenBusy::Queue: the message waits in this process to be written in order (written is
    // false), or the connection was cut off (openError kErrorPipeBusy, nothing written).
    bool queued = false;
    bool cutOff = false;
    // Other connections of this process to listeners of the same uid that were closed with
    // messages still waiting, to make room for this write within that uid's bounds (connections,
    // or bytes waiting): their pipe names; what waited for them is lost. The write's own pipe is
    // among them when it was the uid's largest holder: then nothing was written (openError
    // kErrorPipeBusy).
    std::vector<std::string> evicted{};
};

// Writes one message to the pipe NAME on a new connection and closes it.
PipeWrite writeToPipe(std::string_view name, std::string_view bytes, ListenerCheck check);

// The lasting connections a process holds to the listeners of one uid: every connection open,
// kept for later messages or with messages still waiting for its listener to read, and so the
// descriptors the process holds for that uid. Making one more closes the least recently used of
// that uid's, one with nothing waiting first; one with messages waiting is closed all the same and
// they are dropped (PipeWrite::evicted names it), so a connection leaves the bound only by being
// closed. The bound is per receiving uid, so a local user who makes many listeners of its own
// evicts only its own connections, never another user's, and it is larger than the notification
// targets the service keeps for one uid, so those stay kept with room for the roots it answers
// besides. What remains: a receiver whose connection was closed and is written to again may read
// the old connection's last messages after the new one's first, so only a uid with more live roots
// than this can see its own messages out of order.
inline constexpr size_t kMaxLastingConnectionsPerUid = 48;

// What a writer on a lasting connection does when the listener's queue is full.
enum class WhenBusy {
    // Waits as an open of a busy pipe does, then fails as busy (231) and the message is lost.
    Wait,
    // Fails at once as busy and the message is lost.
    Fail,
    // The message waits in this process behind the connection's earlier ones and a thread of the
    // process writes them in order as the listener reads; the writer never waits. A listener that
    // leaves more than kMaxQueuedBytesPerConnection waiting is cut off: the connection is closed
    // and what waited is lost (its listener reads what it already holds, then sees the end). The
    // same when the listener's uid holds kMaxQueuedBytesPerUid waiting over all its connections:
    // that uid's connection holding the most gives way (see PipeWrite::evicted).
    Queue,
};
// The bytes that may wait in this process for one lasting connection (as a bus daemon's outgoing
// quota per connection): some thousands of the bus's answers, 256 of its largest messages. A
// waiting message counts its bytes and kQueuedMessageCost beside them (its string and its place
// in the queue), so many small messages hold no more than their count says.
inline constexpr size_t kMaxQueuedBytesPerConnection = 1u << 20;
inline constexpr size_t kQueuedMessageCost = 64;
// What may wait in this process for all the lasting connections to the listeners of one uid
// together. With kMaxLastingConnectionsPerUid, what one receiving uid can make the process hold:
// 48 descriptors and 4 MiB waiting, beside what the kernel takes into each connection's send
// buffer before any waits (net.core.wmem_default, 208 KiB on Debian 12).
inline constexpr size_t kMaxQueuedBytesPerUid = 4u << 20;
static_assert(kMaxQueuedBytesPerConnection <= kMaxQueuedBytesPerUid);

// Writes one message to the pipe NAME on this process's lasting connection to it, made on first
// use and kept for the next messages: one connection per pipe, whatever each writer checks of its
// listener, shared by the process's threads, so every message to one pipe keeps the order it was
// sent in. The connection is made to the socket file at the name itself, never through a link (5),
// and its listener's uid is learnt then, once; each message is written only when that listener
// passes its writer's check (5 otherwise, and nothing is written). A connection the listener has
// closed is made again once for the same message. The process keeps at most
// kMaxLastingConnectionsPerUid of them for each uid it writes to. A full queue is met as WHENBUSY
// says; once messages wait for a connection (WhenBusy::Queue), every later one waits behind them,
// whatever its writer asks.
PipeWrite writeToPipeLasting(std::string_view name, std::string_view bytes, ListenerCheck check,
                             WhenBusy whenBusy = WhenBusy::Wait);
// The same to a listener of OWNER only: a listener of another uid fails with kErrorAccessDenied
// and nothing is written. It goes on the same connection as the pipe's other messages.
PipeWrite writeToPipeLasting(std::string_view name, std::string_view bytes, ListenerOwner owner,
                             WhenBusy whenBusy = WhenBusy::Wait);
// The lasting connections this process holds to the pipe NAME: one while it has written there.
size_t lastingConnectionCount(std::string_view name);
// The bytes waiting in this process for its connection to the pipe NAME (each message with its
// kQueuedMessageCost).
size_t queuedBytes(std::string_view name);
// What this process holds for the listeners of UID: its connections to them and the bytes waiting.
ReceiverHeld heldForReceiver(uid_t uid);
// Closes this process's lasting connections (tests; a process that forks).
void closeLastingConnections();
// The same at a socket path; with `keepConnection` the connection is handed back open after the
// write (for an answer on it) instead of being closed.
PipeWrite writeToSocket(const std::filesystem::path& path, std::string_view bytes, ListenerCheck check,
                        FileDescriptor* keepConnection = nullptr);

} // namespace nsh::ipc
