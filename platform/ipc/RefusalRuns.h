// Refusals counted per uid in runs, so that a flood of refused connections or frames costs a few
// log lines per uid instead of one each. The first refusal of a run is written at once; the ones
// after it are only counted, and their count is written when the run ends: when the uid is let in
// again, when the counter ends, and every `summaryEvery` while the refusals go on, so that a run
// that never ends still shows in the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <sys/types.h>

namespace nsh::ipc {

class RefusalRuns {
public:
    using Clock = std::chrono::steady_clock;
    // Writes one line for UID: `first` for the refusal that opens a run (count 1), otherwise the
    // number of refusals since the run's last line.
    using Writer = std::function<void(uid_t uid, uint64_t count, bool first)>;

    // At most this many uids are followed at once; a refusal of a further uid is written alone.
    static constexpr size_t kMaxRuns = 1024;

    explicit RefusalRuns(Writer writer, Clock::duration summaryEvery = std::chrono::minutes(1),
                         std::function<Clock::time_point()> now = Clock::now)
        : m_writer(std::move(writer)), m_summaryEvery(summaryEvery), m_now(std::move(now))
    {
    }
    ~RefusalRuns() { endAll(); }
    RefusalRuns(const RefusalRuns&) = delete;
    RefusalRuns& operator=(const RefusalRuns&) = delete;

    // Any thread.
    void refused(uid_t uid)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Clock::time_point now = m_now();
        auto found = m_runs.find(uid);
        if (found == m_runs.end()) {
            if (m_runs.size() < kMaxRuns) {
                m_runs.emplace(uid, Run{0, now});
                m_open.store(m_runs.size(), std::memory_order_relaxed);
            }
            m_writer(uid, 1, true);
            return;
        }
        Run& run = found->second;
        ++run.unwritten;
        if (now - run.lastLine >= m_summaryEvery) {
            m_writer(uid, run.unwritten, false);
            run.unwritten = 0;
            run.lastLine = now;
        }
    }

    // UID was let in: its run, if any, ends with its count. Cheap while no run is open.
    void admitted(uid_t uid)
    {
        if (m_open.load(std::memory_order_relaxed) == 0)
            return;
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_runs.find(uid);
        if (found == m_runs.end())
            return;
        if (found->second.unwritten > 0)
            m_writer(uid, found->second.unwritten, false);
        m_runs.erase(found);
        m_open.store(m_runs.size(), std::memory_order_relaxed);
    }

    // Ends every run with its count (the listener stops).
    void endAll()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& [uid, run] : m_runs)
            if (run.unwritten > 0)
                m_writer(uid, run.unwritten, false);
        m_runs.clear();
        m_open.store(0, std::memory_order_relaxed);
    }

private:
    struct Run {
        uint64_t unwritten = 0;
        Clock::time_point lastLine;
    };

    Writer m_writer;
    Clock::duration m_summaryEvery;
    std::function<Clock::time_point()> m_now;
    std::mutex m_lock;
    std::map<uid_t, Run> m_runs;
    std::atomic<size_t> m_open{0};
};

} // namespace nsh::ipc
