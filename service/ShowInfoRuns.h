// The launcher runs that follow a drive's arrival (the blink preference asked, the drive shown when
// it is set), made one after another on a thread of their own, in the order the drives arrived:
// each run starts a process and waits for it, and the main thread, which polls every drive's
// button and answers the bus, never waits for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ShowInfoRuns {
public:
    // At most this many drives wait for their runs; an arrival past it is logged and not shown.
    static constexpr size_t kMaxWaiting = 256;

    // RUN makes the runs of one drive, on the thread.
    explicit ShowInfoRuns(std::function<void(const std::string& deviceId)> run);
    // Drops the drives that have not begun and waits for the one under way.
    ~ShowInfoRuns();
    ShowInfoRuns(const ShowInfoRuns&) = delete;
    ShowInfoRuns& operator=(const ShowInfoRuns&) = delete;

    // Any thread: DEVICE_ID's runs come after those of every drive added before it.
    void add(const std::string& deviceId);

private:
    void serve();

    std::function<void(const std::string&)> m_run;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::string> m_waiting;
    bool m_stopping = false;
    std::thread m_thread;
};
