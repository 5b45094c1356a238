// Client side of the machine's socket.
#include "platform/device/SimulatorConnection.h"

#include "platform/device/SimulatorWire.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/system/SecretMemory.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace nsh::device {

using nlohmann::json;

// Exchanges framed JSON messages with the machine over a Unix stream socket. connect must succeed
// first, and a failed send or read drops the connection, so the caller has to connect again.
// Replies are matched to requests by order alone. simulatorQuery keeps one shared connection on
// top of this and reconnects by itself.
SimulatorConnection::~SimulatorConnection()
{
    disconnect();
}

bool SimulatorConnection::connect()
{
    disconnect();
    std::string path = paths::simulatorSocket().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: of the 108 bytes Linux gives sun_path, a path may use
    // 107.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel names the peer's account; m_fd is set only after this check, so no request goes
    // to another account's listener.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !paths::isSystemAccount(peer.uid)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_path = path;
    return true;
}

void SimulatorConnection::disconnect()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    // A new reader drops leftover bytes, which would otherwise be read as the next connection's
    // first reply.
    m_frames = wire::FrameReader();
}

bool SimulatorConnection::request(const json& message, json& reply)
{
    if (m_fd < 0)
        return false;
    if (!wire::writeFrame(m_fd, message) || m_frames.read(m_fd, reply) != wire::ReadStatus::Ok) {
        disconnect();
        return false;
    }
    return true;
}

bool SimulatorConnection::requests(const std::vector<json>& messages, std::vector<json>& replies, bool* sent)
{
    if (sent != nullptr)
        *sent = false;
    replies.assign(messages.size(), json());
    if (m_fd < 0)
        return false;
    std::string frames;
    bool secret = false;
    for (const json& message : messages) {
        // Noted before appending, so the buffer is wiped even when this very message fails to
        // append.
        secret = secret || wire::isSecret(message);
        if (!wire::appendFrame(frames, message)) {
            if (secret)
                nsh::system::wipeSecret(frames);
            return false;
        }
    }
    bool out = wire::sendAll(m_fd, frames);
    if (secret)
        nsh::system::wipeSecret(frames);
    if (!out) {
        disconnect();
        return false;
    }
    if (sent != nullptr)
        *sent = true;
    for (json& reply : replies) {
        if (m_frames.read(m_fd, reply) != wire::ReadStatus::Ok) {
            disconnect();
            return false;
        }
    }
    return true;
}

bool SimulatorConnection::receive(json& message)
{
    if (m_fd < 0)
        return false;
    if (m_frames.read(m_fd, message) != wire::ReadStatus::Ok) {
        disconnect();
        return false;
    }
    return true;
}

bool simulatorQuery(const json& message, json& reply)
{
    static std::mutex mutex;
    static SimulatorConnection connection;
    std::lock_guard<std::mutex> lock(mutex);
    // The second try covers a connection lost since the last query. The message may reach the
    // machine twice, so it must bear repeating.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (connection.isConnected() && connection.socketPath() != paths::simulatorSocket().string())
            connection.disconnect();
        if (!connection.isConnected() && !connection.connect())
            return false;
        if (connection.request(message, reply))
            return true;
    }
    return false;
}

} // namespace nsh::device
