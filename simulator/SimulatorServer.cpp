// Socket server of the machine.
#include "simulator/SimulatorServer.h"

#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceErrors.h"
#include "platform/device/SimulatorWire.h"
#include "platform/system/SecretMemory.h"
#include "platform/text/Utf8.h"
#include "simulator/MachineFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace nsh::simulator {

namespace fs = std::filesystem;
using nlohmann::json;
namespace wire = nsh::device::wire;

struct SimulatorServer::Connection {
    int fd = -1;
    Caller caller;
    // Granted on this connection's "elevate" request; only the connection's own thread reads it.
    bool elevated = false;
    uint64_t handle = 0;
    std::thread thread;
    std::atomic<bool> finished{false};
};

struct SimulatorServer::Subscriber {
    std::mutex mutex;
    std::deque<json> queue;
    int eventFd = -1;
    bool overflowed = false;
    ~Subscriber()
    {
        if (eventFd >= 0)
            ::close(eventFd);
    }
};

static void logLine(const std::string& line)
{
    std::fprintf(stderr, "nsh_simulator: %s\n", line.c_str());
}

SimulatorServer::SimulatorServer(Machine& machine, nsh::ipc::RefusalRuns::Now now)
    : m_machine(machine),
      m_overLimit(nsh::ipc::RefusalRuns::lines("refusing connections of uid {uid}: too many at once",
                                               "refused {count} more connections of uid {uid}: too many at once", logLine),
                  now),
      m_badFrames(nsh::ipc::RefusalRuns::lines("refused a bad frame from uid {uid}",
                                               "refused {count} more bad frames from uid {uid}", logLine),
                  now)
{
    m_machine.setEventSink([this](const json& event) { broadcast(event); });
}

SimulatorServer::~SimulatorServer()
{
    stop();
    m_machine.setEventSink({});
}

bool SimulatorServer::isServing(const fs::path& socketPath)
{
    std::string path = socketPath.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return answered;
}

bool SimulatorServer::start(const fs::path& socketPath, std::string& error)
{
    m_socketPath = socketPath;
    std::string path = socketPath.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = path + ": the socket path is too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::error_code ec;
    fs::create_directories(socketPath.parent_path(), ec);

    // A socket file that nobody answers on is left from a machine that died: replace it.
    if (isServing(socketPath)) {
        error = path + ": a machine is already running there";
        return false;
    }
    ::unlink(path.c_str());

    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::chmod(path.c_str(), 0666) != 0 || ::listen(m_listenFd, 64) != 0) {
        error = path + ": " + std::strerror(errno);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    if (!createTopologyFile(error)) {
        ::close(m_listenFd);
        m_listenFd = -1;
        ::unlink(path.c_str());
        return false;
    }
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A bad frame is counted on its connection's thread: the accept loop is woken to wait for the
    // end of its run.
    m_badFrames.setDue([this] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    });
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void SimulatorServer::stop()
{
    if (m_listenFd < 0)
        return;
    m_stopping = true;
    uint64_t one = 1;
    if (::write(m_wakeFd, &one, sizeof one) < 0)
        logLine("cannot wake the accept thread");
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        for (auto& c : m_connections)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : m_connections)
        if (c->thread.joinable())
            c->thread.join();
    for (auto& c : m_connections)
        ::close(c->fd);
    m_connections.clear();
    m_badFrames.setDue({});
    m_overLimit.endAll();
    m_badFrames.endAll();
    ::close(m_listenFd);
    ::close(m_wakeFd);
    m_listenFd = -1;
    m_wakeFd = -1;
    ::unlink(m_socketPath.c_str());
    removeTopologyFile();
}

