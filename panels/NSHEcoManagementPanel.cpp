// NSHEcoManagementPanel: the two boxes, the settings read through the launcher, the two Apply
// buttons that store a setting and send it to the drive, and the drive's answers. A setting the
// launcher or the drive refuses is never left shown as stored.
#include "panels/NSHEcoManagementPanel.h"
#include "panels/NSHPanelContext.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHText.h"
#include "common/bus/DispatcherRoot.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/LauncherClient.h"
#include "controls/NMBoxLayout.h"
#include "controls/NMKeyboardFocus.h"
#include "panels/NSHEcoManagementRules.h"
#include "panels/NSHMessageBox.h"
#include "devicemodel/NSHAnswerTimeout.h"
#include "ui/NSHWxTimer.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <chrono>

namespace v = vocabulary;

namespace {

enum { kEcoModeId = 0, kDelayId = 1, kApplyEcoId = 2, kAlarmId = 3, kApplyAlarmId = 4 };


bool answeredFailure(const DispatcherMessage& message)
{
    return !message.arguments().empty() && parseLeadingInt32(message.arguments()[0]) == 1;
}

// The two boxes of a setting that was not taken, by the launcher or by the drive.
void showEcoNotSet(wxWindow* parent)
{
    showPanelMessage(parent, _("The Eco Management wasn't set correctly. Please try it again."), _("Eco Management"),
                     wxOK | wxICON_ERROR);
}

void showAlarmNotSet(wxWindow* parent)
{
    showPanelMessage(parent, _("The alarm deactivation is not responding."), _("Temperature Alarm"),
                     wxOK | wxICON_ERROR);
}

std::unique_ptr<NSHRepeatingTimer> answerTimer()
{
    return std::make_unique<NSHWxTimer>();
}

// The oldest request to the same drive sent after this one and still out.
template <typename Requests>
typename Requests::Request* nextAfter(Requests& requests, const typename Requests::Request& request)
{
    for (typename Requests::Request* out : requests.outTo(request.deviceId))
        if (out->number > request.number)
            return out;
    return nullptr;
}

} // namespace

wxBEGIN_EVENT_TABLE(NSHEcoManagementPanel, NSHPanel)
    EVT_CHECKBOX(kEcoModeId, NSHEcoManagementPanel::onEcoModeCheck)
    EVT_COMBOBOX(kDelayId, NSHEcoManagementPanel::onStandbyDelay)
    EVT_BUTTON(kApplyEcoId, NSHEcoManagementPanel::onApplyEco)
    EVT_CHECKBOX(kAlarmId, NSHEcoManagementPanel::onAlarmCheck)
    EVT_BUTTON(kApplyAlarmId, NSHEcoManagementPanel::onApplyAlarm)
wxEND_EVENT_TABLE()

