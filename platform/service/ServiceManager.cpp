// ServiceManager: database entries on the registry, detached start with a hand-over socket, and
// controls over the running service's control socket.
#include "platform/service/ServiceManager.h"

#include "platform/ipc/UnixSocket.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/registry/RegistryKey.h"
#include "platform/service/ControlChannel.h"
#include "platform/text/Utf8.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

namespace nsh::service {

namespace {

using registry::Hive;
using registry::RegistryKey;
using registry::Result;

// A started image gets this long to connect its dispatcher, a control this long to be answered.
constexpr int kStartTimeoutMs = 30000;
// Covers the handler's run and any wait behind earlier controls, as the answer is sent after the
// handler returns. Running out does not cancel the control; the service may still carry it out.
constexpr int kControlTimeoutMs = 30000;

// Gives registry results their service meaning: a missing key is a service that does not exist.
// Results without a meaning of their own keep the registry's error code.
uint32_t errorOf(Result result)
{
    switch (result) {
    case Result::Success:
        return kErrorSuccess;
    case Result::NotFound:
        return kErrorServiceDoesNotExist;
    case Result::AccessDenied:
        return kErrorAccessDenied;
    case Result::InvalidName:
        return kErrorInvalidName;
    default:
        return registry::windowsError(result);
    }
}

// Owns one descriptor and closes it on every return path. It cannot be copied, as two owners would
// close the same number twice. Descriptor 0 counts as valid; -1 means none.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Gives up ownership: the caller must close the result, and the destructor then does nothing.
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// The image path of an entry: the quoted first word, or the text up to the first blank.
std::string imageOf(const std::wstring& binaryPath)
{
    // For "/opt/a" -x with its quotes, the closing quote is at index 7, so 6 characters from index
    // 1 give /opt/a. Without a closing quote the rest of the text is taken. An unquoted path ends
    // at its first blank, so a path with blanks needs the quotes.
    std::wstring image;
    if (!binaryPath.empty() && binaryPath[0] == L'"') {
        size_t end = binaryPath.find(L'"', 1);
        image = binaryPath.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
    } else {
        image = binaryPath.substr(0, binaryPath.find(L' '));
    }
    return text::toUtf8(image);
}

// Exchanges one request with the running service; 1062 when its socket does not answer.
uint32_t exchange(const std::wstring& name, const channel::Request& request, channel::Answer& answer)
{
    // ANSWER is written only when a complete answer was decoded; on an error the caller's value is
    // unchanged.
    Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return kErrorServiceNotActive;
    sockaddr_un address{};
    nsh::ipc::FileDescriptor folder;
    if (!nsh::ipc::socketAddress(channel::controlSocketPath(name), address, folder))
        return kErrorInvalidName;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return kErrorServiceNotActive;
    // The listener must be the account that runs services, never a stranger holding the name.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0
        || !(peer.uid == ::getuid() || paths::isSystemAccount(peer.uid)))
        return kErrorAccessDenied;
    std::vector<uint8_t> bytes = channel::encode(request);
    if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return kErrorServiceNotActive;
    pollfd waiting{fd.get(), POLLIN, 0};
    int ready;
    do
        ready = ::poll(&waiting, 1, kControlTimeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return kErrorServiceRequestTimeout;
    // One recv takes the whole answer. An encoded answer has to fit in 64 bytes, as this socket
    // type discards the rest of a longer message.
    uint8_t buffer[64];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0)
        return kErrorServiceNotActive;
    auto decoded = channel::decodeAnswer(buffer, static_cast<size_t>(n));
    if (!decoded)
        return kErrorServiceNotActive;
    answer = *decoded;
    return kErrorSuccess;
}

// Checks from cheap to costly: name, database entry, instance lock, then the socket. The errors
// therefore tell a service that does not exist from one that is not running.
uint32_t sendRequest(const std::wstring& name, const channel::Request& request, ServiceStatus& status)
{
    if (!channel::isValidServiceName(name))
        return kErrorInvalidName;
    ServiceConfig config;
    if (uint32_t error = ServiceManager::queryConfig(name, config))
        return error;
    if (!channel::instanceRunning(name))
        return kErrorServiceNotActive;
    channel::Answer answer;
    if (uint32_t error = exchange(name, request, answer))
        return error;
    // Set before the result is returned, so the caller gets the current status even when the
    // service refused the control.
    status = answer.status;
    return answer.result;
}

} // namespace

// The name is appended as it is, so callers check it first; a separator in it would lead to
// another key.
std::wstring ServiceManager::serviceKeyPath(const std::wstring& name)
{
    return L"SYSTEM\\CurrentControlSet\\Services\\" + name;
}