bool SimulatorServer::createTopologyFile(std::string& error)
{
    m_topologyPath = wire::topologyFileOf(m_socketPath);
    ::unlink(m_topologyPath.c_str());
    int fd = ::open(m_topologyPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    void* map = MAP_FAILED;
    if (fd >= 0 && ::fchmod(fd, 0644) == 0 && ::ftruncate(fd, sizeof(uint64_t)) == 0)
        map = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0)
        ::close(fd);
    if (map == MAP_FAILED) {
        error = m_topologyPath.string() + ": " + std::strerror(errno);
        ::unlink(m_topologyPath.c_str());
        return false;
    }
    m_topology = static_cast<uint64_t*>(map);
    // Each run counts from a base of its own, so that no value of an earlier machine's file comes
    // again.
    std::random_device random;
    uint64_t base = (uint64_t(random()) << 32 | random()) & ~(uint64_t(1) << 63);
    uint64_t* slot = m_topology;
    m_machine.setTopologyPublisher([slot, base](uint64_t generation) {
        __atomic_store_n(slot, generation == 0 ? 0 : base + generation, __ATOMIC_RELEASE);
    });
    return true;
}

void SimulatorServer::removeTopologyFile()
{
    if (m_topology == nullptr)
        return;
    m_machine.setTopologyPublisher({});
    // Whoever still maps the file asks the machine from now on.
    __atomic_store_n(m_topology, uint64_t(0), __ATOMIC_RELEASE);
    ::munmap(m_topology, sizeof(uint64_t));
    m_topology = nullptr;
    ::unlink(m_topologyPath.c_str());
}

size_t SimulatorServer::connectionCount(uid_t uid) const
{
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    size_t count = 0;
    for (const auto& c : m_connections)
        count += !c->finished && c->caller.uid == uid ? 1 : 0;
    return count;
}

void SimulatorServer::reapFinished()
{
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            ::close((*it)->fd);
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

void SimulatorServer::acceptLoop()
{
    while (!m_stopping) {
        // Runs that went quiet end here, with their counts; the wait ends when the next one does,
        // and has no limit while no run has a count to write.
        int timeout = -1;
        for (nsh::ipc::RefusalRuns* runs : {&m_overLimit, &m_badFrames}) {
            if (auto left = runs->tick()) {
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(*left, left->zero())).count();
                int wait = static_cast<int>(std::min<long long>(ms, 60000));
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
        }
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &count, sizeof count);
            if (m_stopping)
                break;
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        reapFinished();
        ucred peer{};
        socklen_t length = sizeof peer;
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
            ::close(fd);
            continue;
        }
        // One uid cannot take the machine's connections from the others, nor anyone from the
        // system account.
        bool system = Machine::isAdministrator(Caller{peer.uid, peer.pid});
        size_t same = 0, others = 0, systems = 0;
        for (const auto& c : m_connections) {
            if (c->finished)
                continue;
            bool cSystem = Machine::isAdministrator(c->caller);
            systems += cSystem ? 1 : 0;
            others += cSystem ? 0 : 1;
            same += c->caller.uid == peer.uid ? 1 : 0;
        }
        bool full = system ? systems >= kMaxSystemConnections : others >= kMaxConnections || same >= kMaxConnectionsPerUser;
        if (full) {
            m_overLimit.refused(peer.uid);
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->caller = Caller{peer.uid, peer.pid};
        Connection* raw = connection.get();
        m_connections.push_back(std::move(connection));
        raw->thread = std::thread([this, raw] {
            serve(*raw);
            raw->finished = true;
        });
    }
}

void SimulatorServer::setEventObserver(std::function<void(const json&)> observer)
{
    std::lock_guard lock(m_setupMutex);
    m_eventObserver = std::move(observer);
}

void SimulatorServer::broadcast(const json& event)
{
    {
        std::lock_guard lock(m_setupMutex);
        if (m_eventObserver)
            m_eventObserver(event);
    }
    std::lock_guard<std::mutex> lock(m_subscribersMutex);
    for (auto& s : m_subscribers) {
        std::lock_guard<std::mutex> queueLock(s->mutex);
        if (s->queue.size() >= kMaxQueuedEvents) {
            s->overflowed = true;
        } else {
            s->queue.push_back(event);
        }
        uint64_t one = 1;
        if (::write(s->eventFd, &one, sizeof one) < 0)
            s->overflowed = true;
    }
}

