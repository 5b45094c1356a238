// Hidden message windows over the owning thread's task queue.
#include "platform/window/MessageWindow.h"

namespace nsh::window {

MessageWindow::MessageWindow(std::string className, std::string title)
    : m_className(std::move(className)), m_title(std::move(title)), m_queue(currentTaskQueue()),
      m_alive(std::make_shared<std::atomic<bool>>(true))
{
}

MessageWindow::~MessageWindow()
{
    *m_alive = false;
}

bool MessageWindow::post(std::function<void()> work)
{
    if (!work || !m_queue)
        return false;
    // The task holds its own reference to the flag instead of a pointer to the window, so it can
    // still run after the window is gone; it then reads false and skips the work.
    return m_queue->post([alive = m_alive, work = std::move(work)] {
        if (*alive)
            work();
    });
}

} // namespace nsh::window
