// The forced-unmount window under Xvfb: asking (Retry, Cancel, Force unmount, each posting its own
// event and hiding the window; a close request posting nothing), and counting down from 5 to one
// force event, or to a cancel that no force follows.
#include "SecurityGuiSupport.h"

#include "security/NSHErrorUnmount.h"

#include <gtest/gtest.h>

namespace {

using nsh::test::click;

const std::string kForce = "12000/5999/0";
const std::string kRetry = "12001/6000/0";
const std::string kCancel = "12002/6001/0";

class ErrorUnmountGuiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.service.start();
        ASSERT_TRUE(fixture.startApp());
        window = new NSHErrorUnmount(&owner);
    }
    void TearDown() override
    {
        window->Destroy();
        fixture.settle();
    }
    // The events posted so far, once the queued ones have been handled.
    std::vector<std::string> posted()
    {
        wxTheApp->ProcessPendingEvents();
        return owner.events;
    }

    nsh::test::GuiFixture fixture;
    nsh::test::DialogEventRecorder owner;
    NSHErrorUnmount* window = nullptr;
};

TEST_F(ErrorUnmountGuiTest, AskingOffersThreeDecisionsEachPostedOnce)
{
    struct Case {
        wxButton* (NSHErrorUnmount::*button)() const;
        std::string event;
    } cases[] = {{&NSHErrorUnmount::getRetryButton, kRetry},
                 {&NSHErrorUnmount::getCancelButton, kCancel},
                 {&NSHErrorUnmount::getForceButton, kForce}};
    for (const auto& c : cases) {
        owner.events.clear();
        window->showFailure(false);
        EXPECT_TRUE(window->IsShown());
        EXPECT_TRUE(window->isRetryShown());
        EXPECT_FALSE(window->isCounting());
        EXPECT_EQ(window->messageText(), "Close all your opened files.");
        if (c.event == kRetry) {
            EXPECT_FALSE(nsh::test::keepScreenshot(window, "security-unmount-asking").empty());
        }
        click((window->*c.button)());
        EXPECT_FALSE(window->IsShown());
        EXPECT_EQ(posted(), std::vector<std::string>{c.event});
    }
    EXPECT_EQ(window->GetTitle(), "Nemro Storage Hub");
    EXPECT_EQ(window->GetSize(), wxSize(350, 200));
    EXPECT_EQ(window->GetDefaultItem(), window->getForceButton());

    // A close request only hides the window.
    owner.events.clear();
    window->showFailure(false);
    window->Close();
    EXPECT_FALSE(window->IsShown());
    EXPECT_TRUE(posted().empty());
}

TEST_F(ErrorUnmountGuiTest, TheCountdownForcesOnceAfterFiveSeconds)
{
    window->showFailure(true);
    EXPECT_TRUE(window->isCounting());
    EXPECT_FALSE(window->isRetryShown());
    std::vector<std::string> shown{window->messageText().ToStdString()};
    for (int second = 0; second < 4; ++second) {
        window->tick();
        shown.push_back(window->messageText().ToStdString());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"Will force unmount in 5s", "Will force unmount in 4s",
                                               "Will force unmount in 3s", "Will force unmount in 2s",
                                               "Will force unmount in 1s"}));
    EXPECT_TRUE(posted().empty());
    window->tick();
    EXPECT_FALSE(window->IsShown());
    EXPECT_FALSE(window->isCounting());
    window->tick();
    EXPECT_EQ(posted(), std::vector<std::string>{kForce});

    // Asking after a countdown shows Retry again; showing the count again restarts it at 5.
    window->showFailure(false);
    EXPECT_TRUE(window->isRetryShown());
    window->showFailure(true);
    window->tick();
    window->showFailure(true);
    EXPECT_EQ(window->secondsLeft(), 5);
    // The picture is taken last: taking it runs the display's loop, where the window's own
    // one-second timer may tick while the machine is busy.
    EXPECT_FALSE(nsh::test::keepScreenshot(window, "security-unmount-counting").empty());
}

TEST_F(ErrorUnmountGuiTest, ACancelDuringTheCountdownIsTheOnlyDecision)
{
    window->showFailure(true);
    window->tick();
    window->tick();
    click(window->getCancelButton());
    for (int second = 0; second < 5; ++second)
        window->tick();
    EXPECT_EQ(posted(), std::vector<std::string>{kCancel});
    EXPECT_FALSE(window->isCounting());
}

} // namespace
