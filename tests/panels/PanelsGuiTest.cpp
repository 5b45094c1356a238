// The device panels in the main program under Xvfb, in this process, against the scripted service
// and a launcher that keeps its settings in memory: each panel's states for no drive and each
// drive kind, the rename with its bounded wait, the eco choices and refusals, the button switch,
// the event rows with their menu, custom action, "X" and "Test"; a screenshot of each panel with
// a drive of each kind.
#include "app/NSHMainWindow.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "app/support/GuiFixture.h"
#include "app/support/ShownTexts.h"
#include "app/support/WindowGeometry.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/LauncherClient.h"
#include "controls/NMBoxLayout.h"
#include "controls/NMProgressIndicator.h"
#include "panels/NSHEcoManagementPanel.h"
#include "panels/NSHEventView.h"
#include "panels/NSHInfoPanel.h"
#include "panels/NSHInfoPanelRules.h"
#include "panels/NSHMessageBox.h"
#include "panels/NSHShortcutPanel.h"
#include "panels/PanelsTestSupport.h"
#include "security/NSHSecurityPanelController.h"
#include "ui/NSHDiskWork.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

using namespace nsh::test;
namespace v = vocabulary;

namespace {

const std::string kHub = "com.nemro.EventsActions.storagehub";
const std::string kCustom = "com.Nemro.EventsActions.CustomAction";

// A launcher that keeps the per-user settings in memory and answers as the real one does; it
// records every command, refuses the set commands it is told to, and holds the commands it is
// told to until the test lets them go. Workers call it too, so it locks.
class MemoryLauncher {
public:
    MemoryLauncher()
    {
        setLauncherRunner([this](const std::vector<std::string>& w, std::vector<std::string>& lines) { run(w, lines); });
    }
    ~MemoryLauncher()
    {
        open();
        // The jobs of windows that went run this object's commands until they end.
        NSHDiskWork::joinLeftoverJobs();
        setLauncherRunner(nullptr);
    }

    std::vector<std::vector<std::string>> named(const std::string& word) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::vector<std::string>> found;
        for (const auto& command : m_commands)
            if (command[0] == word)
                found.push_back(command);
        return found;
    }
    std::string value(const std::string& key, const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_values.find(key + "|" + name);
        return found == m_values.end() ? "" : found->second;
    }
    void set(const std::string& key, const std::string& name, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values[key + "|" + name] = text;
    }
    void refuse(const std::string& word)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refused.insert(word);
    }
    void allow(const std::string& word)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refused.erase(word);
    }
    // Commands of this word wait until open() (the test shows the window keeps working meanwhile).
    void hold(const std::string& word)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.insert(word);
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.clear();
        m_changed.notify_all();
    }
    size_t waiting() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting;
    }
    std::vector<std::string> actions = {kHub, "com.Nemro.EventsActions.NemroSync", kCustom};

private:
    void run(const std::vector<std::string>& w, std::vector<std::string>& lines)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_commands.push_back(w);
        if (m_held.count(w[0])) {
            // Bounded, so that a window that waits for the command on the GUI thread (the fault a
            // test shows) fails the test instead of hanging it.
            ++m_waiting;
            m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_held.count(w[0]) == 0; });
            --m_waiting;
        }
        auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
        auto ok = [&](std::vector<std::string> rest) {
            lines = {"*OK*"};
            lines.insert(lines.end(), rest.begin(), rest.end());
        };
        auto get = [&](const std::string& key, const std::string& name) {
            auto found = m_values.find(key + "|" + name);
            return found == m_values.end() ? std::string() : found->second;
        };
        if (m_refused.count(w[0])) {
            lines = {"*FAILED*"};
        } else if (w[0] == "GetActionsList") {
            lines = actions;
        } else if (w[0] == "GetActionDetails") {
            if (arg(1) == kHub)
                ok({"Nemro Storage Hub", "\"/opt/nsh/NemroStorageHub\"", "true"});
            else if (arg(1) == kCustom)
                ok({"Custom Action", "", "true"});
            else if (arg(1) == "com.Nemro.EventsActions.NemroSync")
                ok({"Nemro Sync", "\"/media/E/nemrosync.exe\"", "true"});
            else
                lines = {"*FAILED*"};
        } else if (w[0] == "GetActionOptions") {
            if (arg(1) == kHub)
                ok({"LockUnlock", "ShowInfo", "ShowShortcuts", "ShowEncryption", "ShowEcoManagement", "StandbyImmediate"});
            else
                ok({});
        } else if (w[0] == "GetEventAction") {
            ok({get(arg(1) + "/" + arg(2), "action"), get(arg(1) + "/" + arg(2), "options")});
        } else if (w[0] == "SetEventAction") {
            m_values[arg(1) + "/" + arg(2) + "|action"] = arg(3);
            m_values[arg(1) + "/" + arg(2) + "|options"] = arg(4);
            ok({});
        } else if (w[0] == "GetEcoStatus") {
            ok({get(arg(1), "EcoStatus"), get(arg(1), "EcoTime")});
        } else if (w[0] == "SetEcoStatus") {
            m_values[arg(1) + "|EcoStatus"] = arg(2);
            m_values[arg(1) + "|EcoTime"] = arg(3);
            ok({});
        } else if (w[0] == "GetBuzzerStatus") {
            ok({get(arg(1), "BuzzerStatus")});
        } else if (w[0] == "SetBuzzerStatus") {
            m_values[arg(1) + "|BuzzerStatus"] = arg(2);
            ok({});
        } else if (w[0] == "SetButtonStatus") {
            m_values[arg(1) + "|ButtonStatus"] = arg(2);
            ok({});
        }
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<std::string>> m_commands;
    std::map<std::string, std::string> m_values;
    std::set<std::string> m_refused;
    std::set<std::string> m_held;
    size_t m_waiting = 0;
};

// Every drive kind of the service with the answers the real service gives it; the device ids are
// the kinds' names.
const std::vector<std::string> kKinds = {v::kTypeK7Enterprise, v::kTypeZephyrMeld, v::kTypeUsb3ComboDevice,
                                         v::kTypeUsb3ComboDeviceWithButton, v::kTypeUsb3Device};

ScriptedDrive kindDrive(const std::string& kind)
{
    ScriptedDrive drive = standardDrive(kind, kind);
    drive.answers[v::kGetDeviceButtonState] = {v::kYes};
    drive.answers[v::kSetDeviceName] = {"1"};
    return drive;
}

struct PanelsGuiTest : ::testing::Test, GuiFixture {
    MemoryLauncher launcher;
    std::vector<NSHShownMessage> messages;
    // The labels of each menu a row opened, its disabled entries in brackets.
    std::vector<std::vector<std::string>> menusOpened;

    PanelsGuiTest()
    {
        setPanelMessageHandler([this](const NSHShownMessage& m) {
            messages.push_back(m);
            return wxOK;
        });
        setActionMenuPopupHandler([this](wxMenu& menu) {
            std::vector<std::string> labels;
            for (wxMenuItem* item : menu.GetMenuItems())
                if (!item->IsSeparator()) {
                    std::string label = item->GetItemLabelText().utf8_string();
                    labels.push_back(item->IsEnabled() ? label : "[" + label + "]");
                }
            menusOpened.push_back(labels);
        });
    }
    ~PanelsGuiTest() override
    {
        launcher.open();
        stopApp();
        setPanelMessageHandler(nullptr);
        setActionMenuPopupHandler(nullptr);
    }

    NSHMainWindow* window() const { return app->getMainWindow(); }
    NSHInfoPanel* info() const { return window()->getInfoPanel(); }
    NSHEcoManagementPanel* eco() const { return window()->getEcoPanel(); }
    NSHShortcutPanel* shortcut() const { return window()->getShortcutPanel(); }
    NSHDeviceArrayController* controller() const { return app->getDeviceArrayController(); }

    void startWith(const std::vector<ScriptedDrive>& drives)
    {
        for (const auto& drive : drives)
            service.addDrive(drive, false);
        service.start();
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(pump([&] { return controller()->getReadyDeviceCount() == static_cast<int>(drives.size()); }));
        settle();
    }
    void show(const std::string& id, int tool) { ASSERT_TRUE(showPanel(*this, window(), id, tool)) << id << " " << tool; }
    size_t requestCount(const std::string& command) const { return service.requestsNamed(command).size(); }
    // The event rows once their menus are built from the actions cache.
    bool menusBuilt()
    {
        return pump([&] {
            for (NSHEventView* view : shortcut()->eventViews())
                if (!view->changeButton()->IsEnabled())
                    return false;
            return !shortcut()->eventViews().empty();
        });
    }
    void chooseEntry(NSHEventView* view, const wxString& label, const wxString& submenu = wxEmptyString)
    {
        int id = view->menuEntryId(label, submenu);
        ASSERT_NE(id, -1) << label;
        wxCommandEvent event(wxEVT_MENU, id);
        view->GetEventHandler()->ProcessEvent(event);
        settle();
    }
};

wxCommandEvent command()
{
    return wxCommandEvent(wxEVT_NULL, 0);
}

TEST_F(PanelsGuiTest, InfoPanelWithoutADrive)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    EXPECT_TRUE(info()->IsShown());
    EXPECT_TRUE(info()->noDeviceText()->IsShown());
    EXPECT_EQ(info()->noDeviceText()->GetLabel(), "No Nemro Storage Hub compliant device found");
    EXPECT_EQ(info()->noDeviceText()->GetPosition(), wxPoint(170, 180));
    EXPECT_FALSE(info()->nameField()->IsShownOnScreen());
    EXPECT_FALSE(info()->showsEncryptionBox());
    EXPECT_FALSE(keepScreenshot(window(), "panels-info-no-drive").empty());
}

