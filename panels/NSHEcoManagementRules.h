// The eco-management panel's rules as plain functions: the seven standby delays and their texts,
// the choice shown for a stored delay, and how a stored switch reads.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

// The translated text of one of the seven delays (1, 2, 5, 10, 30, 60, 120 minutes); empty for any
// other number.
std::string standbyText(int minutes);
// The minutes of a choice text (exact comparison with the translated texts in table order); 0 when
// it matches none.
int standbyMinutes(const std::string& text);
// The seven choice texts in table order.
std::vector<std::string> standbyChoices();
// The choice shown for a stored delay text: its row's text, or "5 Minutes" for an empty text or a
// delay the panel does not offer.
std::string storedDelayChoice(const std::string& storedTime);
// A stored switch ("EcoStatus", "BuzzerStatus"): on when empty (never configured, or the launcher
// failed), else when its leading number is not 0.
bool storedSwitchOn(const std::string& storedStatus);

// Requests of one command to the drives whose answers name neither drive nor request. A drive
// answers its own requests in the order they came, but drives answer independently of each other,
// and one that cannot be opened sends no answer at all. So requests are out for one drive at a
// time: an answer belongs to the oldest request out, and a request for another drive is held until
// the drive out has answered all of its requests or its wait ran out, which ends them unanswered.
template <typename T>
class NSHRequestsInTurn {
public:
    struct Request {
        std::string deviceId;
        T data;
    };

    // True when the request may be sent now; otherwise it is held until its drive's turn.
    bool add(std::string deviceId, T data)
    {
        bool now = m_out.empty() || m_out.front().deviceId == deviceId;
        (now ? m_out : m_held).push_back({std::move(deviceId), std::move(data)});
        return now;
    }
    // An answer came: the request it answers (none when nothing was out); DUE receives the held
    // requests whose turn came, to be sent now.
    std::optional<Request> answered(std::vector<Request>& due)
    {
        if (m_out.empty())
            return std::nullopt;
        Request answered = std::move(m_out.front());
        m_out.pop_front();
        due = nextTurn();
        return answered;
    }
    // The wait for the drive out ran out: its requests end unanswered; the held requests whose
    // turn came, to be sent now.
    std::vector<Request> waitRanOut()
    {
        m_out.clear();
        return nextTurn();
    }
    bool hasOutstanding() const { return !m_out.empty(); }

private:
    std::vector<Request> nextTurn()
    {
        std::vector<Request> due;
        if (!m_out.empty() || m_held.empty())
            return due;
        const std::string next = m_held.front().deviceId;
        for (auto it = m_held.begin(); it != m_held.end();) {
            if (it->deviceId == next) {
                m_out.push_back(*it);
                due.push_back(std::move(*it));
                it = m_held.erase(it);
            } else {
                ++it;
            }
        }
        return due;
    }

    std::deque<Request> m_out;
    std::deque<Request> m_held;
};
