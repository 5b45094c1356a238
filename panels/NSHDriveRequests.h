// Requests of a panel to the drives through the service, each with a reply-to object of its own.
// The service's answers name neither drive nor request, but each goes to the reply-to object its
// request named: a name given to one request only, never again while the panel lives, makes the
// answer that request's, whichever drive answers first. Each request waits a bounded time for its
// answer; when the wait runs out the window is told, and the request stays out, its reply-to
// object with it, until its answer comes (late) or its drive leaves.
#pragma once

#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "common/bus/ReplyToObject.h"
#include "devicemodel/NSHRepeatingTimer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

template <typename T>
class NSHDriveRequests {
public:
    // How many requests one drive may have out; past it, the oldest whose wait ran out is
    // forgotten (its answer, should it come, is then dropped).
    static constexpr size_t kMaxOutPerDrive = 16;

    struct Request {
        // In the order sent.
        uint64_t number = 0;
        std::string deviceId;
        T data;
        // Its wait ran out; it is still out.
        bool overdue = false;
    };
    // The answer of a request that was out (request.overdue: it came after the wait); the request
    // has ended.
    using Answered = std::function<void(Request& request, const DispatcherMessage& answer)>;
    // The wait of a request ran out without an answer; the request stays out.
    using WaitRanOut = std::function<void(Request& request)>;

    NSHDriveRequests(DispatcherRoot& root, std::string baseName, std::chrono::milliseconds wait,
                     NSHTimerFactory timers, Answered answered, WaitRanOut waitRanOut)
        : m_root(root), m_baseName(std::move(baseName)), m_wait(wait), m_timers(std::move(timers)),
          m_answered(std::move(answered)), m_waitRanOut(std::move(waitRanOut))
    {
    }
    NSHDriveRequests(const NSHDriveRequests&) = delete;
    NSHDriveRequests& operator=(const NSHDriveRequests&) = delete;

    // Sends COMMAND to the drive's object at the service, its answer to a new reply-to object.
    void send(const std::string& deviceId, const std::string& command, const std::vector<std::string>& arguments,
              T data)
    {
        dropSpent();
        m_leftUnanswered.erase(deviceId);
        std::vector<uint64_t> out = numbersTo(deviceId);
        size_t count = out.size();
        for (size_t i = 0; i < out.size() && count >= kMaxOutPerDrive; ++i)
            if (m_out.at(out[i])->request.overdue) {
                m_spent.push_back(take(out[i]));
                --count;
            }
        const uint64_t number = ++m_sent;
        auto slot = std::make_unique<Slot>(*this, Request{number, deviceId, std::move(data)});
        Slot& sent = *slot;
        m_out.emplace(number, std::move(slot));
        if (sent.timer)
            sent.timer->start(m_wait, [this, number] { runOut(number); });
        m_root.sendToService(deviceId, sent.reply.name(), command, arguments);
    }
    // A request to the drive is within its wait.
    bool isWaiting(const std::string& deviceId) const
    {
        for (const auto& [number, slot] : m_out)
            if (slot->request.deviceId == deviceId && !slot->request.overdue)
                return true;
        return false;
    }
    // The requests out to that drive, waiting or overdue, oldest first.
    std::vector<Request*> outTo(const std::string& deviceId)
    {
        std::vector<Request*> found;
        for (auto& [number, slot] : m_out)
            if (slot->request.deviceId == deviceId)
                found.push_back(&slot->request);
        return found;
    }
    // The newest request out to that drive, or none.
    const Request* newestTo(const std::string& deviceId) const
    {
        const Request* newest = nullptr;
        for (const auto& [number, slot] : m_out)
            if (slot->request.deviceId == deviceId)
                newest = &slot->request;
        return newest;
    }
    // Every request to that drive still within its wait runs out now, as when its timer fires.
    void waitRanOut(const std::string& deviceId)
    {
        for (uint64_t number : numbersTo(deviceId))
            runOut(number);
    }
    // The drive has left: no answer of its requests can come any more, and they are forgotten.
    // When one was still out, what it asked stays unconfirmed (leftUnanswered) until the next
    // request to the drive.
    void driveLeft(const std::string& deviceId)
    {
        dropSpent();
        for (uint64_t number : numbersTo(deviceId)) {
            m_spent.push_back(take(number));
            m_leftUnanswered.insert(deviceId);
        }
    }
    // The drive left while a request to it was out, and nothing was sent to it since.
    bool leftUnanswered(const std::string& deviceId) const { return m_leftUnanswered.count(deviceId) != 0; }

private:
    struct Slot {
        Slot(NSHDriveRequests& owner, Request sent)
            : request(std::move(sent)),
              reply(owner.m_root, owner.m_baseName,
                    [&owner, number = request.number](const DispatcherMessage& message) { owner.answer(number, message); }),
              timer(owner.m_timers ? owner.m_timers() : nullptr)
        {
        }
        Request request;
        ReplyToObject reply;
        std::unique_ptr<NSHRepeatingTimer> timer;
    };

    std::vector<uint64_t> numbersTo(const std::string& deviceId) const
    {
        std::vector<uint64_t> numbers;
        for (const auto& [number, slot] : m_out)
            if (slot->request.deviceId == deviceId)
                numbers.push_back(number);
        return numbers;
    }
    std::unique_ptr<Slot> take(uint64_t number)
    {
        auto found = m_out.find(number);
        std::unique_ptr<Slot> slot = std::move(found->second);
        m_out.erase(found);
        if (slot->timer)
            slot->timer->stop();
        return slot;
    }
    // Ended slots go once no answer or timer of theirs is running: their own answer or timer is
    // what ended them.
    void dropSpent()
    {
        if (m_calling == 0)
            m_spent.clear();
    }

    void runOut(uint64_t number)
    {
        auto found = m_out.find(number);
        if (found == m_out.end() || found->second->request.overdue)
            return;
        Slot& slot = *found->second;
        if (slot.timer)
            slot.timer->stop();
        slot.request.overdue = true;
        ++m_calling;
        m_waitRanOut(slot.request);
        --m_calling;
    }
    // The answer ends its request, within its wait or after it; an answer to a request that has
    // ended (or was forgotten) is dropped.
    void answer(uint64_t number, const DispatcherMessage& message)
    {
        if (m_out.find(number) == m_out.end())
            return;
        std::unique_ptr<Slot> slot = take(number);
        Request request = std::move(slot->request);
        m_spent.push_back(std::move(slot));
        ++m_calling;
        m_answered(request, message);
        --m_calling;
    }

    DispatcherRoot& m_root;
    std::string m_baseName;
    std::chrono::milliseconds m_wait;
    NSHTimerFactory m_timers;
    Answered m_answered;
    WaitRanOut m_waitRanOut;
    uint64_t m_sent = 0;
    int m_calling = 0;
    std::map<uint64_t, std::unique_ptr<Slot>> m_out;
    std::vector<std::unique_ptr<Slot>> m_spent;
    std::set<std::string> m_leftUnanswered;
};
