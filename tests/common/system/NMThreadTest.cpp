// NMThread and NMSemaphore: start-once bodies, queue order, callers served in turn within their
// bounds, and the stop word.
#include "common/system/NMThread.h"

#include "common/system/CallerQueues.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// A queue-driven body that records every message it receives until getMessage says stop.
class RecordingThread : public NMThread {
public:
    std::vector<std::string> received;
    int bodies = 0;

protected:
    void run() override
    {
        ++bodies;
        std::string message;
        while (getMessage(message))
            received.push_back(message);
    }
};

TEST(NMSemaphoreTest, CountsAndMaximum)
{
    NMSemaphore binary;
    EXPECT_FALSE(binary.post()); // already at its maximum of 1
    EXPECT_TRUE(binary.tryWait());
    EXPECT_FALSE(binary.tryWait());
    EXPECT_TRUE(binary.post());
    EXPECT_TRUE(binary.wait());

    NMSemaphore counting(0);
    EXPECT_FALSE(counting.tryWait());
    EXPECT_TRUE(counting.post());
    EXPECT_TRUE(counting.post());
    EXPECT_TRUE(counting.tryWait());
    EXPECT_TRUE(counting.wait());
    EXPECT_FALSE(counting.tryWait());

    NMSemaphore full(0x7fffffff);
    EXPECT_FALSE(full.post());
}

TEST(NMThreadTest, JoinWithoutStartAndStartOnce)
{
    RecordingThread thread;
    EXPECT_TRUE(thread.join());
    thread.stop();
    EXPECT_TRUE(thread.start());
    EXPECT_FALSE(thread.start());
    EXPECT_TRUE(thread.join());
    EXPECT_FALSE(thread.start());
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(thread.bodies, 1);
    EXPECT_TRUE(thread.received.empty()); // the early stop word ended the body at once
}

TEST(NMThreadTest, MessagesBeforeTheStopWordArriveInOrder)
{
    RecordingThread thread;
    thread.postMessage("first");
    thread.postMessage("");
    thread.postMessage("NMThread.Stop"); // posted as text, it stops like stop()
    thread.postMessage("never");
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(thread.join());
    EXPECT_EQ(thread.received, (std::vector<std::string>{"first", ""}));
}

TEST(NMThreadTest, ManyProducersOneConsumer)
{
    RecordingThread thread;
    ASSERT_TRUE(thread.start());
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&thread, p] {
            for (int i = 0; i < 500; ++i)
                thread.postMessage(std::to_string(p) + ":" + std::to_string(i));
        });
    }
    for (auto& producer : producers)
        producer.join();
    thread.stop();
    ASSERT_TRUE(thread.join());
    ASSERT_EQ(thread.received.size(), 2000u);
    // Each producer's messages keep their order.
    std::vector<int> next(4, 0);
    for (const auto& m : thread.received) {
        int p = m[0] - '0';
        EXPECT_EQ(m.substr(2), std::to_string(next[p]++));
    }
}

// A body that records each message with its caller ("-" for the thread's own).
class CallerRecordingThread : public NMThread {
public:
    std::vector<std::string> received;

protected:
    void run() override
    {
        std::string message;
        std::optional<uid_t> caller;
        while (getMessage(message, caller))
            received.push_back((caller ? std::to_string(*caller) : std::string("-")) + " " + message);
    }
};

