// One reply-to object per request.
#include "security/NSHRequestReplies.h"

#include "common/bus/DispatcherRoot.h"

#include <algorithm>
#include <atomic>

namespace {

// Process-wide, so that no two windows' objects, nor two requests of one, ever share a name.
std::atomic<uint64_t> g_requestNumber{0};

} // namespace

class NSHRequestReplies::Reply : public DispatcherObject {
public:
    Reply(NSHRequestReplies& owner, const std::string& name, Handler handler)
        : DispatcherObject(owner.m_root, name), m_owner(owner), handler(std::move(handler))
    {
    }
    void performMessage(const DispatcherMessage& message) override { m_owner.deliver(this, message); }

    NSHRequestReplies& m_owner;
    Handler handler;
};

NSHRequestReplies::NSHRequestReplies(DispatcherRoot& root, std::string baseName)
    : m_root(root), m_baseName(std::move(baseName))
{
}

NSHRequestReplies::~NSHRequestReplies() = default;

std::string NSHRequestReplies::open(Handler handler)
{
    close();
    const std::string name = m_baseName + "." + std::to_string(++g_requestNumber);
    m_current = std::make_unique<Reply>(*this, name, std::move(handler));
    return m_current->name();
}

void NSHRequestReplies::close()
{
    if (m_current)
        m_ended.push_back(std::move(m_current));
    dropEnded();
}

std::string NSHRequestReplies::currentName() const
{
    return m_current ? m_current->name() : std::string();
}

void NSHRequestReplies::deliver(Reply* reply, const DispatcherMessage& message)
{
    // Only the waiting object takes a message: an ended one kept alive for its handler takes
    // none, nor does one whose handler runs a nested event loop.
    if (reply != m_current.get() || std::find(m_delivering.begin(), m_delivering.end(), reply) != m_delivering.end())
        return;
    // The handler may open the next request's object, end this window's requests, or run a nested
    // event loop (a message box) in which another message is delivered: the object is kept alive
    // until it returns, and it waits no more once its answer has come.
    m_delivering.push_back(reply);
    const bool answered = reply->handler(message);
    m_delivering.pop_back();
    if (answered && m_current.get() == reply)
        m_ended.push_back(std::move(m_current));
    dropEnded();
}

void NSHRequestReplies::dropEnded()
{
    std::erase_if(m_ended, [&](const std::unique_ptr<Reply>& reply) {
        return std::find(m_delivering.begin(), m_delivering.end(), reply.get()) == m_delivering.end();
    });
}
