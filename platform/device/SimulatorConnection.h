// One connection to the simulated machine's socket. Queries share one connection per process;
// every open device handle has a connection of its own, so the machine closes a process's handles
// when the process ends.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/device/SimulatorWire.h"

#include <mutex>
#include <string>
#include <vector>

namespace nsh::device {

class SimulatorConnection {
public:
    SimulatorConnection() = default;
    ~SimulatorConnection();
    SimulatorConnection(const SimulatorConnection&) = delete;
    SimulatorConnection& operator=(const SimulatorConnection&) = delete;

    // Connects to the machine's socket; false when no machine is running there or when the
    // listener is not the system account (a socket planted by someone else is not the machine).
    bool connect();
    bool isConnected() const { return m_fd >= 0; }
    void disconnect();

    // Sends one request and reads its reply; false when the machine cannot be reached or the
    // reply is not a well-formed frame (the connection is then closed).
    bool request(const nlohmann::json& message, nlohmann::json& reply);
    // Sends the requests together, in one write, and reads their replies in order: the machine
    // answers them one after another as if each had come alone. False as for request; SENT tells
    // whether the requests went out at all.
    bool requests(const std::vector<nlohmann::json>& messages, std::vector<nlohmann::json>& replies, bool* sent = nullptr);

    // Reads the next frame the machine pushes (device events); false when the stream ended.
    bool receive(nlohmann::json& message);
    int fd() const { return m_fd; }
    // The socket path this connection reached (NSH_ROOT may change between uses in one process).
    const std::string& socketPath() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
    wire::FrameReader m_frames;
};

// A request on the process's shared query connection, reconnecting once when the machine was
// restarted since the last query.
bool simulatorQuery(const nlohmann::json& message, nlohmann::json& reply);

} // namespace nsh::device