void SimulatorServer::serve(Connection& connection)
{
    wire::FrameReader frames;
    // Replies to requests that came together go back together: a reply waits while the next
    // request has arrived whole already, and all go out before the connection waits again.
    std::string replies;
    bool secretReplies = false;
    auto flush = [&] {
        bool sent = replies.empty() || wire::sendAll(connection.fd, replies);
        if (secretReplies)
            nsh::system::wipeSecret(replies);
        secretReplies = false;
        replies.clear();
        return sent;
    };
    for (;;) {
        json request;
        wire::ReadStatus status = frames.read(connection.fd, request, m_frameDeadline.load());
        if (status == wire::ReadStatus::Closed)
            break;
        if (status == wire::ReadStatus::Bad) {
            if (!m_stopping)
                m_badFrames.refused(connection.caller.uid);
            break;
        }
        bool subscribe = false;
        json reply = handle(connection, request, subscribe);
        if (subscribe) {
            if (!flush())
                break;
            auto subscriber = std::make_shared<Subscriber>();
            subscriber->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            {
                std::lock_guard<std::mutex> lock(m_subscribersMutex);
                m_subscribers.push_back(subscriber);
            }
            // A subscriber has nothing more to say: input sent after the subscription ends it.
            if (wire::writeFrame(connection.fd, json{{"ok", true}}) && frames.buffered() == 0)
                serveSubscriber(connection, subscriber);
            std::lock_guard<std::mutex> lock(m_subscribersMutex);
            m_subscribers.remove(subscriber);
            break;
        }
        // The reply to a secret is one too: it is marked so for the reader, and what held either is wiped.
        const bool secret = wire::isSecret(request);
        if (secret) {
            reply[wire::kSecretField] = true;
            secretReplies = true;
        }
        bool appended = wire::appendFrame(replies, reply);
        if (secret) {
            wire::wipeValue(request);
            wire::wipeValue(reply);
        }
        if (!appended)
            break;
        if (!frames.hasFrame() && !flush())
            break;
    }
    flush();
    if (connection.handle != 0)
        m_machine.close(connection.handle);
    connection.handle = 0;
    // The peer sees the end now; the descriptor itself is closed when the thread is reaped.
    ::shutdown(connection.fd, SHUT_RDWR);
}

