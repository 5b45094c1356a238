// The roads on which the suite brings the main program up by itself, with no main program running:
// the service's launcher, started as the console user in the session, starts it as a process of its
// own on the session's display. The machine, the service and the hardware stay with root; the test
// program's side is the user's and looks at the display as the user does: the windows of other
// processes found by title, key strokes through the X test extension, pictures of the screen.
#include "tests/roads/RoadFixture.h"

#include "app/support/ManagedDisplay.h"

#include "common/system/DebugLog.h"
#include "common/system/RequestOrder.h"
#include "ui/NMNotificationWindow.h"
#include "devicemodel/NSHMainViewController.h"
#include "platform/shell/ShellFolders.h"

#include <wx/image.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <sys/wait.h>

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

// The pid of the user's running program named NAME (the main program, the status item), or -1.
pid_t runningProgram(const fs::path& root, const std::string& name)
{
    for (pid_t pid : nsh::test::processesUnderRoot(root)) {
        std::error_code error;
        const fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && program.filename() == name)
            return pid;
    }
    return -1;
}

// The show requests the user's log holds; defined after the fixture, which uses it.
std::string shownRequests();

struct LaunchedRoad : Road {
    // The pictures are written as PNG files.
    void SetUp() override { wxInitAllImageHandlers(); }

    // The default machine with a second k7, "k7b" (a serial of its own), written in the user's
    // folder; the first k7 plugged in or not.
    static fs::path twoK7Machine(bool k7Plugged)
    {
        return editedMachine(userFolder(), "two-k7", [k7Plugged](nlohmann::json& m) {
            nlohmann::json second;
            for (auto& d : m["drives"])
                if (d["name"] == "k7") {
                    second = d;
                    d["plugged"] = k7Plugged;
                }
            second["name"] = "k7b";
            second["serial"] = "K7E0000002";
            m["drives"].push_back(second);
        });
    }
    // The id the service gives k7b, once it serves it; empty when it does not.
    std::string secondK7()
    {
        const std::set<std::string> others = {kZephyrId, "0030E0F4E0A01234", kComboButtonId, kUsb3Id, kK7Id};
        std::string k7b;
        client->waitUntil([&] {
            for (const std::string& line : presentDevices()) {
                const std::string id = line.substr(0, line.find(' '));
                if (!others.count(id) && line.find("(no answer)") == std::string::npos)
                    k7b = id;
            }
            return !k7b.empty();
        });
        return k7b;
    }

