// The status program in this test process under Xvfb: its application object started as the
// toolkit starts it, against the scripted service (and the simulated machine's disks), with an
// icon that records what it is shown and an environment that records what the item asks of the
// desktop; and the tray menu drawn into a picture, as a popup menu cannot be captured.
#pragma once

#include "app/support/GuiFixture.h"
#include "simulator/TestMachine.h"
#include "statusitem/NSHMainStatusItem.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class wxTopLevelWindow;
#include <vector>

namespace nsh::test {

class RecordingIcon final : public NSHTrayIcon {
public:
    explicit RecordingIcon(NSHTrayHandlers handlers) : handlers(std::move(handlers)) {}
    void setPicture(Picture picture) override { pictures.push_back(picture); }
    void menuChanged() override { ++menuChanges; }
    const char* kind() const override { return "recording"; }
    // What the desktop does on a right click and a choice.
    NSHTrayMenu rightClick() { return handlers.buildMenu(); }
    void choose(int id) { handlers.command(id); }

    NSHTrayHandlers handlers;
    std::vector<Picture> pictures;
    int menuChanges = 0;
};

struct StatusItemFixture : GuiFixture {
    std::unique_ptr<TestMachine> machine;
    NSHMainStatusItem* statusApp = nullptr;
    RecordingIcon* icon = nullptr;
    // The program's own icon, on whichever host the display and the session bus offer.
    bool desktopIcon = false;
    // The program's own ways to the main program (start, show a drive, end) in place of records.
    bool realMainProgram = false;
    // "end", "openMain", "show:ID", "volume:ROOT", "endMain", in order.
    std::vector<std::string> asked;
    // In place of the machine's volumes and of the steady clock, when set.
    NSHVolumeLister volumes;
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The lock and unlock windows' answer timers, when set (the toolkit's otherwise).
    NSHTimerFactory answerTimers;

    ~StatusItemFixture();
    // The default machine on that system version (no rescan before "6.1").
    void useMachine(const std::string& windowsVersion = "6.2");
    int machineDiskNumber(const std::string& drive);
    bool startStatusItem();
    // The scripted service with these drives, then the item, until every drive is ready and its
    // volumes are listed.
    bool startWithDrives(const std::vector<ScriptedDrive>& drives);
    // Until the volume lists asked for so far have come in.
    bool volumesListed();
    // The menu a right click builds once they have.
    NSHTrayMenu listedMenu();
    void stopStatusItem();
    NSHStatusItem& item() { return *statusApp->getStatusItem(); }
    NSHDeviceArrayController& devices() { return *statusApp->getDeviceArrayController(); }
    // The id of the first entry with that text (submenus included), or 0.
    int entryId(const std::string& text);
};

// Renders the window's widgets afresh into NAME.png under the screenshot folder (reading the
// display back shows stale pixels of frames repainted after their first showing); the path, or empty.
std::string keepWindowPicture(wxTopLevelWindow* window, const std::string& name);

// Draws the menu as the desktop shows it (submenus opened beside their entry) and saves it as
// NAME.png under the screenshot folder; the path, or empty.
std::string keepMenuPicture(const NSHTrayMenu& menu, const std::string& name);

} // namespace nsh::test