TEST_F(PanelsGuiTest, InfoPanelForEachKind)
{
    std::vector<ScriptedDrive> drives;
    for (const std::string& kind : kKinds)
        drives.push_back(kindDrive(kind));
    // The zephyr reports the generic model text of its bridge: its name cannot change here.
    drives[1].answers[v::kGetDeviceInfo][2] = "USB2.0";
    drives[1].answers[v::kGetDeviceInfo][0] = "AB&C";
    ASSERT_NO_FATAL_FAILURE(startWith(drives));
    for (const std::string& kind : kKinds) {
        SCOPED_TRACE(kind);
        show(kind, kPanelInfo);
        EXPECT_FALSE(info()->noDeviceText()->IsShown());
        EXPECT_EQ(info()->nameField()->GetValue(), "Drive " + kind);
        EXPECT_EQ(info()->nameField()->IsEnabled(), kind != v::kTypeZephyrMeld);
        EXPECT_EQ(info()->valueText("connection"), "USB 3.0");
        EXPECT_EQ(info()->valueText("diskSize"), "1TB *");
        EXPECT_EQ(info()->valueText("formatted"), "931.51GB");
        // No simulated volumes behind the scripted service.
        EXPECT_EQ(info()->valueText("available"), "N/A");
        EXPECT_EQ(info()->valueText("used"), "N/A");
        EXPECT_EQ(info()->showsEncryptionBox(), kind == v::kTypeK7Enterprise);
    }
    show(v::kTypeZephyrMeld, kPanelInfo);
    EXPECT_EQ(info()->valueText("serial"), "ABC");
    EXPECT_EQ(info()->valueText("model"), "USB2.0");
    info()->updateIdentification();
    EXPECT_EQ(info()->valueText("serial"), "AB&C");
    EXPECT_TRUE(showsText(info(), "AB&C")); // shown, not taken for a mnemonic
    show(v::kTypeK7Enterprise, kPanelInfo);
    EXPECT_EQ(info()->valueText("model"), "k7 Enterprise");
    EXPECT_EQ(info()->valueText("encryption"), "Capable and enabled");
    EXPECT_EQ(info()->valueText("deviceState"), "Unlocked");
    EXPECT_TRUE(info()->isDeviceStateEnabled());
}

// A drive's name and model, from the service, are shown as they stand in the device column and
// the Info panel: an "&" there is no mnemonic.
TEST_F(PanelsGuiTest, TextsFromTheDrivesAreShownAsTheyStand)
{
    ScriptedDrive drive = kindDrive(v::kTypeUsb3Device);
    drive.answers[v::kGetDeviceName] = {"Tom&Jerry"};
    drive.answers[v::kGetDeviceInfo][0] = "NM1040000001&0";
    drive.answers[v::kGetDeviceInfo][2] = "Desk & Go";
    ASSERT_NO_FATAL_FAILURE(startWith({drive}));
    show(drive.id, kPanelInfo);
    info()->updateIdentification();
    settle();
    EXPECT_TRUE(showsText(window(), "Tom&Jerry"));
    EXPECT_TRUE(showsText(info(), "NM1040000001&0"));
    EXPECT_TRUE(showsText(info(), "Desk & Go"));
    EXPECT_EQ(info()->nameField()->GetValue(), "Tom&Jerry");
    EXPECT_FALSE(keepScreenshot(window(), "panels-info-texts-as-they-stand").empty());
}

TEST_F(PanelsGuiTest, GenericModelsKeepTheirNames)
{
    const std::pair<const char*, bool> models[] = {
        {"HIDDevice", false}, {"V'5141 USB 2.0", false}, {"hiddevice", true}, {"Nemro k7 Tetra", true}};
    std::vector<ScriptedDrive> drives;
    for (size_t i = 0; i < std::size(models); ++i) {
        ScriptedDrive drive = kindDrive(v::kTypeUsb3Device);
        drive.id = std::string("M") + std::to_string(i);
        drive.answers[v::kGetDeviceInfo][2] = models[i].first;
        drives.push_back(drive);
    }
    ASSERT_NO_FATAL_FAILURE(startWith(drives));
    for (size_t i = 0; i < std::size(models); ++i) {
        show(std::string("M") + std::to_string(i), kPanelInfo);
        EXPECT_EQ(info()->nameField()->IsEnabled(), models[i].second) << models[i].first;
    }
}

// Free space read as a slow drive gives it: each read waits until the test lets it go (or a limit
// passes, so that a read on the GUI thread shows as a failure, not a hang).
struct HeldVolumeReader {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    int reads = 0;
    int waiting = 0;
    // Only the reads of this disk are held (-1: every disk's).
    explicit HeldVolumeReader(int32_t heldDisk = -1)
    {
        setFreeBytesReader([this, heldDisk](int32_t disk) -> uint64_t {
            std::unique_lock<std::mutex> lock(mutex);
            ++reads;
            if (heldDisk != -1 && disk != heldDisk)
                return 250000000000ull;
            ++waiting;
            changed.wait_for(lock, std::chrono::seconds(5), [&] { return !held; });
            --waiting;
            return 500000000000ull;
        });
    }
    ~HeldVolumeReader()
    {
        release();
        setFreeBytesReader(nullptr);
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
        changed.notify_all();
    }
    int count(int HeldVolumeReader::*field)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return this->*field;
    }
};

TEST_F(PanelsGuiTest, VolumesAreReadOffTheGuiThread)
{
    ScriptedDrive drive = kindDrive(v::kTypeUsb3Device);
    ASSERT_NO_FATAL_FAILURE(startWith({drive}));
    show(drive.id, kPanelEco);
    HeldVolumeReader reader;
    // Lock-status answers refresh the volumes whichever panel is shown; the drive is slow.
    for (int i = 0; i < 3; ++i)
        window()->deviceNotification(kNotificationLockStatus);
    ASSERT_TRUE(pump([&] { return reader.count(&HeldVolumeReader::waiting) == 1; }))
        << "the read ran on the GUI thread";
    EXPECT_TRUE(info()->isReadingVolumes());
    // The window goes on meanwhile: a tool chosen takes effect at once.
    window()->selectTool(kPanelInfo);
    ASSERT_TRUE(pump([&] { return window()->getCurrentPanel() == kPanelInfo; }));
    EXPECT_EQ(reader.count(&HeldVolumeReader::waiting), 1);
    reader.release();
    ASSERT_TRUE(pump([&] { return !info()->isReadingVolumes(); }));
    EXPECT_EQ(info()->valueText("available"), "465.66GB");
    EXPECT_EQ(info()->valueText("used"), "465.85GB");
    // What came during the read (two answers, the panel shown) gave one read more, not three.
    EXPECT_EQ(reader.count(&HeldVolumeReader::reads), 2);
}

TEST_F(PanelsGuiTest, ASlowDrivesReadHoldsNoOtherDrivesFigures)
{
    ScriptedDrive slow = kindDrive(v::kTypeUsb3Device);
    slow.id = "slow";
    slow.answers[v::kGetDiskNumber] = {"3"};
    ScriptedDrive quick = kindDrive(v::kTypeZephyrMeld);
    quick.answers[v::kGetDiskNumber] = {"4"};
    startWith({slow, quick});
    show(quick.id, kPanelInfo);
    HeldVolumeReader reader(3);
    window()->selectDevice(slow.id);
    ASSERT_TRUE(pump([&] { return reader.count(&HeldVolumeReader::waiting) == 1; }));
    // The quick drive, chosen while the slow one's read waits, shows its own figures at once.
    window()->selectDevice(quick.id);
    ASSERT_TRUE(pump([&] { return info()->valueText("available") == "232.83GB"; }));
    EXPECT_EQ(reader.count(&HeldVolumeReader::waiting), 1) << "the figures came only once the slow read ended";
    EXPECT_EQ(info()->valueText("used"), "698.68GB");
    // The slow drive's figures, when they come, are kept for it and not shown over the other's.
    reader.release();
    ASSERT_TRUE(pump([&] { return reader.count(&HeldVolumeReader::waiting) == 0; }));
    settle();
    EXPECT_EQ(info()->valueText("available"), "232.83GB");
    window()->selectDevice(slow.id);
    ASSERT_TRUE(pump([&] { return window()->getSelectedDevice()->getId() == slow.id; }));
    EXPECT_EQ(info()->valueText("available"), "465.66GB") << "the figures read for the slow drive were lost";
    ASSERT_TRUE(pump([&] { return !info()->isReadingVolumes(); }));
}

TEST_F(PanelsGuiTest, EncryptionDisabledShowsGreyedState)
{
    ScriptedDrive k7 = kindDrive(v::kTypeK7Enterprise);
    k7.users.clear();
    k7.answers[v::kGetUsers] = {};
    ASSERT_NO_FATAL_FAILURE(startWith({k7}));
    show(k7.id, kPanelInfo);
    EXPECT_TRUE(info()->showsEncryptionBox());
    EXPECT_EQ(info()->valueText("encryption"), "Capable but disabled");
    EXPECT_EQ(info()->valueText("deviceState"), "Disabled");
    EXPECT_FALSE(info()->isDeviceStateEnabled());
    // A lock-status answer writes the state and leaves it greyed.
    window()->deviceNotification(kNotificationLockStatus);
    EXPECT_EQ(info()->valueText("deviceState"), "Unlocked");
    EXPECT_FALSE(info()->isDeviceStateEnabled());
}

