// The device panels end to end on the default simulated machine: the machine, the shipped service
// beside the real launcher, and the main program in this process, driven through the panels' own
// handlers. A rename reaches the combo drive's firmware and the device column; the eco panel's
// standby delay and buzzer switch reach the combo drive with a button and the user's settings; a
// custom action assigned to the zephyr's click runs on a button press and on "Test"; a button
// switched off runs nothing; rows read while the session was disconnected show the stored action
// once it is connected again.
#include "app/NSHMainWindow.h"
#include "app/NSHShowPanelRequest.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "controls/NMTableColumn.h"
#include "app/support/GuiFixture.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/LauncherClient.h"
#include "common/system/DebugLog.h"
#include "platform/registry/RegistryKey.h"
#include "panels/NSHEcoManagementPanel.h"
#include "panels/NSHEventView.h"
#include "panels/NSHInfoPanel.h"
#include "panels/NSHInfoPanelRules.h"
#include "panels/NSHShortcutPanel.h"
#include "panels/PanelsTestSupport.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/service/ServiceManager.h"
#include "platform/shell/ShellFolders.h"
#include "simulator/TestMachine.h"
#include "support/RunningSimulator.h"
#include "support/ServiceState.h"
#include "support/WaitFor.h"

#include "app/NSHPreferencesWindow.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <fstream>

using namespace nsh::test;
namespace fs = std::filesystem;
namespace v = vocabulary;

namespace {

constexpr const wchar_t* kServiceName = L"NemroStorageHubService";
const char* const kCombo = "0030E0F4E0A01234";
const char* const kComboButton = "NM104C000001";
const char* const kZephyr = "0123456789AB";
const char* const kUsb3 = "NM1040000001";

fs::path serviceFolder()
{
    return binaryFolder() / "panels-service";
}

// The machine's state of the drive called NAME, as "nsh_simulator status" prints it.
nlohmann::json driveStatus(const std::string& name)
{
    std::string output;
    if (runSimulator({"status"}, &output) != 0)
        return {};
    nlohmann::json status = nlohmann::json::parse(output, nullptr, false);
    if (status.is_discarded())
        return {};
    for (const auto& d : status["drives"])
        if (d["name"] == name)
            return d;
    return {};
}

// The service's debug log lines that contain TEXT, written by a thread other than its main one
// (the drives' operator threads, where the button polls run).
size_t serviceOperatorLines(const std::string& text)
{
    std::ifstream in(nsh::shell::desktopFolder() / kLogFileName);
    const std::string program = "nemro_sh_service[";
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(program);
        if (at == std::string::npos || line.find(text) == std::string::npos)
            continue;
        // "nemro_sh_service[PID:TID] ": the main thread's TID is the PID.
        size_t ids = at + program.size();
        size_t colon = line.find(':', ids);
        size_t close = line.find(']', ids);
        if (colon != std::string::npos && close != std::string::npos && colon < close &&
            line.compare(ids, colon - ids, line, colon + 1, close - colon - 1) != 0)
            ++count;
    }
    return count;
}

// A short press of the zephyr's button that the service sees: held until a poll found it down,
// then let go (a press of no length releases the button at once).
bool pressTheZephyrUntilSeen()
{
    size_t seen = serviceOperatorLines("MouseDown!");
    return runSimulator({"press", "zephyr", "--hold", "1.0"}) == 0 &&
           waitFor([&] { return serviceOperatorLines("MouseDown!") > seen; }) &&
           runSimulator({"press", "zephyr", "--hold", "0"}) == 0;
}

// The shipped service from the folder it shares with the launcher, installed and started; stopped
// and removed when the object goes.
class ServiceBesideLauncher {
public:
    ServiceBesideLauncher()
    {
        fs::path program = serviceFolder() / "nemro_sh_service";
        m_running = runProgram({program.string(), "install"}) == 0 && runProgram({program.string(), "start"}) == 0 &&
                    nsh::test::waitForServiceReachable(kServiceName);
    }
    ~ServiceBesideLauncher()
    {
        fs::path program = serviceFolder() / "nemro_sh_service";
        runProgram({program.string(), "stop"});
        waitForServiceState(kServiceName, nsh::service::kServiceStopped);
        runProgram({program.string(), "uninstall"});
    }
    bool isRunning() const { return m_running; }

private:
    bool m_running = false;
};

