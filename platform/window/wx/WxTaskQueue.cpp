// CallAfter on the application object as a task queue.
#include "platform/window/wx/WxTaskQueue.h"

#include <wx/app.h>

namespace nsh::window {

bool WxTaskQueue::post(std::function<void()> task)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (app == nullptr || !task)
        return false;
    app->CallAfter(std::move(task));
    return true;
}

void installWxTaskQueue()
{
    installTaskQueue(std::make_shared<WxTaskQueue>());
}

} // namespace nsh::window
