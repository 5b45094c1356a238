// NSHShowPanelRequest: the bounded wait for a drive and the two selections.
#include "app/NSHShowPanelRequest.h"

#include "common/system/DebugLog.h"
#include "platform/window/TaskQueue.h"

#include <future>

NSHShowPanelRequest::NSHShowPanelRequest(Target target, std::chrono::milliseconds wait)
    : m_target(std::move(target)), m_wait(wait), m_gui(nsh::window::currentTaskQueue())
{
}

NSHShowPanelRequest::~NSHShowPanelRequest()
{
    stop();
}

void NSHShowPanelRequest::stop()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        *m_current = ++m_generation;
        thread = std::move(m_thread);
    }
    m_changed.notify_all();
    if (thread.joinable())
        thread.join();
}

void NSHShowPanelRequest::start(const std::string& deviceId, int panelNumber)
{
    stop();
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t generation = ++m_generation;
    *m_current = generation;
    m_running = true;
    m_thread = std::thread([this, generation, deviceId, panelNumber] { run(generation, deviceId, panelNumber); });
}

bool NSHShowPanelRequest::isOutstanding() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running;
}

bool NSHShowPanelRequest::isCurrent(uint64_t generation) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return generation == m_generation;
}

bool NSHShowPanelRequest::pause(uint64_t generation, std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait_for(lock, time, [&] { return generation != m_generation; });
    return generation == m_generation;
}

bool NSHShowPanelRequest::onGuiThread(uint64_t generation, std::function<void()> task)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The task holds only shared state: it may run after the request was stopped or destroyed.
    bool posted = m_gui && m_gui->post([current = m_current, generation, task = std::move(task), done] {
        if (current->load() == generation)
            task();
        done->set_value();
    });
    if (!posted)
        return false;
    // The GUI thread may be busy (a launcher run); look again now and then whether the request
    // was stopped, so stop() never waits on the GUI thread, which may be the one stopping it.
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (!isCurrent(generation))
            return false;
    return isCurrent(generation);
}

void NSHShowPanelRequest::run(uint64_t generation, std::string deviceId, int panelNumber)
{
    auto deadline = std::chrono::steady_clock::now() + m_wait;
    bool ready = false;
    while (!ready) {
        auto readyFlag = std::make_shared<bool>(false);
        auto dialogFlag = std::make_shared<bool>(false);
        if (!onGuiThread(generation, [check = m_target.isReadyToShow, dialog = m_target.isDialogOpen, readyFlag,
                                      dialogFlag, deviceId] {
                *readyFlag = check(deviceId);
                *dialogFlag = dialog && dialog();
            }))
            break;
        ready = *readyFlag && !*dialogFlag;
        if (ready)
            break;
        if (*dialogFlag)
            deadline = std::chrono::steady_clock::now() + m_wait;
        if (std::chrono::steady_clock::now() >= deadline) {
            logMessage("Show panel: the device %s did not become ready in time", deviceId.c_str());
            break;
        }
        if (!pause(generation, std::chrono::milliseconds(100)))
            break;
    }
    if (ready && onGuiThread(generation, [select = m_target.selectDevice, deviceId] { select(deviceId); }) &&
        pause(generation, std::chrono::milliseconds(100)) &&
        onGuiThread(generation, [select = m_target.selectTool, panelNumber] { select(panelNumber); }))
        logMessage("Show panel: the device %s is shown on panel %d", deviceId.c_str(), panelNumber);
    std::lock_guard<std::mutex> guard(m_lock);
    if (generation == m_generation)
        m_running = false;
}