struct PanelsMachineTest : ::testing::Test, GuiFixture {
    RunningSimulator machine{defaultMachineFile(), tempRoot.path() / "simulator.log"};
    std::unique_ptr<ServiceBesideLauncher> shipped;

    void SetUp() override
    {
        ASSERT_TRUE(machine.isReady());
        // The debug log is on: the service's button polls in it are the barriers of the press cases,
        // and it tells what happened when a case fails.
        {
            nsh::registry::RegistryKey settings;
            ASSERT_EQ(nsh::registry::RegistryKey::create(nsh::registry::Hive::CurrentUser, kNemroSettingsKey, settings),
                      nsh::registry::Result::Success);
            ASSERT_EQ(settings.setString(kEnableLogsValue, L"true"), nsh::registry::Result::Success);
            // No drive is shown by the service's start-up: its show requests come from a thread of
            // their own at any time after, and would take the selection from under a case.
            ASSERT_EQ(settings.setString(kEnableBlinkValue, L"false"), nsh::registry::Result::Success);
        }
        shipped = std::make_unique<ServiceBesideLauncher>();
        ASSERT_TRUE(shipped->isRunning());
        setLauncherProgram(serviceFolder() / "nemro_ea_launcher");
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(pump([&] { return controller()->getReadyDeviceCount() == 5; }));
        ASSERT_FALSE(app->getShowPanelRequest()->isOutstanding());
        settle();
    }
    void TearDown() override
    {
        stopApp();
        shipped.reset();
        setLauncherProgram({});
    }

    NSHMainWindow* window() const { return app->getMainWindow(); }
    NSHDeviceArrayController* controller() const { return app->getDeviceArrayController(); }
    void show(const std::string& id, int tool)
    {
        bool shown = showPanel(*this, window(), id, tool);
        NSHDevice* selectedDevice = window()->getSelectedDevice();
        ASSERT_TRUE(shown) << id << " " << tool << " selected=" << (selectedDevice ? selectedDevice->getId() : "none")
                           << " panel=" << window()->getCurrentPanel() << " ready=" << controller()->getReadyDeviceCount();
    }
};

wxCommandEvent command()
{
    return wxCommandEvent(wxEVT_NULL, 0);
}

TEST_F(PanelsMachineTest, RenameTheComboDriveInTheInformationPanel)
{
    ASSERT_NO_FATAL_FAILURE(show(kCombo, kPanelInfo));
    NSHInfoPanel* info = window()->getInfoPanel();
    info->nameField()->ChangeValue("Office disk");
    wxCommandEvent enter = command();
    info->onNameEnter(enter);
    ASSERT_TRUE(pump([&] { return !info->isRenaming(kCombo); }));
    ASSERT_TRUE(pump([&] { return controller()->findDevice(kCombo)->getName() == "Office disk"; }));
    EXPECT_EQ(driveStatus("combo")["firmwareState"]["name"], "Office disk");
    EXPECT_TRUE(pump([&] { return info->nameField()->GetValue() == "Office disk"; }));
    std::vector<std::string> labels = window()->getDeviceList()->itemLabels();
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Office disk"), labels.end())
        << ::testing::PrintToString(labels);
}

TEST_F(PanelsMachineTest, FreeAndUsedSpaceCountEveryVolumeOfTheDrive)
{
    // The usb3 drive holds two volumes, each with its own letter; the machine says how much each
    // has free.
    nlohmann::json usb3 = driveStatus("usb3");
    ASSERT_EQ(usb3["volumes"].size(), 2u) << usb3.dump();
    uint64_t freeBytes = 0;
    for (const auto& volume : usb3["volumes"])
        freeBytes += volume["freeBytes"].get<uint64_t>();
    ASSERT_NO_FATAL_FAILURE(show(kUsb3, kPanelInfo));
    NSHDevice* device = controller()->findDevice(kUsb3);
    ASSERT_NE(device, nullptr);
    NSHVolumeTexts expected = volumeTexts(device->getSize(), freeBytes);
    NSHInfoPanel* info = window()->getInfoPanel();
    EXPECT_EQ(info->valueText("available"), expected.available);
    EXPECT_EQ(info->valueText("used"), expected.used);
    EXPECT_FALSE(keepScreenshot(window(), "panels-machine-info-usb3").empty());
}

