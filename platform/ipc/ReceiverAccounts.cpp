// ReceiverAccounts: one account per receiving uid, charged and refunded side by side.
#include "platform/ipc/ReceiverAccounts.h"

#include <algorithm>

namespace nsh::ipc {

bool ReceiverAccounts::chargeConnection(uid_t uid)
{
    ReceiverHeld& held = m_held[uid];
    if (held.connections >= m_maxConnections) {
        forgetIfEmpty(m_held.find(uid));
        return false;
    }
    ++held.connections;
    return true;
}

void ReceiverAccounts::refundConnection(uid_t uid)
{
    auto entry = m_held.find(uid);
    if (entry == m_held.end() || entry->second.connections == 0)
        return;
    --entry->second.connections;
    forgetIfEmpty(entry);
}

bool ReceiverAccounts::chargeBytes(uid_t uid, size_t bytes)
{
    ReceiverHeld& held = m_held[uid];
    if (bytes > m_maxBytes || held.bytes > m_maxBytes - bytes) {
        forgetIfEmpty(m_held.find(uid));
        return false;
    }
    held.bytes += bytes;
    return true;
}

void ReceiverAccounts::refundBytes(uid_t uid, size_t bytes)
{
    auto entry = m_held.find(uid);
    if (entry == m_held.end())
        return;
    entry->second.bytes -= std::min(bytes, entry->second.bytes);
    forgetIfEmpty(entry);
}

ReceiverHeld ReceiverAccounts::held(uid_t uid) const
{
    auto entry = m_held.find(uid);
    return entry == m_held.end() ? ReceiverHeld{} : entry->second;
}

void ReceiverAccounts::forgetIfEmpty(std::map<uid_t, ReceiverHeld>::iterator entry)
{
    if (entry != m_held.end() && entry->second.connections == 0 && entry->second.bytes == 0)
        m_held.erase(entry);
}

} // namespace nsh::ipc
