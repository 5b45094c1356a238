// NSHShortcutPanel: the texts and the button switch, the event rows, the actions cache read on a
// worker, and the service's answers about the button.
#include "panels/NSHShortcutPanel.h"
#include "panels/NSHPanelContext.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHEvent.h"
#include "common/bus/DispatcherRoot.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/LauncherClient.h"
#include "controls/NMBoxLayout.h"
#include "panels/NSHEventView.h"
#include "panels/NSHMessageBox.h"

#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <utility>

namespace v = vocabulary;

namespace {

enum { kEnableId = 0 };


wxStaticText* wrappedText(wxWindow* parent, const wxString& text, int width)
{
    auto* shown = new wxStaticText(parent, wxID_ANY, text);
    shown->Wrap(width);
    return shown;
}

} // namespace

wxBEGIN_EVENT_TABLE(NSHShortcutPanel, NSHPanel)
    EVT_CHECKBOX(kEnableId, NSHShortcutPanel::onEnableToggled)
wxEND_EVENT_TABLE()

NSHShortcutPanel::NSHShortcutPanel(wxWindow* parent, wxWindowID id)
    : NSHPanel(parent, id, kPanelShortcut),
      DispatcherObject(*panelApplication()->getDispatcherRoot(), "ShortcutPanel_DispatcherObject")
{
    getSizer()->Add(wrappedText(this,
                                _("You can assign any action you wish to your Nemro device's shortcut button. It can be "
                                  "configured to initiate a backup, lock encrypted devices, launch an application, open "
                                  "a file, etc."),
                                490),
                    0, wxEXPAND | wxALL, 5);
    getSizer()->Add(wrappedText(this,
                                _("If your device is locked, clicking the button will always result in asking you for "
                                  "your login and password to unlock it."),
                                490),
                    0, wxEXPAND | wxALL, 5);

    auto* buttonPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* box = new wxStaticBoxSizer(wxVERTICAL, buttonPanel, _("Shortcut Button"));
    auto* inner = new wxPanel(box->GetStaticBox(), wxID_ANY);
    auto* innerSizer = new wxBoxSizer(wxVERTICAL);
    innerSizer->Add(wrappedText(inner,
                                _("The shortcut button may affect the transfer rates of your device. For optimal "
                                  "transfer rates, please disable the shortcut button."),
                                450),
                    0, wxEXPAND | wxALL, 5);
    m_noLetter = wrappedText(inner, _("The shortcut button cannot work while your device has no drive letter."), 450);
    m_noLetter->Hide();
    innerSizer->Add(m_noLetter, 0, wxEXPAND | wxALL, 5);
    m_enable = new wxCheckBox(inner, kEnableId, _("Enable shortcut button"));
    innerSizer->Add(m_enable, 1, wxALIGN_RIGHT | wxALL, 5);
    inner->SetSizer(innerSizer);
    addBoxContent(box, inner, 1, wxEXPAND | wxALL, 0);
    buttonPanel->SetSizer(box);
    getSizer()->Add(buttonPanel, 1, wxEXPAND | wxALL, 5);
}

NSHShortcutPanel::~NSHShortcutPanel()
{
    // A read still running ends without reaching the panel: its busy cursor ends here.
    if (m_readingActions)
        wxEndBusyCursor();
    destroyEventViews();
}

void NSHShortcutPanel::addEventView(NSHEvent* event)
{
    auto* view = new NSHEventView(this, wxID_ANY, event);
    m_views.push_back(view);
    getSizer()->Add(view, 0, wxEXPAND | wxALL, 0);
}

void NSHShortcutPanel::destroyEventViews()
{
    m_menuAskedBy = nullptr;
    while (!m_views.empty()) {
        NSHEventView* view = m_views.back();
        m_views.pop_back();
        getSizer()->Detach(view);
        view->Destroy();
    }
}

void NSHShortcutPanel::buildEventViews(NSHDevice* device)
{
    for (int i = 0; i < device->getEventCount(); ++i)
        addEventView(device->getEventAt(i));
    getSizer()->FitInside(this);
    Show();
    Layout();
}

void NSHShortcutPanel::attach(NSHDevice* device)
{
    if (!device)
        return;
    destroyEventViews();
    buildEventViews(device);
    readFailedRows();
}

void NSHShortcutPanel::detach(NSHDevice*)
{
    Hide();
    destroyEventViews();
}

void NSHShortcutPanel::update(NSHDevice* device)
{
    if (!device)
        return;
    root().sendToService(device->getId(), name(), v::kGetDeviceButtonState, {});
}

void NSHShortcutPanel::rebuildEventViews()
{
    NSHDevice* device = panelSelectedDevice();
    if (!device)
        return;
    ++m_rebuilds;
    destroyEventViews();
    buildEventViews(device);
    readFailedRows();
}

