// The main program's show-panel request: the launcher or the status program asked for one panel
// of one drive, and the program waits on a worker thread until that drive is ready, a drive is
// selected and no dialog of the program is open, then selects the drive and, 100 ms later, the panel. One request is outstanding at a
// time (a new one replaces it); it gives up after a generous wait; the thread's checks run on the
// GUI thread, so it never reads the model itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace nsh::window {
class TaskQueue;
}

inline constexpr std::chrono::seconds kShowPanelWait{30};

class NSHShowPanelRequest {
public:
    struct Target {
        // On the GUI thread: whether the drive is known and ready and some drive is selected.
        std::function<bool(const std::string& deviceId)> isReadyToShow;
        // On the GUI thread: whether the user works in a dialog of the program (a security
        // dialog, a message box), which a switch would end or leave acting on a drive no longer
        // shown. The request waits for its end, and its wait for the drive counts from there.
        std::function<bool()> isDialogOpen;
        std::function<void(const std::string& deviceId)> selectDevice;
        std::function<void(int panelNumber)> selectTool;
    };

    // Made on the GUI thread, whose task queue runs the checks and selections.
    explicit NSHShowPanelRequest(Target target, std::chrono::milliseconds wait = kShowPanelWait);
    // Stops and joins the thread.
    ~NSHShowPanelRequest();

    // Replaces the outstanding request with this one.
    void start(const std::string& deviceId, int panelNumber);
    // Ends the outstanding request's thread and waits for it.
    void stop();
    bool isOutstanding() const;

private:
    void run(uint64_t generation, std::string deviceId, int panelNumber);
    // Runs `task` on the GUI thread while this request is the current one; false when stopped.
    bool onGuiThread(uint64_t generation, std::function<void()> task);
    bool isCurrent(uint64_t generation) const;
    bool pause(uint64_t generation, std::chrono::milliseconds time);

    Target m_target;
    std::chrono::milliseconds m_wait;
    std::shared_ptr<nsh::window::TaskQueue> m_gui;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_generation = 0;
    // The current generation, shared with the tasks queued to the GUI thread.
    std::shared_ptr<std::atomic<uint64_t>> m_current = std::make_shared<std::atomic<uint64_t>>(0);
    bool m_running = false;
    std::thread m_thread;
};
