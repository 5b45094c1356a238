// The roads a user takes through the suite, on the simulated machine with the shipped service and
// the real launcher: the eSATA driver package on a machine whose k7 has nothing preset; a drive
// plugged in and announced; a name, a standby delay and the buzzer reaching the firmware and
// lasting over restarts of the service and of the machine; a button press running the chosen
// action, and nothing with the button switched off; drives pulled out in the middle of each. Each
// is walked by the console user, an ordinary account, beside the service of the system account.
#include "tests/roads/RoadFixture.h"

#include <sys/stat.h>

namespace {

using namespace roads;

std::vector<std::string> linesOf(const fs::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(Road, TheEsataPackageOnAMachineWithoutPresetsGivesTheServiceItsK7ThroughTheFilterDriver)
{
    walk([&] {
        // The machine has never seen the package: no driver installed, and the k7's disk has neither
        // the filter nor an access method. Its disks were installed long before (so the package's
        // grab, not the machine's installing of new devices, takes the k7 over); the usb3 is new
        // and stays out until the package is in (see below).
        fs::path file = editedMachine(userFolder(), "bare-k7", [](nlohmann::json& m) {
            m.erase("installedDrivers");
            nlohmann::json kept = nlohmann::json::array();
            for (auto& d : m["drives"]) {
                if (d["name"] == "system" || d["name"] == "k7") {
                    d.erase("deviceProperties");
                    d["deviceKeyValues"] = {{"ConfigFlags", 0}};
                    kept.push_back(d);
                } else if (d["name"] == "usb3") {
                    d["plugged"] = false;
                    kept.push_back(d);
                }
            }
            m["drives"] = kept;
        });
        ASSERT_NO_FATAL_FAILURE(startSuite(file));
        EXPECT_EQ(driveStatus("k7")["stack"], nlohmann::json::parse(R"(["disk", "port"])"));
        EXPECT_TRUE(presentDevices().empty());

        // The package's own installer, run by an administrator: the driver, its co-installer, and the
        // present eSATA disk grabbed; the disk's stack is rebuilt with the filter and the service meets
        // the drive anew.
        const nlohmann::json installed = nsh::test::askRootSide(
            {{"op", "administrator-run"}, {"program", "telmu_package_installer"}, {"arguments", {"install"}}});
        ASSERT_EQ(installed.value("status", -1), 0) << installed.value("output", "");
        // The installation rebuilds the k7's stack more than once (the driver's install, then the
        // grab), and the service may hear those removals and arrivals after the installer has
        // ended: it may announce the k7 of a stack already gone, then see it go and come again. It
        // handles the machine's device events in order, so a drive plugged after the installer is
        // announced only once the k7's last stack has been met. (The usb3's own first install may
        // take it away and back again meanwhile: only the k7 is looked at.)
        ASSERT_EQ(simulator({"plug", "usb3"}), 0);
        ASSERT_TRUE(announced(kUsb3Id)) << ::testing::PrintToString(client->lines);
        std::vector<std::string> k7s;
        for (const std::string& present : presentDevices())
            if (present.rfind(kUsb3Id, 0) != 0)
                k7s.push_back(present);
        EXPECT_EQ(k7s, std::vector<std::string>{std::string(kK7Id) + " k7Entreprise 4192"});
        nlohmann::json k7 = driveStatus("k7");
        EXPECT_EQ(k7["stack"], nlohmann::json::parse(R"(["TELMUDRV", "disk", "port"])")) << k7.dump();
        EXPECT_TRUE(k7["deviceProperties"]["deviceKey"].contains("TELMU_METHOD")) << k7.dump();

        // The drive is used through the filter driver: its features, and a name that reaches its firmware.
        EXPECT_EQ(ask(kK7Id, "Command_GetDeviceFeatures"),
                  "k7Entreprise IdentificationFeatures ButtonFeatures RAIDModeFeature LockFeatures UserFeatures");
        EXPECT_EQ(ask(kK7Id, "Command_SetDeviceName", {"Office k7"}), "1");
        EXPECT_TRUE(client->waitFor("notified: Notification_DeviceNameChanged " + std::string(kK7Id)));
        EXPECT_EQ(ask(kK7Id, "Command_GetDeviceName"), "Office k7");
        EXPECT_EQ(driveStatus("k7")["firmwareState"]["name"], "Office k7") << driveStatus("k7").dump();
    });
}

TEST_F(Road, ADrivePluggedInIsAnnouncedWithWhatItsInformationShows)
{
    walk([&] {
        fs::path file = editedMachine(userFolder(), "usb3-out", [](nlohmann::json& m) {
            for (auto& d : m["drives"])
                if (d["name"] == "usb3")
                    d["plugged"] = false;
        });
        ASSERT_NO_FATAL_FAILURE(startSuite(file));
        ASSERT_EQ(presentDevices().size(), 4u);

        ASSERT_EQ(simulator({"plug", "usb3"}), 0);
        ASSERT_TRUE(client->waitFor(std::string("notified: Notification_DeviceAppeared ") + kUsb3Id + " Usb3Device 4160"));
        // What the information panel asks of a new drive: its identity, name and capacity.
        std::optional<std::string> info = ask(kUsb3Id, "Command_GetDeviceInfo");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->rfind(kUsb3Id, 0), 0u) << *info;
        EXPECT_NE(info->find(" 4160 14940 \\\\?\\USBSTOR#"), std::string::npos) << *info;
        EXPECT_EQ(ask(kUsb3Id, "Command_GetDeviceSize"), "1000000000000");
        EXPECT_TRUE(ask(kUsb3Id, "Command_GetDeviceName").has_value());
        EXPECT_EQ(ask(kUsb3Id, "Command_GetDiskNumber"), std::to_string(driveStatus("usb3")["diskNumber"].get<int>()));
        EXPECT_EQ(presentDevices().size(), 5u);
    });
}

TEST_F(Road, ANameAStandbyDelayAndTheBuzzerReachTheFirmwareAndLastOverRestarts)
{
    walk([&] {
        ASSERT_NO_FATAL_FAILURE(startSuite(nsh::test::defaultMachineFile()));
        // What the information and eco-management panels send, and store for the user through the
        // launcher, so that the service applies them again when the drive next arrives.
        EXPECT_EQ(ask(kComboButtonId, "Command_SetDeviceName", {"Office"}), "1");
        EXPECT_EQ(ask(kComboButtonId, "Command_EcoManagementStatus", {"1", "30"}), "0");
        EXPECT_EQ(ask(kComboButtonId, "Command_BuzzerStatus", {"0"}), "0");
        std::vector<std::string> lines;
        EXPECT_EQ(launcher({"SetEcoStatus", kComboButtonId, "true", "30"}, &lines), 0);
        EXPECT_EQ(lines, std::vector<std::string>{"*OK*"});
        EXPECT_EQ(launcher({"SetBuzzerStatus", kComboButtonId, "false"}, &lines), 0);
        EXPECT_EQ(lines, std::vector<std::string>{"*OK*"});

        auto expectKept = [&](const char* when) {
            SCOPED_TRACE(when);
            nlohmann::json combo = driveStatus("combo-button")["firmwareState"];
            EXPECT_EQ(combo["name"], "Office") << combo.dump();
            // 30 minutes is the ATA standby code F1h.
            EXPECT_EQ(combo["standbyTimer"], 241) << combo.dump();
            EXPECT_EQ(combo["eco"], "on") << combo.dump();
            EXPECT_EQ(combo["buzzer"], "off") << combo.dump();
            EXPECT_EQ(ask(kComboButtonId, "Command_GetDeviceName"), "Office");
            std::vector<std::string> stored;
            EXPECT_EQ(launcher({"GetEcoStatus", kComboButtonId}, &stored), 0);
            EXPECT_EQ(stored, (std::vector<std::string>{"*OK*", "true", "30"}));
            EXPECT_EQ(launcher({"GetBuzzerStatus", kComboButtonId}, &stored), 0);
            EXPECT_EQ(stored, (std::vector<std::string>{"*OK*", "false"}));
        };
        expectKept("set");
        stopService();
        ASSERT_NO_FATAL_FAILURE(startService());
        expectKept("after the service's restart");
        ASSERT_NO_FATAL_FAILURE(restartMachine());
        expectKept("after the machine's restart");
    });
}

class ButtonRoad : public Road {
protected:
    // A program of the user's own, chosen as the custom action: it notes each run in its file.
    fs::path userProgram(const std::string& name)
    {
        fs::path program = userFolder() / (name + ".sh");
        std::ofstream(program) << "#!/bin/sh\necho ran >> '" << (userFolder() / (name + ".runs")).string() << "'\n";
        chmod(program.c_str(), 0755);
        return program;
    }
    size_t runsOf(const std::string& name) { return linesOf(userFolder() / (name + ".runs")).size(); }
    // Waits until the program NAME has run TIMES times (the launcher starts it once the service
    // timed the press, so a loaded machine is given long).
    bool ran(const std::string& name, size_t times)
    {
        return nsh::test::waitFor([&] { return runsOf(name) >= times; }, std::chrono::seconds(90));
    }
    // Chooses PROGRAM for a click on DEVICE, as the shortcut panel stores it, and for a long click
    // too: a click held on a loaded machine may be timed as either.
    void choose(const std::string& device, const fs::path& program)
    {
        for (const char* event : {"Event_ButtonClicked", "Event_ButtonClicked_Long"}) {
            std::vector<std::string> lines;
            ASSERT_EQ(launcher({"SetEventAction", device, event, "com.Nemro.EventsActions.CustomAction", program.string()},
                               &lines),
                      0);
            ASSERT_EQ(lines, std::vector<std::string>{"*OK*"});
        }
    }
    // Holds the button long enough for two polls, short of a long press, until it is released.
    void click(const std::string& drive)
    {
        ASSERT_EQ(simulator({"press", drive, "--hold", "1"}), 0);
        ASSERT_TRUE(nsh::test::waitFor([&] { return driveStatus(drive)["button"]["held"] == false; }));
    }
};

TEST_F(ButtonRoad, APressRunsTheChosenActionAndNothingRunsWithTheButtonSwitchedOff)
{
    walk([&] {
        ASSERT_NO_FATAL_FAILURE(startSuite(nsh::test::defaultMachineFile()));
        ASSERT_NO_FATAL_FAILURE(choose(kZephyrId, userProgram("zephyr")));
        ASSERT_NO_FATAL_FAILURE(choose(kComboButtonId, userProgram("combo")));

        ASSERT_NO_FATAL_FAILURE(click("zephyr"));
        ASSERT_TRUE(ran("zephyr", 1));

        // Switched off, and still off after the service's restart: a press runs nothing. The other
        // drive's press, pressed after this one was released, runs its action well after this one's
        // would have.
        EXPECT_EQ(ask(kZephyrId, "Command_SetDeviceButtonState", {"no"}), "no");
        stopService();
        ASSERT_NO_FATAL_FAILURE(startService());
        EXPECT_EQ(ask(kZephyrId, "Command_GetDeviceButtonState"), "no");
        ASSERT_NO_FATAL_FAILURE(click("zephyr"));
        ASSERT_NO_FATAL_FAILURE(click("combo-button"));
        ASSERT_TRUE(ran("combo", 1));
        EXPECT_EQ(runsOf("zephyr"), 1u);

        EXPECT_EQ(ask(kZephyrId, "Command_SetDeviceButtonState", {"yes"}), "yes");
        ASSERT_NO_FATAL_FAILURE(click("zephyr"));
        ASSERT_TRUE(ran("zephyr", 2));
    });
}

// A drive pulled out while the service works on it: the programs are told it went, nothing the
// drive kept is lost, the service goes on, and the drive is served again once it is back.
TEST_F(ButtonRoad, ADrivePulledOutInTheMiddleGoesCleanlyAndComesBackWithWhatItKept)
{
    walk([&] {
        ASSERT_NO_FATAL_FAILURE(startSuite(nsh::test::defaultMachineFile()));

        struct Case {
            const char* drive;
            const char* id;
            const char* command;
            std::vector<std::string> arguments;
        };
        const Case cases[] = {
            {"combo-button", kComboButtonId, "Command_SetDeviceName", {"Pulled"}},
            {"combo-button", kComboButtonId, "Command_EcoManagementStatus", {"1", "60"}},
            {"combo-button", kComboButtonId, "Command_BuzzerStatus", {"0"}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            nlohmann::json before = driveStatus(c.drive)["firmwareState"];
            std::optional<std::string> nameBefore = ask(c.id, "Command_GetDeviceName");
            size_t from = client->lines.size();
            // The drive goes while the command's request is at the drive.
            ASSERT_EQ(simulator({"fault", "--drive", c.drive, "--call", "control", "--kind", "remove", "--times", "1"}), 0);
            client->request(c.id, c.command, c.arguments);
            ASSERT_TRUE(wentAway(c.id, from));
            ASSERT_EQ(simulator({"fault", "clear"}), 0);
            EXPECT_EQ(presentDevices().size(), 4u);
            nlohmann::json after = driveStatus(c.drive);
            EXPECT_EQ(after["plugged"], false);
            ASSERT_EQ(simulator({"plug", c.drive}), 0);
            ASSERT_TRUE(announced(c.id, from));
            // The drive kept its name whole: the one it had, or the new one when the request reached
            // it before it went, and the service reads back what the drive kept.
            const bool renamed = std::string(c.command) == "Command_SetDeviceName";
            nlohmann::json kept = driveStatus(c.drive)["firmwareState"];
            EXPECT_TRUE(kept["name"] == before["name"] || (renamed && kept["name"] == c.arguments[0])) << kept.dump();
            std::optional<std::string> nameAfter = ask(c.id, "Command_GetDeviceName");
            EXPECT_TRUE(nameAfter == nameBefore || (renamed && nameAfter == c.arguments[0]))
                << nameAfter.value_or("(no answer)");
        }

        // Pulled out with its button held: the press runs nothing, and once back its press runs again.
        ASSERT_NO_FATAL_FAILURE(choose(kZephyrId, userProgram("zephyr")));
        size_t from = client->lines.size();
        ASSERT_EQ(simulator({"press", "zephyr", "--hold", "0.9"}), 0);
        ASSERT_EQ(simulator({"unplug", "zephyr"}), 0);
        ASSERT_TRUE(wentAway(kZephyrId, from));
        ASSERT_EQ(simulator({"plug", "zephyr"}), 0);
        ASSERT_TRUE(announced(kZephyrId, from));
        ASSERT_NO_FATAL_FAILURE(click("zephyr"));
        ASSERT_TRUE(ran("zephyr", 1));
        EXPECT_EQ(presentDevices().size(), 5u);
    });
}

} // namespace