    // The unlock window of a second k7, "k7b", is being typed in (its login and Tab) when the k7
    // is plugged in: the main program the launcher brings up for the k7 shows below the unlock
    // window, without the keyboard. The password and Return typed next reach the unlock window,
    // which unlocks k7b; the k7 keeps its name. The pictures are named after PICTURE.
    void walkUnlockWhileAPluggedDriveComesUp(const std::string& picture)
    {
        DisplayServer display;
        ASSERT_TRUE(display.usable()) << "the X test extension's library is needed";
        ASSERT_NO_FATAL_FAILURE(startSuite(twoK7Machine(false)));
        const std::string k7b = secondK7();
        ASSERT_FALSE(k7b.empty());
        ASSERT_EQ(ask(k7b, "Command_AddUser", {"chief", "Pass-word9", "1", "0", ""}), "1");
        ASSERT_EQ(ask(k7b, "Command_Lock"), "1");
        ASSERT_EQ(driveStatus("k7b")["firmwareState"]["lockState"], "locked");

        // The status item's unlock window for k7b, as a press of its button brings it up.
        ASSERT_EQ(launcher({"Execute", "com.nemro.EventsActions.storagehub", "LockUnlock", k7b}), 0);
        pid_t statusItem = -1;
        Window unlock = 0;
        ASSERT_TRUE(nsh::test::waitFor([&] {
            statusItem = runningProgram(root.path(), "NemroStorageHubStatusItem");
            return statusItem > 0 && (unlock = display.windowOf(kMainTitle, statusItem)) != 0;
        }, 60s));
        display.type(unlock, "chief\t");

        // The k7 plugged in, with "Open the configuration window when a device is connected."
        ASSERT_TRUE(storePreference(L"Enable Blink", true));
        ASSERT_TRUE(storePreference(kEnableLogsValue, true));
        size_t from = client->lines.size();
        ASSERT_EQ(simulator({"plug", "k7"}), 0);
        ASSERT_TRUE(announced(kK7Id, from));
        const nlohmann::json name = driveStatus("k7")["firmwareState"]["name"];
        ASSERT_TRUE(name.is_string());
        pid_t mainProgram = -1;
        Window main = 0;
        ASSERT_TRUE(nsh::test::waitFor([&] {
            mainProgram = runningProgram(root.path(), "NemroStorageHub");
            return mainProgram > 0 && (main = display.windowOf(kMainTitle, mainProgram)) != 0;
        }, 90s)) << userLog();
        ASSERT_TRUE(nsh::test::waitFor([&] { return userLog().find(shownLine(kK7Id, kPanelInfo)) != std::string::npos; },
                                       90s))
            << userLog();
        EXPECT_TRUE(display.stackedAbove(unlock, main)) << "the main window came over the unlock window";

        // The user goes on typing where the keyboard was: the password and Return, which answers as
        // OK does in the unlock window.
        EXPECT_FALSE(pictureOf(display, display.rootWindow(), picture + "-before-password").empty());
        display.press("Pass-word9\r");
        EXPECT_TRUE(nsh::test::waitFor([&] { return driveStatus("k7b")["firmwareState"]["lockState"] == "unlocked"; },
                                       60s))
            << driveStatus("k7b")["firmwareState"].dump();
        // The name the drive keeps is its own (a drive without one is given its model's by the
        // main program), never what was typed for the other drive.
        const nlohmann::json kept = driveStatus("k7")["firmwareState"]["name"];
        EXPECT_NE(kept, "Pass-word9");
        EXPECT_TRUE(kept == name || kept == "k7 Enterpr") << kept;
        EXPECT_FALSE(pictureOf(display, main, picture + "-main-window").empty());
    }

