// NSHMainWindow: the frame's layout, the tool and device selections, the keyboard shortcuts and
// the view codes.
#include "app/NSHMainWindow.h"

#include "app/NSHApp.h"
#include "ui/NSHDisplayOrder.h"
#include "ui/NSHResources.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "common/bus/MessageVocabulary.h"
#include "controls/NMScrollBars.h"
#include "controls/NMSelectionEvent.h"
#include "controls/NMTableColumn.h"
#include "controls/NMToolBar.h"
#include "panels/NSHEcoManagementPanel.h"
#include "panels/NSHInfoPanel.h"
#include "panels/NSHShortcutPanel.h"
#include "security/NSHSecurityDisabledPanel.h"
#include "security/NSHSecurityEnabledPanel.h"
#include "security/NSHSecurityPanelController.h"

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statline.h>

#include <algorithm>

namespace v = vocabulary;

// Counts the program's modal dialogs while they run, the toolkit's own message boxes among them,
// which no list of windows holds.
class NSHModalDialogCount final : public wxModalDialogHook {
public:
    NSHModalDialogCount() { Register(); }
    int open() const { return m_open; }

protected:
    int Enter(wxDialog*) override
    {
        ++m_open;
        return wxID_NONE;
    }
    void Exit(wxDialog*) override { --m_open; }

private:
    int m_open = 0;
};

wxBEGIN_EVENT_TABLE(NSHMainWindow, wxFrame)
    EVT_CLOSE(NSHMainWindow::onClose)
    EVT_MENU(kToolBarEventId, NSHMainWindow::onToolStrip)
    EVT_MENU(kListEventId, NSHMainWindow::onDeviceList)
    EVT_CHAR_HOOK(NSHMainWindow::onCharHook)
wxEND_EVENT_TABLE()

NSHMainWindow::NSHMainWindow(NSHApp* application)
    : wxFrame(nullptr, wxID_ANY, "Nemro Storage Hub", wxDefaultPosition, wxSize(750, 515),
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxCLIP_CHILDREN, "frame"),
      m_application(application),
      m_modalDialogs(std::make_unique<NSHModalDialogCount>())
{
    m_placement.centreOn(nullptr);
    SetIcons(programIcons("IDI_MAINICON"));
    SetBackgroundColour(wxColour(232, 232, 232));

    m_rootPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, GetSize(), wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    auto* vertical = new wxBoxSizer(wxVERTICAL);
    m_toolBar = new NMToolBar(m_rootPanel, wxID_ANY);

    auto iconTool = [this](const wxString& label, const char* picture, int id) {
        const wxImage image = loadPngResource(picture, "PNG");
        return new NMIconTool(m_toolBar, label, image, image, id);
    };
    m_infoTool = iconTool(_("Info"), "PANEL-INFO-DARK", kPanelInfo);
    m_encryptionTool = iconTool(_("Encryption"), "PANEL-SECURITY-DARK", kPanelEncryption);
    m_shortcutTool = iconTool(_("Shortcut"), "PANEL-SHORTCUT-DARK", kPanelShortcut);
    m_ecoTool = iconTool(_("Eco"), "PANEL-ECO-DARK", kPanelEco);
    m_preferencesTool = new NMNoSelectableIconTool(m_toolBar, _("Preferences"), loadPngResource("PANEL-PREFS-DARK", "PNG"),
                                                   kPanelPreferences);

    m_toolBar->addBlank(185);
    m_toolBar->addIconTool(m_infoTool);
    m_toolBar->addFlexBlank();
    m_toolBar->addSeparator();
    m_toolBar->addNoSelectableIconTool(m_preferencesTool);
    m_toolBar->selectFirstIconTool();

    m_panelSizer = new wxFlexGridSizer(1, 3, 0, 0);
    m_panelSizer->AddGrowableCol(2);
    m_panelSizer->AddGrowableRow(0);
    m_panelSizer->SetFlexibleDirection(wxBOTH);
    m_panelSizer->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    m_deviceList = new NMTableColumn(m_rootPanel, wxID_ANY, wxDefaultPosition, wxSize(175, -1));
    m_deviceList->setLabelFont(boldFont11());
    m_panelSizer->Add(m_deviceList, 1, wxEXPAND | wxALL, 0);
    m_panelSizer->Add(new wxStaticLine(m_rootPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL,
                                       "staticLine"),
                      0, wxEXPAND | wxALL, 0);
    vertical->Add(m_toolBar, 0, wxEXPAND | wxALL, 0);
    vertical->Add(m_panelSizer, 1, wxEXPAND | wxALL, 0);
    m_rootPanel->SetSizer(vertical);
    m_rootPanel->Layout();

    m_infoPanel = new NSHInfoPanel(m_rootPanel, wxID_ANY);
    m_securityPanel = new NSHSecurityPanelController(m_rootPanel, wxID_ANY);
    m_shortcutPanel = new NSHShortcutPanel(m_rootPanel, wxID_ANY);
    m_ecoPanel = new NSHEcoManagementPanel(m_rootPanel, wxID_ANY);
    m_panels = {m_infoPanel, m_securityPanel, m_shortcutPanel, m_ecoPanel};
    // A panel taller than the panel area scrolls, with its bar in sight.
    for (NSHPanel* panel : m_panels)
        useSteadyScrollBars(panel);
    // The keys start in the device list, where a drive is chosen first, not on the strip's first
    // tool beside the tool that is chosen.
    m_deviceList->SetFocus();
}

