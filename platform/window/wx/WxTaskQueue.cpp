// CallAfter on the application object as a task queue.
#include "platform/window/wx/WxTaskQueue.h"

#include <wx/app.h>

namespace nsh::window {

bool WxTaskQueue::post(std::function<void()> task)
{
    // The application object is read under the lock that close() takes, so it cannot go between
    // the look and the post.
    std::lock_guard<std::mutex> lock(m_mutex);
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (m_closed || app == nullptr || !task)
        return false;
    app->CallAfter(std::move(task));
    return true;
}

void WxTaskQueue::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
}

std::shared_ptr<WxTaskQueue> installWxTaskQueue()
{
    auto queue = std::make_shared<WxTaskQueue>();
    installTaskQueue(queue);
    return queue;
}

} // namespace nsh::window