NSHEcoManagementPanel::NSHEcoManagementPanel(wxWindow* parent, wxWindowID id)
    : NSHPanel(parent, id, kPanelEco),
      DispatcherObject(*panelApplication()->getDispatcherRoot(), "EcoManagementPanel_DispatcherObject"),
      m_ecoRequests(root(), name() + ".eco", kAnswerTimeout, answerTimer,
                    [this](Requests::Request& r, const DispatcherMessage& m) { ecoAnswered(r, m); },
                    [this](Requests::Request&) { showLostLines(); }),
      m_alarmRequests(root(), name() + ".alarm", kAnswerTimeout, answerTimer,
                      [this](Requests::Request& r, const DispatcherMessage& m) { alarmAnswered(r, m); },
                      [this](Requests::Request&) { showLostLines(); })
{
    wxWindow* row = nullptr;
    wxWindow* buttons = nullptr;

    m_ecoBox = makeBox(_("Eco Management"),
                       _("Enabling Nemro Eco Mode will conserve power consumption. The disk will remain in standby "
                         "mode until it is accessed.") + "\n",
                       row, buttons);
    m_ecoMode = new wxCheckBox(row, kEcoModeId, _("Automatic Standby due to inactivity:"));
    wxArrayString choices;
    for (const std::string& text : standbyChoices())
        choices.Add(panelText(text));
    m_delay = new wxComboBox(row, kDelayId, wxEmptyString, wxDefaultPosition, wxDefaultSize, choices, wxCB_READONLY);
    keepOneTabStop(m_delay);
    m_delay->Disable();
    row->GetSizer()->AddStretchSpacer();
    row->GetSizer()->Add(m_ecoMode, 0, wxEXPAND | wxALL, 0);
    row->GetSizer()->AddSpacer(15);
    row->GetSizer()->Add(m_delay, 0, wxALL, 0);
    row->GetSizer()->AddStretchSpacer();
    m_applyEco = new wxButton(buttons, kApplyEcoId, _("Apply"));
    m_ecoLost = addButtonRow(buttons, m_applyEco);

    m_alarmBox = makeBox(_("Temperature Alarm"),
                         _("If the internal temperature should reach its threshold, the device will blink blue and "
                           "red. An optional audio alarm may also be enabled. Press the front LED button to stop the "
                           "audio alarm.") + "\n",
                         row, buttons);
    m_alarm = new wxCheckBox(row, kAlarmId, _("Enable temperature audio alarm"));
    row->GetSizer()->AddStretchSpacer();
    row->GetSizer()->Add(m_alarm, 0, wxEXPAND | wxALL, 0);
    row->GetSizer()->AddSpacer(15);
    row->GetSizer()->AddStretchSpacer();
    m_applyAlarm = new wxButton(buttons, kApplyAlarmId, _("Apply"));
    m_alarmLost = addButtonRow(buttons, m_applyAlarm);

    m_notSupported = new wxStaticText(this, wxID_ANY, _("Your device doesn't support power management.") + "\n");
    m_notSupported->Wrap(470);
    m_notSupported->Hide();

    showItems(m_ecoBox, false);
    showItems(m_alarmBox, false);
}

NSHEcoManagementPanel::~NSHEcoManagementPanel()
{
    getSizer()->Detach(m_notSupported);
    for (wxStaticBoxSizer* box : {m_ecoBox, m_alarmBox}) {
        getSizer()->Detach(box);
        delete box;
    }
}

wxStaticBoxSizer* NSHEcoManagementPanel::makeBox(const wxString& title, const wxString& description, wxWindow*& row,
                                                 wxWindow*& buttons)
{
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, title);
    auto* inner = new wxPanel(box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* rows = new wxBoxSizer(wxVERTICAL);
    auto* text = new wxStaticText(inner, wxID_ANY, description);
    text->Wrap(490);
    rows->Add(text, 0, wxEXPAND | wxBOTTOM, 0);
    row = new wxPanel(inner, wxID_ANY);
    row->SetSizer(new wxBoxSizer(wxHORIZONTAL));
    rows->Add(row, 0, wxEXPAND | wxBOTTOM, 10);
    buttons = new wxPanel(inner, wxID_ANY);
    buttons->SetSizer(new wxBoxSizer(wxHORIZONTAL));
    rows->Add(buttons, 0, wxEXPAND | wxBOTTOM, 0);
    inner->SetSizer(rows);
    addBoxContent(box, inner, 1, wxEXPAND | wxALL, 10);
    return box;
}

