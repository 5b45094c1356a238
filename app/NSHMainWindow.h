// The main program's frame: the tool strip across the top, the device list on the left and the
// panel of the selected tool for the selected drive on the right. It is also the program's view
// controller: the device model tells it when drives become ready, go, change or answer.
#pragma once

#include "devicemodel/NSHMainViewController.h"
#include "ui/NSHWindowPlacement.h"

#include <wx/frame.h>

#include <memory>
#include <string>
#include <vector>

class NSHApp;
class NSHModalDialogCount;
class NSHPanel;
class NSHInfoPanel;
class NSHShortcutPanel;
class NSHEcoManagementPanel;
class NSHSecurityPanelController;
class NMToolBar;
class NMTableColumn;
class NMIconTool;
class NMNoSelectableIconTool;
class wxFlexGridSizer;
class wxPanel;
class wxWindow;

class NSHMainWindow : public wxFrame, public NSHMainViewController {
public:
    explicit NSHMainWindow(NSHApp* application);
    ~NSHMainWindow() override;

    void selectTool(int panelNumber);
    void selectDevice(const std::string& deviceId);
    // Before a switch of drive or panel the user did not ask for (another program's request, a
    // drive that went): the keyboard leaves the panels, whose controls change a drive, for the
    // device list, where keys only choose one. A window that is not the one the user works in (it
    // came up by itself) keeps no panel's focus either, so keys it gets later, once it has the
    // keyboard, change no drive.
    void leaveFieldsUnfocused();
    // Whether a dialog of the program is open (a security dialog, a message box): the user
    // works in it, and a switch another program asks for waits for its end.
    bool holdsOpenDialog() const;
    // Puts the security panel back for the selected drive, when its tool is the current one.
    void reattachSecurityPanel();

    void addDevice(NSHDevice* device) override;
    void removeDevice(NSHDevice* device) override;
    void removeAllDevices() override {}
    void registeredAgain() override;
    void deviceChanged(NSHDevice*) override {}
    void deviceNotification(int code) override;
    void renameDevice(const std::string& deviceId, const std::string& name) override;
    void buttonStateChanged(const std::string& deviceId) override;

    int getCurrentPanel() const { return m_currentPanel; }
    NMToolBar* getToolBar() const { return m_toolBar; }
    NMTableColumn* getDeviceList() const { return m_deviceList; }
    NSHInfoPanel* getInfoPanel() const { return m_infoPanel; }
    NSHShortcutPanel* getShortcutPanel() const { return m_shortcutPanel; }
    NSHEcoManagementPanel* getEcoPanel() const { return m_ecoPanel; }
    NSHSecurityPanelController* getSecurityPanel() const { return m_securityPanel; }
    wxPanel* getRootPanel() const { return m_rootPanel; }
    // The panels the panel area holds now, by number.
    std::vector<int> panelsInArea() const;

private:
    void onClose(wxCloseEvent& event);
    void onToolStrip(wxCommandEvent& event);
    void onDeviceList(wxCommandEvent& event);
    void onCharHook(wxKeyEvent& event);
    void updateToolsForSelection();
    void showTool(NMIconTool* tool);
    void putPanel(NSHPanel* panel);
    void takePanel(NSHPanel* panel);
    bool isLiveDevice(NSHDevice* device) const;
    // Whether the keyboard focus lies on the window or inside it.
    static bool holdsFocus(const wxWindow* window);
    // Gives the focus to the panel shown now.
    void focusPanel(NSHPanel* panel);
    // The row label of a drive: its name; its model text when the name is empty; its serial number
    // when both are.
    static std::string rowLabel(const std::string& name, const NSHDevice* device);

    NSHApp* m_application;
    std::unique_ptr<NSHModalDialogCount> m_modalDialogs;
    NSHWindowPlacement m_placement{*this};
    wxPanel* m_rootPanel = nullptr;
    NMToolBar* m_toolBar = nullptr;
    NMTableColumn* m_deviceList = nullptr;
    NMIconTool* m_infoTool = nullptr;
    NMIconTool* m_encryptionTool = nullptr;
    NMIconTool* m_shortcutTool = nullptr;
    NMIconTool* m_ecoTool = nullptr;
    NMNoSelectableIconTool* m_preferencesTool = nullptr;
    int m_currentPanel = kPanelInfo;
    // The drive the panels were last switched to.
    std::string m_shownDevice;
    // The hidden panel held the focus: the panel shown next takes it.
    bool m_focusToNextPanel = false;
    std::vector<NSHPanel*> m_panels;
    wxFlexGridSizer* m_panelSizer = nullptr;
    NSHInfoPanel* m_infoPanel = nullptr;
    NSHShortcutPanel* m_shortcutPanel = nullptr;
    NSHEcoManagementPanel* m_ecoPanel = nullptr;
    NSHSecurityPanelController* m_securityPanel = nullptr;

    wxDECLARE_EVENT_TABLE();
};
