// Work queued for one consumer on behalf of its callers (the uids of the processes that sent it):
// each caller has a queue of its own with a bound, and the consumer takes the callers in turn, one
// item each, so a caller that floods delays another caller's item by one item of its own at most.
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
    // At most PER_CALLER items of one caller wait at once, and at most MAX_CALLERS callers have
    // items waiting.
    CallerQueues(size_t perCaller, size_t maxCallers) : m_perCaller(perCaller), m_maxCallers(maxCallers) {}

    // Queues ITEM behind the caller's earlier ones; false (the item is not taken) when the caller
    // holds its bound, or when it is a new caller and MAX_CALLERS others have items waiting.
    bool push(uid_t caller, Item item)
    {
        auto found = m_queues.find(caller);
        if (found == m_queues.end()) {
            if (m_queues.size() >= m_maxCallers || m_perCaller == 0)
                return false;
            found = m_queues.emplace(caller, std::deque<Item>()).first;
            m_turns.push_back(caller);
        } else if (found->second.size() >= m_perCaller) {
            return false;
        }
        found->second.push_back(std::move(item));
        ++m_size;
        return true;
    }

    // The oldest item of the caller whose turn it is, with that caller; the caller then waits
    // behind the others. A caller whose queue empties is forgotten, and its queue's memory goes.
    std::optional<std::pair<uid_t, Item>> pop()
    {
        if (m_turns.empty())
            return std::nullopt;
        uid_t caller = m_turns.front();
        m_turns.pop_front();
        auto found = m_queues.find(caller);
        std::pair<uid_t, Item> taken{caller, std::move(found->second.front())};
        found->second.pop_front();
        --m_size;
        if (found->second.empty())
            m_queues.erase(found);
        else
            m_turns.push_back(caller);
        return taken;
    }

    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    // The items of CALLER waiting.
    size_t waiting(uid_t caller) const
    {
        auto found = m_queues.find(caller);
        return found == m_queues.end() ? 0 : found->second.size();
    }
    void clear()
    {
        m_queues.clear();
        m_turns.clear();
        m_size = 0;
    }

private:
    size_t m_perCaller;
    size_t m_maxCallers;
    std::map<uid_t, std::deque<Item>> m_queues;
    // The callers with items waiting, the one whose turn it is first.
    std::deque<uid_t> m_turns;
    size_t m_size = 0;
};
