// The end of a formatting run in the main program under Xvfb: handed over from the worker with the
// run's own drive, it clears that drive's formatting flag, never the selected drive's, and rebuilds
// the security panel. What the worker shows (a refusal, the question after a failed format) is a
// box of the panels', which a test answers, never a dialog that waits for a click.
#include "SecurityGuiSupport.h"

#include "app/NSHMainWindow.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "common/bus/MessageVocabulary.h"
#include "security/NSHGuiFormatHost.h"
#include "security/NSHProgramFormatHost.h"
#include "panels/NSHMessageBox.h"
#include "security/NSHSecurityPanelController.h"

#include <gtest/gtest.h>
#include <wx/timer.h>

#include <atomic>
#include <dlfcn.h>
#include <thread>

namespace {

namespace v = vocabulary;

TEST(FormatEndGuiTest, TheRunsOwnDriveLeavesItsFormattingStateWhateverIsSelected)
{
    nsh::test::GuiFixture fixture;
    fixture.service.addDrive(nsh::test::standardDrive(v::kTypeK7Enterprise, "K7A"), false);
    fixture.service.addDrive(nsh::test::standardDrive(v::kTypeK7Enterprise, "K7B"), false);
    fixture.service.start();
    ASSERT_TRUE(fixture.startApp());
    auto* devices = fixture.app->getDeviceArrayController();
    ASSERT_TRUE(fixture.pump([&] { return devices->getReadyDeviceCount() == 2; }));
    NSHMainWindow* window = fixture.app->getMainWindow();
    window->selectDevice("K7B");
    ASSERT_TRUE(fixture.pump([&] { return window->getSelectedDevice() && window->getSelectedDevice()->getId() == "K7B"; }));
    window->selectTool(12);
    ASSERT_TRUE(fixture.pump([&] { return window->getCurrentPanel() == 12; }));
    devices->findDevice("K7A")->setFormatting(true);
    devices->findDevice("K7B")->setFormatting(true);

    // The worker of K7A's run announces its end; the selected K7B keeps its run.
    auto host = makeProgramFormatHost();
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        host->formatEnded("K7A", true);
        ended = true;
    });
    ASSERT_TRUE(fixture.pump([&] { return ended.load(); }));
    worker.join();
    EXPECT_FALSE(devices->findDevice("K7A")->isFormatting());
    EXPECT_TRUE(devices->findDevice("K7B")->isFormatting());
    EXPECT_TRUE(window->getSecurityPanel()->IsShown());

    // A drive that went before its run's end: nothing else changes.
    formatRunEnded("GONE");
    EXPECT_TRUE(devices->findDevice("K7B")->isFormatting());
    host->close();
}

// A box shown past the panels' handler is the display toolkit's own dialog, waiting for a click
// that never comes in a test: every such dialog is answered No a moment after it came, and
// counted, so that the test fails where it would otherwise hang.
class StrayDialogs {
public:
    StrayDialogs()
    {
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { m_answered += answerOpenDialogs(); });
        m_timer.Start(1000);
    }
    int answered() const { return m_answered; }

private:
    static int answerOpenDialogs()
    {
        struct List {
            void* data;
            List* next;
            List* previous;
        };
        using Toplevels = List* (*)();
        using GetType = unsigned long (*)();
        using IsA = int (*)(void*, unsigned long);
        using Respond = void (*)(void*, int);
        using Free = void (*)(List*);
        static auto toplevels = reinterpret_cast<Toplevels>(dlsym(RTLD_DEFAULT, "gtk_window_list_toplevels"));
        static auto dialogType = reinterpret_cast<GetType>(dlsym(RTLD_DEFAULT, "gtk_dialog_get_type"));
        static auto isA = reinterpret_cast<IsA>(dlsym(RTLD_DEFAULT, "g_type_check_instance_is_a"));
        static auto respond = reinterpret_cast<Respond>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
        static auto freeList = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "g_list_free"));
        if (!toplevels || !dialogType || !isA || !respond || !freeList)
            return 0;
        constexpr int kResponseNo = -9;
        int count = 0;
        List* all = toplevels();
        for (List* entry = all; entry; entry = entry->next)
            if (isA(entry->data, dialogType())) {
                respond(entry->data, kResponseNo);
                ++count;
            }
        freeList(all);
        return count;
    }

    wxTimer m_timer;
    int m_answered = 0;
};

TEST(FormatEndGuiTest, TheWorkersBoxesAreThePanelsOwnAndTheQuestionsAnswerReturnsToIt)
{
    nsh::test::GuiFixture fixture;
    fixture.service.start();
    ASSERT_TRUE(fixture.startApp());
    StrayDialogs stray;
    std::vector<NSHShownMessage> shown;
    int answer = wxNO;
    setPanelMessageHandler([&](const NSHShownMessage& message) {
        shown.push_back(message);
        return answer;
    });
    auto host = makeProgramFormatHost();
    struct Restore {
        std::shared_ptr<NSHGuiFormatHost> host;
        ~Restore()
        {
            host->close();
            setPanelMessageHandler(nullptr);
        }
    } restore{host};
    for (int given : {wxYES, wxNO}) {
        SCOPED_TRACE(given == wxYES ? "Yes" : "No");
        answer = given;
        shown.clear();
        std::atomic<bool> done{false};
        bool reformat = given != wxYES;
        std::thread worker([&] {
            host->inform(kRefusalText);
            reformat = host->askReformat({});
            done = true;
        });
        const bool finished = fixture.pump([&] { return done.load(); });
        if (!finished)
            host->close(); // the worker's wait ends at once
        worker.join();
        ASSERT_TRUE(finished);
        EXPECT_EQ(stray.answered(), 0) << "a box past the panels' handler waited for a click";
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].text, kRefusalText);
        EXPECT_EQ(shown[0].caption, "Nemro Storage Hub");
        EXPECT_EQ(shown[0].style, wxOK | wxICON_INFORMATION);
        EXPECT_EQ(shown[1].text, "The format step has failed.\nDo you want to re-format?");
        EXPECT_EQ(shown[1].caption, "Nemro Storage Hub");
        EXPECT_EQ(shown[1].style, wxYES_NO | wxICON_INFORMATION);
        EXPECT_EQ(reformat, given == wxYES);
    }
}

} // namespace