void NSHShortcutPanel::readFailedRows()
{
    // A read of the actions list reads every stored action with it.
    NSHDevice* device = panelSelectedDevice();
    if (!device || m_readingActions || m_rowReads.isBusy())
        return;
    auto stored = std::make_shared<std::vector<NSHStoredActionRead>>();
    for (int e = 0; e < device->getEventCount(); ++e)
        if (device->getEventAt(e)->isActionReadFailed())
            if (std::optional<NSHStoredActionRead> read = device->getEventAt(e)->prepareActionRead())
                stored->push_back(std::move(*read));
    if (stored->empty())
        return;
    m_rowReads.start(
        [stored] {
            for (NSHStoredActionRead& read : *stored)
                NSHEvent::readStoredAction(read);
        },
        [this, stored] {
            takeStoredActions(*stored);
            for (NSHEventView* view : m_views)
                view->refreshAction();
        });
}

void NSHShortcutPanel::takeStoredActions(const std::vector<NSHStoredActionRead>& stored)
{
    NSHDeviceArrayController* controller = panelApplication()->getDeviceArrayController();
    for (const NSHStoredActionRead& read : stored) {
        NSHDevice* device = controller ? controller->findDevice(read.deviceId) : nullptr;
        for (int e = 0; device && e < device->getEventCount(); ++e)
            if (device->getEventAt(e)->getName() == read.eventName)
                device->getEventAt(e)->takeStoredAction(read);
    }
}

void NSHShortcutPanel::requestActions(NSHEventView* askedBy)
{
    if (askedBy)
        m_menuAskedBy = askedBy;
    if (m_readingActions)
        return;
    m_readingActions = true;
    wxBeginBusyCursor();
    // The events' stored actions are read again with the list: what they showed was read when
    // the launcher may have been out of reach too (no console user).
    std::vector<NSHStoredActionRead> stored;
    NSHDeviceArrayController* controller = panelApplication()->getDeviceArrayController();
    for (int d = 0; controller && d < controller->getDeviceCount(); ++d) {
        NSHDevice* device = controller->getDeviceAt(d);
        for (int e = 0; e < device->getEventCount(); ++e)
            if (std::optional<NSHStoredActionRead> read = device->getEventAt(e)->prepareActionRead())
                stored.push_back(std::move(*read));
    }
    // The launcher runs once per action and may take long: the window keeps working meanwhile.
    auto reads = std::make_shared<std::vector<NSHStoredActionRead>>(std::move(stored));
    auto records = std::make_shared<std::vector<NSHActionRecord>>();
    m_actionsRead.start(
        [reads, records] {
            *records = readActionRecords();
            for (NSHStoredActionRead& read : *reads)
                NSHEvent::readStoredAction(read);
        },
        [this, reads, records] {
            wxEndBusyCursor();
            actionsRead(std::move(*records), *reads);
        });
}

void NSHShortcutPanel::actionsRead(std::vector<NSHActionRecord> records, const std::vector<NSHStoredActionRead>& stored)
{
    m_readingActions = false;
    setActionsCache(std::move(records));
    takeStoredActions(stored);
    // The read has ended even when it brought nothing: the rows ask again only when the user asks
    // for the menu or a new row is built.
    for (NSHEventView* view : m_views) {
        view->menuFromCache();
        view->refreshAction();
    }
    // The row whose "Change" started the read opens its menu now; it may close the panel's rows,
    // so nothing of them is used after it.
    if (NSHEventView* asker = std::exchange(m_menuAskedBy, nullptr))
        asker->popUpMenu();
}

void NSHShortcutPanel::onEnableToggled(wxCommandEvent&)
{
    NSHDevice* device = panelSelectedDevice();
    if (!device)
        return;
    const bool on = m_enable->GetValue();
    if (!launcherSetButtonStatus(device->getSerialNumber(), on ? "1" : "0")) {
        // Nothing was stored: the switch goes back and the service is not asked.
        m_enable->SetValue(!on);
        showPanelMessage(this, _("The shortcut button setting could not be stored. Please try it again."),
                         _("Shortcut Button"), wxOK | wxICON_ERROR);
        return;
    }
    m_sentState = on ? v::kYes : v::kNo;
    m_sentSerial = device->getSerialNumber();
    root().sendToService(device->getId(), name(), v::kSetDeviceButtonState, makeDispatcherArguments(m_sentState));
}

void NSHShortcutPanel::performMessage(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    const bool set = command == v::resultName(v::kSetDeviceButtonState);
    if (!set && command != v::resultName(v::kGetDeviceButtonState))
        return;
    const std::string state = message.arguments().empty() ? "" : message.arguments()[0];
    // A button switched on that cannot work is no checked switch: the box is off and the note
    // says why, until the drive gets its letter and the service says so.
    const bool noLetter = v::answersNoDriveLetter(message.arguments());
    m_enable->SetValue(state == v::kYes && !noLetter);
    m_enable->Enable(!noLetter);
    if (m_noLetter->IsShown() != noLetter) {
        m_noLetter->Show(noLetter);
        m_noLetter->GetParent()->Layout();
        Layout();
    }
    if (set && !m_sentState.empty()) {
        // A refused change: the stored setting follows what the service holds.
        if (state != m_sentState)
            launcherSetButtonStatus(m_sentSerial, state == v::kYes ? "1" : "0");
        m_sentState.clear();
    }
}