NSHMainWindow::~NSHMainWindow()
{
    m_deviceList->Destroy();
    while (!m_panels.empty()) {
        NSHPanel* panel = m_panels.back();
        m_panelSizer->Detach(panel);
        m_panels.pop_back();
        panel->Destroy();
    }
    m_toolBar->removeAllTools();
    m_toolBar->Destroy();
    m_rootPanel->Destroy();
    setSelectedDevice(nullptr);
}

void NSHMainWindow::onClose(wxCloseEvent&)
{
    // The windows leave the screen with the close itself; the program's exit follows.
    m_application->leaveScreen();
    wxTheApp->ExitMainLoop();
}

void NSHMainWindow::selectTool(int panelNumber)
{
    m_toolBar->selectTool(panelNumber);
}

void NSHMainWindow::selectDevice(const std::string& deviceId)
{
    m_deviceList->selectItem(deviceId);
}

void NSHMainWindow::leaveFieldsUnfocused()
{
    // The device list takes the focus: keys there choose a drive and change nothing on one. An
    // inactive window stays where it is, without the keyboard.
    if (!IsActive())
        focusUnprompted(*m_deviceList);
    else if (!holdsFocus(m_deviceList))
        m_deviceList->SetFocus();
}

bool NSHMainWindow::holdsOpenDialog() const
{
    if (m_modalDialogs->open() > 0)
        return true;
    for (const wxWindow* window : wxTopLevelWindows)
        if (dynamic_cast<const wxDialog*>(window) && window->IsShown())
            return true;
    return false;
}

void NSHMainWindow::putPanel(NSHPanel* panel)
{
    if (m_panelSizer->GetItem(panel) == nullptr)
        m_panelSizer->Add(panel, 1, wxEXPAND | wxALL, 20);
    // Tab goes from the device list into the panel shown, which the toolkit takes into its focus
    // chain again.
    panel->MoveAfterInTabOrder(m_deviceList);
}

void NSHMainWindow::takePanel(NSHPanel* panel)
{
    m_panelSizer->Detach(panel);
}

std::vector<int> NSHMainWindow::panelsInArea() const
{
    std::vector<int> numbers;
    for (NSHPanel* panel : m_panels)
        if (m_panelSizer->GetItem(panel) != nullptr)
            numbers.push_back(panel->getNumber());
    return numbers;
}

void NSHMainWindow::onToolStrip(wxCommandEvent& event)
{
    const wxString kind = event.GetString();
    const int toolId = event.GetInt();
    if (kind == "Deselected") {
        for (NSHPanel* panel : m_panels)
            if (panel->getNumber() == toolId) {
                // A hidden control keeps the focus, and the keys with it, until Tab: the focus
                // follows to the panel shown next.
                if (holdsFocus(panel))
                    m_focusToNextPanel = true;
                takePanel(panel);
                panel->detach(getSelectedDevice());
            }
    } else if (kind == "Selected") {
        m_currentPanel = toolId;
        for (NSHPanel* panel : m_panels)
            if (panel->getNumber() == toolId) {
                putPanel(panel);
                panel->attach(getSelectedDevice());
                panel->update(getSelectedDevice());
                m_rootPanel->Layout();
                if (m_focusToNextPanel)
                    focusPanel(panel);
            }
        m_focusToNextPanel = false;
    } else if (kind == "Clicked" && toolId == kPanelPreferences) {
        m_application->showPreferencesWindow();
    }
}