wxStaticText* NSHEcoManagementPanel::addButtonRow(wxWindow* buttons, wxButton* apply)
{
    // The button sits at the right; left of it, while the box's last setting got no answer within
    // its wait, a line that says it may not have reached the drive.
    auto* lost = new wxStaticText(buttons, wxID_ANY, _("The setting may not have reached the device."));
    buttons->GetSizer()->AddStretchSpacer();
    buttons->GetSizer()->Add(lost, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
    buttons->GetSizer()->Add(apply, 0, wxEXPAND | wxALL, 0);
    lost->Hide();
    return lost;
}

void NSHEcoManagementPanel::showItems(wxStaticBoxSizer* box, bool show)
{
    box->GetStaticBox()->Show(show);
    box->ShowItems(show);
}

bool NSHEcoManagementPanel::showsEcoBox() const
{
    return getSizer()->GetItem(m_ecoBox) != nullptr && m_ecoBox->GetStaticBox()->IsShown();
}

bool NSHEcoManagementPanel::showsAlarmBox() const
{
    return getSizer()->GetItem(m_alarmBox) != nullptr && m_alarmBox->GetStaticBox()->IsShown();
}

bool NSHEcoManagementPanel::showsNotSupported() const
{
    return getSizer()->GetItem(m_notSupported) != nullptr && m_notSupported->IsShown();
}

std::string NSHEcoManagementPanel::standbyText(int minutes)
{
    return ::standbyText(minutes);
}

int NSHEcoManagementPanel::standbyMinutes(const std::string& text)
{
    return ::standbyMinutes(text);
}

void NSHEcoManagementPanel::attach(NSHDevice* device)
{
    getSizer()->Clear(false);
    if (!device)
        return;
    if (device->isEcoManagementSupported()) {
        getSizer()->Add(m_ecoBox, 0, wxEXPAND | wxALL, 5);
        showItems(m_ecoBox, true);
        m_notSupported->Hide();
    } else {
        getSizer()->Add(m_notSupported, 0, wxALIGN_CENTER | wxALL, 5);
        m_notSupported->Show();
        showItems(m_ecoBox, false);
    }
    getSizer()->FitInside(this);
    Show();
    Layout();
    getSizer()->AddSpacer(10);
    if (device->isBuzzerSupported()) {
        getSizer()->Add(m_alarmBox, 0, wxEXPAND | wxALL, 5);
        showItems(m_alarmBox, true);
        if (getSizer()->GetItem(m_notSupported))
            getSizer()->Detach(m_notSupported);
        m_notSupported->Hide();
        getSizer()->FitInside(this);
        Show();
        Layout();
    }
}

void NSHEcoManagementPanel::detach(NSHDevice*)
{
    Hide();
    getSizer()->Detach(m_ecoBox);
    showItems(m_ecoBox, false);
    getSizer()->Detach(m_alarmBox);
    showItems(m_alarmBox, false);
    getSizer()->Detach(m_notSupported);
}

void NSHEcoManagementPanel::clear()
{
    m_ecoMode->SetValue(true);
    m_delay->SetValue(panelText(::standbyText(5)));
    m_delay->Disable();
    m_alarm->SetValue(true);
}

void NSHEcoManagementPanel::showEco(const EcoSetting& setting)
{
    m_ecoMode->SetValue(setting.on);
    m_delay->Enable(setting.on);
    m_delay->SetValue(panelText(setting.delay));
}

bool NSHEcoManagementPanel::isSelected(const std::string& deviceId) const
{
    NSHDevice* device = panelSelectedDevice();
    return device && device->getId() == deviceId;
}

void NSHEcoManagementPanel::update(NSHDevice*)
{
    // The panel works on the selected drive; the eco tool is only offered while there is one.
    NSHDevice* device = panelSelectedDevice();
    if (!device)
        return;
    const std::string serial = device->getSerialNumber();
    std::string status;
    std::string time;
    if (!launcherGetEcoStatus(serial, status, time)) {
        status.clear();
        time.clear();
    }
    m_shownDevice = device->getId();
    m_storedEco = {storedSwitchOn(status), storedDelayChoice(time)};
    showEco(m_storedEco);
    std::string buzzer;
    if (!launcherGetBuzzerStatus(serial, buzzer))
        buzzer.clear();
    m_storedAlarm = storedSwitchOn(buzzer);
    m_alarm->SetValue(m_storedAlarm);
    showLostLines();
}

void NSHEcoManagementPanel::onEcoModeCheck(wxCommandEvent&)
{
    m_delay->Enable(m_ecoMode->GetValue());
}

void NSHEcoManagementPanel::onApplyEco(wxCommandEvent&)
{
    NSHDevice* device = panelSelectedDevice();
    if (!device)
        return;
    const std::string enabled = m_ecoMode->GetValue() ? "1" : "0";
    const std::string minutes = std::to_string(::standbyMinutes(m_delay->GetValue().utf8_string()));
    const std::string serial = device->getSerialNumber();
    EcoSetting previous = device->getId() == m_shownDevice ? m_storedEco : EcoSetting{true, ::standbyText(5)};
    if (!launcherSetEcoStatus(serial, enabled, minutes)) {
        // Nothing was stored: the drive is not asked, and the controls go back to what is stored.
        showEcoNotSet(this);
        showEco(previous);
        return;
    }
    m_shownDevice = device->getId();
    m_storedEco = {m_ecoMode->GetValue(), m_delay->GetValue().utf8_string()};
    m_ecoRequests.send(device->getId(), v::kEcoManagementStatus, makeDispatcherArguments(enabled, minutes),
                       {serial, previous, true});
    showLostLines();
}

void NSHEcoManagementPanel::onApplyAlarm(wxCommandEvent&)
{
    NSHDevice* device = panelSelectedDevice();
    if (!device)
        return;
    const bool on = m_alarm->GetValue();
    const std::string serial = device->getSerialNumber();
    bool previous = device->getId() == m_shownDevice ? m_storedAlarm : true;
    if (!launcherSetBuzzerStatus(serial, on ? "1" : "0")) {
        showAlarmNotSet(this);
        m_alarm->SetValue(previous);
        return;
    }
    m_shownDevice = device->getId();
    m_storedAlarm = on;
    m_alarmRequests.send(device->getId(), v::kBuzzerStatus, makeDispatcherArguments(on ? "1" : "0"),
                         {serial, {}, previous});
    showLostLines();
}

void NSHEcoManagementPanel::ecoWaitRanOut(const std::string& deviceId)
{
    m_ecoRequests.waitRanOut(deviceId);
}

void NSHEcoManagementPanel::alarmWaitRanOut(const std::string& deviceId)
{
    m_alarmRequests.waitRanOut(deviceId);
}

void NSHEcoManagementPanel::driveLeft(const std::string& deviceId)
{
    m_ecoRequests.driveLeft(deviceId);
    m_alarmRequests.driveLeft(deviceId);
    showLostLines();
}

void NSHEcoManagementPanel::showLostLines()
{
    // The line speaks of the drive's newest setting: it goes when that one is answered, late or
    // not, or when a newer one is sent. A setting still out when the drive left can no longer be
    // answered: the line shows again when the drive is back, until a newer one is sent.
    NSHDevice* device = panelSelectedDevice();
    const std::pair<wxStaticText*, Requests*> lines[] = {{m_ecoLost, &m_ecoRequests}, {m_alarmLost, &m_alarmRequests}};
    bool changed = false;
    for (const auto& [line, requests] : lines) {
        const Requests::Request* newest = device ? requests->newestTo(device->getId()) : nullptr;
        const bool show = newest ? newest->overdue : device && requests->leftUnanswered(device->getId());
        if (line->IsShown() != show) {
            line->Show(show);
            line->GetParent()->Layout();
            changed = true;
        }
    }
    if (changed)
        Layout();
}

void NSHEcoManagementPanel::refuseEco(const Requests::Request& request)
{
    // The drive kept the setting it had before this request. A later request to the drive, still
    // out, was stored over this one: what it goes back to, should it be refused too, is that
    // setting. Otherwise the launcher's copy goes back to it, and so do the controls.
    const EcoSetting& previous = request.data.previousEco;
    if (Requests::Request* later = nextAfter(m_ecoRequests, request)) {
        later->data.previousEco = previous;
        return;
    }
    launcherSetEcoStatus(request.data.serial, previous.on ? "1" : "0", std::to_string(::standbyMinutes(previous.delay)));
    if (isSelected(request.deviceId)) {
        m_storedEco = previous;
        showEco(previous);
    }
}

void NSHEcoManagementPanel::refuseAlarm(const Requests::Request& request)
{
    if (Requests::Request* later = nextAfter(m_alarmRequests, request)) {
        later->data.previousAlarm = request.data.previousAlarm;
        return;
    }
    launcherSetBuzzerStatus(request.data.serial, request.data.previousAlarm ? "1" : "0");
    if (isSelected(request.deviceId)) {
        m_storedAlarm = request.data.previousAlarm;
        m_alarm->SetValue(request.data.previousAlarm);
    }
}

void NSHEcoManagementPanel::ecoAnswered(Requests::Request& request, const DispatcherMessage& answer)
{
    // A refusal is shown and rolled back whenever it comes, within the wait or after it.
    if (answer.command() == v::resultName(v::kEcoManagementStatus) && answeredFailure(answer)) {
        refuseEco(request);
        showLostLines();
        showEcoNotSet(this);
        return;
    }
    showLostLines();
}

void NSHEcoManagementPanel::alarmAnswered(Requests::Request& request, const DispatcherMessage& answer)
{
    if (answer.command() == v::resultName(v::kBuzzerStatus) && answeredFailure(answer)) {
        refuseAlarm(request);
        showLostLines();
        showAlarmNotSet(this);
        return;
    }
    showLostLines();
}

void NSHEcoManagementPanel::performMessage(const DispatcherMessage&)
{
    // Every answer goes to the reply-to object of its own request; nothing else is handled here.
}