// Decided by the real user id. Changes, starts and controls pass through here, while queryConfig
// and queryStatus do not.
uint32_t ServiceManager::checkManagerAccess()
{
    return paths::isSystemAccount(::getuid()) ? kErrorSuccess : kErrorAccessDenied;
}

uint32_t ServiceManager::create(const std::wstring& name, const ServiceConfig& config)
{
    if (!channel::isValidServiceName(name) || !RegistryKey::isValidKeyName(name))
        return kErrorInvalidName;
    if (uint32_t error = checkManagerAccess())
        return error;
    // An existing entry must stop the call here, because the clean-up below deletes the whole key
    // and may only touch one this call made.
    RegistryKey existing;
    if (RegistryKey::open(Hive::LocalMachine, serviceKeyPath(name), registry::Access::Read, existing) == Result::Success)
        return kErrorServiceExists;
    RegistryKey key;
    if (Result r = RegistryKey::create(Hive::LocalMachine, serviceKeyPath(name), key); r != Result::Success)
        return errorOf(r);
    // All five writes run before any result is looked at. The first failure in this order is the
    // one reported, and the key is removed so that no half-written entry remains.
    Result results[] = {
        key.setDWord(L"Type", config.serviceType),
        key.setDWord(L"Start", config.startType),
        key.setDWord(L"ErrorControl", config.errorControl),
        key.setString(L"ImagePath", config.binaryPath),
        key.setString(L"ObjectName", config.account),
    };
    for (Result r : results) {
        if (r != Result::Success) {
            RegistryKey::deleteKeyTree(Hive::LocalMachine, serviceKeyPath(name));
            return errorOf(r);
        }
    }
    return kErrorSuccess;
}

// Removes the database entry and does not stop a running instance. From then on controls and
// status queries for the name fail with the does-not-exist error, since both read the entry first.
uint32_t ServiceManager::remove(const std::wstring& name)
{
    if (!channel::isValidServiceName(name) || !RegistryKey::isValidKeyName(name))
        return kErrorInvalidName;
    if (uint32_t error = checkManagerAccess())
        return error;
    return errorOf(RegistryKey::deleteKeyTree(Hive::LocalMachine, serviceKeyPath(name)));
}

uint32_t ServiceManager::queryConfig(const std::wstring& name, ServiceConfig& config)
{
    if (!channel::isValidServiceName(name) || !RegistryKey::isValidKeyName(name))
        return kErrorInvalidName;
    RegistryKey key;
    if (Result r = RegistryKey::open(Hive::LocalMachine, serviceKeyPath(name), registry::Access::Read, key);
        r != Result::Success)
        return errorOf(r);
    // Collected in a local so that CONFIG is unchanged when the entry cannot be opened. The reads
    // are not checked: an entry without an image path still succeeds here and is refused by start.
    ServiceConfig found;
    key.queryDWord(L"Type", found.serviceType);
    key.queryDWord(L"Start", found.startType);
    key.queryDWord(L"ErrorControl", found.errorControl);
    key.queryString(L"ImagePath", found.binaryPath);
    key.queryString(L"ObjectName", found.account);
    config = found;
    return kErrorSuccess;
}

