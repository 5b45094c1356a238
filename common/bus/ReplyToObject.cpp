// One reply-to object per request, numbered process-wide.
#include "common/bus/ReplyToObject.h"

#include <atomic>
#include <cstdint>

namespace {

// Process-wide, so that no two windows' objects, nor two requests of one, ever share a name.
std::atomic<uint64_t> g_requestNumber{0};

} // namespace

ReplyToObject::ReplyToObject(DispatcherRoot& root, const std::string& baseName, Receiver receiver)
    : DispatcherObject(root, baseName + "." + std::to_string(++g_requestNumber)), m_receiver(std::move(receiver))
{
}

void ReplyToObject::performMessage(const DispatcherMessage& message)
{
    if (m_receiver)
        m_receiver(message);
}
