// The eco-management panel: automatic standby on or off with its delay, and the temperature
// alarm's sound, each stored through the launcher and then sent to the drive through the service.
#pragma once

#include "ui/NSHPanel.h"
#include "common/bus/DispatcherObject.h"
#include "panels/NSHDriveRequests.h"
#include "panels/NSHEcoManagementRules.h"

#include <string>
#include <vector>

class wxButton;
class wxCheckBox;
class wxComboBox;
class wxStaticBoxSizer;
class wxStaticText;

class NSHEcoManagementPanel : public NSHPanel, public DispatcherObject {
public:
    NSHEcoManagementPanel(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~NSHEcoManagementPanel() override;

    void attach(NSHDevice* device) override;
    void detach(NSHDevice* device) override;
    void clear() override;
    void update(NSHDevice* device) override;
    void performMessage(const DispatcherMessage& message) override;

    static std::string standbyText(int minutes);
    static int standbyMinutes(const std::string& text);

    // The handlers, public for the tests that drive them as the toolkit does.
    void onEcoModeCheck(wxCommandEvent& event);
    void onStandbyDelay(wxCommandEvent&) {}
    void onApplyEco(wxCommandEvent& event);
    void onAlarmCheck(wxCommandEvent&) {}
    void onApplyAlarm(wxCommandEvent& event);
    // The waits of the drive's eco (or alarm) requests run out now, as their timers do.
    void ecoWaitRanOut(const std::string& deviceId);
    void alarmWaitRanOut(const std::string& deviceId);
    // The drive has left: the answers of its requests can no longer come.
    void driveLeft(const std::string& deviceId);

    // Read-outs for the tests.
    wxCheckBox* ecoModeBox() const { return m_ecoMode; }
    wxComboBox* delayChoice() const { return m_delay; }
    wxCheckBox* alarmBox() const { return m_alarm; }
    bool showsEcoBox() const;
    bool showsAlarmBox() const;
    bool showsNotSupported() const;
    bool isEcoWaiting(const std::string& deviceId) const { return m_ecoRequests.isWaiting(deviceId); }
    // The lines under each box that its last setting for the selected drive may not have reached it.
    wxStaticText* ecoLostText() const { return m_ecoLost; }
    wxStaticText* alarmLostText() const { return m_alarmLost; }

private:
    // What the launcher holds for a drive, as the controls show it.
    struct EcoSetting {
        bool on = true;
        std::string delay;
    };
    // A change sent to a drive, kept until its answer: what the launcher held before, written back
    // when the drive refuses.
    struct Sent {
        std::string serial;
        EcoSetting previousEco;
        bool previousAlarm = true;
    };
    using Requests = NSHDriveRequests<Sent>;

    wxStaticBoxSizer* makeBox(const wxString& title, const wxString& description, wxWindow*& row, wxWindow*& buttons);
    wxStaticText* addButtonRow(wxWindow* buttons, wxButton* apply);
    void showItems(wxStaticBoxSizer* box, bool show);
    void showEco(const EcoSetting& setting);
    void ecoAnswered(Requests::Request& request, const DispatcherMessage& answer);
    void alarmAnswered(Requests::Request& request, const DispatcherMessage& answer);
    void refuseEco(const Requests::Request& request);
    void refuseAlarm(const Requests::Request& request);
    // Each box's line as the selected drive's newest request of that box stands.
    void showLostLines();
    bool isSelected(const std::string& deviceId) const;

    wxStaticBoxSizer* m_ecoBox = nullptr;
    wxCheckBox* m_ecoMode = nullptr;
    wxComboBox* m_delay = nullptr;
    wxButton* m_applyEco = nullptr;
    wxStaticText* m_ecoLost = nullptr;
    wxStaticBoxSizer* m_alarmBox = nullptr;
    wxCheckBox* m_alarm = nullptr;
    wxButton* m_applyAlarm = nullptr;
    wxStaticText* m_alarmLost = nullptr;
    wxStaticText* m_notSupported = nullptr;

    // What update read for the shown drive.
    std::string m_shownDevice;
    EcoSetting m_storedEco;
    bool m_storedAlarm = true;
    Requests m_ecoRequests;
    Requests m_alarmRequests;

    wxDECLARE_EVENT_TABLE();
};
