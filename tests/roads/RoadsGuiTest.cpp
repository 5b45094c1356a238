// The roads through the main program's windows, under Xvfb: the main program runs in this test
// process (its application object started as the toolkit starts it) beside the shipped programs,
// so the service, the launcher and the status item it starts are the real ones; the machine and
// the service are their own processes under the test's NSH_ROOT. A drive plugged in opens the
// main program on its information panel; a drive pulled out leaves its list. A program under a
// folder with an accented name, chosen in the shortcut panel, runs on a press of the drive's button;
// one the launcher's code page cannot name is refused with a message and nothing is stored. The
// test program walks each road again as the console user, an ordinary account, whose process then
// holds the main program; the machine and the service stay with root.
#include "app/support/GuiFixture.h"
#include "app/support/ManagedDisplay.h"
#include "app/NSHShowPanelRequest.h"
#include "panels/PanelsTestSupport.h"
#include "tests/roads/RoadFixture.h"

#include "app/NSHMainWindow.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHMainViewController.h"
#include "controls/NMTableColumn.h"

#include "panels/NSHEcoManagementPanel.h"
#include "panels/NSHEventView.h"
#include "panels/NSHInfoPanel.h"
#include "panels/NSHMessageBox.h"
#include "panels/NSHShortcutPanel.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <algorithm>
#include <sys/stat.h>

#include <X11/keysym.h>

// Last: the X headers' macros would clash with the names above.
#include "tests/roads/DisplayServer.h"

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
    void walk(const std::function<void()>& body) { walkAsConsoleUser(tempRoot.path(), body); }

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
    // then the service; "Open the configuration window when a device is connected" is on unless
    // OPENONCONNECT is false (each arrival then no longer selects its drive in the window).
    void startSuite(const fs::path& machineFile, bool openOnConnect = true)
    {
        ASSERT_TRUE(startMachine(machineFile));
        ASSERT_TRUE(storePreference(L"Enable Blink", openOnConnect));
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(askRoot("service-start"));
    }
    void TearDown() override
    {
        setPanelMessageHandler(nullptr);
        stopApp();
        askRoot("service-stop");
        askRoot("machine-stop");
    }
};