TEST_F(PanelsGuiTest, RenameThroughTheService)
{
    ScriptedDrive drive = kindDrive(v::kTypeUsb3ComboDeviceWithButton);
    ASSERT_NO_FATAL_FAILURE(startWith({drive}));
    show(drive.id, kPanelInfo);
    wxCommandEvent enter = command();

    // A forbidden character: the field empties and nothing is sent.
    info()->nameField()->ChangeValue("my@disk");
    info()->onNameEnter(enter);
    EXPECT_EQ(info()->nameField()->GetValue(), "");
    EXPECT_TRUE(info()->nameField()->IsEnabled());
    // Text the code page cannot carry is never sent half-converted.
    info()->nameField()->ChangeValue(wxString::FromUTF8("\xe6\x97\xa5\xe6\x9c\xac"));
    info()->onNameEnter(enter);
    EXPECT_EQ(info()->nameField()->GetValue(), "");
    settle();
    EXPECT_EQ(requestCount(v::kSetDeviceName), 0u);

    // Refused by the drive: the field is given back with the drive's own name, and a line says
    // the drive refused the new one.
    service.withhold(v::kSetDeviceName);
    info()->nameField()->ChangeValue("Office");
    info()->onNameEnter(enter);
    EXPECT_FALSE(info()->nameField()->IsEnabled());
    EXPECT_TRUE(info()->isRenaming(drive.id));
    // The turning spinner is shown whole, its 16 x 16 picture inside its panel's room.
    settle();
    NMProgressIndicator* spinner = info()->renameSpinner();
    EXPECT_TRUE(spinner->IsShownOnScreen());
    EXPECT_EQ(spinner->GetSize(), wxSize(16, 16));
    EXPECT_TRUE(wxRect(spinner->GetParent()->GetClientSize()).Contains(spinner->GetRect()));
    ASSERT_TRUE(pump([&] { return requestCount(v::kSetDeviceName) == 1; }));
    auto sent = service.requestsNamed(v::kSetDeviceName)[0];
    EXPECT_EQ(sent.receiver, drive.id);
    EXPECT_EQ(sent.arguments, std::vector<std::string>{"Office"});
    EXPECT_EQ(sent.replyToObject.rfind("InfoPanel_DispatcherObject.", 0), 0u) << sent.replyToObject;
    service.answerRequest(sent, v::resultName(v::kSetDeviceName), {"0"});
    ASSERT_TRUE(pump([&] { return !info()->isRenaming(drive.id); }));
    EXPECT_TRUE(info()->nameField()->IsEnabled());
    EXPECT_EQ(info()->nameField()->GetValue(), "Drive " + drive.id);
    settle();
    EXPECT_TRUE(info()->renameLostText()->IsShownOnScreen());
    EXPECT_EQ(info()->renameLostText()->GetLabel(), "The device refused the new name.");
    EXPECT_TRUE(wxRect(info()->renameLostText()->GetParent()->GetClientSize())
                    .Contains(info()->renameLostText()->GetRect()));
    EXPECT_FALSE(keepScreenshot(window(), "panels-info-rename-refused").empty());

    // No answer (the service stopped): the bounded wait gives the field back, and the lost answer
    // takes nothing from the renames after it.
    info()->nameField()->ChangeValue("Archive");
    info()->onNameEnter(enter);
    ASSERT_TRUE(pump([&] { return requestCount(v::kSetDeviceName) == 2; }));
    info()->renameWaitRanOut(drive.id);
    EXPECT_FALSE(info()->isRenaming(drive.id));
    EXPECT_TRUE(info()->nameField()->IsEnabled());
    for (int i = 3; i <= 4; ++i) {
        info()->nameField()->ChangeValue("Backup" + std::to_string(i));
        info()->onNameEnter(enter);
        ASSERT_TRUE(pump([&] { return requestCount(v::kSetDeviceName) == static_cast<size_t>(i); }));
        EXPECT_TRUE(info()->isRenaming(drive.id));
        service.answerRequest(service.requestsNamed(v::kSetDeviceName)[i - 1], v::resultName(v::kSetDeviceName),
                              {"1"});
        ASSERT_TRUE(pump([&] { return !info()->isRenaming(drive.id); }))
            << "the answer of rename " << i << " was swallowed";
        EXPECT_TRUE(info()->nameField()->IsEnabled());
    }
}

TEST_F(PanelsGuiTest, EachDrivesRenameWaitsForItsOwnAnswer)
{
    ScriptedDrive first = kindDrive(v::kTypeUsb3ComboDeviceWithButton);
    first.id = "first";
    ScriptedDrive second = kindDrive(v::kTypeUsb3ComboDeviceWithButton);
    second.id = "second";
    second.answers[v::kGetDeviceName] = {"Drive second"};
    startWith({first, second});
    service.withhold(v::kSetDeviceName);
    wxCommandEvent enter = command();
    show(first.id, kPanelInfo);
    info()->nameField()->ChangeValue("Office");
    info()->onNameEnter(enter);
    ASSERT_TRUE(pump([&] { return requestCount(v::kSetDeviceName) == 1; }));
    EXPECT_FALSE(keepScreenshot(window(), "panels-info-rename-waiting").empty());

    // The other drive's field is its own while the first drive's rename waits.
    show(second.id, kPanelInfo);
    EXPECT_TRUE(info()->nameField()->IsEnabled());
    EXPECT_FALSE(info()->renameSpinner()->IsShown());
    info()->nameField()->ChangeValue("Archive");
    info()->onNameEnter(enter);
    ASSERT_TRUE(pump([&] { return requestCount(v::kSetDeviceName) == 2; }));
    EXPECT_TRUE(info()->renameSpinner()->IsShown());

    // The first drive's answer ends the first drive's wait only.
    service.answerRequest(service.requestsNamed(v::kSetDeviceName)[0], v::resultName(v::kSetDeviceName), {"1"});
    ASSERT_TRUE(pump([&] { return !info()->isRenaming(first.id); }));
    EXPECT_TRUE(info()->isRenaming(second.id)) << "another drive's answer ended this drive's wait";
    EXPECT_FALSE(info()->nameField()->IsEnabled());

    // No answer within the wait: the field shows the drive's name with a line that says so, and
    // the late answer changes nothing.
    info()->renameWaitRanOut(second.id);
    EXPECT_TRUE(info()->nameField()->IsEnabled());
    EXPECT_EQ(info()->nameField()->GetValue(), "Drive second");
    EXPECT_TRUE(info()->renameLostText()->IsShownOnScreen());
    EXPECT_EQ(info()->renameLostText()->GetLabel(), "The new name did not reach the device.");
    settle();
    EXPECT_TRUE(wxRect(info()->renameLostText()->GetParent()->GetClientSize())
                    .Contains(info()->renameLostText()->GetRect()));
    EXPECT_FALSE(keepScreenshot(window(), "panels-info-rename-lost").empty());
    service.answerRequest(service.requestsNamed(v::kSetDeviceName)[1], v::resultName(v::kSetDeviceName), {"0"});
    settle();
    EXPECT_TRUE(info()->renameLostText()->IsShown());
    // The other drive shows no such line.
    show(first.id, kPanelInfo);
    EXPECT_FALSE(info()->renameLostText()->IsShown());
}

// A rename whose wait ran out and that reaches the drive after all: the drive's name, reported
// changed, takes the line away, also while another drive is shown.
TEST_F(PanelsGuiTest, ALateRenameTakesItsLineAwayWithTheDrivesNewName)
{
    ScriptedDrive first = kindDrive(v::kTypeUsb3ComboDeviceWithButton);
    first.id = "first";
    first.answers[v::kGetDeviceName] = {"Drive first"};
    ScriptedDrive second = kindDrive(v::kTypeUsb3ComboDeviceWithButton);
    second.id = "second";
    ASSERT_NO_FATAL_FAILURE(startWith({first, second}));
    service.withhold(v::kSetDeviceName);
    service.withhold(v::kGetDeviceName);
    wxCommandEvent enter = command();
    // Each name the drives report after a name notification, and where the test stands then.
    struct {
        const char* reported;
        const char* shownDrive;
        bool lineAfter;
    } cases[] = {{"Drive first", "first", true}, {"Office", "second", false}};
    show(first.id, kPanelInfo);
    info()->nameField()->ChangeValue("Office");
    info()->onNameEnter(enter);
    ASSERT_TRUE(pump([&] { return requestCount(v::kSetDeviceName) == 1; }));
    info()->renameWaitRanOut(first.id);
    ASSERT_TRUE(info()->renameLostText()->IsShown());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        show(c.shownDrive, kPanelInfo);
        const size_t asked = requestCount(v::kGetDeviceName);
        service.push(v::kDeviceNameChanged, {});
        ASSERT_TRUE(pump([&] { return requestCount(v::kGetDeviceName) == asked + 2; }));
        service.answerRequest(service.requestsNamed(v::kGetDeviceName, first.id).back(),
                              v::resultName(v::kGetDeviceName), {c.reported});
        settle();
        show(first.id, kPanelInfo);
        EXPECT_EQ(info()->nameField()->GetValue(), c.reported);
        EXPECT_EQ(info()->renameLostText()->IsShown(), c.lineAfter);
    }
    // The rename's own late answer changes nothing more.
    service.answerRequest(service.requestsNamed(v::kSetDeviceName)[0], v::resultName(v::kSetDeviceName), {"1"});
    settle();
    EXPECT_FALSE(info()->renameLostText()->IsShown());
    EXPECT_TRUE(info()->nameField()->IsEnabled());
    EXPECT_FALSE(keepScreenshot(window(), "panels-info-late-rename-reached").empty());
}

