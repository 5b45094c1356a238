// The per-thread event loop on epoll, an eventfd for posts and a timerfd for the next due timer.
#include "platform/window/EventLoop.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace nsh::window {

namespace {

thread_local std::shared_ptr<EventLoop> t_loop;
thread_local std::shared_ptr<TaskQueue> t_installedQueue;

// One read takes an eventfd's or a timerfd's whole count.
void drain(int fd)
{
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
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
    m_timerEvent = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    for (int fd : {m_wakeEvent, m_timerEvent}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (m_poll >= 0 && fd >= 0)
            ::epoll_ctl(m_poll, EPOLL_CTL_ADD, fd, &event);
    }
}

EventLoop::~EventLoop()
{
    m_clock->unwatch(m_clockToken);
    for (int fd : {m_poll, m_wakeEvent, m_timerEvent}) {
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
    if (m_clock->followsRealTime() && nextDue != m_kernelTimerDue) {
        // The kernel timer is set only when the earliest due time changed.
        m_kernelTimerDue = nextDue;
        itimerspec spec{};
        if (nextDue) {
            auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(nextDue->time_since_epoch()).count();
            if (since <= 0)
                since = 1;
            spec.it_value.tv_sec = since / 1000000000;
            spec.it_value.tv_nsec = since % 1000000000;
        }
        ::timerfd_settime(m_timerEvent, TFD_TIMER_ABSTIME, &spec, nullptr);
    } else if (nextDue && *nextDue <= m_clock->now()) {
        return;
    }
    int timeout = -1;
    if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
    }
    epoll_event events[2];
    int n = ::epoll_wait(m_poll, events, 2, timeout);
    for (int i = 0; i < n; ++i) {
        drain(events[i].data.fd);
        if (events[i].data.fd == m_timerEvent)
            m_kernelTimerDue.reset(); // it fired: set it again for the next due time
    }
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