TEST_F(GuiRoad, ADrivePluggedInOpensTheMainProgramOnItsInformationAndLeavesWhenPulledOut)
{
    walk([&] {
        fs::path file = editedMachine(userFolder(), "usb3-out", [](nlohmann::json& m) {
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
    });
}

// The drives the default machine gives the service, and the picture of each one's information.
struct ListedDrive {
    const char* machineName;
    const char* id;
    const char* picture;
};
const ListedDrive kListedDrives[] = {
    {"k7", kK7Id, "road-user-information-k7"},
    {"zephyr", kZephyrId, "road-user-information-zephyr"},
    {"combo", "0030E0F4E0A01234", "road-user-information-combo"},
    {"combo-button", kComboButtonId, "road-user-information-combo-button"},
    {"usb3", kUsb3Id, "road-user-information-usb3"},
};

// The main program of the console user lists every drive the service serves, and each drive's
// information panel fills in what the drive answers: its model, serial number, capacity and the
// name its firmware holds.
TEST_F(GuiRoad, EveryDriveIsListedWithItsInformationFilledIn)
{
    walk([&] {
        ASSERT_NO_FATAL_FAILURE(startSuite(nsh::test::defaultMachineFile(), false));
        ASSERT_TRUE(waitLong([&] { return readyDrives() == 5; })) << readyDrives() << " drives ready";
        EXPECT_EQ(window()->getDeviceList()->getCount(), 5);
        for (const ListedDrive& drive : kListedDrives) {
            SCOPED_TRACE(drive.id);
            ASSERT_TRUE(nsh::test::showPanel(*this, window(), drive.id, kPanelInfo));
            NSHInfoPanel* info = window()->getInfoPanel();
            // The name is the one the drive's firmware keeps, where it keeps one.
            const nlohmann::json kept = driveStatus(drive.machineName)["firmwareState"];
            const bool named = kept.is_object() && kept.contains("name") && kept["name"].is_string();
            const std::string name = named ? kept["name"].get<std::string>() : std::string();
            EXPECT_TRUE(waitLong([&] {
                return !info->valueText("serial").empty() && !info->valueText("model").empty() &&
                       !info->valueText("diskSize").empty() &&
                       (!named || info->nameField()->GetValue().utf8_string() == name);
            })) << "serial \"" << info->valueText("serial") << "\", model \"" << info->valueText("model")
                << "\", size \"" << info->valueText("diskSize") << "\", name \"" << info->nameField()->GetValue()
                << "\", the firmware's \"" << name << "\"";
            EXPECT_FALSE(nsh::test::keepScreenshot(window(), drive.picture).empty());
        }
    });
}

// A name typed into the information panel reaches the drive's firmware, and the list shows it.
TEST_F(GuiRoad, ANameTypedInTheInformationPanelReachesTheDrive)
{
    walk([&] {
        ASSERT_NO_FATAL_FAILURE(startSuite(nsh::test::defaultMachineFile(), false));
        ASSERT_TRUE(waitLong([&] { return readyDrives() == 5; }));
        ASSERT_TRUE(nsh::test::showPanel(*this, window(), kComboButtonId, kPanelInfo));
        NSHInfoPanel* info = window()->getInfoPanel();
        info->nameField()->ChangeValue("Office disk");
        wxCommandEvent enter(wxEVT_NULL, 0);
        info->onNameEnter(enter);
        ASSERT_TRUE(waitLong([&] { return !info->isRenaming(kComboButtonId); }));
        EXPECT_FALSE(info->renameLostText()->IsShown()) << info->renameLostText()->GetLabel();
        EXPECT_EQ(driveStatus("combo-button")["firmwareState"]["name"], "Office disk");
        EXPECT_TRUE(waitLong([&] {
            const std::vector<std::string> labels = window()->getDeviceList()->itemLabels();
            return std::find(labels.begin(), labels.end(), "Office disk") != labels.end();
        })) << ::testing::PrintToString(window()->getDeviceList()->itemLabels());
        EXPECT_FALSE(nsh::test::keepScreenshot(window(), "road-user-renamed").empty());
    });
}

// A standby delay and the buzzer applied in the eco panel reach the drive, and the delay is kept in
// the user's own settings.
TEST_F(GuiRoad, AnEcoSettingAppliedInItsPanelReachesTheDriveAndTheUsersSettings)
{
    walk([&] {
        ASSERT_NO_FATAL_FAILURE(startSuite(nsh::test::defaultMachineFile(), false));
        ASSERT_TRUE(waitLong([&] { return readyDrives() == 5; }));
        ASSERT_TRUE(nsh::test::showPanel(*this, window(), kComboButtonId, kPanelEco));
        NSHEcoManagementPanel* eco = window()->getEcoPanel();
        ASSERT_TRUE(eco->showsEcoBox());
        wxCommandEvent click(wxEVT_NULL, 0);
        eco->ecoModeBox()->SetValue(true);
        eco->onEcoModeCheck(click);
        eco->delayChoice()->SetValue("30 Minutes");
        eco->onApplyEco(click);
        // 30 minutes is the ATA standby code F1h.
        EXPECT_TRUE(waitLong([&] { return driveStatus("combo-button")["firmwareState"]["standbyTimer"] == 241; }))
            << driveStatus("combo-button")["firmwareState"].dump();
        // The panel keeps it under the drive's serial number.
        NSHDevice* combo = app->getDeviceArrayController()->findDevice(kComboButtonId);
        ASSERT_NE(combo, nullptr);
        std::vector<std::string> stored;
        EXPECT_TRUE(waitLong([&] {
            return launcher({"GetEcoStatus", combo->getSerialNumber()}, &stored) == 0 &&
                   stored == std::vector<std::string>{"*OK*", "1", "30"};
        })) << ::testing::PrintToString(stored);
        eco->alarmBox()->SetValue(false);
        eco->onApplyAlarm(click);
        EXPECT_TRUE(waitLong([&] { return driveStatus("combo-button")["firmwareState"]["buzzer"] == "off"; }));
        EXPECT_FALSE(nsh::test::keepScreenshot(window(), "road-user-eco-applied").empty());
    });
}

// The user's road to a custom action: the shortcut panel of the zephyr drive, a program dropped on
// each of its rows (the handler behind the file dialog's choice too), the setting read back from
// the launcher, a press on the drive's button, and the program's own mark on disk.
TEST_F(GuiRoad, AProgramUnderAnAccentedFolderChosenInTheShortcutPanelRunsOnAPress)
{
    walk([&] {
        // Without the preference unticked, the drives still arriving would each have the launcher
        // select them in the window, away from the panel the road works in.
        ASSERT_NO_FATAL_FAILURE(startSuite(nsh::test::defaultMachineFile(), false));
        ASSERT_TRUE(waitLong([&] { return readyDrives() == 5; }));
        ASSERT_TRUE(nsh::test::showPanel(*this, window(), kZephyrId, kPanelShortcut));
        NSHShortcutPanel* shortcut = window()->getShortcutPanel();
        auto rowsState = [&] {
            std::string state = std::to_string(shortcut->eventViews().size()) + " rows:";
            if (shortcut->eventViews().empty())
                state += " (selected " + selectedId() + ")";
            for (NSHEventView* row : shortcut->eventViews())
                state += row->changeButton()->IsEnabled() ? " ready" : " reading";
            return state;
        };
        ASSERT_TRUE(waitLong([&] { return rowsState() == "2 rows: ready ready"; })) << rowsState();

        const fs::path folder = userFolder() / "d\u00e9";
        const fs::path marker = folder / "ran";
        const fs::path program = folder / "run.sh";
        fs::create_directories(folder);
        std::ofstream(program) << "#!/bin/sh\necho ran >> '" << marker.string() << "'\n";
        chmod(program.c_str(), 0755);
        std::vector<NSHShownMessage> messages;
        setPanelMessageHandler([&](const NSHShownMessage& m) {
            messages.push_back(m);
            return wxOK;
        });
        // A press held on a loaded machine may be timed as a long one: both rows get the program.
        for (NSHEventView* row : shortcut->eventViews()) {
            wxArrayString dropped;
            dropped.Add(wxString::FromUTF8(program.string()));
            ActionFileDropTarget target(row);
            EXPECT_TRUE(target.OnDropFiles(0, 0, dropped));
            EXPECT_EQ(row->nameText()->GetLabel(), "Open run.sh");
        }
        NSHDevice* zephyr = app->getDeviceArrayController()->findDevice(kZephyrId);
        ASSERT_NE(zephyr, nullptr);
        for (int i = 0; i < zephyr->getEventCount(); ++i)
            EXPECT_EQ(zephyr->getEventAt(i)->getOption(), program.string());
        settle();
        EXPECT_TRUE(messages.empty());
        // The launcher holds the path in its code page: "é" is one byte.
        const std::string stored = userFolder().string() + "/d\xE9/run.sh";
        std::vector<std::string> lines;
        ASSERT_EQ(launcher({"GetEventAction", kZephyrId, "Event_ButtonClicked", "not_encrypted"}, &lines), 0);
        EXPECT_EQ(lines, (std::vector<std::string>{"*OK*", "com.Nemro.EventsActions.CustomAction", stored}));
        EXPECT_FALSE(nsh::test::keepScreenshot(window(), "road-custom-action-accented-path").empty());

        ASSERT_EQ(simulator({"press", "zephyr", "--hold", "1"}), 0);
        EXPECT_TRUE(nsh::test::waitFor([&] { return fs::exists(marker); }, std::chrono::seconds(90)));

        // A program under "中": the launcher's code page has no form for it. The row says so and keeps
        // the program it had, and the launcher still holds that one.
        const fs::path other = userFolder() / "\u4e2d" / "run.sh";
        fs::create_directories(other.parent_path());
        std::ofstream(other) << "#!/bin/sh\n";
        NSHEventView* click = shortcut->eventViews()[0];
        EXPECT_FALSE(click->chooseCustomAction(wxString::FromUTF8(other.string())));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].text.utf8_string().find(other.string()), std::string::npos) << messages[0].text;
        EXPECT_EQ(click->nameText()->GetLabel(), "Open run.sh");
        EXPECT_EQ(zephyr->getEventAt(0)->getOption(), program.string());
        ASSERT_EQ(launcher({"GetEventAction", kZephyrId, "Event_ButtonClicked", "not_encrypted"}, &lines), 0);
        EXPECT_EQ(lines, (std::vector<std::string>{"*OK*", "com.Nemro.EventsActions.CustomAction", stored}));

        // The same refusal as the user sees it: the program's own message box, pictured, then closed
        // with the keyboard.
        setPanelMessageHandler(nullptr);
        roads::DisplayServer display;
        ASSERT_TRUE(display.usable());
        bool pictured = false;
        int seen = 0;
        wxTimer look;
        look.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            Window box = display.ownProcessWindow("Shortcut Button");
            if (!box)
                return;
            // Pictured once it has been up for a tick (mapped, then painted), then closed: Return
            // presses its button, Escape closes it where the button did not have the keyboard.
            if (++seen == 2) {
                const wxSize screen = wxGetDisplaySize();
                pictured = !nsh::test::keepScreenArea(wxRect(0, 0, screen.x, screen.y), "road-custom-action-refused").empty();
            }
            if (seen >= 2)
                display.type(box, seen % 2 == 0 ? "\r" : "\x1b");
        });
        look.Start(200);
        EXPECT_FALSE(click->chooseCustomAction(wxString::FromUTF8(other.string())));
        look.Stop();
        EXPECT_TRUE(pictured);
        ASSERT_EQ(launcher({"GetEventAction", kZephyrId, "Event_ButtonClicked", "not_encrypted"}, &lines), 0);
        EXPECT_EQ(lines, (std::vector<std::string>{"*OK*", "com.Nemro.EventsActions.CustomAction", stored}));
    });
}