ScriptedDrive ecoDrive(const std::string& id, bool eco, bool buzzer)
{
    ScriptedDrive drive = kindDrive(v::kTypeUsb3ComboDeviceWithButton);
    drive.id = id;
    drive.answers[v::kGetDeviceInfo][0] = "SN-" + id;
    drive.answers[v::kIsEcoManagementSupported] = {eco ? "0" : "2"};
    drive.answers[v::kBuzzerSupported] = {buzzer ? "0" : "2"};
    drive.answers[v::kEcoManagementStatus] = {"0"};
    drive.answers[v::kBuzzerStatus] = {"0"};
    return drive;
}

TEST_F(PanelsGuiTest, EcoPanelBoxesFollowTheDrivesSupport)
{
    ASSERT_NO_FATAL_FAILURE(startWith({ecoDrive("both", true, true), ecoDrive("eco", true, false),
                                       ecoDrive("alarm", false, true), ecoDrive("none", false, false)}));
    struct {
        const char* id;
        bool eco;
        bool alarm;
        bool notSupported;
    } cases[] = {{"both", true, true, false}, {"eco", true, false, false}, {"alarm", false, true, false},
                 {"none", false, false, true}};
    for (const auto& c : cases) {
        show(c.id, kPanelEco);
        EXPECT_EQ(eco()->showsEcoBox(), c.eco) << c.id;
        EXPECT_EQ(eco()->showsAlarmBox(), c.alarm) << c.id;
        EXPECT_EQ(eco()->showsNotSupported(), c.notSupported) << c.id;
    }
}

TEST_F(PanelsGuiTest, EcoPanelShowsTheStoredChoice)
{
    ASSERT_NO_FATAL_FAILURE(startWith({ecoDrive("E", true, true)}));
    const std::string serial = "SN-E";
    struct {
        const char* status;
        const char* time;
        const char* buzzer;
        bool on;
        const char* shown;
        bool alarm;
    } cases[] = {{"1", "30", "0", true, "30 Minutes", false}, {"1", "45", "", true, "5 Minutes", true},
                 {"0", "", "1", false, "5 Minutes", true},    {"", "", "", true, "5 Minutes", true},
                 {"1", "0", "0", true, "5 Minutes", false},   {"1", "120", "1", true, "2 Hours", true}};
    for (const auto& c : cases) {
        launcher.set(serial, "EcoStatus", c.status);
        launcher.set(serial, "EcoTime", c.time);
        launcher.set(serial, "BuzzerStatus", c.buzzer);
        show("E", kPanelInfo);
        show("E", kPanelEco);
        SCOPED_TRACE(std::string(c.status) + "/" + c.time);
        EXPECT_EQ(eco()->ecoModeBox()->GetValue(), c.on);
        EXPECT_EQ(eco()->delayChoice()->IsEnabled(), c.on);
        EXPECT_EQ(eco()->delayChoice()->GetValue(), c.shown);
        EXPECT_EQ(eco()->alarmBox()->GetValue(), c.alarm);
    }
    // Ticking the box enables the choice at once and stores nothing until Apply.
    size_t stores = launcher.named("SetEcoStatus").size();
    eco()->ecoModeBox()->SetValue(false);
    wxCommandEvent check = command();
    eco()->onEcoModeCheck(check);
    EXPECT_FALSE(eco()->delayChoice()->IsEnabled());
    eco()->ecoModeBox()->SetValue(true);
    eco()->onEcoModeCheck(check);
    EXPECT_TRUE(eco()->delayChoice()->IsEnabled());
    EXPECT_EQ(launcher.named("SetEcoStatus").size(), stores);

    eco()->clear();
    EXPECT_TRUE(eco()->ecoModeBox()->GetValue());
    EXPECT_EQ(eco()->delayChoice()->GetValue(), "5 Minutes");
    EXPECT_FALSE(eco()->delayChoice()->IsEnabled());
    EXPECT_TRUE(eco()->alarmBox()->GetValue());
}

TEST_F(PanelsGuiTest, EcoApplyStoresThenSendsAndRefusalsAreNotLeftShown)
{
    ScriptedDrive drive = ecoDrive("E", true, true);
    ASSERT_NO_FATAL_FAILURE(startWith({drive}));
    const std::string serial = "SN-E";
    launcher.set(serial, "EcoStatus", "1");
    launcher.set(serial, "EcoTime", "10");
    show("E", kPanelEco);
    wxCommandEvent click = command();

    // Eco mode off with "2 Hours": stored, then sent, minutes included.
    eco()->ecoModeBox()->SetValue(false);
    eco()->delayChoice()->SetValue("2 Hours");
    eco()->onApplyEco(click);
    EXPECT_EQ(launcher.named("SetEcoStatus").back(), (std::vector<std::string>{"SetEcoStatus", serial, "0", "120"}));
    ASSERT_TRUE(pump([&] { return requestCount(v::kEcoManagementStatus) == 1; }));
    EXPECT_EQ(service.requestsNamed(v::kEcoManagementStatus)[0].arguments, (std::vector<std::string>{"0", "120"}));
    settle();
    EXPECT_TRUE(messages.empty());

    // The drive refuses: one error box, the launcher's copy and the controls go back.
    service.withhold(v::kEcoManagementStatus);
    eco()->ecoModeBox()->SetValue(true);
    eco()->delayChoice()->SetValue("30 Minutes");
    eco()->onApplyEco(click);
    ASSERT_TRUE(pump([&] { return requestCount(v::kEcoManagementStatus) == 2; }));
    EXPECT_EQ(launcher.value(serial, "EcoTime"), "30");
    service.answerRequest(service.requestsNamed(v::kEcoManagementStatus)[1], v::resultName(v::kEcoManagementStatus),
                          {"1"});
    ASSERT_TRUE(pump([&] { return messages.size() == 1; }));
    EXPECT_EQ(messages[0].caption, "Eco Management");
    EXPECT_EQ(messages[0].text, "The Eco Management wasn't set correctly. Please try it again.");
    EXPECT_EQ(messages[0].style, wxOK | wxICON_ERROR);
    EXPECT_EQ(launcher.value(serial, "EcoStatus"), "0");
    EXPECT_EQ(launcher.value(serial, "EcoTime"), "120");
    EXPECT_FALSE(eco()->ecoModeBox()->GetValue());
    EXPECT_EQ(eco()->delayChoice()->GetValue(), "2 Hours");

    // The launcher refuses to store: the drive is not asked and the controls show what is stored.
    launcher.refuse("SetEcoStatus");
    launcher.refuse("SetBuzzerStatus");
    eco()->ecoModeBox()->SetValue(true);
    eco()->delayChoice()->SetValue("1 Minute");
    eco()->onApplyEco(click);
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_FALSE(eco()->ecoModeBox()->GetValue());
    EXPECT_EQ(eco()->delayChoice()->GetValue(), "2 Hours");
    bool alarm = eco()->alarmBox()->GetValue();
    eco()->alarmBox()->SetValue(!alarm);
    eco()->onApplyAlarm(click);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2].caption, "Temperature Alarm");
    EXPECT_EQ(eco()->alarmBox()->GetValue(), alarm);
    settle();
    EXPECT_EQ(requestCount(v::kEcoManagementStatus), 2u);
    EXPECT_EQ(requestCount(v::kBuzzerStatus), 0u);
}

TEST_F(PanelsGuiTest, ARefusalRollsBackOnlyItsOwnDrive)
{
    ASSERT_NO_FATAL_FAILURE(startWith({ecoDrive("A", true, true), ecoDrive("B", true, true)}));
    for (const char* serial : {"SN-A", "SN-B"}) {
        launcher.set(serial, "EcoStatus", "1");
        launcher.set(serial, "EcoTime", "10");
        launcher.set(serial, "BuzzerStatus", "1");
    }
    service.withhold(v::kEcoManagementStatus);
    service.withhold(v::kBuzzerStatus);
    wxCommandEvent click = command();
    // A's requests are never answered (the service could not open the drive); B refuses both.
    show("A", kPanelEco);
    eco()->delayChoice()->SetValue("30 Minutes");
    eco()->onApplyEco(click);
    eco()->alarmBox()->SetValue(false);
    eco()->onApplyAlarm(click);
    ASSERT_TRUE(pump([&] { return requestCount(v::kEcoManagementStatus) == 1 && requestCount(v::kBuzzerStatus) == 1; }));
    show("B", kPanelEco);
    eco()->delayChoice()->SetValue("1 Hour");
    eco()->onApplyEco(click);
    eco()->alarmBox()->SetValue(false);
    eco()->onApplyAlarm(click);
    EXPECT_EQ(launcher.value("SN-B", "EcoTime"), "60");
    EXPECT_EQ(launcher.value("SN-B", "BuzzerStatus"), "0");
    // A's wait runs out; B's requests, out meanwhile, are refused.
    eco()->ecoWaitRanOut("A");
    eco()->alarmWaitRanOut("A");
    ASSERT_TRUE(pump([&] { return requestCount(v::kEcoManagementStatus) == 2 && requestCount(v::kBuzzerStatus) == 2; }));
    for (const char* command : {v::kEcoManagementStatus, v::kBuzzerStatus}) {
        auto sent = service.requestsNamed(command).back();
        EXPECT_EQ(sent.receiver, "B");
        service.answerRequest(sent, v::resultName(command), {"1"});
    }
    ASSERT_TRUE(pump([&] { return messages.size() == 2; }));
    EXPECT_EQ(launcher.value("SN-A", "EcoTime"), "30");
    EXPECT_EQ(launcher.value("SN-A", "BuzzerStatus"), "0");
    EXPECT_EQ(launcher.value("SN-B", "EcoTime"), "10");
    EXPECT_EQ(launcher.value("SN-B", "BuzzerStatus"), "1");
    EXPECT_EQ(eco()->delayChoice()->GetValue(), "10 Minutes");
    EXPECT_TRUE(eco()->alarmBox()->GetValue());
}