TEST_F(PanelsMachineTest, EcoSettingsReachTheComboDriveWithAButton)
{
    ASSERT_NO_FATAL_FAILURE(show(kComboButton, kPanelEco));
    NSHEcoManagementPanel* eco = window()->getEcoPanel();
    ASSERT_TRUE(eco->showsEcoBox());
    ASSERT_TRUE(eco->showsAlarmBox());
    wxCommandEvent click = command();

    eco->ecoModeBox()->SetValue(true);
    eco->onEcoModeCheck(click);
    eco->delayChoice()->SetValue("30 Minutes");
    eco->onApplyEco(click);
    // The standby code of 30 minutes: 30 / 30 + 240.
    ASSERT_TRUE(pump([&] { return driveStatus("combo-button")["firmwareState"]["standbyTimer"] == 241; }));
    std::string status;
    std::string time;
    ASSERT_TRUE(launcherGetEcoStatus(controller()->findDevice(kComboButton)->getSerialNumber(), status, time));
    EXPECT_EQ(status, "1");
    EXPECT_EQ(time, "30");

    eco->alarmBox()->SetValue(false);
    eco->onApplyAlarm(click);
    ASSERT_TRUE(pump([&] { return driveStatus("combo-button")["firmwareState"]["buzzer"] == "off"; }));

    // Shown again, the panel reads back what was stored.
    ASSERT_NO_FATAL_FAILURE(show(kComboButton, kPanelInfo));
    ASSERT_NO_FATAL_FAILURE(show(kComboButton, kPanelEco));
    EXPECT_EQ(eco->delayChoice()->GetValue(), "30 Minutes");
    EXPECT_FALSE(eco->alarmBox()->GetValue());
}

TEST_F(PanelsMachineTest, ACustomActionOnTheZephyrsButtonRunsOnPressAndTestAndNotWhenSwitchedOff)
{
    fs::path marker = tempRoot.path() / "pressed.txt";
    fs::path script = tempRoot.path() / "on-press.sh";
    std::ofstream(script) << "#!/bin/sh\necho pressed >> '" << marker.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    auto presses = [&] {
        std::ifstream in(marker);
        size_t lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    };

    ASSERT_NO_FATAL_FAILURE(show(kZephyr, kPanelShortcut));
    NSHShortcutPanel* shortcut = window()->getShortcutPanel();
    ASSERT_TRUE(pump([&] { return shortcut->enableBox()->GetValue(); }));
    ASSERT_EQ(shortcut->eventViews().size(), 2u);
    NSHEventView* click = shortcut->eventViews()[0];
    ASSERT_EQ(click->eventName(), v::kEventButtonClicked);
    ASSERT_TRUE(click->chooseCustomAction(wxString::FromUTF8(script.string())));
    EXPECT_EQ(click->nameText()->GetLabel(), "Open on-press.sh");

    ASSERT_TRUE(pressTheZephyrUntilSeen());
    ASSERT_TRUE(waitFor([&] { return presses() == 1; }));

    wxCommandEvent event = command();
    click->onTest(event);
    ASSERT_TRUE(pump([&] { return presses() == 2 && !click->isTesting(); }));

    // Switched off: the service stops watching the button, so a press runs nothing; switched on
    // again, the next press runs the action once.
    shortcut->enableBox()->SetValue(false);
    shortcut->onEnableToggled(event);
    ASSERT_TRUE(pump([&] { return !shortcut->isSwitching(); }));
    EXPECT_FALSE(shortcut->enableBox()->GetValue());
    ASSERT_EQ(runSimulator({"press", "zephyr", "--hold", "0.6"}), 0);
    // "Test" still runs the action; its line is the barrier after which the press's would be there.
    click->onTest(event);
    ASSERT_TRUE(pump([&] { return presses() >= 3 && !click->isTesting(); }));
    settle();
    EXPECT_EQ(presses(), 3u);
}