// The user types a name for the Tetra in its information panel, with the main window active, when
// the k7 is plugged in with "Open the configuration window when a device is connected.": the
// window switches to the k7, and the rest of the typing, Return with it, renames neither drive.
// Back on the Tetra, the half typed is there, and the name finished there reaches the Tetra. Keys
// go through the X test extension, as the user's keyboard sends them. PICTURE names the pictures.
void walkPlugWhileTyping(GuiRoad& road, const std::string& picture)
{
    const fs::path file = editedMachine(userFolder(), "k7-out", [](nlohmann::json& m) {
        for (auto& d : m["drives"])
            if (d["name"] == "k7")
                d["plugged"] = false;
    });
    // The service's start-up shows no drive (its runs for the drives present would move the
    // selection while the user types); the preference is ticked before the plug, as the user does.
    ASSERT_NO_FATAL_FAILURE(road.startSuite(file, false));
    ASSERT_TRUE(road.waitLong([&] { return road.readyDrives() == 4; }));
    road.settle();
    ASSERT_TRUE(storePreference(L"Enable Blink", true));
    // The Tetra's firmware may hold no name of its own yet (null): whatever it holds stays.
    const nlohmann::json tetraName = driveStatus("combo-button")["firmwareState"]["name"];
    ASSERT_TRUE(nsh::test::giveKeyboard(road.window()));
    ASSERT_TRUE(road.pump([&] { return road.window()->IsActive(); }));
    ASSERT_TRUE(nsh::test::showPanel(road, road.window(), kComboButtonId, kPanelInfo));
    wxTextCtrl* name = road.window()->getInfoPanel()->nameField();
    name->SetFocus();
    ASSERT_TRUE(road.pump([&] { return wxWindow::FindFocus() == name; }));
    name->SelectAll();
    const auto press = [](std::initializer_list<unsigned long> keys) {
        for (unsigned long key : keys)
            if (!nsh::test::pressKey(key))
                return false;
        return true;
    };
    ASSERT_TRUE(press({XK_b, XK_a, XK_c, XK_k}));
    ASSERT_TRUE(road.pump([&] { return name->GetValue() == "back"; })) << name->GetValue();

    ASSERT_EQ(simulator({"plug", "k7"}), 0);
    ASSERT_TRUE(road.waitLong([&] {
        return road.selectedId() == kK7Id && road.window()->getCurrentPanel() == kPanelInfo &&
               !road.app->getShowPanelRequest()->isOutstanding();
    })) << "shown: " << road.selectedId();
    road.settle();
    const nlohmann::json k7Name = driveStatus("k7")["firmwareState"]["name"];
    ASSERT_TRUE(press({XK_u, XK_p, XK_Return}));
    road.settle();
    EXPECT_FALSE(nsh::test::keepScreenshot(road.window(), picture + "-after-plug").empty());
    EXPECT_EQ(driveStatus("k7")["firmwareState"]["name"], k7Name);
    EXPECT_EQ(driveStatus("combo-button")["firmwareState"]["name"], tetraName);

    ASSERT_TRUE(nsh::test::showPanel(road, road.window(), kComboButtonId, kPanelInfo));
    EXPECT_EQ(name->GetValue(), "back");
    name->SetFocus();
    ASSERT_TRUE(road.pump([&] { return wxWindow::FindFocus() == name; }));
    name->SetInsertionPointEnd();
    ASSERT_TRUE(press({XK_u, XK_p, XK_Return}));
    EXPECT_TRUE(road.waitLong([&] { return driveStatus("combo-button")["firmwareState"]["name"] == "backup"; }))
        << driveStatus("combo-button")["firmwareState"].dump();
    EXPECT_EQ(driveStatus("k7")["firmwareState"]["name"], k7Name);
}

TEST_F(GuiRoad, ANameTypedWhileAPluggedDriveComesUpStaysWithItsDrive)
{
    walk([&] { walkPlugWhileTyping(*this, "road-plug-while-typing"); });
}

struct GuiRoadUnderOpenbox : nsh::test::UnderWindowManager<GuiRoad> {};

TEST_F(GuiRoadUnderOpenbox, ANameTypedWhileAPluggedDriveComesUpStaysWithItsDrive)
{
    walk([&] { walkPlugWhileTyping(*this, "road-plug-while-typing-openbox"); });
}

} // namespace