TEST_F(PanelsGuiTest, AnAnswerIsTakenByTheRequestOfItsOwnDrive)
{
    startWith({ecoDrive("A", true, true), ecoDrive("B", true, true)});
    for (const char* serial : {"SN-A", "SN-B"}) {
        launcher.set(serial, "EcoStatus", "1");
        launcher.set(serial, "EcoTime", "10");
    }
    service.withhold(v::kEcoManagementStatus);
    wxCommandEvent click = command();
    show("A", kPanelEco);
    eco()->delayChoice()->SetValue("1 Hour");
    eco()->onApplyEco(click);
    ASSERT_TRUE(pump([&] { return requestCount(v::kEcoManagementStatus) == 1; }));
    // B's Apply goes out at once, though A has not answered.
    show("B", kPanelEco);
    eco()->delayChoice()->SetValue("30 Minutes");
    eco()->onApplyEco(click);
    ASSERT_TRUE(pump([&] { return requestCount(v::kEcoManagementStatus) == 2; }))
        << "B's request was held behind A's";
    EXPECT_EQ(service.requestsNamed(v::kEcoManagementStatus)[1].receiver, "B");
    EXPECT_FALSE(keepScreenshot(window(), "panels-eco-two-drives-waiting").empty());
    // A's wait runs out; its late answer comes, then B refuses.
    eco()->ecoWaitRanOut("A");
    service.answerRequest(service.requestsNamed(v::kEcoManagementStatus)[0], v::resultName(v::kEcoManagementStatus),
                          {"0"});
    settle();
    EXPECT_TRUE(eco()->isEcoWaiting("B")) << "A's late answer ended B's request";
    service.answerRequest(service.requestsNamed(v::kEcoManagementStatus)[1], v::resultName(v::kEcoManagementStatus),
                          {"1"});
    ASSERT_TRUE(pump([&] { return messages.size() == 1; }));
    EXPECT_EQ(launcher.value("SN-B", "EcoTime"), "10");
    EXPECT_EQ(eco()->delayChoice()->GetValue(), "10 Minutes");
    EXPECT_EQ(launcher.value("SN-A", "EcoTime"), "60");
    settle();
    EXPECT_FALSE(keepScreenshot(window(), "panels-eco-refusal-rolled-back").empty());
}

// An answer that comes after the wait: the line that the setting may not have reached the drive
// shows when the wait runs out; a late refusal still shows its box and rolls back, a late success
// takes the line away. Both boxes, each with its own line.
TEST_F(PanelsGuiTest, ALateAnswerIsStillShownAndTheWaitsEndIsTold)
{
    ASSERT_NO_FATAL_FAILURE(startWith({ecoDrive("E", true, true)}));
    launcher.set("SN-E", "EcoStatus", "1");
    launcher.set("SN-E", "EcoTime", "5");
    launcher.set("SN-E", "BuzzerStatus", "1");
    service.withhold(v::kEcoManagementStatus);
    service.withhold(v::kBuzzerStatus);
    show("E", kPanelEco);
    wxCommandEvent click = command();
    struct {
        const char* command;
        const char* value;
        const char* caption;
    } cases[] = {{v::kEcoManagementStatus, "1", "Eco Management"},
                 {v::kEcoManagementStatus, "0", nullptr},
                 {v::kBuzzerStatus, "1", "Temperature Alarm"},
                 {v::kBuzzerStatus, "0", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.value);
        const bool isEco = std::string(c.command) == v::kEcoManagementStatus;
        wxStaticText* line = isEco ? eco()->ecoLostText() : eco()->alarmLostText();
        wxStaticText* other = isEco ? eco()->alarmLostText() : eco()->ecoLostText();
        const std::string before = isEco ? launcher.value("SN-E", "EcoTime") : launcher.value("SN-E", "BuzzerStatus");
        if (isEco) {
            eco()->delayChoice()->SetValue("2 Hours");
            eco()->onApplyEco(click);
            eco()->ecoWaitRanOut("E");
        } else {
            eco()->alarmBox()->SetValue(false);
            eco()->onApplyAlarm(click);
            eco()->alarmWaitRanOut("E");
        }
        settle();
        EXPECT_TRUE(line->IsShownOnScreen());
        EXPECT_EQ(line->GetLabel(), "The setting may not have reached the device.");
        EXPECT_FALSE(other->IsShown());
        EXPECT_TRUE(wxRect(line->GetParent()->GetClientSize()).Contains(line->GetRect()));
        EXPECT_FALSE(keepScreenshot(window(), std::string("panels-eco-wait-ran-out-") + (isEco ? "eco" : "alarm"))
                         .empty());
        // The answer comes long after the wait.
        const size_t shown = messages.size();
        service.answerRequest(service.requestsNamed(c.command).back(), v::resultName(c.command), {c.value});
        settle();
        EXPECT_FALSE(line->IsShown());
        if (c.caption) {
            ASSERT_EQ(messages.size(), shown + 1);
            EXPECT_EQ(messages.back().caption, c.caption);
            EXPECT_EQ(isEco ? launcher.value("SN-E", "EcoTime") : launcher.value("SN-E", "BuzzerStatus"), before);
            EXPECT_EQ(isEco ? eco()->delayChoice()->GetValue().utf8_string()
                            : std::string(eco()->alarmBox()->GetValue() ? "1" : "0"),
                      isEco ? "5 Minutes" : "1");
        } else {
            EXPECT_EQ(messages.size(), shown);
            EXPECT_EQ(isEco ? launcher.value("SN-E", "EcoTime") : launcher.value("SN-E", "BuzzerStatus"),
                      isEco ? "120" : "0");
        }
    }
    // A drive that leaves takes its unanswered settings with it: their answers can no longer come.
    eco()->delayChoice()->SetValue("1 Hour");
    eco()->onApplyEco(click);
    eco()->ecoWaitRanOut("E");
    EXPECT_TRUE(eco()->ecoLostText()->IsShown());
    const size_t shown = messages.size();
    service.removeDrive("E");
    ASSERT_TRUE(pump([&] { return controller()->findDevice("E") == nullptr; }));
    service.answerRequest(service.requestsNamed(v::kEcoManagementStatus).back(),
                          v::resultName(v::kEcoManagementStatus), {"1"});
    settle();
    EXPECT_EQ(messages.size(), shown);
    EXPECT_FALSE(eco()->ecoLostText()->IsShown());
    // Back again, the drive's last setting is still unconfirmed, and its line says so; a new
    // setting that the drive answers takes the line away.
    service.addDrive(ecoDrive("E", true, true));
    ASSERT_TRUE(pump([&] { return controller()->findDevice("E") != nullptr; }));
    show("E", kPanelEco);
    settle();
    EXPECT_EQ(eco()->delayChoice()->GetValue().utf8_string(), "1 Hour");
    EXPECT_TRUE(eco()->ecoLostText()->IsShownOnScreen());
    EXPECT_FALSE(eco()->alarmLostText()->IsShown());
    EXPECT_FALSE(keepScreenshot(window(), "panels-eco-unconfirmed-after-replug").empty());
    eco()->onApplyEco(click);
    EXPECT_FALSE(eco()->ecoLostText()->IsShown());
    service.answerRequest(service.requestsNamed(v::kEcoManagementStatus).back(),
                          v::resultName(v::kEcoManagementStatus), {"0"});
    settle();
    EXPECT_FALSE(eco()->ecoLostText()->IsShown());
}

TEST_F(PanelsGuiTest, TwoRefusalsOfOneDriveGoBackToWhatItHeld)
{
    startWith({ecoDrive("E", true, true)});
    launcher.set("SN-E", "EcoStatus", "1");
    launcher.set("SN-E", "EcoTime", "10");
    service.withhold(v::kEcoManagementStatus);
    wxCommandEvent click = command();
    show("E", kPanelEco);
    for (const char* choice : {"1 Hour", "2 Hours"}) {
        eco()->delayChoice()->SetValue(choice);
        eco()->onApplyEco(click);
    }
    ASSERT_TRUE(pump([&] { return requestCount(v::kEcoManagementStatus) == 2; }));
    for (const auto& sent : service.requestsNamed(v::kEcoManagementStatus))
        service.answerRequest(sent, v::resultName(v::kEcoManagementStatus), {"1"});
    ASSERT_TRUE(pump([&] { return messages.size() == 2; }));
    EXPECT_EQ(launcher.value("SN-E", "EcoTime"), "10");
    EXPECT_EQ(eco()->delayChoice()->GetValue(), "10 Minutes");
}

