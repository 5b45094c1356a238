// NMThread and NMSemaphore: start-once bodies, queue order and the stop word.
#include "common/system/NMThread.h"

#include <gtest/gtest.h>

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

} // namespace
