// The service's dispatcher: instance lock, control socket, and one thread that runs every control
// handler call, whether the control came over the socket or from the machine's events.
#include "platform/service/ServiceDispatcher.h"

#include "platform/ipc/UnixSocket.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/service/ControlChannel.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace nsh::service {

// The token a service gets back when it registers its handler. The one instance sits in
// DispatcherState, and later calls compare the pointer with its address, so a handle from
// elsewhere is refused whatever name it carries.
class ServiceStatusHandle {
public:
    std::wstring name;
};

namespace {

// Shared by the dispatcher's thread, the service's threads and the machine-event callback, with
// the mutex guarding every field. The mutex is not recursive: it must be free while a handler
// runs, because a handler may call setServiceStatus, which locks it again.
struct DispatcherState {
    std::mutex mutex;
    bool active = false;
    std::wstring name;
    ServiceStatusHandle handle;
    ControlHandler handler;
    // Starting as start-pending makes runControl refuse everything but interrogate and status
    // queries until the service reports another state.
    ServiceStatus status{kServiceWin32OwnProcess, kServiceStartPending, 0, 0, 0, 0, 0};
    std::map<uint64_t, InterfaceClassGuid> notifications;
    // Ids begin at 1 because 0 is registerDeviceNotification's failure value. The counter is not
    // reset when a dispatcher ends, so an old id does not match a later registration.
    uint64_t nextNotification = 1;
    std::deque<MachineControl> pendingEvents;
    int wakeFd = -1;
};

// Built on first use and kept until the process exits, so the address of its handle stays valid
// after the dispatcher has returned.
DispatcherState& state()
{
    static DispatcherState s;
    return s;
}

// Adds one to the eventfd counter, which ends the dispatcher's poll. Wakes merge: three events
// before the next read leave the counter at 3 and one read clears it, so the reader has to drain
// the whole queue. A negative descriptor means no dispatcher is running.
void wake(int fd)
{
    uint64_t one = 1;
    if (fd >= 0)
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Which accepted-controls bit a control needs; 0 for those every service takes.
uint32_t acceptBitOf(uint32_t control)
{
    switch (control) {
    case kControlStop:
        return kAcceptStop;
    case kControlPause:
    case kControlContinue:
        return kAcceptPauseContinue;
    case kControlShutdown:
        return kAcceptShutdown;
    case kControlPowerEvent:
        return kAcceptPowerEvent;
    case kControlSessionChange:
        return kAcceptSessionChange;
    // Device events need no bit; those of the machine are filtered by registered interface class
    // in deliverMachineEvents.
    default:
        return 0;
    }
}

// Runs one control through the handler, as the manager would: refused before a handler exists,
// while starting or stopping (interrogate excepted), or when the service does not accept it.
channel::Answer runControl(const channel::Request& request)
{
    DispatcherState& s = state();
    ControlHandler handler;
    channel::Answer answer;
    {
        // Status and handler are copied together under the lock, and the copy of the handler is
        // called after it is released, so the handler can be replaced or report status meanwhile.
        std::lock_guard lock(s.mutex);
        answer.status = s.status;
        handler = s.handler;
    }
    // A status query is answered before any check, so it works while the service is starting and
    // has no handler yet.
    if (request.control == channel::kQueryStatus)
        return answer;
    uint32_t current = answer.status.currentState;
    if (!handler || ((current == kServiceStartPending || current == kServiceStopPending || current == kServiceStopped)
                     && request.control != kControlInterrogate)) {
        answer.result = kErrorServiceCannotAcceptControl;
        return answer;
    }
    uint32_t bit = acceptBitOf(request.control);
    if (bit != 0 && (answer.status.controlsAccepted & bit) == 0) {
        answer.result = kErrorInvalidServiceControl;
        return answer;
    }
    // Decoded just to check the layout; the handler receives the raw bytes.
    if (request.control == kControlDeviceEvent
        && !decodeDeviceInterfaceRecord(request.eventData.data(), request.eventData.size())) {
        answer.result = kErrorInvalidParameter;
        return answer;
    }
    uint32_t result = handler(request.control, request.eventType,
                              request.eventData.empty() ? nullptr : request.eventData.data(), request.eventData.size());
    // The status is read again because the handler may have changed it: a stop that moves the
    // service from running to stop-pending is answered with stop-pending.
    std::lock_guard lock(state().mutex);
    answer.status = state().status;
    // Interrogate is answered with the status whatever the handler says of it.
    answer.result = request.control == kControlInterrogate ? kErrorSuccess : result;
    return answer;
}

// The machine's events as controls, device events only for the interfaces the service registered.
void deliverMachineEvents()
{
    DispatcherState& s = state();
    for (;;) {
        MachineControl event;
        {
            // Held while one event is picked and released before runControl, which takes the same
            // mutex.
            std::lock_guard lock(s.mutex);
            if (s.pendingEvents.empty())
                return;
            event = std::move(s.pendingEvents.front());
            s.pendingEvents.pop_front();
            // Registrations are looked up at delivery, not on arrival, so an event still queued
            // when its notification is removed is dropped. A resubscription carries the disk class
            // and reaches services registered for that class.
            if (event.control == kControlDeviceEvent) {
                bool registered = false;
                for (const auto& [id, guid] : s.notifications)
                    registered = registered || guid == event.interfaceClass;
                if (!registered)
                    continue;
            }
        }
        // The answer is discarded: an event that runControl refuses is not queued again.
        runControl({event.control, event.eventType, std::move(event.eventData)});
    }
}

// Handles one request and one answer, then closes. The handler runs inside this call, so other
// connections and machine events wait until it returns.
void serveConnection(int listenFd)
{
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    ucred peer{};
    socklen_t length = sizeof peer;
    bool allowed = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0
        && (peer.uid == ::getuid() || paths::isSystemAccount(peer.uid));
    std::vector<uint8_t> buffer(channel::kMaxEventData + 16);
    // A peer that connects and sends nothing must not hold the dispatcher.
    pollfd waiting{fd, POLLIN, 0};
    // Stays -1 when the peer is refused or silent for 5 seconds, which leaves the request empty.
    // The socket keeps message boundaries, so a single recv takes a whole request.
    ssize_t n = -1;
    if (allowed && ::poll(&waiting, 1, 5000) == 1)
        n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    channel::Answer answer;
    std::optional<channel::Request> request;
    if (n > 0)
        request = channel::decodeRequest(buffer.data(), static_cast<size_t>(n));
    if (!allowed) {
        answer.result = kErrorAccessDenied;
    } else if (!request) {
        answer.result = kErrorInvalidParameter;
    } else {
        // The service's own account may stop or query it, but these four controls need a system
        // account. ServiceManager::deliverSystemControl accepts the same four, so the two lists
        // must change together.
        bool systemOnly = request->control == kControlShutdown || request->control == kControlDeviceEvent
            || request->control == kControlPowerEvent || request->control == kControlSessionChange;
        if (systemOnly && !paths::isSystemAccount(peer.uid))
            answer.result = kErrorAccessDenied;
        else
            answer = runControl(*request);
    }
    std::vector<uint8_t> bytes = channel::encode(answer);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

// Call this with the instance lock held: it removes whatever socket is at the path.
int bindControlSocket(const std::wstring& name)
{
    std::string path = channel::controlSocketPath(name).string();
    sockaddr_un address{};
    nsh::ipc::FileDescriptor folder;
    if (!nsh::ipc::socketAddress(path, address, folder))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The instance lock is ours, so a socket left at the path is a dead instance's.
    ::unlink(path.c_str());
    // The mask leaves 0777 & ~0177 = 0600 on the socket file, from the moment bind creates it. It
    // applies to the whole process, hence the immediate restore.
    mode_t previous = ::umask(0177);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(previous);
    if (!bound || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

uint32_t startServiceDispatcher(const std::wstring& name, ServiceMainFunction serviceMain)
{
    const char* handoverText = std::getenv(channel::kStartHandoverVariable);
    if (handoverText == nullptr || !channel::isValidServiceName(name))
        return kErrorFailedServiceControllerConnect;
    // The whole text must be a number: "3" passes, while "3x" and an empty text fail. The variable
    // is removed at once, so neither a second call nor a child process finds it.
    char* end = nullptr;
    long handover = std::strtol(handoverText, &end, 10);
    ::unsetenv(channel::kStartHandoverVariable);
    struct stat st{};
    if (end == handoverText || *end != '\0' || handover < 3 || handover > 1024 || ::fstat(int(handover), &st) != 0
        || !S_ISSOCK(st.st_mode))
        return kErrorFailedServiceControllerConnect;
    int handoverFd = static_cast<int>(handover);
    ::fcntl(handoverFd, F_SETFD, FD_CLOEXEC);

    DispatcherState& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.active) {
            ::close(handoverFd);
            return kErrorServiceAlreadyRunning;
        }
    }
    if (!channel::ensureRunDirectory()) {
        ::close(handoverFd);
        return kErrorFailedServiceControllerConnect;
    }
    // The lock lasts as long as this descriptor is open, and the kernel drops it if the process
    // dies, so a leftover file does not block the next start.
    int lockFd = ::open(channel::instanceLockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (lockFd >= 0)
            ::close(lockFd);
        ::close(handoverFd);
        return kErrorServiceAlreadyRunning;
    }
    int listenFd = bindControlSocket(name);
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listenFd < 0 || wakeFd < 0) {
        if (listenFd >= 0)
            ::close(listenFd);
        if (wakeFd >= 0)
            ::close(wakeFd);
        ::close(lockFd);
        ::close(handoverFd);
        return kErrorFailedServiceControllerConnect;
    }
    {
        // Filled in before the subscription and the service thread exist, since the callback needs
        // wakeFd and registerServiceCtrlHandler refuses an inactive dispatcher.
        std::lock_guard lock(s.mutex);
        s.active = true;
        s.name = name;
        s.handle.name = name;
        s.wakeFd = wakeFd;
    }
    // Subscribed before the start is reported, so every change made on the machine after the start
    // returned reaches the service. Without a machine no device or session events arrive.
    std::unique_ptr<device::DeviceEventSubscription> machineEvents =
        device::DeviceEventSubscription::start([](const device::DeviceEvent& event) {
            std::optional<MachineControl> control = machineControlOf(event);
            if (!control)
                return;
            // Queued here and handled on the dispatcher's thread, so handler calls do not overlap.
            std::lock_guard lock(state().mutex);
            state().pendingEvents.push_back(std::move(*control));
            wake(state().wakeFd);
        });
    char ready = 'R';
    [[maybe_unused]] ssize_t written = ::write(handoverFd, &ready, 1);
    ::close(handoverFd);

    std::atomic<bool> mainEnded{false};
    std::thread mainThread([&] {
        serviceMain();
        // Set before the wake, so the loop finds it true once poll returns.
        mainEnded = true;
        wake(wakeFd);
    });

    while (!mainEnded) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
            deliverMachineEvents();
        }
        if (fds[0].revents & POLLIN)
            serveConnection(listenFd);
    }
    // After a poll failure too, this waits for the service's main function to return.
    mainThread.join();
    machineEvents.reset();

