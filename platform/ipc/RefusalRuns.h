// Log lines that a local account can cause (refused connections and frames, dropped connections)
// counted per uid in runs, so that a flood of them costs a few lines per uid instead of one each.
// The first event of a run is written at once; the ones after it are only counted, and their count
// is written every kSummaryEvery while they go on, so that a run that never ends still shows, and
// once more when the run ends: after its quiet time without an event of that uid, or when the
// counter ends. Nothing else the uid does ends its run: a writer that alternates a let-in message
// with a refused one stays in one run. The owner's loop calls tick() at the time it returns (a
// timer armed only while a run has a count to write), so a run's last count is written once its
// quiet time has passed, whatever comes next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace nsh::ipc {

class RefusalRuns {
public:
    using Clock = std::chrono::steady_clock;
    // The time source (tests pass a clock they advance).
    using Now = std::function<Clock::time_point()>;
    // Writes one line for UID: `first` for the event that opens a run (count 1), otherwise the
    // number of events since the run's last line.
    using Writer = std::function<void(uid_t uid, uint64_t count, bool first)>;

    // At most this many uids are followed at once; an event of a further uid is written alone.
    static constexpr size_t kMaxRuns = 1024;
    static constexpr Clock::duration kSummaryEvery = std::chrono::minutes(1);
    static constexpr Clock::duration kQuiet = std::chrono::seconds(10);

    // Called (on the thread of the event, outside the lock) when a run gets a count to write while
    // none had one: the owner's loop then asks tick() when to wake.
    using Due = std::function<void()>;

    // The writer of a run's two lines: FIRST for the event that opens it, MORE for the count of
    // the ones after it, each handed to WRITE with "{uid}" standing for the uid and "{count}" for
    // the count.
    static Writer lines(std::string first, std::string more, std::function<void(const std::string&)> write)
    {
        return [first = std::move(first), more = std::move(more), write = std::move(write)](uid_t uid, uint64_t count,
                                                                                              bool opens) {
            write(filled(opens ? first : more, uid, count));
        };
    }

    explicit RefusalRuns(Writer writer, Now now = Clock::now, Clock::duration quiet = kQuiet)
        : m_writer(std::move(writer)), m_now(std::move(now)), m_quiet(quiet)
    {
    }
    ~RefusalRuns() { endAll(); }
    RefusalRuns(const RefusalRuns&) = delete;
    RefusalRuns& operator=(const RefusalRuns&) = delete;

    // Any thread.
    void refused(uid_t uid)
    {
        bool becameDue = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            becameDue = record(uid);
        }
        if (becameDue && m_due)
            m_due();
    }

    // Set before the first event.
    void setDue(Due due) { m_due = std::move(due); }

    // Ends the runs that have been quiet for their quiet time, with their counts; how long until
    // the next open run with a count to write ends (nothing: none has one, no timer is needed).
    // Cheap while no run is open.
    std::optional<Clock::duration> tick()
    {
        if (m_open.load(std::memory_order_relaxed) == 0)
            return std::nullopt;
        std::lock_guard<std::mutex> guard(m_lock);
        Clock::time_point now = m_now();
        if (m_nextEnd && now >= *m_nextEnd)
            endQuiet(now, true);
        if (!m_nextEnd)
            return std::nullopt;
        return *m_nextEnd - now;
    }

    // Ends every run with its count (the listener stops).
    void endAll()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        while (!m_runs.empty())
            end(m_runs.begin());
        m_nextEnd.reset();
    }

private:
    // TEXT with each "{uid}" and "{count}" replaced, in one pass.
    static std::string filled(const std::string& text, uid_t uid, uint64_t count)
    {
        std::string out;
        for (size_t at = 0; at < text.size();) {
            if (text.compare(at, 5, "{uid}") == 0) {
                out += std::to_string(uid);
                at += 5;
            } else if (text.compare(at, 7, "{count}") == 0) {
                out += std::to_string(count);
                at += 7;
            } else {
                out += text[at++];
            }
        }
        return out;
    }

    struct Run {
        uint64_t unwritten = 0;
        Clock::time_point lastLine;
        Clock::time_point lastEvent;
    };
    using Runs = std::map<uid_t, Run>;

    // True when this event gave the first count to write of all runs.
    bool record(uid_t uid)
    {
        Clock::time_point now = m_now();
        endQuiet(now, false);
        auto found = m_runs.find(uid);
        if (found != m_runs.end() && now - found->second.lastEvent >= m_quiet) {
            end(found);
            found = m_runs.end();
        }
        if (found == m_runs.end()) {
            if (m_runs.size() < kMaxRuns) {
                m_runs.emplace(uid, Run{0, now, now});
                m_open.store(m_runs.size(), std::memory_order_relaxed);
            }
            m_writer(uid, 1, true);
            return false;
        }
        Run& run = found->second;
        ++run.unwritten;
        run.lastEvent = now;
        if (now - run.lastLine >= kSummaryEvery) {
            m_writer(uid, run.unwritten, false);
            run.unwritten = 0;
            run.lastLine = now;
            return false;
        }
        // A run's end only moves later with its events: the earliest end known stays a safe
        // time to look again.
        if (!m_nextEnd) {
            m_nextEnd = now + m_quiet;
            return true;
        }
        return false;
    }

    void end(Runs::iterator run)
    {
        if (run->second.unwritten > 0)
            m_writer(run->first, run->second.unwritten, false);
        m_runs.erase(run);
        m_open.store(m_runs.size(), std::memory_order_relaxed);
        if (m_runs.empty())
            m_nextEnd.reset();
    }

    // Looks over the runs at most once a second from an event (a flood of one uid does not walk
    // every run each time), and whenever the timer asks; then knows when the next run with a count
    // to write ends.
    void endQuiet(Clock::time_point now, bool timer)
    {
        if (m_runs.empty() || (!timer && now - m_lastLook < std::chrono::seconds(1)))
            return;
        m_lastLook = now;
        m_nextEnd.reset();
        for (auto it = m_runs.begin(); it != m_runs.end();) {
            auto next = std::next(it);
            if (now - it->second.lastEvent >= m_quiet) {
                end(it);
            } else if (it->second.unwritten > 0) {
                Clock::time_point ends = it->second.lastEvent + m_quiet;
                if (!m_nextEnd || ends < *m_nextEnd)
                    m_nextEnd = ends;
            }
            it = next;
        }
    }

    Writer m_writer;
    Now m_now;
    Clock::duration m_quiet;
    Due m_due;
    std::mutex m_lock;
    Runs m_runs;
    Clock::time_point m_lastLook{};
    // When the earliest open run with a count to write ends, or before it; none: no run has one.
    std::optional<Clock::time_point> m_nextEnd;
    std::atomic<size_t> m_open{0};
};

} // namespace nsh::ipc
