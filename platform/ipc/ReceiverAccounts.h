// What a process's lasting connections hold for each receiving uid: the connections open to that
// uid's listeners (one descriptor each, kept or with messages still waiting) and the bytes waiting
// in them. Each is charged here when it is made and refunded here when it is freed, so a uid's
// figures are what the process holds for it until the last of it is gone.
#pragma once

#include <cstddef>
#include <map>
#include <sys/types.h>

namespace nsh::ipc {

struct ReceiverHeld {
    size_t connections = 0;
    size_t bytes = 0;
};

// Not locked itself: its owner guards it (MessagePipe.cpp, with the list of lasting connections).
class ReceiverAccounts {
public:
    ReceiverAccounts(size_t maxConnections, size_t maxBytes) : m_maxConnections(maxConnections), m_maxBytes(maxBytes) {}

    // One more connection to a listener of UID; false, and nothing charged, when UID holds its
    // bound already.
    bool chargeConnection(uid_t uid);
    void refundConnection(uid_t uid);
    // BYTES more waiting for UID's listeners; false, and nothing charged, past UID's total.
    bool chargeBytes(uid_t uid, size_t bytes);
    void refundBytes(uid_t uid, size_t bytes);

    ReceiverHeld held(uid_t uid) const;

private:
    // A uid that holds nothing leaves the map: it holds no entry for every uid ever written to.
    void forgetIfEmpty(std::map<uid_t, ReceiverHeld>::iterator entry);

    size_t m_maxConnections;
    size_t m_maxBytes;
    std::map<uid_t, ReceiverHeld> m_held;
};

} // namespace nsh::ipc
