// The wx hand-over: work posted from another thread runs on the application's thread, also while
// a nested (modal) loop runs.
#include "platform/window/wx/WxTaskQueue.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <memory>
#include <thread>
#include <vector>

using namespace nsh::window;

namespace {

class ConsoleApp : public wxAppConsole {
public:
    // Replaces the base version, which would parse the command line.
    bool OnInit() override { return true; }
};

TEST(WxTaskQueueTest, WorkFromAnotherThreadRunsOnTheAppThreadInsideANestedLoop)
{
    // wx owns the object from here on; wxEntryCleanup() deletes it.
    wxAppConsole::SetInstance(new ConsoleApp);
    int argc = 1;
    char name[] = "platform_window_wx_tests";
    char* argv[] = {name, nullptr};
    ASSERT_TRUE(wxEntryStart(argc, argv));
    ASSERT_TRUE(wxAppConsole::GetInstance()->CallOnInit());

    installWxTaskQueue();
    std::shared_ptr<TaskQueue> queue = currentTaskQueue();
    ASSERT_NE(dynamic_cast<WxTaskQueue*>(queue.get()), nullptr);

    std::thread::id appThread = std::this_thread::get_id();
    std::vector<std::string> seen;
    bool rightThread = true;
    std::unique_ptr<wxEventLoopBase> outer(wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop());
    std::thread poster;

    // Posted before the outer loop runs, so it waits for outer->Run() and then starts the nested
    // loop from inside a running task.
    queue->post([&] {
        seen.push_back("outer");
        // A modal loop: work posted meanwhile must still be delivered inside it.
        std::unique_ptr<wxEventLoopBase> nested(wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop());
        // The plain pointer is copied because `nested` is a local of this task. It stays valid for
        // the inner work, as nested->Run() returns only after that work calls Exit().
        poster = std::thread([&, nestedLoop = nested.get()] {
            queue->post([&, nestedLoop] {
                rightThread = std::this_thread::get_id() == appThread;
                seen.push_back(nestedLoop->IsRunning() ? "inside nested" : "outside nested");
                nestedLoop->Exit();
            });
        });
        nested->Run();
        // Reached once the nested loop has ended; without it outer->Run() would not return.
        outer->Exit();
    });
    outer->Run();
    poster.join();

    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inside nested"}));
    EXPECT_TRUE(rightThread);
    // The queue is taken away and the loop destroyed while wx is still up; wxEntryCleanup() comes
    // last.
    installTaskQueue(nullptr);
    outer.reset();
    wxEntryCleanup();
}

TEST(WxTaskQueueTest, WithoutAnApplicationWorkIsRefused)
{
    // No application object exists here, as the test above removes its own, so there is no loop to
    // deliver to.
    WxTaskQueue queue;
    EXPECT_FALSE(queue.post([] {}));
}

} // namespace