TEST_F(PanelsGuiTest, AlarmApplyAndTheDrivesRefusal)
{
    ASSERT_NO_FATAL_FAILURE(startWith({ecoDrive("E", true, true)}));
    show("E", kPanelEco);
    wxCommandEvent click = command();
    eco()->alarmBox()->SetValue(false);
    eco()->onApplyAlarm(click);
    ASSERT_TRUE(pump([&] { return requestCount(v::kBuzzerStatus) == 1; }));
    EXPECT_EQ(service.requestsNamed(v::kBuzzerStatus)[0].arguments, std::vector<std::string>{"0"});
    EXPECT_EQ(launcher.value("SN-E", "BuzzerStatus"), "0");

    service.withhold(v::kBuzzerStatus);
    eco()->alarmBox()->SetValue(true);
    eco()->onApplyAlarm(click);
    ASSERT_TRUE(pump([&] { return requestCount(v::kBuzzerStatus) == 2; }));
    service.answerRequest(service.requestsNamed(v::kBuzzerStatus)[1], v::resultName(v::kBuzzerStatus), {"1"});
    ASSERT_TRUE(pump([&] { return messages.size() == 1; }));
    EXPECT_EQ(messages[0].caption, "Temperature Alarm");
    EXPECT_EQ(messages[0].text, "The alarm deactivation is not responding.");
    EXPECT_EQ(launcher.value("SN-E", "BuzzerStatus"), "0");
    EXPECT_FALSE(eco()->alarmBox()->GetValue());
}

TEST_F(PanelsGuiTest, ButtonSwitchThroughLauncherAndService)
{
    ScriptedDrive drive = kindDrive(v::kTypeZephyrMeld);
    ASSERT_NO_FATAL_FAILURE(startWith({drive}));
    show(drive.id, kPanelShortcut);
    ASSERT_TRUE(pump([&] { return shortcut()->enableBox()->GetValue(); }));
    EXPECT_EQ(requestCount(v::kGetDeviceButtonState), 1u);
    wxCommandEvent click = command();

    // Switched off and refused by the service: the box snaps back and the stored setting follows.
    service.withhold(v::kSetDeviceButtonState);
    shortcut()->enableBox()->SetValue(false);
    shortcut()->onEnableToggled(click);
    EXPECT_EQ(launcher.named("SetButtonStatus").back(), (std::vector<std::string>{"SetButtonStatus", "SN-" + drive.id, "0"}));
    ASSERT_TRUE(pump([&] { return requestCount(v::kSetDeviceButtonState) == 1; }));
    auto sent = service.requestsNamed(v::kSetDeviceButtonState)[0];
    EXPECT_EQ(sent.arguments, std::vector<std::string>{"no"});
    EXPECT_EQ(sent.replyToObject, "ShortcutPanel_DispatcherObject");
    service.answerRequest(sent, v::resultName(v::kSetDeviceButtonState), {"yes"});
    ASSERT_TRUE(pump([&] { return shortcut()->enableBox()->GetValue(); }));
    EXPECT_EQ(launcher.value("SN-" + drive.id, "ButtonStatus"), "1");

    // Taken: the box holds the service's state.
    shortcut()->enableBox()->SetValue(false);
    shortcut()->onEnableToggled(click);
    ASSERT_TRUE(pump([&] { return requestCount(v::kSetDeviceButtonState) == 2; }));
    service.answerRequest(service.requestsNamed(v::kSetDeviceButtonState)[1], v::resultName(v::kSetDeviceButtonState),
                          {"no"});
    settle();
    EXPECT_FALSE(shortcut()->enableBox()->GetValue());
    EXPECT_EQ(launcher.value("SN-" + drive.id, "ButtonStatus"), "0");

    // The launcher refuses to store: the box goes back and the service is not asked.
    launcher.refuse("SetButtonStatus");
    shortcut()->enableBox()->SetValue(true);
    shortcut()->onEnableToggled(click);
    EXPECT_FALSE(shortcut()->enableBox()->GetValue());
    ASSERT_EQ(messages.size(), 1u);
    settle();
    EXPECT_EQ(requestCount(v::kSetDeviceButtonState), 2u);
}

TEST_F(PanelsGuiTest, ButtonThatCannotWorkWithoutADriveLetter)
{
    // The service keeps the zephyr's button on but says it cannot work: the panel shows no checked
    // switch, and a note says why.
    ScriptedDrive drive = kindDrive(v::kTypeZephyrMeld);
    drive.answers[v::kGetDeviceButtonState] = {v::kYes, v::kNoDriveLetter};
    ScriptedDrive other = kindDrive(v::kTypeUsb3ComboDeviceWithButton);
    ASSERT_NO_FATAL_FAILURE(startWith({drive, other}));
    show(drive.id, kPanelShortcut);
    ASSERT_TRUE(pump([&] { return shortcut()->noLetterNote()->IsShown(); }));
    EXPECT_FALSE(shortcut()->enableBox()->GetValue());
    EXPECT_FALSE(shortcut()->enableBox()->IsEnabled());
    wxString note = shortcut()->noLetterNote()->GetLabel();
    note.Replace("\n", " ");
    EXPECT_EQ(note, "The shortcut button cannot work while your device has no drive letter.");
    EXPECT_TRUE(liesInSight(shortcut()->noLetterNote(), shortcut()));
    EXPECT_FALSE(keepScreenshot(window(), "panels-shortcut-zephyr-no-letter").empty());

    // Another drive's button changed: nothing is asked for the drive shown.
    service.withhold(v::kGetDeviceButtonState, drive.id);
    const size_t asked = requestCount(v::kGetDeviceButtonState);
    service.push(v::kButtonStateChanged, {other.id});
    settle();
    EXPECT_EQ(requestCount(v::kGetDeviceButtonState), asked);

    // The drive got its letter: the service tells, the panel asks again and shows the switch.
    service.push(v::kButtonStateChanged, {drive.id});
    ASSERT_TRUE(pump([&] { return requestCount(v::kGetDeviceButtonState) == asked + 1; }));
    service.answerRequest(service.requestsNamed(v::kGetDeviceButtonState).back(),
                          v::resultName(v::kGetDeviceButtonState), {v::kYes});
    ASSERT_TRUE(pump([&] { return !shortcut()->noLetterNote()->IsShown(); }));
    EXPECT_TRUE(shortcut()->enableBox()->GetValue());
    EXPECT_TRUE(shortcut()->enableBox()->IsEnabled());
    EXPECT_FALSE(keepScreenshot(window(), "panels-shortcut-zephyr-letter-given").empty());
}

TEST_F(PanelsGuiTest, EventRowsAndTheActionsReadOnce)
{
    ScriptedDrive drive = kindDrive(v::kTypeZephyrMeld);
    launcher.hold("GetActionsList");
    ASSERT_NO_FATAL_FAILURE(startWith({drive}));
    show(drive.id, kPanelShortcut);
    ASSERT_EQ(shortcut()->eventViews().size(), 2u);
    EXPECT_EQ(shortcut()->eventViews()[0]->eventName(), v::kEventButtonClicked);
    EXPECT_EQ(shortcut()->eventViews()[1]->eventName(), v::kEventButtonClickedLong);
    // The actions are read on a worker: the window goes on while the launcher runs.
    ASSERT_TRUE(pump([&] { return launcher.waiting() == 1; }));
    EXPECT_TRUE(shortcut()->isReadingActions());
    EXPECT_FALSE(shortcut()->eventViews()[0]->changeButton()->IsEnabled());
    window()->selectTool(kPanelInfo);
    ASSERT_TRUE(pump([&] { return window()->getCurrentPanel() == kPanelInfo; }));
    window()->selectTool(kPanelShortcut);
    ASSERT_TRUE(pump([&] { return window()->getCurrentPanel() == kPanelShortcut; }));
    launcher.open();
    ASSERT_TRUE(menusBuilt());
    EXPECT_EQ(launcher.named("GetActionsList").size(), 1u);
    EXPECT_EQ(shortcut()->eventViews()[0]->nameText()->GetLabel(), "No action");

    // A second rebuild replaces the rows and asks the launcher no more.
    shortcut()->rebuildEventViews();
    shortcut()->rebuildEventViews();
    EXPECT_EQ(shortcut()->eventViews().size(), 2u);
    EXPECT_EQ(launcher.named("GetActionsList").size(), 1u);
}

TEST_F(PanelsGuiTest, AnEmptyActionsListEndsTheReadUntilTheUserAsksAgain)
{
    // No console user, or a launcher that cannot start: the list comes back without a line.
    launcher.actions.clear();
    ScriptedDrive drive = kindDrive(v::kTypeZephyrMeld);
    ASSERT_NO_FATAL_FAILURE(startWith({drive}));
    show(drive.id, kPanelShortcut);
    ASSERT_EQ(shortcut()->eventViews().size(), 2u);
    ASSERT_TRUE(menusBuilt()) << "Change stayed disabled after the empty answer";
    settle();
    EXPECT_FALSE(shortcut()->isReadingActions()) << "the rows asked again by themselves";
    EXPECT_EQ(launcher.named("GetActionsList").size(), 1u);
    EXPECT_TRUE(shortcut()->getActionsCache().empty());

    // "Change" asks once more; this time the launcher has its actions, and every row gets them.
    launcher.actions = {kHub, kCustom};
    NSHEventView* row = shortcut()->eventViews()[1];
    wxCommandEvent click = command();
    row->onChange(click);
    EXPECT_FALSE(row->changeButton()->IsEnabled());
    ASSERT_TRUE(menusBuilt());
    EXPECT_EQ(launcher.named("GetActionsList").size(), 2u);
    for (NSHEventView* view : shortcut()->eventViews())
        EXPECT_NE(view->menuEntryId("Custom..."), -1);

    // Rows built later take the cache.
    shortcut()->rebuildEventViews();
    ASSERT_TRUE(menusBuilt());
    EXPECT_EQ(launcher.named("GetActionsList").size(), 2u);
}