// Returns success once the new process holds its instance lock and listens on its control socket.
// The service may still be start-pending then, so callers who need it running have to query its
// status.
uint32_t ServiceManager::start(const std::wstring& name, const std::vector<std::wstring>& arguments)
{
    ServiceConfig config;
    if (uint32_t error = queryConfig(name, config))
        return error;
    if (uint32_t error = checkManagerAccess())
        return error;
    if (!channel::ensureRunDirectory())
        return kErrorAccessDenied;

    // One starter at a time: two starts at once must not run two instances.
    Fd startLock(::open(channel::startLockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (startLock.get() < 0 || ::flock(startLock.get(), LOCK_EX) != 0)
        return kErrorAccessDenied;
    // Checked under the start lock, which is held until this function returns. A second starter
    // waits in flock, then finds the first one's instance and gets the already-running error.
    if (channel::instanceRunning(name))
        return kErrorServiceAlreadyRunning;

    std::string image = imageOf(config.binaryPath);
    // The path must be absolute because the child changes to the root folder before the exec.
    // Checking for execute permission here gives a clear error; a failed exec in the detached
    // process shows up merely as a missing ready byte.
    if (image.empty() || image[0] != '/' || ::access(image.c_str(), X_OK) != 0)
        return kErrorFileNotFound;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return kErrorServiceRequestTimeout;
    Fd ours(pair[0]);
    // Closed in the parent right after the fork. If the parent kept its copy, the read below would
    // not see end of file when the service process dies early.
    Fd theirs(pair[1]);

    std::vector<std::string> argv{image};
    for (const std::wstring& argument : arguments)
        argv.push_back(text::toUtf8(argument));
    // These pointers refer to the strings inside argv, so argv must not change from here to the
    // exec. The list ends with the null that execv requires.
    std::vector<char*> argvPointers;
    for (std::string& a : argv)
        argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);

    pid_t child = ::fork();
    if (child < 0)
        return kErrorServiceRequestTimeout;
    if (child == 0) {
        // Detach: a new session, then a grandchild that the init process adopts.
        ::setsid();
        // The middle process exits whether or not this fork worked. If it failed, no one holds the
        // socket's other end and the starter sees end of file.
        if (::fork() != 0)
            ::_exit(0);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        // The hand-over socket becomes descriptor 3; nothing else of the starter is inherited.
        if (pair[1] != 3)
            ::dup2(pair[1], 3);
        ::fcntl(3, F_SETFD, 0);
        ::close_range(4, ~0U, 0);
        ::setenv(channel::kStartHandoverVariable, "3", 1);
        ::chdir("/");
        ::execv(image.c_str(), argvPointers.data());
        ::_exit(127);
    }
    // Reaps the middle process, which exits at once, so no zombie is left. The service itself is
    // not a child of the starter and cannot be waited for here.
    int childStatus = 0;
    while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
    }
    ::close(theirs.release());

    // The dispatcher writes one byte once its control socket listens; end of file means the
    // process ended first (or never reached its dispatcher).
    pollfd waiting{ours.get(), POLLIN, 0};
    int ready;
    do
        ready = ::poll(&waiting, 1, kStartTimeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return kErrorServiceRequestTimeout;
    char byte = 0;
    // End of file makes read return 0, so a process that ended early is reported without waiting
    // out the full timeout.
    if (::read(ours.get(), &byte, 1) != 1 || byte != 'R')
        return kErrorServiceRequestTimeout;
    return kErrorSuccess;
}

uint32_t ServiceManager::control(const std::wstring& name, uint32_t control, ServiceStatus& status)
{
    // Programs may send these four controls and the service-defined range: 128 and 255 pass, 127
    // and 256 do not. Shutdown and the event controls are refused here and go through
    // deliverSystemControl.
    bool programControl = control == kControlStop || control == kControlPause || control == kControlContinue
        || control == kControlInterrogate || (control >= 128 && control <= 255);
    if (!programControl)
        return kErrorInvalidParameter;
    if (uint32_t error = checkManagerAccess())
        return error;
    return sendRequest(name, channel::Request{control, 0, {}}, status);
}

uint32_t ServiceManager::deliverSystemControl(const std::wstring& name, uint32_t control, uint32_t eventType,
                                              const std::vector<uint8_t>& eventData, ServiceStatus& status)
{
    bool systemControl = control == kControlShutdown || control == kControlDeviceEvent
        || control == kControlPowerEvent || control == kControlSessionChange;
    // The size limit matches the buffer the dispatcher receives into, so longer data is refused
    // before anything is sent.
    if (!systemControl || eventData.size() > channel::kMaxEventData)
        return kErrorInvalidParameter;
    if (uint32_t error = checkManagerAccess())
        return error;
    return sendRequest(name, channel::Request{control, eventType, eventData}, status);
}

uint32_t ServiceManager::queryStatus(const std::wstring& name, ServiceStatus& status)
{
    ServiceConfig config;
    if (uint32_t error = queryConfig(name, config))
        return error;
    if (!channel::instanceRunning(name)) {
        // A stopped service has no process to ask, so the status is made up from the entry: its
        // type bits within kServiceWin32 and the stopped state. This counts as success.
        status = ServiceStatus{};
        status.serviceType = config.serviceType & kServiceWin32;
        status.currentState = kServiceStopped;
        return kErrorSuccess;
    }
    channel::Answer answer;
    if (exchange(name, channel::Request{channel::kQueryStatus, 0, {}}, answer) != kErrorSuccess) {
        // Running but not listening yet: the dispatcher is still connecting.
        status = ServiceStatus{};
        status.serviceType = config.serviceType & kServiceWin32;
        status.currentState = kServiceStartPending;
        return kErrorSuccess;
    }
    // The query's result field is not looked at, as the dispatcher answers a status query without
    // running the handler.
    status = answer.status;
    return kErrorSuccess;
}

} // namespace nsh::service