    // Two k7 drives with users, unlocked; the status item running with both listed. The launcher,
    // as a press of each drive's button does, has the status item lock "k7b", whose dismount the
    // machine slows (5 s a control call), and then the k7, which waits its turn in the lock window.
    // The service is stopped ("nemro_sh_service stop") meanwhile, so that k7b's lock finds no
    // service, and then started again. The k7b's run ends at once as not locked, the k7's runs once
    // the new service answers and locks it; the window tells how k7b's ended and the user's Escape
    // closes it. The pictures are named after PICTURE.
    void walkLockWhileTheServiceRestarts(const std::string& picture)
    {
        DisplayServer display;
        ASSERT_TRUE(display.usable()) << "the X test extension's library is needed";
        ASSERT_NO_FATAL_FAILURE(startSuite(twoK7Machine(true)));
        const std::string k7b = secondK7();
        ASSERT_FALSE(k7b.empty());
        for (const std::string& id : {std::string(kK7Id), k7b})
            ASSERT_EQ(ask(id, "Command_AddUser", {"chief", "Pass-word9", "1", "0", ""}), "1");
        ASSERT_EQ(driveStatus("k7")["firmwareState"]["lockState"], "unlocked");
        ASSERT_EQ(driveStatus("k7b")["firmwareState"]["lockState"], "unlocked");

        // The status item, as the session starts it, with both drives listed.
        const pid_t statusItem = startStatusItem({kK7Id, k7b});
        ASSERT_GT(statusItem, 0) << userLog();
        auto logged = [&](const std::string& text) { return userLog().find(text) != std::string::npos; };

        // k7b's lock is asked, then the k7's behind it; the service goes while k7b's dismount
        // runs, and k7b's lock finds no service to take it.
        ASSERT_EQ(simulator({"fault", "--drive", "k7b", "--call", "control", "--delay-ms", "5000"}), 0);
        ASSERT_EQ(launcher({"Execute", "com.nemro.EventsActions.storagehub", "LockUnlock", k7b}), 0);
        ASSERT_EQ(launcher({"Execute", "com.nemro.EventsActions.storagehub", "LockUnlock", kK7Id}), 0);
        Window lock = 0;
        ASSERT_TRUE(nsh::test::waitFor([&] { return (lock = display.windowOf(kMainTitle, statusItem)) != 0; }, 60s));
        EXPECT_FALSE(pictureOf(display, lock, picture + "-two-asked").empty());
        ASSERT_FALSE(logged("the lock of " + k7b + " was sent")) << "k7b's dismount was not slowed";
        stopService();
        ASSERT_TRUE(nsh::test::waitFor([&] {
            return logged("Command_Lock could not be sent") || logged("the lock of " + k7b + " was sent");
        }, 300s)) << userLog();
        EXPECT_FALSE(pictureOf(display, lock, picture + "-no-service").empty());

        // "nemro_sh_service start": the k7's turn comes and it locks; k7b stays unlocked.
        ASSERT_EQ(simulator({"fault", "clear"}), 0);
        ASSERT_NO_FATAL_FAILURE(startService());
        EXPECT_TRUE(nsh::test::waitFor([&] { return driveStatus("k7")["firmwareState"]["lockState"] == "locked"; }, 90s))
            << userLog();
        EXPECT_EQ(driveStatus("k7b")["firmwareState"]["lockState"], "unlocked");
        // The window stays to tell how k7b's run ended, and the user's Escape closes it.
        ASSERT_TRUE(nsh::test::waitFor([&] { return logged("the drives not locked are told"); }, 60s)) << userLog();
        ASSERT_TRUE(nsh::test::waitFor([&] { return (lock = display.windowOf(kMainTitle, statusItem)) != 0; }, 30s));
        EXPECT_FALSE(pictureOf(display, lock, picture + "-told").empty());
        display.type(lock, "\x1b");
        EXPECT_TRUE(nsh::test::waitFor([&] { return display.windowOf(kMainTitle, statusItem) == 0; }, 30s)) << userLog();
    }