TEST_F(PanelsGuiTest, TheActionsComeBackWithTheSession)
{
    // No console user: the launcher answers nothing, the stored actions included.
    launcher.actions.clear();
    launcher.refuse("GetEventAction");
    ScriptedDrive drive = kindDrive(v::kTypeZephyrMeld);
    launcher.set(drive.id + "/" + v::kEventButtonClickedLong, "action", kHub);
    startWith({drive});
    show(drive.id, kPanelShortcut);
    ASSERT_TRUE(menusBuilt());
    NSHEventView* longClick = shortcut()->eventViews()[1];
    EXPECT_EQ(longClick->nameText()->GetLabel(), "No action");
    wxCommandEvent click = command();
    longClick->onChange(click);
    ASSERT_TRUE(menusBuilt());
    ASSERT_EQ(menusOpened.size(), 1u) << "the click showed nothing";
    EXPECT_EQ(menusOpened[0], std::vector<std::string>{"[No actions available]"});

    // The session is back: the first click reads the actions and opens the menu, and the rows
    // show their stored actions.
    launcher.actions = {kHub, kCustom};
    launcher.allow("GetEventAction");
    longClick->onChange(click);
    ASSERT_TRUE(menusBuilt());
    ASSERT_EQ(menusOpened.size(), 2u) << "the first click after the read opened no menu";
    EXPECT_EQ(menusOpened[1], (std::vector<std::string>{"Nemro Storage Hub", "Custom..."}));
    EXPECT_EQ(shortcut()->eventViews()[1]->nameText()->GetLabel(), "Nemro Storage Hub \"Open\"");
    EXPECT_EQ(shortcut()->eventViews()[0]->nameText()->GetLabel(), "No action");
    // With the actions in, a click opens the menu at once.
    shortcut()->eventViews()[0]->onChange(click);
    EXPECT_EQ(menusOpened.size(), 3u);
    EXPECT_EQ(launcher.named("GetActionsList").size(), 3u);
}

