// The eco-management panel: automatic standby on or off with its delay, and the temperature
// alarm's sound, each stored through the launcher and then sent to the drive through the service.
#pragma once

#include "ui/NSHPanel.h"
#include "common/bus/DispatcherObject.h"

#include <deque>
#include <string>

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

    // Read-outs for the tests.
    wxCheckBox* ecoModeBox() const { return m_ecoMode; }
    wxComboBox* delayChoice() const { return m_delay; }
    wxCheckBox* alarmBox() const { return m_alarm; }
    bool showsEcoBox() const;
    bool showsAlarmBox() const;
    bool showsNotSupported() const;

private:
    // What the launcher holds for a drive, as the controls show it.
    struct EcoSetting {
        bool on = true;
        std::string delay;
    };
    // A change sent to the drive, kept until its answer: the drive it went to and what the
    // launcher held before, written back when the drive refuses. Answers come in the order of
    // the requests.
    template <typename T>
    struct Pending {
        std::string deviceId;
        std::string serial;
        T previous;
    };

    wxStaticBoxSizer* makeBox(const wxString& title, const wxString& description, wxWindow*& row, wxWindow*& buttons);
    void showItems(wxStaticBoxSizer* box, bool show);
    void showEco(const EcoSetting& setting);
    void refuseEco(const Pending<EcoSetting>& pending);
    void refuseAlarm(const Pending<bool>& pending);
    bool isSelected(const std::string& deviceId) const;

    wxStaticBoxSizer* m_ecoBox = nullptr;
    wxCheckBox* m_ecoMode = nullptr;
    wxComboBox* m_delay = nullptr;
    wxButton* m_applyEco = nullptr;
    wxStaticBoxSizer* m_alarmBox = nullptr;
    wxCheckBox* m_alarm = nullptr;
    wxButton* m_applyAlarm = nullptr;
    wxStaticText* m_notSupported = nullptr;

    // What update read for the shown drive.
    std::string m_shownDevice;
    EcoSetting m_storedEco;
    bool m_storedAlarm = true;
    std::deque<Pending<EcoSetting>> m_pendingEco;
    std::deque<Pending<bool>> m_pendingAlarm;

    wxDECLARE_EVENT_TABLE();
};