    // Drives arriving while the main program starts: the launcher's run for the first starts it with
    // its request, and each later run finds it running and starts an instance that hands its request
    // on once the window stands. Nothing orders those instances: here the third arrival's hands its
    // request on first and the second's after it. The window ends on the third drive, whose request
    // was made last, and the second's, made before it, is left. The main program and the instances
    // are the user's, started as the launcher starts them, with the making times the launcher's runs
    // give.
    void walkRequestsForwardedOutOfOrder(const std::string& picture)
    {
        DisplayServer display;
        ASSERT_TRUE(display.usable()) << "the X test extension's library is needed";
        ASSERT_NO_FATAL_FAILURE(startSuite(nsh::test::defaultMachineFile()));
        ASSERT_TRUE(storePreference(kEnableLogsValue, true));
        ASSERT_TRUE(client->waitUntil([&] { return presentDevices().size() >= 4; }));
        const fs::path program = programFolder() / "NemroStorageHub";
        auto arguments = [](const std::string& id, uint64_t made) {
            return std::vector<std::string>{"--request", std::to_string(kCopyDataShowInfo), id, kMadeOption,
                                            madeTimeText(made)};
        };
        const uint64_t first = requestMadeNow();
        const uint64_t second = requestMadeNow() + 1;
        const uint64_t third = requestMadeNow() + 2;
        // The first holds the program's one instance once its window comes; its start goes on.
        ASSERT_GT(kindstest::spawn(program, arguments(kUsb3Id, first)), 0);
        ASSERT_TRUE(nsh::test::waitFor([&] { return display.otherProcessWindow(kMainTitle) != 0; }, 90s))
            << "the main program showed no window; the user's log:\n" << userLog();
        // An instance that found the program running ends once it has handed its request on.
        auto handOn = [&](const std::string& id, uint64_t made) {
            const pid_t instance = kindstest::spawn(program, arguments(id, made));
            ASSERT_GT(instance, 0);
            int status = 0;
            const bool ended = nsh::test::waitFor([&] { return ::waitpid(instance, &status, WNOHANG) == instance; }, 90s);
            if (!ended)
                ::kill(instance, SIGKILL);
            ASSERT_TRUE(ended) << "the instance for " << id << " did not end; the user's log:\n" << userLog();
            EXPECT_TRUE(WIFEXITED(status)) << status;
        };
        ASSERT_NO_FATAL_FAILURE(handOn(kZephyrId, third));
        ASSERT_NO_FATAL_FAILURE(handOn(kComboButtonId, second));

        auto logged = [&](const std::string& text) { return userLog().find(text) != std::string::npos; };
        EXPECT_TRUE(nsh::test::waitFor([&] {
            return logged(std::string("the request for ") + kComboButtonId + " was made before the one taken last");
        }, 60s)) << "what was shown:\n" << shownRequests();
        EXPECT_TRUE(nsh::test::waitFor([&] { return logged(shownLine(kZephyrId, kPanelInfo)); }, 90s))
            << "what was shown:\n" << shownRequests();
        EXPECT_FALSE(logged(shownLine(kComboButtonId, kPanelInfo))) << "what was shown:\n" << shownRequests();
        Window main = display.otherProcessWindow(kMainTitle);
        ASSERT_NE(main, 0u);
        EXPECT_FALSE(pictureOf(display, main, picture).empty());
    }

    // The status item, as the session starts it, with the drives IDS listed; its pid.
    pid_t startStatusItem(const std::vector<std::string>& ids)
    {
        if (!storePreference(kEnableLogsValue, true) ||
            kindstest::spawn(programFolder() / "NemroStorageHubStatusItem", {}) <= 0)
            return -1;
        const bool listed = nsh::test::waitFor([&] {
            return std::all_of(ids.begin(), ids.end(), [](const std::string& id) {
                return userLog().find("DeviceArrayController: " + id + " is listed") != std::string::npos;
            });
        }, 90s);
        return listed ? runningProgram(root.path(), "NemroStorageHubStatusItem") : -1;
    }
};

struct LaunchedRoadUnderOpenbox : nsh::test::UnderWindowManager<LaunchedRoad> {};

// What the user's log says of the requests to show a drive, for a road that failed to see one.
std::string shownRequests()
{
    std::istringstream log(userLog());
    std::string seen;
    for (std::string line; std::getline(log, line);)
        if (line.find("Show panel:") != std::string::npos || line.find("open Nemro Storage Hub") != std::string::npos)
            seen += line + "\n";
    return seen.empty() ? std::string("no request was shown\n") : seen;
}

