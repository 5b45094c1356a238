// Notification windows between processes of one user (found by class and title, posted and sent
// messages, a send that returns after the receiver's procedure ran) and named mutexes.
#include "platform/ipc/MessagePipe.h"
#include "platform/window/EventLoop.h"
#include "platform/window/NamedMutex.h"
#include "platform/window/NotificationWindow.h"
#include "support/TempRoot.h"

#include "support/OtherUserAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace nsh::window;
using namespace std::chrono_literals;

namespace {

// Bounds waits that are meant to end early. A passing run does not use it up, while a hang still
// ends as a failure.
constexpr auto kPatience = 20s;
constexpr const char* kClass = "NMNotificationWindowClass";
constexpr const char* kTitle = "Nemro Storage Hub";

// A forked process that tells its parent when it is ready, and can be told to go on.
class Child {
public:
    // `body` runs in the child with a function that reports readiness and one that waits for the
    // parent's go; its result is the exit status.
    explicit Child(const std::function<int(const std::function<void()>& ready, const std::function<void()>& wait)>& body)
    {
        // Two one-way pipes: `up` carries one byte from the child as its ready signal. Nothing is
        // written to `down`; closing its write end is the signal to go on.
        int up[2];
        int down[2];
        // Without pipes no child is forked: m_pid stays -1 and finish() reports -1.
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            return;
        // A failed fork also leaves -1 and goes on as the parent. With no writer left on `up`,
        // waitReady() then reads end of file and returns false.
        m_pid = ::fork();
        // The child drops the parent's ends. If it kept its own copy of down[1], its read would
        // not reach end of file when the parent closes, and the wait would not return.
        if (m_pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            // Set by the body's thread and read after the join. ::_exit then ends the child
            // without going back into the parent's test code or running its static destructors.
            int status = 0;
            // A thread of its own: the child's loop must not share the parent's descriptors.
            std::thread([&] {
                status = body([&] {
                    char byte = 1;
                    [[maybe_unused]] ssize_t n = ::write(up[1], &byte, 1);
                },
                              [&] {
                                  char byte = 0;
                                  // Blocks until the parent closes its end; read() then returns 0
                                  // and the byte is not looked at.
                                  [[maybe_unused]] ssize_t n = ::read(down[0], &byte, 1);
                              });
            }).join();
            ::_exit(status);
        }
        ::close(up[1]);
        ::close(down[0]);
        // The parent closed its copies of the child's ends first, so a child that dies before it
        // is ready gives waitReady() an end of file at once.
        m_ready = up[0];
        m_go = down[1];
    }
    ~Child()
    {
        // Release comes before the wait: a body still blocked in its wait would not exit, and
        // waitpid() would hang. Both calls do nothing if the test already made them.
        release();
        finish();
        if (m_ready >= 0)
            ::close(m_ready);
    }
    bool waitReady()
    {
        pollfd wait{m_ready, POLLIN, 0};
        char byte = 0;
        // poll() takes milliseconds, so 20 s goes in as 20000. End of file wakes it too, but
        // read() then returns 0 and the child counts as not ready.
        return ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1
            && ::read(m_ready, &byte, 1) == 1;
    }
    void release()
    {
        if (m_go >= 0)
            ::close(m_go);
        // Marks the end as closed, so that the destructor's second release() does not close a
        // descriptor number that has since been given to something else.
        m_go = -1;
    }
    // The child's exit status; -1 when it did not exit normally.
    int finish()
    {
        // Only the first call can give the exit status; once the child is waited for, its process
        // number may belong to another process.
        if (m_pid <= 0)
            return -1;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        // Exit statuses run from 0 to 255, so -1 cannot be mistaken for one.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_ready = -1;
    int m_go = -1;
    int m_status = -1;
};

class NotificationWindowTest : public ::testing::Test {
protected:
    // Built anew for each test, before its body creates a window or forks a child, and destroyed
    // after the body's locals.
    nsh::test::TempRoot root;
};

// The child owns the window and runs its loop while the parent finds it and sends. The child's
// checks come back as its exit status: 10 to 13 tell which step failed, 0 is a full pass.
TEST_F(NotificationWindowTest, AnotherProcessFindsTheWindowAndItsSendsReturnAfterTheProcedureRan)
{
    Child child([](auto ready, auto) {
        auto loop = EventLoop::current();
        std::thread::id windowThread = std::this_thread::get_id();
        bool wrongThread = false;
        bool destroyed = false;
        std::vector<uint64_t> commands;
        int error = 0;
        auto window = NotificationWindow::create(kClass, kTitle, [&](const WindowMessage& m) -> int64_t {
            // Gathered in a flag instead of asserted, because a gtest failure inside the forked
            // child would not reach the parent's result.
            wrongThread |= std::this_thread::get_id() != windowThread;
            // Folds code and length into one number, so the parent sees that both arrived: 104 *
            // 1000 + 16 bytes gives 104016.
            if (m.message == kWmCopyData)
                return static_cast<int64_t>(m.copyDataCode * 1000 + m.copyData.size());
            if (m.message == kWmCommand)
                commands.push_back(m.wParam);
            if (m.message == kWmDestroy)
                destroyed = true;
            return 7;
        }, error);
        if (!window)
            return 10;
        ready();
        if (!loop->runUntil([&] { return destroyed; }, kPatience))
            return 11;
        if (wrongThread)
            return 12;
        // The two posted commands arrive in order after the sent one.
        if (commands != std::vector<uint64_t>{103, 4, 5})
            return 13;
        return 0;
    });
    ASSERT_TRUE(child.waitReady());

    auto window = findWindow(kClass, kTitle);
    ASSERT_TRUE(window.has_value());
    // The title is compared as a whole: a longer one that begins with the same words is another
    // window.
    EXPECT_FALSE(findWindow(kClass, "Nemro Storage Hub Status Item").has_value());
    EXPECT_FALSE(findWindow("OtherClass", kTitle).has_value());

    EXPECT_EQ(sendCopyData(*window, 104, "0123456789ABCDEF"), std::optional<int64_t>(104016));
    EXPECT_EQ(sendCommand(*window, 103), std::optional<int64_t>(7));
    // Posted after the send has returned, so the procedure gets 103, 4 and 5 in this order and the
    // destroy last.
    EXPECT_TRUE(postCommand(*window, 4));
    EXPECT_TRUE(postCommand(*window, 5));
    EXPECT_TRUE(postDestroy(*window));
    // Waits until the child has exited, so the checks below run with the window's process gone.
    EXPECT_EQ(child.finish(), 0);

    // Gone with its process: not found, and a send fails at once.
    EXPECT_FALSE(findWindow(kClass, kTitle).has_value());
    EXPECT_FALSE(sendCommand(*window, 103).has_value());
}

TEST_F(NotificationWindowTest, ASendFailsWhenTheReceiverDiesOrOutlastsTheTimeOut)
{
    Child child([](auto ready, auto wait) {
        auto loop = EventLoop::current();
        int error = 0;
        auto window = NotificationWindow::create(kClass, kTitle, [&](const WindowMessage& m) -> int64_t {
            if (m.wParam == 1)
                wait(); // holds the send beyond its time-out
            if (m.wParam == 2)
                ::_exit(0); // dies inside the procedure
            return 0;
        }, error);
        if (!window)
            return 10;
        ready();
        // The condition stays false, so a child that outlives the second command ends with 11 and
        // fails the last check.
        loop->runUntil([] { return false; }, kPatience);
        return 11;
    });
    ASSERT_TRUE(child.waitReady());
    auto window = findWindow(kClass, kTitle);
    ASSERT_TRUE(window.has_value());
    // The procedure is held until release(), which comes only after this send has failed, so the
    // 50 ms are sure to run out.
    EXPECT_FALSE(sendCommand(*window, 1, 50ms).has_value());
    // Lets the procedure return, so the loop can take the next command. Without it that command
    // would not be reached and finish() would wait on a blocked child.
    child.release();
    EXPECT_FALSE(sendCommand(*window, 2).has_value());
    // 0 comes only from the ::_exit inside the procedure; the body's own results are 10 and 11.
    EXPECT_EQ(child.finish(), 0);
}

TEST_F(NotificationWindowTest, OneWindowPerClassAndTitleAndASendToOwnWindowRunsDirectly)
{
    auto loop = EventLoop::current();
    int error = 0;
    int calls = 0;
    auto window = NotificationWindow::create(kClass, kTitle, [&](const WindowMessage&) -> int64_t { return ++calls; }, error);
    ASSERT_NE(window, nullptr) << error;
    // The first window is still alive, so its class and title are taken even for the same process.
    EXPECT_EQ(NotificationWindow::create(kClass, kTitle, [](const WindowMessage&) -> int64_t { return 0; }, error), nullptr);
    EXPECT_EQ(error, nsh::ipc::kErrorPipeBusy);
    // A send from the window's own thread cannot wait on itself.
    EXPECT_EQ(sendCommand(window->handle(), 1), std::optional<int64_t>(1));
    EXPECT_EQ(NotificationWindow::create("", kTitle, [](const WindowMessage&) -> int64_t { return 0; }, error), nullptr);
    EXPECT_EQ(error, nsh::ipc::kErrorInvalidName);
}

TEST_F(NotificationWindowTest, AMalformedMessageIsIgnored)
{
    auto loop = EventLoop::current();
    int error = 0;
    int calls = 0;
    auto window = NotificationWindow::create(kClass, kTitle, [&](const WindowMessage&) -> int64_t { return ++calls; }, error);
    ASSERT_NE(window, nullptr);
    // Three kinds of junk: a message that stops after four bytes, 40 zero bytes without that
    // opening, and the opening followed by 100 bytes with all bits set.
    for (std::string junk : {std::string("NMW1"), std::string(40, '\0'), std::string("NMW1") + std::string(100, '\xff')})
        nsh::ipc::writeToSocket(window->handle().endpoint, junk, nsh::ipc::ListenerCheck::AnyOwner);
    // A valid message written after the junk. It gives the loop something to end its wait on and
    // shows that the window still receives.
    std::thread sender([&] { EXPECT_TRUE(postCommand(window->handle(), 9)); });
    sender.join();
    ASSERT_TRUE(loop->runUntil([&] { return calls > 0; }, kPatience));
    EXPECT_EQ(calls, 1);
}

TEST_F(NotificationWindowTest, AnotherUserCannotReachTheWindow)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to another uid";
    // The position in this list is the number given to run(): 0 looks for the window, 1 writes to
    // its endpoint.
    nsh::test::OtherUserAgent other(65534, {
        [](const std::string&) { return findWindow(kClass, kTitle) ? 1 : 0; },
        [](const std::string& endpoint) {
            return nsh::ipc::writeToSocket(endpoint, "x", nsh::ipc::ListenerCheck::AnyOwner).openError;
        },
    });
    // Opens the root, and further down its `run` folder, to other users, so that these two folders
    // are not what turns the agent away.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    auto loop = EventLoop::current();
    int error = 0;
    auto window = NotificationWindow::create(kClass, kTitle, [](const WindowMessage&) -> int64_t { return 1; }, error);
    ASSERT_NE(window, nullptr);
    std::filesystem::permissions(root.path() / "run", std::filesystem::perms(0755));
    EXPECT_EQ(other.run(0), 0);
    // The endpoint is handed over because the agent could not find it: knowing the path must not
    // be enough to get in.
    EXPECT_EQ(other.run(1, window->handle().endpoint.string()), nsh::ipc::kErrorAccessDenied);
}

TEST_F(NotificationWindowTest, ANamedMutexHasOneHolderAndIsFreedWhenItsProcessDies)
{
    {
        NamedMutex first("Nemro Storage Hub");
        ASSERT_TRUE(first.isHeld()) << first.error();
        // The child tries for the name while the parent holds it, and exits with 0 only if it was
        // told that the name exists and does not hold it.
        Child second([](auto, auto) {
            NamedMutex mutex("Nemro Storage Hub");
            return mutex.error() == kErrorAlreadyExists && !mutex.isHeld() ? 0 : 1;
        });
        EXPECT_EQ(second.finish(), 0);
    }
    // A holder that dies without releasing it frees it all the same.
    Child dying([](auto, auto) {
        // Made with `new` and followed by ::_exit, so no destructor runs and only the end of the
        // process can free the name.
        auto* leaked = new NamedMutex("Nemro Storage Hub");
        ::_exit(leaked->isHeld() ? 0 : 1);
        return 0;
    });
    EXPECT_EQ(dying.finish(), 0);
    // Taken after finish() has returned, since the name stays held until the other process is
    // gone.
    NamedMutex again("Nemro Storage Hub");
    EXPECT_TRUE(again.isHeld());
    EXPECT_EQ(NamedMutex("").error(), nsh::ipc::kErrorInvalidName);
}

} // namespace
