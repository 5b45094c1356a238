// The hand-over of the worker's calls to the GUI thread, and the wait for their answers.
#include "security/NSHGuiFormatHost.h"

#include "platform/window/TaskQueue.h"

#include <condition_variable>
#include <mutex>

struct NSHGuiFormatHost::Core {
    Handlers handlers;
    std::shared_ptr<nsh::window::TaskQueue> queue;
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
};

NSHGuiFormatHost::NSHGuiFormatHost(Handlers handlers) : m_core(std::make_shared<Core>())
{
    m_core->handlers = std::move(handlers);
    m_core->queue = nsh::window::currentTaskQueue();
}

NSHGuiFormatHost::~NSHGuiFormatHost()
{
    close();
}

void NSHGuiFormatHost::close()
{
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->closed = true;
    m_core->changed.notify_all();
}

bool NSHGuiFormatHost::callOnGuiThread(std::function<void()> task)
{
    auto done = std::make_shared<bool>(false);
    auto ran = std::make_shared<bool>(false);
    auto core = m_core;
    bool posted = core->queue->post([core, done, ran, task = std::move(task)]() {
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            if (core->closed) {
                *done = true;
                core->changed.notify_all();
                return;
            }
        }
        // The handler may run a modal loop; the worker waits meanwhile.
        task();
        std::lock_guard<std::mutex> lock(core->mutex);
        // An answer given after the host was closed no longer counts.
        *ran = !core->closed;
        *done = true;
        core->changed.notify_all();
    });
    if (!posted)
        return false;
    std::unique_lock<std::mutex> lock(core->mutex);
    core->changed.wait(lock, [&] { return *done || core->closed; });
    return *ran;
}

void NSHGuiFormatHost::inform(const std::string& message)
{
    callOnGuiThread([core = m_core, message] {
        if (core->handlers.inform)
            core->handlers.inform(message);
    });
}

bool NSHGuiFormatHost::askReformat(const std::string& reason)
{
    auto answer = std::make_shared<bool>(false);
    bool answered = callOnGuiThread([core = m_core, answer, reason] {
        if (core->handlers.askReformat)
            *answer = core->handlers.askReformat(reason);
    });
    return answered && *answer;
}

void NSHGuiFormatHost::openDiskManagement()
{
    callOnGuiThread([core = m_core] {
        if (core->handlers.openDiskManagement)
            core->handlers.openDiskManagement();
    });
}

void NSHGuiFormatHost::formatEnded(const std::string& deviceId, bool formatted)
{
    callOnGuiThread([core = m_core, deviceId, formatted] {
        if (core->handlers.formatEnded)
            core->handlers.formatEnded(deviceId, formatted);
    });
}