// Switched off and on again in the panel, the next press runs the action once.
TEST_F(PanelsMachineTest, APressAfterTheButtonIsSwitchedBackOnRunsTheActionOnce)
{
    fs::path marker = tempRoot.path() / "pressed.txt";
    fs::path script = tempRoot.path() / "on-press.sh";
    std::ofstream(script) << "#!/bin/sh\necho pressed >> '" << marker.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(show(kZephyr, kPanelShortcut));
    NSHShortcutPanel* shortcut = window()->getShortcutPanel();
    ASSERT_TRUE(pump([&] { return shortcut->enableBox()->GetValue(); }));
    ASSERT_TRUE(shortcut->eventViews()[0]->chooseCustomAction(wxString::FromUTF8(script.string())));
    wxCommandEvent event = command();
    shortcut->enableBox()->SetValue(false);
    shortcut->onEnableToggled(event);
    ASSERT_TRUE(pump([&] { return !shortcut->isSwitching(); }));
    // Polling starts again a second after the switch: the button is pressed once the service
    // polls it. Of the polls counted, one may be a check queued before the switch went off.
    size_t polls = serviceOperatorLines("Button off");
    shortcut->enableBox()->SetValue(true);
    shortcut->onEnableToggled(event);
    ASSERT_TRUE(pump([&] { return !shortcut->isSwitching(); }));
    EXPECT_TRUE(shortcut->enableBox()->GetValue());
    ASSERT_TRUE(waitFor([&] { return serviceOperatorLines("Button off") >= polls + 2; }));
    ASSERT_TRUE(pressTheZephyrUntilSeen());
    EXPECT_TRUE(waitFor([&] { return fs::exists(marker); }));
}

// A drive plugged in while the console session is disconnected finds no launcher to read its stored
// actions from, so its rows show "No action". Once the session is connected again, the next
// showing of the panel reads them and shows what is stored.
TEST_F(PanelsMachineTest, RowsReadWhileTheSessionWasDisconnectedShowTheStoredActionOnTheNextShowing)
{
    ASSERT_TRUE(launcherSetEventAction(kZephyr, v::kEventButtonClicked, kActionStorageHub, "ShowInfo"));
    // The launcher's actions are read while the session is connected, and kept from then on: the
    // rows cannot count on a read of the actions list to read their stored actions again.
    ASSERT_NO_FATAL_FAILURE(show(kZephyr, kPanelShortcut));
    NSHShortcutPanel* shortcut = window()->getShortcutPanel();
    ASSERT_TRUE(pump([&] { return !shortcut->getActionsCache().empty(); }));
    ASSERT_NO_FATAL_FAILURE(show(kZephyr, kPanelInfo));
    ASSERT_EQ(runSimulator({"unplug", "zephyr"}), 0);
    ASSERT_TRUE(pump([&] { return controller()->findDevice(kZephyr) == nullptr; }));
    ASSERT_EQ(runSimulator({"session", "disconnect"}), 0);
    ASSERT_EQ(runSimulator({"plug", "zephyr"}), 0);
    ASSERT_TRUE(pump([&] {
        NSHDevice* zephyr = controller()->findDevice(kZephyr);
        return zephyr && zephyr->isReady();
    }));
    ASSERT_NO_FATAL_FAILURE(show(kZephyr, kPanelShortcut));
    settle();
    ASSERT_EQ(shortcut->eventViews().size(), 2u);
    EXPECT_EQ(shortcut->eventViews()[0]->nameText()->GetLabel(), "No action");

    ASSERT_EQ(runSimulator({"session", "connect"}), 0);
    ASSERT_NO_FATAL_FAILURE(show(kZephyr, kPanelInfo));
    ASSERT_NO_FATAL_FAILURE(show(kZephyr, kPanelShortcut));
    EXPECT_TRUE(pump([&] { return shortcut->eventViews()[0]->nameText()->GetLabel() == "Show device info"; }))
        << shortcut->eventViews()[0]->nameText()->GetLabel();
    // The row is whole again: its action can be tried.
    EXPECT_TRUE(shortcut->eventViews()[0]->testButton()->IsEnabled());
    settle();
    EXPECT_FALSE(keepScreenshot(window(), "panels-machine-rows-read-after-connect").empty());
}

} // namespace
