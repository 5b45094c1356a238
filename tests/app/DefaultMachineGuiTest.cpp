// The main program's application object against the shipped service on the default machine (the
// machine served by nsh_simulator, the service installed and started as the demo does): every
// drive listed with its picture and a readable label, the tools following the selected drive's
// features, and unplugging the selected drive moving the selection. A screenshot of the main
// window for each drive kind is kept.
#include "app/NSHMainWindow.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "app/support/GuiFixture.h"
#include "app/support/WindowGeometry.h"
#include "common/bus/MessageVocabulary.h"
#include "controls/NMTableColumn.h"
#include "controls/NMToolBar.h"
#include "simulator/TestMachine.h"
#include "system/kinds/ShippedService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

namespace v = vocabulary;

struct DriveKind {
    const char* machineName;
    const char* id;
    std::vector<int> tools; // sorted
};

const DriveKind kDrives[] = {
    {"k7", "97341094210FFD1C", {10, 11, 12, 14}},
    {"zephyr", "0123456789AB", {10, 11, 13, 14}},
    {"combo", "0030E0F4E0A01234", {10, 13, 14}},
    {"combo-button", "NM104C000001", {10, 11, 13, 14}},
    {"usb3", "NM1040000001", {10, 13, 14}},
};

struct DefaultMachineGuiTest : ::testing::Test, nsh::test::GuiFixture {
    void SetUp() override
    {
        ASSERT_TRUE(machine.isReady());
        ASSERT_TRUE(shipped.isRunning());
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(pump([&] {
            return controller()->getReadyDeviceCount() == static_cast<int>(std::size(kDrives)) &&
                   column()->getCount() == static_cast<int>(std::size(kDrives));
        })) << controller()->getReadyDeviceCount();
        settle();
    }
    void TearDown() override { stopApp(); }

    NSHMainWindow* window() const { return app->getMainWindow(); }
    NMTableColumn* column() const { return window()->getDeviceList(); }
    NSHDeviceArrayController* controller() const { return app->getDeviceArrayController(); }
    std::string selectedId() const
    {
        NSHDevice* device = window()->getSelectedDevice();
        return device ? device->getId() : "";
    }
    std::vector<int> sortedTools() const
    {
        std::vector<int> ids = window()->getToolBar()->toolIds();
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    kindstest::RunningMachine machine{nsh::test::defaultMachineFile(), tempRoot.path()};
    kindstest::ShippedService shipped;
};

TEST_F(DefaultMachineGuiTest, EveryDriveListedWithPictureAndLabelAndItsTools)
{
    // The window at its own size: the five rows overflow the column, which scrolls.
    EXPECT_EQ(window()->GetSize(), wxSize(750, 515));
    EXPECT_EQ(nsh::test::unreachableContent(column()), "");
    EXPECT_FALSE(nsh::test::keepScreenshot(window(), "default-machine-main-window").empty());

    std::set<std::string> labels;
    for (const DriveKind& drive : kDrives) {
        window()->selectDevice(drive.id);
        ASSERT_TRUE(pump([&] { return selectedId() == drive.id; })) << drive.machineName;
        settle();
        NMColumnItem* row = column()->getSelectedItem();
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(nsh::test::liesInSight(row, column())) << drive.machineName;
        // A readable label: never empty; drives without a name show their model text.
        const std::string label(row->getLabel().utf8_str());
        EXPECT_FALSE(label.empty()) << drive.machineName;
        NSHDevice* device = window()->getSelectedDevice();
        if (device->getName().empty()) {
            EXPECT_EQ(label, device->getModel().empty() ? device->getSerialNumber() : device->getModel().substr(0, 20));
        }
        labels.insert(label);
        EXPECT_EQ(sortedTools(), drive.tools) << drive.machineName;
        EXPECT_EQ(window()->getToolBar()->selectedToolId(), 10) << drive.machineName;
        EXPECT_FALSE(nsh::test::keepScreenshot(window(), std::string("default-machine-") + drive.machineName).empty());
    }
    EXPECT_EQ(labels.size(), std::size(kDrives)); // the drives can be told apart
}

TEST_F(DefaultMachineGuiTest, UnpluggingTheSelectedDriveMovesTheSelectionUp)
{
    const std::vector<std::string> ids = column()->itemIds();
    ASSERT_EQ(ids.size(), std::size(kDrives));
    // The selected middle row goes: the row above it is selected.
    const std::string middle = ids[2];
    window()->selectDevice(middle);
    ASSERT_TRUE(pump([&] { return selectedId() == middle; }));
    std::string name;
    for (const DriveKind& drive : kDrives)
        if (drive.id == middle)
            name = drive.machineName;
    ASSERT_EQ(kindstest::simulator({"unplug", name}), 0);
    ASSERT_TRUE(pump([&] { return column()->getCount() == static_cast<int>(ids.size()) - 1; }));
    settle();
    EXPECT_EQ(selectedId(), ids[1]);
    EXPECT_EQ(column()->selectedId(), ids[1]);
    // The top row goes: the row below it is selected.
    window()->selectDevice(ids[0]);
    ASSERT_TRUE(pump([&] { return selectedId() == ids[0]; }));
    for (const DriveKind& drive : kDrives)
        if (drive.id == ids[0])
            name = drive.machineName;
    ASSERT_EQ(kindstest::simulator({"unplug", name}), 0);
    ASSERT_TRUE(pump([&] { return column()->getCount() == static_cast<int>(ids.size()) - 2; }));
    settle();
    EXPECT_EQ(selectedId(), ids[1]);
    EXPECT_FALSE(nsh::test::keepScreenshot(window(), "default-machine-after-unplugging").empty());
}

} // namespace