void SimulatorServer::serveSubscriber(Connection& connection, const std::shared_ptr<Subscriber>& subscriber)
{
    while (!m_stopping) {
        pollfd fds[2] = {{connection.fd, POLLIN, 0}, {subscriber->eventFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            if (::read(subscriber->eventFd, &count, sizeof count) < 0 && errno != EAGAIN)
                return;
            std::deque<json> events;
            bool overflowed = false;
            {
                std::lock_guard<std::mutex> lock(subscriber->mutex);
                events.swap(subscriber->queue);
                overflowed = subscriber->overflowed;
            }
            if (overflowed) {
                logLine("dropped a subscriber of process " + std::to_string(connection.caller.pid) + " that fell behind");
                return;
            }
            for (const auto& event : events)
                if (!wire::writeFrame(connection.fd, event))
                    return;
        }
        // A subscriber has nothing more to say: any input or a hang-up ends it.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
            return;
    }
}

namespace {

json failed(uint32_t error)
{
    return json{{"ok", false}, {"error", error}};
}

json refused(const std::string& message)
{
    return json{{"ok", false}, {"message", message}};
}

std::wstring wideField(const json& request, const char* key, bool& ok)
{
    std::string text;
    ok = wire::getString(request, key, text) && text.size() <= 4096;
    return ok ? text::fromUtf8Lenient(text) : std::wstring();
}

} // namespace

void SimulatorServer::setSetupHandler(SetupHandler handler)
{
    std::lock_guard lock(m_setupMutex);
    m_setupHandler = std::move(handler);
}

json SimulatorServer::handle(Connection& connection, const json& request, bool& subscribe)
{
    using namespace nsh::device;
    std::string op;
    if (!wire::getString(request, "op", op))
        return refused("a request needs an op");
    bool ok = false;

    if (op == "open") {
        std::wstring path = wideField(request, "path", ok);
        uint32_t access = 0, share = 0;
        if (!ok || !wire::getU32(request, "access", access) || !wire::getU32(request, "share", share))
            return failed(kErrorInvalidParameter);
        if (connection.handle != 0)
            return failed(kErrorInvalidParameter);
        uint32_t error = 0;
        connection.handle = m_machine.open(path, access, share, connection.caller, error);
        return connection.handle ? json{{"ok", true}} : failed(error);
    }
    if (op == "control") {
        uint32_t code = 0, outSize = 0, dataInSize = 0;
        std::vector<uint8_t> in, data;
        ControlReply reply;
        nsh::system::WipedAtExit wiped(wire::isSecret(request), {&in, &data, &reply.out, &reply.data});
        constexpr size_t kMaxBuffer = 2 * kMaxTransferLength;
        if (!wire::getU32(request, "code", code) || !wire::getBytes(request, "in", kMaxBuffer, in)
            || !wire::getU32(request, "outSize", outSize) || outSize > kMaxBuffer)
            return failed(kErrorInvalidParameter);
        if (request.contains("data") && !wire::getBytes(request, "data", kMaxTransferLength, data))
            return failed(kErrorInvalidParameter);
        if (request.contains("dataInSize") && (!wire::getU32(request, "dataInSize", dataInSize) || dataInSize > kMaxTransferLength))
            return failed(kErrorInvalidParameter);
        if (connection.handle == 0)
            return failed(kErrorInvalidHandle);
        reply = m_machine.control(connection.handle, code, in, outSize, data, dataInSize);
        json answer{{"ok", reply.ok}, {"error", reply.error}, {"out", wire::toHex(reply.out)}};
        if (!reply.data.empty())
            answer["data"] = wire::toHex(reply.data);
        return answer;
    }
    if (op == "read" || op == "write") {
        uint64_t offset = 0;
        uint32_t length = 0;
        std::vector<uint8_t> data;
        if (!wire::getU64(request, "offset", offset))
            return failed(kErrorInvalidParameter);
        if (op == "read" ? !wire::getU32(request, "length", length) || length > kMaxTransferLength
                         : !wire::getBytes(request, "data", kMaxTransferLength, data))
            return failed(kErrorInvalidParameter);
        if (connection.handle == 0)
            return failed(kErrorInvalidHandle);
        ControlReply reply = op == "read" ? m_machine.read(connection.handle, offset, length)
                                          : m_machine.write(connection.handle, offset, data);
        json answer{{"ok", reply.ok}, {"error", reply.error}};
        if (op == "read")
            answer["data"] = wire::toHex(reply.data);
        else
            answer["written"] = reply.written;
        return answer;
    }
    if (op == "close") {
        if (connection.handle != 0)
            m_machine.close(connection.handle);
        connection.handle = 0;
        return json{{"ok", true}};
    }
    if (op == "subscribe") {
        subscribe = true;
        return json{{"ok", true}};
    }
    if (op == "interfaces") {
        std::wstring interfaceClass = wideField(request, "class", ok);
        if (!ok)
            return failed(kErrorInvalidParameter);
        std::vector<std::pair<std::wstring, std::wstring>> list;
        uint32_t error = 0;
        if (!m_machine.interfaces(interfaceClass, list, error))
            return failed(error);
        json entries = json::array();
        for (const auto& [path, instance] : list)
            entries.push_back(json{{"path", text::toUtf8(path)}, {"instance", text::toUtf8(instance)}});
        return json{{"ok", true}, {"interfaces", entries}};
    }
    if (op == "node") {
        std::wstring instance = wideField(request, "instance", ok);
        if (!ok)
            return failed(kErrorInvalidParameter);
        NodeInfo info;
        uint32_t error = 0;
        if (!m_machine.node(instance, info, error))
            return failed(error);
        json answer{{"ok", true}, {"instance", text::toUtf8(info.instanceId)}};
        if (!info.parentId.empty())
            answer["parent"] = text::toUtf8(info.parentId);
        if (!info.pdoName.empty())
            answer["pdoName"] = text::toUtf8(info.pdoName);
        if (!info.friendlyName.empty())
            answer["friendlyName"] = text::toUtf8(info.friendlyName);
        return answer;
    }
    if (op == "logicalDrives") {
        std::string letters;
        uint32_t error = 0;
        if (!m_machine.logicalDrives(letters, error))
            return failed(error);
        return json{{"ok", true}, {"letters", letters}};
    }
    if (op == "driveType") {
        std::wstring root = wideField(request, "root", ok);
        if (!ok)
            return failed(kErrorInvalidParameter);
        return json{{"ok", true}, {"driveType", m_machine.driveType(root)}};
    }
    if (op == "volumeInformation") {
        std::wstring root = wideField(request, "root", ok);
        if (!ok)
            return failed(kErrorInvalidParameter);
        VolumeInfo info;
        uint32_t error = 0;
        if (!m_machine.volumeInformation(root, info, error))
            return failed(error);
        return json{{"ok", true}, {"label", info.label}, {"fileSystem", info.fileSystem}, {"serialNumber", info.serialNumber},
                    {"freeBytes", info.freeBytes}, {"totalBytes", info.totalBytes}, {"folder", info.folder.string()}};
    }
    if (op == "diskLayout" || op == "diskRescan" || op == "diskClean" || op == "diskConvert" || op == "diskCreatePartition"
        || op == "diskFormatPartition" || op == "diskAssign" || op == "volumeFormat") {
        Caller caller = connection.caller;
        caller.elevated = connection.elevated;
        return m_machine.administerDisk(request, caller);
    }
    if (op == "elevate") {
        std::string refusal;
        if (!m_machine.mayElevate(connection.caller, refusal))
            return refused(refusal);
        connection.elevated = true;
        return json{{"ok", true}};
    }
    if (op == "setVolumeLabel") {
        std::wstring root = wideField(request, "root", ok);
        std::string label;
        if (!ok || !wire::getString(request, "label", label))
            return failed(kErrorInvalidParameter);
        uint32_t error = 0;
        if (!m_machine.setVolumeLabel(root, label, connection.caller, error))
            return failed(error);
        return json{{"ok", true}};
    }

    if (op == "setup") {
        SetupHandler handler;
        {
            std::lock_guard lock(m_setupMutex);
            handler = m_setupHandler;
        }
        return handler ? handler(request, connection.caller) : refused("the machine has no device installer");
    }

    // Acting on the machine itself (plugging drives, pressing buttons, faults) is for its owner:
    // the system account and the user who runs the machine.
    if (!Machine::isAdministrator(connection.caller) && connection.caller.uid != ::geteuid())
        return refused("only the machine's owner may do that");
    return handleAdmin(op, request);
}

json SimulatorServer::handleAdmin(const std::string& op, const json& request)
{
    std::string name, error;
    bool done = false;
    if (op == "status")
        return json{{"ok", true}, {"machine", m_machine.status()}};
    if (op == "plug" || op == "unplug") {
        if (!wire::getString(request, "name", name))
            return refused("plug and unplug need a drive name");
        done = op == "plug" ? m_machine.plug(name, error) : m_machine.unplug(name, error);
    } else if (op == "press") {
        double hold = 0.2;
        if (!wire::getString(request, "name", name))
            return refused("press needs a drive name");
        if (request.contains("hold")) {
            if (!request["hold"].is_number())
                return refused("the hold time must be a number of seconds");
            hold = request["hold"].get<double>();
        }
        done = m_machine.press(name, hold, error);
    } else if (op == "session") {
        std::string action;
        if (!wire::getString(request, "action", action))
            return refused("session needs an action");
        done = m_machine.changeSession(action, error);
    } else if (op == "fault") {
        Fault fault;
        if (!request.contains("fault") || !parseFault(request["fault"], "fault", fault, error))
            return refused(error.empty() ? "fault needs a fault description" : error);
        m_machine.addFault(fault);
        done = true;
    } else if (op == "clearFaults") {
        m_machine.clearFaults();
        done = true;
    } else if (op == "inUse") {
        bool inUse = false;
        if (!wire::getString(request, "name", name) || !wire::getBool(request, "inUse", inUse))
            return refused("inUse needs a drive name and true or false");
        done = m_machine.setInUse(name, inUse, error);
    } else if (op == "media") {
        MediaDescription media;
        if (!wire::getString(request, "name", name))
            return refused("media needs a drive name");
        if (!request.contains("media") || !parseMedia(request["media"], "media", media, error))
            return refused(error.empty() ? "media needs a media description" : error);
        done = m_machine.writeMedia(name, media, error);
    } else {
        return refused("unknown request \"" + op.substr(0, 64) + "\"");
    }
    return done ? json{{"ok", true}} : refused(error);
}

} // namespace nsh::simulator
