// The roads through the main program's windows, under Xvfb: the main program runs in this test
// process (its application object started as the toolkit starts it) beside the shipped programs,
// so the service, the launcher and the status item it starts are the real ones; the machine and
// the service are their own processes under the test's NSH_ROOT. A drive plugged in opens the
// main program on its information panel; a drive pulled out leaves its list.
#include "app/support/GuiFixture.h"
#include "tests/roads/RoadFixture.h"

#include "app/NSHMainWindow.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"

#include "panels/NSHInfoPanel.h"

#include <wx/textctrl.h>

namespace {

using namespace roads;

// What the information panel shows of the drive: its name, model, serial number and capacity.
// False while the panel has not filled in its serial number and capacity yet.
bool showsIdentity(NSHInfoPanel* info)
{
    if (info->valueText("serial").empty() || info->valueText("diskSize").empty())
        return false;
    EXPECT_NE(info->valueText("serial").ToStdString().find(kUsb3Id), std::string::npos) << info->valueText("serial");
    EXPECT_FALSE(info->valueText("model").empty());
    EXPECT_NE(info->valueText("diskSize").ToStdString().find("TB"), std::string::npos) << info->valueText("diskSize");
    EXPECT_FALSE(info->nameField()->GetValue().empty());
    return true;
}

struct GuiRoad : ::testing::Test, nsh::test::GuiFixture {
    std::unique_ptr<kindstest::RunningMachine> machine;
    std::unique_ptr<ShippedService> service;

    NSHMainWindow* window() const { return app->getMainWindow(); }
    std::string selectedId() const
    {
        NSHDevice* device = window()->getSelectedDevice();
        return device ? device->getId() : "";
    }
    // Runs the loop until the condition holds: each drive's arrival runs the launcher in the service
    // and in the main program, so a loaded machine is given long.
    bool waitLong(const std::function<bool()>& done)
    {
        for (int i = 0; i < 6; ++i)
            if (pump(done))
                return true;
        return false;
    }
    int readyDrives() const { return app->getDeviceArrayController()->getReadyDeviceCount(); }

    // The machine, then the main program (it retries its registration until the service answers),
    // then the service; "Open the configuration window when a device is connected" is on.
    void startSuite(const fs::path& machineFile)
    {
        ASSERT_TRUE(storePreference(L"Enable Blink", true));
        machine = std::make_unique<kindstest::RunningMachine>(machineFile, tempRoot.path());
        ASSERT_TRUE(machine->isReady());
        ASSERT_TRUE(startApp());
        service = std::make_unique<ShippedService>(programFolder());
        ASSERT_TRUE(service->isRunning());
    }
    void TearDown() override
    {
        stopApp();
        service.reset();
        machine.reset();
    }
};

TEST_F(GuiRoad, ADrivePluggedInOpensTheMainProgramOnItsInformationAndLeavesWhenPulledOut)
{
    fs::path file = editedMachine(tempRoot.path(), "usb3-out", [](nlohmann::json& m) {
        for (auto& d : m["drives"])
            if (d["name"] == "usb3")
                d["plugged"] = false;
    });
    ASSERT_NO_FATAL_FAILURE(startSuite(file));
    ASSERT_TRUE(waitLong([&] { return readyDrives() == 4; }));

    ASSERT_EQ(simulator({"plug", "usb3"}), 0);
    // The service announces it and has the launcher bring the main program to its information.
    ASSERT_TRUE(waitLong([&] { return readyDrives() == 5 && selectedId() == kUsb3Id && window()->getCurrentPanel() == 10; }));
    settle();
    nsh::test::keepScreenshot(window(), "road-plugged-drive-information");
    ASSERT_TRUE(waitLong([&] { return showsIdentity(window()->getInfoPanel()); }));

    // Pulled out: it leaves the list and the selection moves to a drive still there.
    ASSERT_EQ(simulator({"unplug", "usb3"}), 0);
    ASSERT_TRUE(waitLong([&] { return readyDrives() == 4 && selectedId() != kUsb3Id; }));
    EXPECT_FALSE(selectedId().empty());
}

} // namespace