    ::unlink(channel::controlSocketPath(name).c_str());
    ::close(listenFd);
    {
        // Clearing wakeFd under the lock before closing it keeps a late wake from writing to a
        // reused descriptor number.
        std::lock_guard lock(s.mutex);
        s.active = false;
        s.handler = nullptr;
        s.notifications.clear();
        s.pendingEvents.clear();
        s.wakeFd = -1;
    }
    ::close(wakeFd);
    ::close(lockFd);
    return kErrorSuccess;
}

// A later call replaces the earlier handler.
ServiceStatusHandle* registerServiceCtrlHandler(const std::wstring& name, ControlHandler handler)
{
    DispatcherState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.active || name != s.name || !handler)
        return nullptr;
    s.handler = std::move(handler);
    return &s.handle;
}

// Stores the status as given, without checking the state change; runControl uses it to decide
// which controls pass.
bool setServiceStatus(ServiceStatusHandle* handle, const ServiceStatus& status)
{
    DispatcherState& s = state();
    std::lock_guard lock(s.mutex);
    if (handle != &s.handle || !s.active)
        return false;
    s.status = status;
    return true;
}

uint64_t registerDeviceNotification(ServiceStatusHandle* handle, const InterfaceClassGuid& interfaceClass)
{
    DispatcherState& s = state();
    std::lock_guard lock(s.mutex);
    if (handle != &s.handle || !s.active)
        return 0;
    uint64_t id = s.nextNotification++;
    s.notifications.emplace(id, interfaceClass);
    return id;
}

// False for an id that is unknown or already removed.
bool unregisterDeviceNotification(uint64_t notification)
{
    DispatcherState& s = state();
    std::lock_guard lock(s.mutex);
    return s.notifications.erase(notification) == 1;
}

} // namespace nsh::service
