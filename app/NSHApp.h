// The main program's application object: single instance, start-up in order, the windows, the
// device model, the command window for the other programs' messages, and the exit in order.
#pragma once

#include "ui/NSHMain.h"
#include "devicemodel/NSHRepeatingTimer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

class NSHMainWindow;
class NSHPreferencesWindow;
class NSHGetMessage;
class NSHShowPanelRequest;
class wxTimer;
namespace nsh::window {
class NamedMutex;
}

inline constexpr const char* kSingleInstanceMutexName = "Nemro Storage Hub";
inline constexpr const char* kStatusItemProgramName = "NemroStorageHubStatusItem";
// How long a status program started again for a lock or unlock request may take to show its
// window before the user is told it did not come.
inline constexpr std::chrono::seconds kStatusItemRestartLimit{20};
inline constexpr int kStatusItemRestartPollMs = 100;

// Creates the named mutex of the instance; false when it exists already or cannot be made. The
// mutex stays held until the program's exit gives it up.
bool acquireSingleInstanceMutex(const std::string& name);
// Gives the instance's mutex up: another start of the program takes it from then on.
void releaseSingleInstanceMutex();

class NSHApp : public NSHMain {
public:
    NSHApp();
    ~NSHApp() override;

    bool OnInit() override;
    int OnExit() override;

    void showMainWindow();
    void activateMainWindow();
    // Hides every window of the program and hands that to the display at once.
    void leaveScreen();
    void showPreferencesWindow();
    // Another program's request for a drive's panel. Requests reach the program by more roads than
    // one (its start, the forwarders of programs started meanwhile, its window) and so not always in
    // the order they were made: one made before the newest taken so far is left, with a line; one
    // that does not say when it was made is taken as it comes.
    void showDevicePanel(uint64_t code, const std::string& deviceId, std::optional<uint64_t> made = std::nullopt);
    void lockUnlockSelectedDevice() override;
    void reattachSecurityPanel() override;
    NSHInfoPanel* getInfoPanel() const override;
    void postCommandToStatusItem(uint64_t code);
    void sendCopyDataToStatusItem(uint64_t code, const std::string& payload);
    void startStatusItem();
    // Whether a status program started again for a lock or unlock request is awaited.
    bool isAwaitingStatusItem() const;

    NSHMainWindow* getMainWindow() const { return m_mainWindow; }
    NSHPreferencesWindow* getPreferencesWindow() const { return m_preferencesWindow; }
    NSHShowPanelRequest* getShowPanelRequest() const { return m_showPanel.get(); }

    // The panel number a show-panel code asks for (Info for any unknown code).
    static int panelForCode(uint64_t code);

private:
    // The status program has gone: it starts again with the request, and the main window lowers
    // once its window is there; a start that fails or never shows a window is told to the user.
    void restartStatusItemFor(const std::string& payload);
    void statusItemRestartTick();
    void statusItemRestartFailed();

    NSHMainWindow* m_mainWindow = nullptr;
    NSHPreferencesWindow* m_preferencesWindow = nullptr;
    NSHGetMessage* m_commandWindow = nullptr;
    std::unique_ptr<NSHShowPanelRequest> m_showPanel;
    // The making time of the newest show request taken.
    std::optional<uint64_t> m_newestShowRequest;
    std::unique_ptr<wxTimer> m_endWatch;
    std::unique_ptr<wxTimer> m_statusItemRestart;
    pid_t m_restartedStatusItem = -1;
    std::chrono::steady_clock::time_point m_restartSince;
};

wxDECLARE_APP(NSHApp);
