// Work queued for one consumer on behalf of its callers (the uids of the processes that sent it):
// each caller has a queue of its own with a bound, and the consumer takes the callers in turn, one
// item each, so a caller that floods delays another caller's item by one item of its own at most.
// Within a caller each process (its pid) has a share of its own, taken in turn in the caller's
// turns: one process of a user that floods cannot take the share of the user's other programs.
// Not thread-safe: the owner guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <sys/types.h>
#include <utility>

template <typename Item>
class CallerQueues {
public:
    // The processes of one caller that may have items waiting at once.
    static constexpr size_t kProcessesPerCaller = 4;

    // At most PER_PROCESS items of one process of a caller wait at once, at most
    // kProcessesPerCaller processes of one caller have items waiting, and at most MAX_CALLERS
    // callers have items waiting.
    CallerQueues(size_t perProcess, size_t maxCallers) : m_perProcess(perProcess), m_maxCallers(maxCallers) {}

    // Why push() would not take an item of PROCESS of CALLER now; Taken when it would.
    enum class Refusal { Taken, ProcessFull, TooManyProcesses, TooManyCallers };
    Refusal refusal(uid_t caller, pid_t process) const
    {
        if (m_perProcess == 0)
            return Refusal::ProcessFull;
        auto found = m_callers.find(caller);
        if (found == m_callers.end())
            return m_callers.size() >= m_maxCallers ? Refusal::TooManyCallers : Refusal::Taken;
        auto own = found->second.processes.find(process);
        if (own == found->second.processes.end())
            return found->second.processes.size() >= kProcessesPerCaller ? Refusal::TooManyProcesses : Refusal::Taken;
        return own->second.size() >= m_perProcess ? Refusal::ProcessFull : Refusal::Taken;
    }

    // Queues ITEM behind the earlier ones of the caller's PROCESS; false (the item is not taken)
    // when that process holds its bound, when it is a new process and kProcessesPerCaller others
    // of the caller have items waiting, or when it is a new caller and MAX_CALLERS others have.
    bool push(uid_t caller, Item item, pid_t process = 0)
    {
        if (m_perProcess == 0)
            return false;
        auto found = m_callers.find(caller);
        if (found == m_callers.end()) {
            if (m_callers.size() >= m_maxCallers)
                return false;
            found = m_callers.emplace(caller, Caller()).first;
            m_turns.push_back(caller);
        }
        Caller& queues = found->second;
        auto own = queues.processes.find(process);
        if (own == queues.processes.end()) {
            if (queues.processes.size() >= kProcessesPerCaller)
                return false;
            own = queues.processes.emplace(process, std::deque<Item>()).first;
            queues.turns.push_back(process);
        } else if (own->second.size() >= m_perProcess) {
            return false;
        }
        own->second.push_back(std::move(item));
        ++queues.size;
        ++m_size;
        return true;
    }

    // The oldest item of the process whose turn it is within the caller whose turn it is, with
    // that caller; both then wait behind the others. A process or caller whose queue empties is
    // forgotten, and its queue's memory goes.
    std::optional<std::pair<uid_t, Item>> pop()
    {
        if (m_turns.empty())
            return std::nullopt;
        uid_t caller = m_turns.front();
        m_turns.pop_front();
        auto found = m_callers.find(caller);
        Caller& queues = found->second;
        pid_t process = queues.turns.front();
        queues.turns.pop_front();
        auto own = queues.processes.find(process);
        std::pair<uid_t, Item> taken{caller, std::move(own->second.front())};
        own->second.pop_front();
        --queues.size;
        --m_size;
        if (own->second.empty())
            queues.processes.erase(own);
        else
            queues.turns.push_back(process);
        if (queues.size == 0)
            m_callers.erase(found);
        else
            m_turns.push_back(caller);
        return taken;
    }

    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    // The items of CALLER waiting, of all its processes.
    size_t waiting(uid_t caller) const
    {
        auto found = m_callers.find(caller);
        return found == m_callers.end() ? 0 : found->second.size;
    }
    void clear()
    {
        m_callers.clear();
        m_turns.clear();
        m_size = 0;
    }

private:
    struct Caller {
        std::map<pid_t, std::deque<Item>> processes;
        // The processes with items waiting, the one whose turn it is first.
        std::deque<pid_t> turns;
        size_t size = 0;
    };

    size_t m_perProcess;
    size_t m_maxCallers;
    std::map<uid_t, Caller> m_callers;
    // The callers with items waiting, the one whose turn it is first.
    std::deque<uid_t> m_turns;
    size_t m_size = 0;
};