bool NSHMainWindow::holdsFocus(const wxWindow* window)
{
    for (const wxWindow* focus = wxWindow::FindFocus(); focus != nullptr; focus = focus->GetParent())
        if (focus == window)
            return true;
    return false;
}

void NSHMainWindow::focusPanel(NSHPanel* panel)
{
    // The panel's first enabled control; the chosen tool when it has none. The focus is never put
    // on a disabled control, where no key reaches, the shortcuts included.
    if (wxWindow* control = panel->firstEnabledControl())
        control->SetFocus();
    else if (m_toolBar->getSelectedTool() != nullptr)
        m_toolBar->getSelectedTool()->SetFocus();
}

bool NSHMainWindow::isLiveDevice(NSHDevice* device) const
{
    // Compares addresses only, never reading the proxy.
    NSHDeviceArrayController* controller = m_application->getDeviceArrayController();
    if (!controller || device == nullptr)
        return false;
    for (int i = 0; i < controller->getDeviceCount(); ++i)
        if (controller->getDeviceAt(i) == device)
            return true;
    return false;
}

void NSHMainWindow::onDeviceList(wxCommandEvent& event)
{
    const wxString kind = event.GetString();
    if (kind == "Deselected") {
        setSelectedDevice(nullptr);
    } else if (kind == "Selected") {
        // The row is found by its serial number: a selection queued for a row that went away
        // meanwhile (its proxy freed) selects nothing, and its client data is never used.
        NMColumnItem* row = m_deviceList->findItemBySerial(event.GetInt());
        auto* device = row ? static_cast<NSHDevice*>(row->getClientData()) : nullptr;
        setSelectedDevice(isLiveDevice(device) ? device : nullptr);
        // The user chooses a drive in the list, which has the focus then; any other change of
        // drive (another program's request, the selected drive gone) takes the keyboard out of
        // the panels before they show the other drive, so that no key typed for one drive
        // reaches the other's controls.
        if (getSelectedDevice() && getSelectedDevice()->getId() != m_shownDevice) {
            m_shownDevice = getSelectedDevice()->getId();
            leaveFieldsUnfocused();
        }
    } else {
        return;
    }
    updateToolsForSelection();
}

void NSHMainWindow::showTool(NMIconTool* tool)
{
    if (m_toolBar->hasTool(tool->getId()))
        return;
    m_toolBar->insertIconTool(tool, m_toolBar->lastIconToolIndex() + 1);
}

void NSHMainWindow::updateToolsForSelection()
{
    const int remembered = m_currentPanel;
    NSHDevice* device = getSelectedDevice();
    if (device) {
        if (device->hasFeature(v::kButtonFeatures))
            showTool(m_shortcutTool);
        else
            m_toolBar->detachTool(m_shortcutTool);
        if (device->hasFeature(v::kLockFeatures) && device->hasFeature(v::kIdentificationFeatures) &&
            device->hasFeature(v::kUserFeatures))
            showTool(m_encryptionTool);
        else
            m_toolBar->detachTool(m_encryptionTool);
        if (device->hasFeature(v::kEcoManagementFeatures))
            showTool(m_ecoTool);
        else
            m_toolBar->detachTool(m_ecoTool);
    } else {
        m_toolBar->detachTool(m_shortcutTool);
        m_toolBar->detachTool(m_encryptionTool);
        m_toolBar->detachTool(m_ecoTool);
        // Only when no drive is selected any more: a change of drive passes through no
        // selection (the old row's "Deselected" comes before the new row's "Selected"), and must
        // not end the dialogs on the way.
        if (m_deviceList->getSelectedItem() == nullptr) {
            m_securityPanel->getEnabledPanel()->hideDialogs();
            m_securityPanel->getDisabledPanel()->hideDialogs();
        }
    }
    m_securityPanel->driveStateChanged();
    m_toolBar->selectTool(remembered);
}

void NSHMainWindow::onCharHook(wxKeyEvent& event)
{
    // Ctrl with a digit of the numeric keypad, or of the main keyboard where there is no keypad.
    if (event.ControlDown()) {
        const int key = event.GetKeyCode();
        const int digit = key >= WXK_NUMPAD0 && key <= WXK_NUMPAD9 ? key - WXK_NUMPAD0
                          : key >= '0' && key <= '9'                ? key - '0'
                                                                     : -1;
        switch (digit) {
        case 0:
            m_application->lockUnlockSelectedDevice();
            break;
        case 1:
            selectTool(kPanelInfo);
            break;
        case 2:
            selectTool(kPanelShortcut);
            break;
        case 3:
            selectTool(kPanelEncryption);
            break;
        case 4:
            selectTool(kPanelEco);
            break;
        default:
            break;
        }
    }
    event.Skip();
}

