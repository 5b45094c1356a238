// The roads on which the suite brings the main program up by itself, with no main program running:
// the service's launcher, started as the console user in the session, starts it as a process of its
// own on the session's display. The machine, the service and the hardware stay with root; the test
// program's side is the user's and looks at the display as the user does: the windows of other
// processes found by title, key strokes through the X test extension, pictures of the screen.
#include "tests/roads/RoadFixture.h"

#include "common/system/DebugLog.h"
#include "devicemodel/NSHMainViewController.h"
#include "platform/shell/ShellFolders.h"

#include <wx/image.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Last: the X headers' macros would clash with the names above.
#include "tests/roads/DisplayServer.h"

namespace {

using namespace roads;
using namespace std::chrono_literals;

// The main window's title.
constexpr const char* kMainTitle = "Nemro Storage Hub";

// The user's log of the suite's programs, on the user's desktop.
std::string userLog()
{
    std::ifstream in(nsh::shell::desktopFolder() / kLogFileName);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line the main program logs once a request has shown its drive on a panel.
std::string shownLine(const std::string& deviceId, int panel)
{
    return "Show panel: the device " + deviceId + " is shown on panel " + std::to_string(panel);
}

// Another process's window gives no sign that it has been painted: its picture is taken a moment
// after it came.
std::string pictureOf(DisplayServer& display, Window window, const std::string& name)
{
    const auto painted = std::chrono::steady_clock::now() + 2s;
    nsh::test::waitFor([&] { return std::chrono::steady_clock::now() >= painted; });
    return display.keepPicture(window, name);
}

struct LaunchedRoad : Road {
    // The pictures are written as PNG files.
    void SetUp() override { wxInitAllImageHandlers(); }
};

// With "Open the configuration window when a device is connected." ticked and no main program
// running, a drive plugged in brings the main program up on its information panel. The session
// names the display the user's side runs on, and the launcher's child gets it.
TEST_F(LaunchedRoad, APluggedDriveBringsTheMainProgramUpOnItsInformation)
{
    walk([&] {
        DisplayServer display;
        ASSERT_TRUE(display.usable()) << "the X test extension's library is needed";
        ASSERT_NO_FATAL_FAILURE(startSuite(nsh::test::defaultMachineFile()));
        ASSERT_TRUE(announced(kUsb3Id));
        const char* own = std::getenv("DISPLAY");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(machineStatus()["session"]["display"], own);
        ASSERT_EQ(display.otherProcessWindow(kMainTitle), 0u) << "a main program runs already";

        ASSERT_TRUE(storePreference(L"Enable Blink", true));
        ASSERT_TRUE(storePreference(kEnableLogsValue, true));
        size_t from = client->lines.size();
        ASSERT_EQ(simulator({"unplug", "usb3"}), 0);
        ASSERT_TRUE(wentAway(kUsb3Id, from));
        from = client->lines.size();
        ASSERT_EQ(simulator({"plug", "usb3"}), 0);
        ASSERT_TRUE(announced(kUsb3Id, from));

        Window main = 0;
        ASSERT_TRUE(nsh::test::waitFor([&] { return (main = display.otherProcessWindow(kMainTitle)) != 0; }, 90s))
            << "no main window came up; the user's log:\n"
            << userLog();
        EXPECT_TRUE(nsh::test::waitFor([&] { return userLog().find(shownLine(kUsb3Id, kPanelInfo)) != std::string::npos; },
                                       90s))
            << userLog();
        EXPECT_FALSE(pictureOf(display, main, "road-plugged-drive-starts-main-program").empty());
    });
}

} // namespace
