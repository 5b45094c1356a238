// The end of a formatting run in the main program under Xvfb: handed over from the worker with the
// run's own drive, it clears that drive's formatting flag, never the selected drive's, and rebuilds
// the security panel.
#include "SecurityGuiSupport.h"

#include "app/NSHMainWindow.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "common/bus/MessageVocabulary.h"
#include "security/NSHProgramFormatHost.h"
#include "security/NSHSecurityPanelController.h"

#include <gtest/gtest.h>

#include <atomic>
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

} // namespace