// A drive plugged while the launcher was out of reach (no console user) with the actions already
// read: its rows are read again at the next "Change" or the next showing of the panel, though the
// actions cache holds the actions; rows that were read are not asked again.
TEST_F(PanelsGuiTest, RowsWhoseReadFailedAreReadAgainWhateverTheCacheHolds)
{
    ScriptedDrive first = kindDrive(v::kTypeZephyrMeld);
    first.id = "first";
    ScriptedDrive second = kindDrive(v::kTypeZephyrMeld);
    second.id = "second";
    for (const std::string& id : {first.id, second.id})
        launcher.set(id + "/" + v::kEventButtonClickedLong, "action", kHub);
    launcher.refuse("GetEventAction");
    ASSERT_NO_FATAL_FAILURE(startWith({first, second}));
    show(first.id, kPanelShortcut);
    ASSERT_TRUE(menusBuilt());
    ASSERT_FALSE(shortcut()->getActionsCache().empty());
    show(second.id, kPanelShortcut);
    ASSERT_TRUE(pump([&] { return !shortcut()->isReadingRows(); }));
    EXPECT_EQ(shortcut()->eventViews()[1]->nameText()->GetLabel(), "No action");

    // The launcher is back (the session connected).
    launcher.allow("GetEventAction");
    const std::string shown = "Nemro Storage Hub \"Open\"";
    struct {
        const char* drive;
        bool byChange;
    } cases[] = {{"second", true}, {"first", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        if (c.byChange) {
            wxCommandEvent click = command();
            shortcut()->eventViews()[1]->onChange(click);
            EXPECT_FALSE(menusOpened.empty()) << "Change opened no menu";
        } else {
            show(c.drive, kPanelInfo);
            show(c.drive, kPanelShortcut);
        }
        ASSERT_TRUE(pump([&] { return !shortcut()->isReadingRows(); }));
        settle();
        EXPECT_EQ(shortcut()->eventViews()[1]->nameText()->GetLabel(), shown);
        EXPECT_EQ(shortcut()->eventViews()[0]->nameText()->GetLabel(), "No action");
    }
    // Read rows are not asked again.
    const size_t asked = launcher.named("GetEventAction").size();
    show(second.id, kPanelShortcut);
    settle();
    EXPECT_EQ(launcher.named("GetEventAction").size(), asked);
    EXPECT_EQ(shortcut()->eventViews()[1]->nameText()->GetLabel(), shown);
    EXPECT_EQ(launcher.named("GetActionsList").size(), 1u);
}

TEST_F(PanelsGuiTest, MenuRulesPerDrive)
{
    ScriptedDrive k7 = kindDrive(v::kTypeK7Enterprise);
    ScriptedDrive k7Empty = kindDrive(v::kTypeK7Enterprise);
    k7Empty.id = "k7-empty";
    k7Empty.users.clear();
    k7Empty.answers[v::kGetUsers] = {};
    ScriptedDrive zephyr = kindDrive(v::kTypeZephyrMeld);
    zephyr.answers[v::kGetDeviceInfo][2] = "USB2.0";
    ScriptedDrive combo = kindDrive(v::kTypeUsb3ComboDeviceWithButton);
    ASSERT_NO_FATAL_FAILURE(startWith({k7, k7Empty, zephyr, combo}));
    struct {
        std::string id;
        bool lock;
        bool eco;
        bool standby;
    } cases[] = {{k7.id, true, false, false}, {k7Empty.id, false, false, false}, {zephyr.id, false, true, false},
                 {combo.id, false, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        show(c.id, kPanelShortcut);
        ASSERT_TRUE(menusBuilt());
        NSHEventView* row = shortcut()->eventViews()[0];
        EXPECT_NE(row->menuEntryId("Show device info", "Nemro Storage Hub"), -1);
        EXPECT_NE(row->menuEntryId("Nemro Storage Hub \"Open\"", "Nemro Storage Hub"), -1);
        EXPECT_EQ(row->menuEntryId("Lock / Unlock device", "Nemro Storage Hub") != -1, c.lock);
        EXPECT_EQ(row->menuEntryId("Show device encryption", "Nemro Storage Hub") != -1, c.lock);
        EXPECT_EQ(row->menuEntryId("Show device eco management", "Nemro Storage Hub") != -1, c.eco);
        EXPECT_EQ(row->menuEntryId("Immediate standby", "Nemro Storage Hub") != -1, c.standby);
        EXPECT_NE(row->menuEntryId("Nemro Sync"), -1);
        EXPECT_NE(row->menuEntryId("Custom..."), -1);
    }
    EXPECT_EQ(launcher.named("GetActionsList").size(), 1u);
}

TEST_F(PanelsGuiTest, ChoosingClearingAndCustomActions)
{
    ScriptedDrive drive = kindDrive(v::kTypeUsb3ComboDeviceWithButton);
    ASSERT_NO_FATAL_FAILURE(startWith({drive}));
    show(drive.id, kPanelShortcut);
    ASSERT_TRUE(menusBuilt());
    NSHEventView* row = shortcut()->eventViews()[0];
    const std::string key = drive.id + "/" + v::kEventButtonClicked;

    chooseEntry(row, "Show device info", "Nemro Storage Hub");
    EXPECT_EQ(launcher.value(key, "action"), kHub);
    EXPECT_EQ(launcher.value(key, "options"), "ShowInfo");
    EXPECT_EQ(row->nameText()->GetLabel(), "Show device info");
    EXPECT_EQ(row->descriptionText()->GetLabel(), "Nemro Storage Hub");
    EXPECT_TRUE(row->testButton()->IsEnabled());

    chooseEntry(row, "Nemro Sync");
    EXPECT_EQ(row->nameText()->GetLabel(), "com.Nemro.EventsActions.NemroSync \"Open\"");

    // A folder dropped or chosen becomes the custom action; a long path is cut with its tip.
    auto folder = tempRoot.path() / "a-folder-with-a-rather-long-name";
    std::filesystem::create_directories(folder);
    wxArrayString dropped;
    dropped.Add(wxString::FromUTF8(folder.string()));
    ActionFileDropTarget target(row);
    EXPECT_TRUE(target.OnDropFiles(0, 0, dropped));
    EXPECT_EQ(launcher.value(key, "action"), kCustom);
    EXPECT_EQ(launcher.value(key, "options"), folder.string());
    EXPECT_EQ(row->nameText()->GetLabel(), "Open a-folder-with-a-rather-lo...");
    EXPECT_EQ(row->descriptionText()->GetLabel(), wxString::FromUTF8(folder.string().substr(0, 33)) + "...");
    EXPECT_EQ(row->descriptionText()->GetToolTipText(), wxString::FromUTF8(folder.string()));
    EXPECT_FALSE(row->chooseCustomAction(wxString::FromUTF8((tempRoot.path() / "missing").string())));
    EXPECT_FALSE(target.OnDropFiles(0, 0, wxArrayString()));
    EXPECT_EQ(launcher.value(key, "options"), folder.string());

    // A refused store keeps the stored action shown and says so.
    launcher.refuse("SetEventAction");
    chooseEntry(row, "Show device info", "Nemro Storage Hub");
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(row->nameText()->GetLabel(), "Open a-folder-with-a-rather-lo...");

    // "X" clears it: "No action", the hint, greyed, and no Test.
    launcher.allow("SetEventAction");
    wxCommandEvent click = command();
    row->onClear(click);
    settle();
    EXPECT_EQ(launcher.value(key, "action"), "");
    EXPECT_EQ(row->nameText()->GetLabel(), "No action");
    EXPECT_FALSE(row->nameText()->IsEnabled());
    EXPECT_FALSE(row->testButton()->IsEnabled());
}

TEST_F(PanelsGuiTest, TestRunsOnAWorkerOrSpinsTheDriveDown)
{
    ScriptedDrive combo = kindDrive(v::kTypeUsb3ComboDeviceWithButton);
    ScriptedDrive zephyr = kindDrive(v::kTypeZephyrMeld);
    zephyr.answers[v::kGetDiskNumber] = {"3"};
    launcher.set(combo.id + "/" + v::kEventButtonClicked, "action", kHub);
    launcher.set(combo.id + "/" + v::kEventButtonClicked, "options", "StandbyImmediate");
    launcher.set(zephyr.id + "/" + v::kEventButtonClicked, "action", kHub);
    launcher.set(zephyr.id + "/" + v::kEventButtonClicked, "options", "StandbyImmediate");
    ASSERT_NO_FATAL_FAILURE(startWith({combo, zephyr}));
    wxCommandEvent click = command();

    // The combo drive with a button spins down as its button press does, without the launcher.
    show(combo.id, kPanelShortcut);
    shortcut()->eventViews()[0]->onTest(click);
    ASSERT_TRUE(pump([&] { return requestCount(v::kStandbyImmediate) == 1; }));
    EXPECT_EQ(service.requestsNamed(v::kStandbyImmediate)[0].receiver, combo.id);
    EXPECT_TRUE(launcher.named("ExecuteForEvent").empty());

    // Any other drive: the launcher runs on a worker with copied values, the window goes on.
    launcher.hold("ExecuteForEvent");
    show(zephyr.id, kPanelShortcut);
    NSHEventView* row = shortcut()->eventViews()[0];
    row->onTest(click);
    ASSERT_TRUE(pump([&] { return launcher.waiting() == 1; }));
    EXPECT_TRUE(row->isTesting());
    EXPECT_FALSE(row->testButton()->IsEnabled());
    EXPECT_EQ(row->testButton()->GetLabel(), "Testing...");
    settle();
    launcher.open();
    ASSERT_TRUE(pump([&] { return !row->isTesting(); }));
    EXPECT_TRUE(row->testButton()->IsEnabled());
    EXPECT_EQ(launcher.named("ExecuteForEvent").back(),
              (std::vector<std::string>{"ExecuteForEvent", zephyr.id, v::kEventButtonClicked, "", "3"}));
    EXPECT_EQ(requestCount(v::kStandbyImmediate), 1u);

    // Another drive chosen while a row's run is held: the rows go at once, without waiting for the
    // run, which ends on its own later; its end reaches no window.
    launcher.hold("ExecuteForEvent");
    shortcut()->eventViews()[0]->onTest(click);
    ASSERT_TRUE(pump([&] { return launcher.waiting() == 1; }));
    show(combo.id, kPanelShortcut);
    EXPECT_EQ(launcher.waiting(), 1u);
    EXPECT_EQ(NSHDiskWork::leftoverJobCount(), 1u);
    launcher.open();
    NSHDiskWork::joinLeftoverJobs();
    EXPECT_EQ(NSHDiskWork::leftoverJobCount(), 0u);
    settle();
    EXPECT_EQ(launcher.named("ExecuteForEvent").size(), 2u);
    ASSERT_FALSE(shortcut()->eventViews().empty());
    EXPECT_FALSE(shortcut()->eventViews()[0]->isTesting());
}

// Under a window manager the frame's title bar takes its height from the window's one size: the
// client area is 748 x 490. Every panel's buttons are then whole in sight, or within reach of a
// scroll bar that takes its own room.
TEST_F(PanelsGuiTest, EveryPanelIsWholeInTheClientAreaATitleBarLeaves)
{
    std::vector<ScriptedDrive> drives;
    for (const std::string& kind : kKinds)
        drives.push_back(kindDrive(kind));
    ASSERT_NO_FATAL_FAILURE(startWith(drives));
    window()->SetClientSize(748, 490);
    settle();
    const std::pair<const char*, int> shown[] = {
        {"k7Entreprise", kPanelInfo},     {"k7Entreprise", kPanelEncryption}, {"k7Entreprise", kPanelShortcut},
        {"zephyrMeld", kPanelShortcut},   {"zephyrMeld", kPanelEco},          {"Usb3ComboDevice", kPanelEco},
        {"Usb3ComboDeviceWithButton", kPanelShortcut}, {"Usb3Device", kPanelInfo}};
    for (const auto& [kind, tool] : shown) {
        SCOPED_TRACE(std::string(kind) + " " + std::to_string(tool));
        show(kind, tool);
        settle();
        NSHPanel* panel = nullptr;
        for (NSHPanel* candidate : {static_cast<NSHPanel*>(info()), static_cast<NSHPanel*>(eco()),
                                    static_cast<NSHPanel*>(shortcut()),
                                    static_cast<NSHPanel*>(window()->getSecurityPanel())})
            if (candidate->getNumber() == tool)
                panel = candidate;
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(unreachableContent(panel), "");
        if (tool == kPanelEncryption) {
            EXPECT_FALSE(keepScreenshot(window(), "panels-title-bar-area-security").empty());
        }
    }
}

struct ScreenshotCase {
    const char* kind;
    int panel;
    const char* name;
};

void PrintTo(const ScreenshotCase& c, std::ostream* out)
{
    *out << c.name;
}

// One picture per test: the toolkit paints a window of the test process once per run.
class PanelScreenshotTest : public PanelsGuiTest, public ::testing::WithParamInterface<ScreenshotCase> {};

TEST_P(PanelScreenshotTest, EachPanelWithADriveOfEachKind)
{
    std::vector<ScriptedDrive> drives;
    for (const std::string& kind : kKinds)
        drives.push_back(kindDrive(kind));
    launcher.set(std::string(v::kTypeK7Enterprise) + "/" + v::kEventButtonClickedLong, "action", kHub);
    launcher.set(std::string(v::kTypeK7Enterprise) + "/" + v::kEventButtonClickedLong, "options", "LockUnlock");
    launcher.set(std::string(v::kTypeZephyrMeld) + "/" + v::kEventButtonClicked, "action", kCustom);
    launcher.set(std::string(v::kTypeZephyrMeld) + "/" + v::kEventButtonClicked, "options", "/home/user/backup.sh");
    launcher.set(std::string(v::kTypeUsb3ComboDeviceWithButton) + "/" + v::kEventButtonClicked, "action", kHub);
    launcher.set(std::string(v::kTypeUsb3ComboDeviceWithButton) + "/" + v::kEventButtonClicked, "options",
                 "StandbyImmediate");
    launcher.set("SN-" + std::string(v::kTypeUsb3Device), "EcoStatus", "1");
    launcher.set("SN-" + std::string(v::kTypeUsb3Device), "EcoTime", "30");
    launcher.set("SN-" + std::string(v::kTypeZephyrMeld), "EcoStatus", "0");
    ASSERT_NO_FATAL_FAILURE(startWith(drives));
    const ScreenshotCase& c = GetParam();
    show(c.kind, c.panel);
    ASSERT_EQ(window()->getCurrentPanel(), c.panel);
    if (c.panel == kPanelShortcut) {
        ASSERT_TRUE(menusBuilt());
    }
    settle();
    EXPECT_FALSE(keepScreenshot(window(), std::string("panels-") + c.name).empty());

    // As a user sees it: every part of the panel can be brought into sight, and nothing inside a
    // box touches its frame.
    NSHPanel* panel = c.panel == kPanelInfo ? static_cast<NSHPanel*>(info())
                      : c.panel == kPanelEco ? static_cast<NSHPanel*>(eco())
                                             : static_cast<NSHPanel*>(shortcut());
    EXPECT_EQ(unreachableContent(panel), "");
    EXPECT_EQ(closerToBoxFramesThan(panel, kBoxInnerMargin - 2), "");
    if (c.panel == kPanelShortcut) {
        // Scrolled to its end, the last event row is whole in sight, its "Test" button included.
        panel->Scroll(0, panel->GetVirtualSize().y);
        settle();
        ASSERT_FALSE(shortcut()->eventViews().empty());
        for (NSHEventView* view : shortcut()->eventViews()) {
            EXPECT_TRUE(liesInSight(view, panel)) << view->GetScreenRect().y;
            EXPECT_TRUE(liesInSight(view->testButton(), panel));
        }
        EXPECT_FALSE(keepScreenshot(window(), std::string("panels-") + c.name + "-end").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PanelScreenshotTest,
    ::testing::Values(ScreenshotCase{"k7Entreprise", kPanelInfo, "info-k7"},
                      ScreenshotCase{"zephyrMeld", kPanelInfo, "info-zephyr"},
                      ScreenshotCase{"Usb3ComboDevice", kPanelInfo, "info-combo"},
                      ScreenshotCase{"Usb3ComboDeviceWithButton", kPanelInfo, "info-combo-button"},
                      ScreenshotCase{"Usb3Device", kPanelInfo, "info-usb3"},
                      ScreenshotCase{"k7Entreprise", kPanelShortcut, "shortcut-k7"},
                      ScreenshotCase{"zephyrMeld", kPanelShortcut, "shortcut-zephyr"},
                      ScreenshotCase{"Usb3ComboDeviceWithButton", kPanelShortcut, "shortcut-combo-button"},
                      ScreenshotCase{"zephyrMeld", kPanelEco, "eco-zephyr"},
                      ScreenshotCase{"Usb3ComboDevice", kPanelEco, "eco-combo"},
                      ScreenshotCase{"Usb3ComboDeviceWithButton", kPanelEco, "eco-combo-button"},
                      ScreenshotCase{"Usb3Device", kPanelEco, "eco-usb3"}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

} // namespace