// Queued before the body starts, so the order is the queue's alone: own messages first, then the
// callers one request each in turn, a caller's requests past its bound refused, the stop word
// after every request queued before it and none taken after it.
TEST(NMThreadTest, OwnMessagesFirstThenCallersInTurnEachWithinItsBound)
{
    CallerRecordingThread thread;
    size_t refused = 0;
    // Each text built by appending: prepending to a temporary makes GCC's optimiser warn of an
    // overlapping copy that cannot happen (-Wrestrict).
    for (size_t i = 0; i < NMThread::kMaxQueuedPerCaller + 3; ++i)
        refused += thread.postMessage(std::string("r").append(std::to_string(i)), 4401) ? 0 : 1;
    EXPECT_EQ(refused, 3u);
    EXPECT_TRUE(thread.postMessage("a", 0));
    EXPECT_TRUE(thread.postMessage("b", 0));
    EXPECT_TRUE(thread.postMessage("poll"));
    thread.stop();
    EXPECT_FALSE(thread.postMessage("late", 0));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(thread.join());
    ASSERT_EQ(thread.received.size(), 1 + NMThread::kMaxQueuedPerCaller + 2);
    std::vector<std::string> head(thread.received.begin(), thread.received.begin() + 6);
    EXPECT_EQ(head, (std::vector<std::string>{"- poll", "4401 r0", "0 a", "4401 r1", "0 b", "4401 r2"}));
    EXPECT_EQ(thread.received.back(), std::string("4401 r").append(std::to_string(NMThread::kMaxQueuedPerCaller - 1)));
}

// A poll that takes longer than its period finds the next one waiting each time it ends: own
// messages and requests then take turns, so a request waits behind one own message at most.
TEST(NMThreadTest, OwnMessagesAndWaitingRequestsTakeTurns)
{
    CallerRecordingThread thread;
    for (const char* own : {"poll1", "poll2", "poll3"})
        thread.postMessage(own);
    for (const char* request : {"r0", "r1"})
        EXPECT_TRUE(thread.postMessage(request, 4401));
    thread.stop();
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(thread.join());
    EXPECT_EQ(thread.received,
              (std::vector<std::string>{"- poll1", "4401 r0", "- poll2", "4401 r1", "- poll3"}));
}

// Room comes back as the thread takes a caller's requests, and a caller with nothing waiting is
// not counted among the callers any more.
TEST(NMThreadTest, ACallersBoundIsOfWhatWaitsNotOfWhatWasSent)
{
    CallerQueues<int> queues(2, 1);
    EXPECT_TRUE(queues.push(7, 1));
    EXPECT_TRUE(queues.push(7, 2));
    EXPECT_FALSE(queues.push(7, 3));
    EXPECT_FALSE(queues.push(8, 1)); // one caller at most
    EXPECT_EQ(queues.pop()->second, 1);
    EXPECT_TRUE(queues.push(7, 3));
    EXPECT_EQ(queues.pop()->second, 2);
    EXPECT_EQ(queues.pop()->second, 3);
    EXPECT_TRUE(queues.empty());
    EXPECT_FALSE(queues.pop());
    EXPECT_TRUE(queues.push(8, 1));
    EXPECT_EQ(queues.waiting(8), 1u);
    EXPECT_EQ(queues.waiting(7), 0u);
}

// One process of a caller that floods does not take the share of the caller's other processes:
// each has its bound, and they take turns within the caller's turns.
TEST(NMThreadTest, EachProcessOfACallerHasAShareOfItsOwn)
{
    CallerQueues<std::string> queues(2, 4);
    EXPECT_TRUE(queues.push(7, "a1", 100));
    EXPECT_TRUE(queues.push(7, "a2", 100));
    EXPECT_FALSE(queues.push(7, "a3", 100));
    EXPECT_TRUE(queues.push(7, "b1", 200));
    EXPECT_TRUE(queues.push(8, "c1"));
    EXPECT_TRUE(queues.push(8, "c2"));
    EXPECT_EQ(queues.waiting(7), 3u);
    std::vector<std::string> order;
    while (auto next = queues.pop())
        order.push_back(std::to_string(next->first) + " " + next->second);
    EXPECT_EQ(order, (std::vector<std::string>{"7 a1", "8 c1", "7 b1", "8 c2", "7 a2"}));
    // A caller's processes with items waiting are bounded too.
    for (pid_t p = 1; p <= static_cast<pid_t>(CallerQueues<std::string>::kProcessesPerCaller); ++p)
        EXPECT_TRUE(queues.push(7, "x", p));
    EXPECT_FALSE(queues.push(7, "x", 99));
    EXPECT_TRUE(queues.push(7, "x", 1));
}

} // namespace
