// Cross-process windows of one user: a SameUser endpoint per window, served by a small thread that
// hands each message to the window's thread and, for a send, writes the procedure's result back.
#include "platform/window/NotificationWindow.h"

#include "platform/ipc/MessagePipe.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/window/TaskQueue.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace nsh::window {

namespace fs = std::filesystem;
using nsh::ipc::FileDescriptor;

namespace {

constexpr char kMagic[4] = {'N', 'M', 'W', '1'};
constexpr uint8_t kPosted = 0;
constexpr uint8_t kSent = 1;
// Header layout by offset: 0 magic, 4 kind, 8 message, 12 wParam, 20 lParam, 28 copyDataCode, 36
// payload length, and the payload from 40. encode and decode must keep the same offsets, and
// numbers travel in the machine's own byte order.
constexpr size_t kHeaderSize = 40;

// memcpy is needed because offsets such as 12, 20 and 28 are not aligned for 8-byte values. The
// caller makes sure that at + sizeof value lies inside the buffer.
template <typename T> void put(std::string& out, size_t at, T value)
{
    std::memcpy(out.data() + at, &value, sizeof value);
}

template <typename T> T take(std::string_view in, size_t at)
{
    T value;
    std::memcpy(&value, in.data() + at, sizeof value);
    return value;
}

// The buffer starts as 40 zero bytes, so the gap at 5 to 7 is sent as zeros. A 3-byte payload
// gives 43 bytes with 3 stored at offset 36. senderUid is not sent; the receiver sets it.
std::string encode(const WindowMessage& message, uint8_t kind)
{
    std::string out(kHeaderSize, '\0');
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    put<uint8_t>(out, 4, kind);
    put<uint32_t>(out, 8, message.message);
    put<uint64_t>(out, 12, message.wParam);
    put<int64_t>(out, 20, message.lParam);
    put<uint64_t>(out, 28, message.copyDataCode);
    put<uint32_t>(out, 36, static_cast<uint32_t>(message.copyData.size()));
    out += message.copyData;
    return out;
}

// Reads a message a peer wrote; nothing for anything that does not follow the layout exactly.
std::optional<WindowMessage> decode(std::string_view in, uint8_t& kind)
{
    if (in.size() < kHeaderSize || std::memcmp(in.data(), kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    kind = take<uint8_t>(in, 4);
    if (kind != kPosted && kind != kSent)
        return std::nullopt;
    uint32_t length = take<uint32_t>(in, 36);
    // The size check above keeps the subtraction from wrapping. A stored length of 3 needs exactly
    // 43 bytes; 42 or 44 are refused, so a truncated or padded payload never reaches a procedure.
    if (length > kMaxCopyData || length != in.size() - kHeaderSize)
        return std::nullopt;
    WindowMessage message;
    message.message = take<uint32_t>(in, 8);
    message.wParam = take<uint64_t>(in, 12);
    message.lParam = take<int64_t>(in, 20);
    message.copyDataCode = take<uint64_t>(in, 28);
    message.copyData.assign(in.data() + kHeaderSize, length);
    return message;
}

// The user's private folder of windows, made when missing; nothing when it is not the user's own.
std::optional<fs::path> windowFolder(bool create)
{
    fs::path userRun = nsh::paths::userRunDirectory(geteuid());
    fs::path folder = userRun / "windows";
    if (create && (!nsh::ipc::ensureFolder(userRun, 0700) || !nsh::ipc::ensureFolder(folder, 0700)))
        return std::nullopt;
    for (const fs::path& part : {userRun, folder}) {
        struct stat st{};
        // When only looking, a folder that cannot be examined still yields its path; the lookup in
        // findWindow then fails on the endpoint itself. When creating, the same failure is an
        // error.
        if (::lstat(part.c_str(), &st) != 0)
            return create ? std::nullopt : std::optional<fs::path>(folder);
        if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
            return std::nullopt;
    }
    return folder;
}

std::optional<fs::path> endpointOf(const fs::path& folder, std::string_view className, std::string_view title)
{
    auto escapedClass = nsh::paths::escapeName(className);
    auto escapedTitle = nsh::paths::escapeName(title);
    if (!escapedClass || !escapedTitle)
        return std::nullopt;
    // '@' is not kept by the escaping, so no class or title can contain it.
    return folder / (*escapedClass + "@" + *escapedTitle);
}

// Windows of this process by endpoint, so a send from a window's own thread calls its procedure
// directly instead of waiting on itself.
struct LocalWindow {
    // Weak, so the table does not keep a procedure alive; sendMessage locks it to hold the
    // procedure for the length of its call.
    std::weak_ptr<WindowProcedure> procedure;
    std::thread::id thread;
};
// Guards g_localWindows, which create, the destructor and sendMessage use from different threads.
// It is not held while a procedure runs, so a procedure may itself send or make windows.
std::mutex g_localLock;
std::map<std::string, LocalWindow> g_localWindows;

} // namespace

struct NotificationWindow::State : nsh::ipc::PipeObserver {
    WindowHandle handle;
    std::shared_ptr<WindowProcedure> procedure;
    std::shared_ptr<TaskQueue> queue;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<nsh::ipc::PipeListener> listener;
    std::thread server;

    // Runs on the server thread, so it calls no procedure itself: it decodes, stamps the sender's
    // uid and posts a task to the window's thread. Bytes that do not decode are dropped without an
    // answer.
    void pipeMessage(nsh::ipc::PipeMessage&& received) override
    {
        uint8_t kind = kPosted;
        auto message = decode(received.bytes, kind);
        if (!message)
            return;
        message->senderUid = received.sender;
        // Only a send keeps the connection; a post gets an empty descriptor, so the task has
        // nowhere to write a result. The shared_ptr lets the copyable std::function carry the
        // descriptor.
        auto reply = std::make_shared<FileDescriptor>(kind == kSent ? std::move(received.connection) : FileDescriptor());
        // The task copies the shared pointers and not `this`, because it may run after State is
        // gone. Its own reference also keeps the procedure valid if the procedure destroys the
        // window.
        queue->post([alive = alive, procedure = procedure, message = std::move(*message), reply] {
            if (!*alive)
                return;
            int64_t result = (*procedure)(message);
            if (reply->valid()) {
                // The answer is the bare 8 bytes of the result, which sendMessage reads back.
                // MSG_NOSIGNAL matters when the sender has already timed out and closed: the write
                // then fails instead of raising SIGPIPE.
                [[maybe_unused]] ssize_t n = ::send(reply->get(), &result, sizeof result, MSG_NOSIGNAL);
            }
        });
    }
};

NotificationWindow::NotificationWindow(std::unique_ptr<State> state) : m_state(std::move(state)) {}

std::unique_ptr<NotificationWindow> NotificationWindow::create(std::string className, std::string title,
                                                               WindowProcedure procedure, int& error)
{
    if (!procedure) {
        error = nsh::ipc::kErrorInvalidName;
        return nullptr;
    }
    auto folder = windowFolder(true);
    if (!folder) {
        error = nsh::ipc::kErrorAccessDenied;
        return nullptr;
    }
    auto endpoint = endpointOf(*folder, className, title);
    if (!endpoint) {
        error = nsh::ipc::kErrorInvalidName;
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->handle.endpoint = *endpoint;
    state->procedure = std::make_shared<WindowProcedure>(std::move(procedure));
    // Both this queue and the thread id registered below are the caller's, which is why create
    // must run on the thread that is to run the procedure.
    state->queue = currentTaskQueue();
    state->listener = nsh::ipc::PipeListener::createAt(*endpoint, nsh::ipc::PipeAccess::SameUser,
                                                       kHeaderSize + kMaxCopyData, error);
    if (!state->listener)
        return nullptr;
    State* raw = state.get();
    // The raw pointer stays good when `state` is moved into the window, since only the unique_ptr
    // moves and not the State. The destructor joins this thread before State is freed.
    state->server = std::thread([raw] { raw->listener->serve(*raw); });
    {
        std::lock_guard<std::mutex> guard(g_localLock);
        g_localWindows[endpoint->native()] = LocalWindow{state->procedure, std::this_thread::get_id()};
    }
    error = nsh::ipc::kErrorSuccess;
    return std::unique_ptr<NotificationWindow>(new NotificationWindow(std::move(state)));
}

// The order matters: clearing the flag first turns queued tasks into no-ops, erasing the entry
// ends direct calls, and the listener is stopped before the join so that serve can return. The
// server thread uses State until the join is done.
NotificationWindow::~NotificationWindow()
{
    *m_state->alive = false;
    {
        std::lock_guard<std::mutex> guard(g_localLock);
        g_localWindows.erase(m_state->handle.endpoint.native());
    }
    m_state->listener->stop();
    m_state->server.join();
}

const WindowHandle& NotificationWindow::handle() const
{
    return m_state->handle;
}

std::optional<WindowHandle> findWindow(std::string_view className, std::string_view title)
{
    auto folder = windowFolder(false);
    if (!folder)
        return std::nullopt;
    auto endpoint = endpointOf(*folder, className, title);
    if (!endpoint)
        return std::nullopt;
    struct stat st{};
    if (::lstat(endpoint->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
        return std::nullopt;
    // A socket left by a program that died is not a window.
    FileDescriptor probe;
    int result = nsh::ipc::connectTo(*endpoint, probe, 0);
    // A busy listener still counts as a live window, because only a running program can be busy.
    if (result != nsh::ipc::kErrorSuccess && result != nsh::ipc::kErrorPipeBusy)
        return std::nullopt;
    return WindowHandle{*endpoint};
}

// True says only that the bytes were written: the procedure has not necessarily run, and the
// message is dropped if the window goes first. A payload over 60000 bytes is refused here, as
// decode would refuse it.
bool postMessage(const WindowHandle& window, const WindowMessage& message)
{
    if (message.copyData.size() > kMaxCopyData)
        return false;
    return nsh::ipc::writeToSocket(window.endpoint, encode(message, kPosted), nsh::ipc::ListenerCheck::AnyOwner).written;
}

std::optional<int64_t> sendMessage(const WindowHandle& window, const WindowMessage& message,
                                   std::chrono::milliseconds timeout)
{
    if (message.copyData.size() > kMaxCopyData)
        return std::nullopt;
    std::shared_ptr<WindowProcedure> local;
    {
        std::lock_guard<std::mutex> guard(g_localLock);
        auto found = g_localWindows.find(window.endpoint.native());
        // Only a window of this very thread is called directly, since its queue cannot run while
        // the thread waits here. A window of another thread in this process goes through the
        // socket, so its procedure still runs on its own thread.
        if (found != g_localWindows.end() && found->second.thread == std::this_thread::get_id())
            local = found->second.procedure.lock();
    }
    if (local) {
        // The copy gets the uid that the receiving side would otherwise fill in. The timeout does
        // not apply to this direct call.
        WindowMessage copy = message;
        copy.senderUid = geteuid();
        return (*local)(copy);
    }
    FileDescriptor connection;
    auto written = nsh::ipc::writeToSocket(window.endpoint, encode(message, kSent), nsh::ipc::ListenerCheck::AnyOwner,
                                           &connection);
    if (!written.written)
        return std::nullopt;
    auto listener = nsh::ipc::peerCredentials(connection.get());
    if (!listener || listener->uid != geteuid())
        return std::nullopt;
    // The time starts once the message is written. Giving up does not recall it, so an empty
    // result does not prove that the procedure did not run.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed on each pass, so an interrupted poll does not extend the wait: with 1000 ms
        // and a signal after 300, the next poll gets 700. Rounding up turns 0.4 ms left into 1 and
        // not into an early time-out.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd wait{connection.get(), POLLIN, 0};
        int n = ::poll(&wait, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        int64_t result = 0;
        ssize_t got = ::recv(connection.get(), &result, sizeof result, 0);
        if (got != static_cast<ssize_t>(sizeof result))
            return std::nullopt; // the window went away before its procedure ran
        return result;
    }
}

bool postCommand(const WindowHandle& window, uint64_t code)
{
    WindowMessage message;
    message.message = kWmCommand;
    message.wParam = code;
    return postMessage(window, message);
}

// Only posts the message number; what happens to the window is up to its procedure.
bool postDestroy(const WindowHandle& window)
{
    WindowMessage message;
    message.message = kWmDestroy;
    return postMessage(window, message);
}

std::optional<int64_t> sendCommand(const WindowHandle& window, uint64_t code, std::chrono::milliseconds timeout)
{
    WindowMessage message;
    message.message = kWmCommand;
    message.wParam = code;
    return sendMessage(window, message, timeout);
}

// The code travels in copyDataCode, not in wParam as a command's does. The bytes are copied by
// length, so zero bytes inside them survive.
std::optional<int64_t> sendCopyData(const WindowHandle& window, uint64_t code, std::string_view bytes,
                                    std::chrono::milliseconds timeout)
{
    WindowMessage message;
    message.message = kWmCopyData;
    message.copyDataCode = code;
    message.copyData.assign(bytes.data(), bytes.size());
    return sendMessage(window, message, timeout);
}

} // namespace nsh::window
