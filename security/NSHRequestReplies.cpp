// One reply-to object per request.
#include "security/NSHRequestReplies.h"

#include "common/bus/DispatcherRoot.h"
#include "common/bus/ReplyToObject.h"

#include <algorithm>

struct NSHRequestReplies::Reply {
    Reply(NSHRequestReplies& owner, Handler handler)
        : object(owner.m_root, owner.m_baseName, [this, &owner](const DispatcherMessage& m) { owner.deliver(this, m); }),
          handler(std::move(handler))
    {
    }
    ReplyToObject object;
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
    m_current = std::make_unique<Reply>(*this, std::move(handler));
    return m_current->object.name();
}

void NSHRequestReplies::close()
{
    if (m_current)
        m_ended.push_back(std::move(m_current));
    dropEnded();
}

std::string NSHRequestReplies::currentName() const
{
    return m_current ? m_current->object.name() : std::string();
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