std::string NSHMainWindow::rowLabel(const std::string& name, const NSHDevice* device)
{
    // Drives that answer their name with an empty text (the combo drives) are told apart by their
    // model, or their serial number.
    if (!name.empty() || device == nullptr)
        return name;
    if (!device->getModel().empty())
        return device->getModel();
    return device->getSerialNumber();
}

void NSHMainWindow::addDevice(NSHDevice* device)
{
    m_deviceList->addItem(device->getId(), wxString::FromUTF8(rowLabel(device->getName(), device)),
                          wxString::FromUTF8(device->getModel()), 0,
                          devicePicture(device->getProductId(), wxString::FromUTF8(device->getModel())),
                          deviceShowsReflection(device->getProductId()), device);
}

void NSHMainWindow::removeDevice(NSHDevice* device)
{
    // The list passes the selection on with a queued event; until it runs the selection must not
    // point at the proxy, which is freed when this returns.
    if (getSelectedDevice() == device)
        setSelectedDevice(nullptr);
    m_securityPanel->driveRemoved(device->getId());
    m_infoPanel->driveLeft(device->getId());
    m_ecoPanel->driveLeft(device->getId());
    m_deviceList->removeItem(device->getId());
    m_deviceList->Layout();
    m_deviceList->Refresh();
}

void NSHMainWindow::registeredAgain()
{
    m_securityPanel->registeredAgain();
}

void NSHMainWindow::renameDevice(const std::string& deviceId, const std::string& name)
{
    NSHDeviceArrayController* controller = m_application->getDeviceArrayController();
    const NSHDevice* device = controller ? controller->findDevice(deviceId) : nullptr;
    m_deviceList->setItemLabel(deviceId, wxString::FromUTF8(rowLabel(name, device)));
    m_infoPanel->nameReported(deviceId, name);
}

void NSHMainWindow::buttonStateChanged(const std::string& deviceId)
{
    NSHDevice* device = getSelectedDevice();
    if (m_currentPanel == kPanelShortcut && device && device->getId() == deviceId)
        m_shortcutPanel->update(device);
}

void NSHMainWindow::deviceNotification(int code)
{
    switch (code) {
    case kNotificationLockStatus:
        m_securityPanel->driveStateChanged();
        if (m_currentPanel == kPanelEncryption)
            m_securityPanel->updateLockStatus();
        m_infoPanel->updateLockStatus();
        m_infoPanel->updateCapacity();
        m_infoPanel->updateVolumes();
        break;
    case kNotificationUserDetails:
        // A users answer may say the drive's encryption is not what the page shows (a run that
        // gave up its wait): the page its flags choose comes instead.
        if (m_currentPanel == kPanelEncryption && getSelectedDevice() && !m_securityPanel->showsPageOf(getSelectedDevice()))
            reattachSecurityPanel();
        else if (m_currentPanel == kPanelEncryption)
            m_securityPanel->updateUserList();
        m_rootPanel->Layout();
        break;
    case kNotificationName:
        if (m_currentPanel == kPanelInfo)
            m_infoPanel->updateName();
        break;
    case kNotificationDeviceInfo:
        if (m_currentPanel == kPanelInfo)
            m_infoPanel->updateIdentification();
        break;
    case kNotificationEvents:
        if (m_currentPanel == kPanelShortcut)
            m_shortcutPanel->rebuildEventViews();
        break;
    case kNotificationDiskNumber:
        if (m_currentPanel == kPanelInfo)
            m_infoPanel->updateVolumes();
        break;
    case kNotificationSize:
        if (m_currentPanel == kPanelInfo) {
            m_infoPanel->updateCapacity();
            m_infoPanel->updateVolumes();
        }
        break;
    default:
        break;
    }
}

void NSHMainWindow::reattachSecurityPanel()
{
    // Only the current tool's panel may be in the panel area: with another tool current, the
    // security panel is attached again when its tool is next selected.
    if (m_currentPanel != kPanelEncryption)
        return;
    NSHDevice* device = getSelectedDevice();
    takePanel(m_securityPanel);
    m_securityPanel->detach(device);
    putPanel(m_securityPanel);
    m_securityPanel->attach(device);
    m_securityPanel->update(device);
    m_rootPanel->Layout();
    m_securityPanel->update(device);
    m_rootPanel->Layout();
    m_rootPanel->Refresh(true);
}