// With "Open the configuration window when a device is connected." ticked and no main program
// running, a drive plugged in brings the main program up on its information panel. The session
// names the display the user's side runs on, and the launcher's child gets it.
//
// The road starts from a service whose start-up is over: the service asks the user's preference
// for each drive present at its start, and for each drive that arrives, on one thread, in the order
// the drives came. A drive plugged in while the preference is still unticked, and the service's
// answer after its announcement, let the start-up's runs end before the preference is ticked; a
// start-up run that still reads it ticked on a loaded machine comes before the usb3's, so the usb3's
// request is the last one the main program is given and its information panel is still shown.
TEST_F(LaunchedRoad, APluggedDriveBringsTheMainProgramUpOnItsInformation)
{
    walk([&] {
        DisplayServer display;
        ASSERT_TRUE(display.usable()) << "the X test extension's library is needed";
        ASSERT_NO_FATAL_FAILURE(startSuite(nsh::test::defaultMachineFile()));
        ASSERT_TRUE(storePreference(kEnableLogsValue, true));
        ASSERT_TRUE(client->waitUntil([&] {
            const std::vector<std::string> present = presentDevices();
            return std::any_of(present.begin(), present.end(),
                               [](const std::string& line) { return line.rfind(kUsb3Id, 0) == 0; });
        }));
        const char* own = std::getenv("DISPLAY");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(machineStatus()["session"]["display"], own);

        auto replugUsb3 = [&] {
            size_t from = client->lines.size();
            ASSERT_EQ(simulator({"unplug", "usb3"}), 0);
            ASSERT_TRUE(wentAway(kUsb3Id, from));
            from = client->lines.size();
            ASSERT_EQ(simulator({"plug", "usb3"}), 0);
            ASSERT_TRUE(announced(kUsb3Id, from));
        };
        ASSERT_NO_FATAL_FAILURE(replugUsb3());
        // The service answers after the arrival's announcement; a loaded machine may take its time.
        bool answered = false;
        for (int attempt = 0; attempt < 4 && !answered; ++attempt)
            answered = client->barrier();
        ASSERT_TRUE(answered) << "the service did not answer after the usb3's arrival";
        ASSERT_EQ(display.otherProcessWindow(kMainTitle), 0u)
            << "a main program runs already; what it was asked to show:\n" << shownRequests();

        ASSERT_TRUE(storePreference(L"Enable Blink", true));
        ASSERT_NO_FATAL_FAILURE(replugUsb3());

        Window main = 0;
        ASSERT_TRUE(nsh::test::waitFor([&] { return (main = display.otherProcessWindow(kMainTitle)) != 0; }, 90s))
            << "no main window came up; what was shown:\n" << shownRequests() << "the user's log:\n" << userLog();
        EXPECT_TRUE(nsh::test::waitFor([&] { return userLog().find(shownLine(kUsb3Id, kPanelInfo)) != std::string::npos; },
                                       90s))
            << "the usb3 was not shown; what was shown:\n" << shownRequests() << "the user's log:\n" << userLog();
        EXPECT_FALSE(pictureOf(display, main, "road-plugged-drive-starts-main-program").empty());
    });
}

TEST_F(LaunchedRoad, RequestsHandedOnOutOfOrderEndOnTheDriveAskedForLast)
{
    walk([&] { walkRequestsForwardedOutOfOrder("road-requests-out-of-order"); });
}

TEST_F(LaunchedRoadUnderOpenbox, RequestsHandedOnOutOfOrderEndOnTheDriveAskedForLast)
{
    walk([&] { walkRequestsForwardedOutOfOrder("road-requests-out-of-order-managed"); });
}

TEST_F(LaunchedRoad, APasswordTypedWhileAPluggedDriveComesUpReachesOnlyTheUnlockWindow)
{
    walk([&] { walkUnlockWhileAPluggedDriveComesUp("road-unlock-while-plugged"); });
}

TEST_F(LaunchedRoadUnderOpenbox, APasswordTypedWhileAPluggedDriveComesUpReachesOnlyTheUnlockWindow)
{
    walk([&] { walkUnlockWhileAPluggedDriveComesUp("road-unlock-while-plugged-managed"); });
}

TEST_F(LaunchedRoad, ALockAskedWhileTheServiceRestartsEndsAtOnceAndTheNextDriveLocks)
{
    walk([&] { walkLockWhileTheServiceRestarts("road-lock-service-restart"); });
}

TEST_F(LaunchedRoadUnderOpenbox, ALockAskedWhileTheServiceRestartsEndsAtOnceAndTheNextDriveLocks)
{
    walk([&] { walkLockWhileTheServiceRestarts("road-lock-service-restart-managed"); });
}

} // namespace
