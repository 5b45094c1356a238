// The per-thread event loop on epoll: an eventfd for posts, and the wait's own time-out for the
// next due timer.
#include "platform/window/EventLoop.h"

#include <algorithm>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace nsh::window {

namespace {

thread_local std::shared_ptr<EventLoop> t_loop;
thread_local std::shared_ptr<TaskQueue> t_installedQueue;

// Waits on the loop's epoll set until an event or the end (none: no limit). The end is rounded up
// to the next millisecond, so the wait never ends before a timer is due.
int waitUntil(int poll, epoll_event* events, int count, std::optional<std::chrono::steady_clock::time_point> end)
{
    if (!end)
        return ::epoll_wait(poll, events, count, -1);
    auto left = std::max(std::chrono::nanoseconds(0), *end - std::chrono::steady_clock::now());
    long long milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ::epoll_wait(poll, events, count, static_cast<int>(std::min<long long>(milliseconds, 24LL * 3600 * 1000)));
}

} // namespace

std::shared_ptr<TaskQueue> currentTaskQueue()
{
    if (t_installedQueue)
        return t_installedQueue;
    return EventLoop::current();
}

void installTaskQueue(std::shared_ptr<TaskQueue> queue)
{
    t_installedQueue = std::move(queue);
}

std::shared_ptr<EventLoop> EventLoop::current()
{
    if (!t_loop)
        createForThisThread(SteadyClock::shared());
    return t_loop;
}

std::shared_ptr<EventLoop> EventLoop::createForThisThread(std::shared_ptr<Clock> clock)
{
    if (t_loop)
        return nullptr;
    std::shared_ptr<EventLoop> loop(new EventLoop(std::move(clock)));
    std::weak_ptr<EventLoop> weak = loop;
    loop->m_clockToken = loop->m_clock->watch([weak] {
        if (auto alive = weak.lock())
            alive->wake();
    });
    t_loop = loop;
    return loop;
}

EventLoop::EventLoop(std::shared_ptr<Clock> clock) : m_clock(std::move(clock)), m_thread(std::this_thread::get_id())
{
    m_poll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Edge-triggered: every write to the eventfd reports it once more, so the loop never reads
    // it (one system call less per wake-up). Its count only grows, by one a post; it cannot
    // come near its limit of 2^64 - 2.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = m_wakeEvent;
    if (m_poll >= 0 && m_wakeEvent >= 0)
        ::epoll_ctl(m_poll, EPOLL_CTL_ADD, m_wakeEvent, &event);
}

EventLoop::~EventLoop()
{
    m_clock->unwatch(m_clockToken);
    for (int fd : {m_poll, m_wakeEvent}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void EventLoop::wake()
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeEvent, &one, sizeof one);
}

bool EventLoop::postThreadMessage(const ThreadMessage& message)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_queue.push_back(Entry{message, {}});
    }
    wake();
    return true;
}

bool EventLoop::post(std::function<void()> task)
{
    if (!task)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_queue.push_back(Entry{{}, std::move(task)});
    }
    wake();
    return true;
}

int EventLoop::addTimer()
{
    std::lock_guard<std::mutex> guard(m_lock);
    Timer timer;
    timer.id = m_nextTimer++;
    m_timers.push_back(timer);
    return timer.id;
}

void EventLoop::armTimer(int id, Clock::TimePoint due, Clock::Duration period, std::function<void()> routine)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& timer : m_timers) {
            if (timer.id == id) {
                timer.armed = true;
                timer.due = due;
                timer.period = period;
                timer.routine = std::make_shared<std::function<void()>>(std::move(routine));
            }
        }
    }
    wake();
}

void EventLoop::disarmTimer(int id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& timer : m_timers) {
        if (timer.id == id) {
            timer.armed = false;
            timer.routine.reset();
        }
    }
}

void EventLoop::removeTimer(int id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::erase_if(m_timers, [id](const Timer& timer) { return timer.id == id; });
}

bool EventLoop::runDueRoutines()
{
    Clock::TimePoint now = m_clock->now();
    // Only the timers due when the wait looked at the clock: a routine that re-arms its timer for
    // "now" runs again in the next wait, not in this one.
    std::vector<int> due;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& timer : m_timers) {
            if (timer.armed && timer.due <= now)
                due.push_back(timer.id);
        }
    }
    bool ran = false;
    for (int id : due) {
        std::shared_ptr<std::function<void()>> routine;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto timer = std::find_if(m_timers.begin(), m_timers.end(), [id](const Timer& t) { return t.id == id; });
            // Cancelled or re-armed by an earlier routine of this round: it no longer runs now.
            if (timer == m_timers.end() || !timer->armed || timer->due > now)
                continue;
            routine = timer->routine;
            if (timer->period > Clock::Duration::zero()) {
                // Periods missed while the thread was not waiting run once, not once each.
                while (timer->due <= now)
                    timer->due += timer->period;
            } else {
                timer->armed = false;
            }
        }
        if (routine && *routine) {
            (*routine)();
            ran = true;
        }
    }
    return ran;
}

bool EventLoop::takeMessageRunningTasks(ThreadMessage& message)
{
    size_t count;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        count = m_queue.size();
    }
    // Only what was queued when this began: tasks posted by tasks wait for the next round.
    for (size_t i = 0; i < count; ++i) {
        Entry entry;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_queue.empty())
                return false;
            entry = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (!entry.task) {
            message = entry.message;
            return true;
        }
        entry.task();
    }
    return false;
}

void EventLoop::runQueuedTasks()
{
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (it->task) {
                tasks.push_back(std::move(it->task));
                it = m_queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& task : tasks)
        task();
}

void EventLoop::sleep(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::optional<Clock::TimePoint> nextDue;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& timer : m_timers) {
            if (timer.armed && (!nextDue || timer.due < *nextDue))
                nextDue = timer.due;
        }
    }
    // On a clock that follows real time the wait ends at the next due time; a manual clock wakes
    // the loop itself when it moves.
    std::optional<std::chrono::steady_clock::time_point> end = deadline;
    if (nextDue) {
        if (m_clock->followsRealTime()) {
            if (!end || *nextDue < *end)
                end = *nextDue;
        } else if (*nextDue <= m_clock->now()) {
            return;
        }
    }
    epoll_event events[1];
    waitUntil(m_poll, events, 1, end);
}

bool EventLoop::getMessage(ThreadMessage& message, std::optional<std::chrono::milliseconds> timeout)
{
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout)
        deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
        runDueRoutines();
        if (takeMessageRunningTasks(message))
            return true;
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return false;
        sleep(deadline);
    }
}

bool EventLoop::waitAlertable(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (runDueRoutines())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        sleep(deadline);
    }
}

bool EventLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        runDueRoutines();
        runQueuedTasks();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        sleep(deadline);
    }
}

} // namespace nsh::window
