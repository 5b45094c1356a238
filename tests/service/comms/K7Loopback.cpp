// The in-process chip and driver stand-in of the k7 tests.
#include "service/comms/K7Loopback.h"

#include <cstring>

namespace k7test {

K7Loopback::K7Loopback(const std::string& keyText, uint64_t lengthBytes) : m_length(lengthBytes)
{
    nsh::simulator::DriveIdentity identity;
    identity.name = "k7";
    identity.bus = nsh::simulator::Bus::Esata;
    identity.vendor = "Nemro";
    identity.product = "k7 Enterprise";
    identity.serial = "00A1B2C3D4E5F607";
    identity.length = lengthBytes;
    m_drive = nsh::simulator::makeK7Drive(identity, keyText, host);
}

bool K7Loopback::transportUp()
{
    if (removed)
        return false;
    int pending = failNext.load();
    while (pending > 0) {
        if (failNext.compare_exchange_weak(pending, pending - 1))
            return false;
    }
    return true;
}

bool K7Loopback::sendReceive(const uint8_t* request, uint32_t requestLength, uint8_t* answer, uint32_t answerLength,
                             uint32_t& returned)
{
    {
        std::lock_guard lock(m_mutex);
        m_sent.push_back({std::vector<uint8_t>(request, request + requestLength), answerLength});
    }
    if (!transportUp())
        return false;
    // The driver's rules: a head of 4 bytes at least, at most 500 in, never a payload both ways.
    if (requestLength < 4 || requestLength > 500 || answerLength < 4 || (requestLength > 4 && answerLength > 4))
        return false;
    nsh::simulator::EsataCommand command;
    command.cmd = request[0];
    command.idx = request[2];
    command.val = request[3];
    command.payload.assign(request + 4, request + requestLength);
    nsh::simulator::EsataAnswer reply;
    // The driver redoes the exchange while the chip answers 8, 9, 0Bh or 0Ch, four attempts at most.
    for (int attempt = 0; attempt < 4; ++attempt) {
        reply = m_drive->command(command, answerLength - 4);
        if (reply.sts < 8 || reply.sts > 0x0C || reply.sts == 0x0A)
            break;
    }
    if (reply.payload.size() > answerLength - 4)
        return false;
    answer[0] = reply.cmd;
    answer[1] = reply.sts;
    answer[2] = reply.idx;
    answer[3] = reply.val;
    if (!reply.payload.empty())
        std::memcpy(answer + 4, reply.payload.data(), reply.payload.size());
    returned = uint32_t(4 + reply.payload.size());
    return true;
}

uint32_t K7Loopback::diskInfoMethod()
{
    return transportUp() ? telmuTag('P', 'I', 'O') : TELMU_METHOD_OFF;
}

bool K7Loopback::deauthenticate(uint32_t& state)
{
    if (!transportUp())
        return false;
    ++deauths;
    if (deauthState >= 0) {
        state = uint32_t(deauthState.load());
        return true;
    }
    m_drive->deauthorise();
    m_diskState = TELMU_STATE_UNAUTH;
    state = m_diskState;
    return true;
}

bool K7Loopback::mount()
{
    if (!transportUp() || failMount)
        return false;
    ++mounts;
    m_diskState = TELMU_STATE_MOUNTED;
    return true;
}

std::vector<SentRequest> K7Loopback::sent()
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

void K7Loopback::clearSent()
{
    std::lock_guard lock(m_mutex);
    m_sent.clear();
}

} // namespace k7test
