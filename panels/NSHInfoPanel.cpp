// NSHInfoPanel: construction of the three boxes, attach and detach, the refresh operations, the
// rename through the service with its bounded wait, and "Reformat...".
#include "panels/NSHInfoPanel.h"
#include "panels/NSHPanelContext.h"

#include "controls/NMLiteralLabel.h"
#include "ui/NSHEntryRules.h"
#include "ui/NSHResources.h"
#include "devicemodel/NSHDevice.h"
#include "common/bus/DispatcherRoot.h"
#include "common/bus/MessageVocabulary.h"
#include "controls/NMBoxLayout.h"
#include "controls/NMOwnedField.h"
#include "controls/NMProgressIndicator.h"
#include "panels/NSHInfoPanelRules.h"
#include "platform/shell/ShellExecution.h"
#include "platform/shell/ToolRun.h"
#include "devicemodel/NSHAnswerTimeout.h"
#include "ui/NSHWxTimer.h"
#include "devicemodel/NSHDeviceArrayController.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <chrono>

namespace v = vocabulary;

namespace {

enum { kReformatId = 0, kNameFieldId = 1 };

NSHDevice* knownDevice(const std::string& deviceId)
{
    NSHDeviceArrayController* controller = panelApplication()->getDeviceArrayController();
    return controller ? controller->findDevice(deviceId) : nullptr;
}


} // namespace

wxBEGIN_EVENT_TABLE(NSHInfoPanel, NSHPanel)
    EVT_BUTTON(kReformatId, NSHInfoPanel::onReformat)
    EVT_TEXT_ENTER(kNameFieldId, NSHInfoPanel::onNameEnter)
wxEND_EVENT_TABLE()

NSHInfoPanel::NSHInfoPanel(wxWindow* parent, wxWindowID id)
    : NSHPanel(parent, id, kPanelInfo),
      DispatcherObject(*panelApplication()->getDispatcherRoot(), "InfoPanel_DispatcherObject"),
      m_renames(root(), name() + ".rename", kAnswerTimeout, [] { return std::make_unique<NSHWxTimer>(); },
                [this](NSHDriveRequests<int>::Request& r, const DispatcherMessage& answer) {
                    // A late answer changes nothing: the field was given back when the wait ran out.
                    if (!r.overdue)
                        renameEnded(r.deviceId, answer.arguments().size() == 1 && answer.arguments()[0] == "1");
                },
                [this](NSHDriveRequests<int>::Request& r) { renameEnded(r.deviceId, std::nullopt); })
{
    wxFlexGridSizer* grid = nullptr;

    // General Info: the name field with its spinner, model, serial number, connection.
    m_generalBox = new wxStaticBoxSizer(wxVERTICAL, this, _("General Info"));
    wxPanel* general = makeGrid(m_generalBox, 4, grid);
    addLabel(general, grid, "Device name:");
    auto* nameCell = new wxPanel(general, wxID_ANY);
    auto* nameCellSizer = new wxBoxSizer(wxVERTICAL);
    auto* nameRow = new wxPanel(nameCell, wxID_ANY);
    auto* nameSizer = new wxBoxSizer(wxHORIZONTAL);
    m_nameField = new wxTextCtrl(nameRow, kNameFieldId, wxEmptyString, wxDefaultPosition, wxSize(220, -1),
                                 wxTE_PROCESS_ENTER);
    m_name = std::make_unique<NMOwnedField>(m_nameField);
    nameSizer->Add(m_nameField, 0, wxALIGN_CENTER_VERTICAL, 0);
    auto* spinnerPanel = new wxPanel(nameRow, wxID_ANY);
    auto* spinnerSizer = new wxBoxSizer(wxVERTICAL);
    wxBitmap progress(loadPngResource("PROGRESS-16", "PNG"));
    m_spinner = new NMProgressIndicator(spinnerPanel, progress, wxDefaultPosition);
    // The room is kept while the spinner is hidden, so that the row does not move when it shows.
    spinnerSizer->SetMinSize((progress.IsOk() ? progress.GetSize() : wxSize(16, 16)) + wxSize(10, 10));
    spinnerSizer->Add(m_spinner, 0, wxALL, 5);
    spinnerPanel->SetSizer(spinnerSizer);
    m_spinner->Hide();
    nameSizer->Add(spinnerPanel, 0, wxALIGN_CENTER_VERTICAL, 0);
    nameRow->SetSizer(nameSizer);
    nameCellSizer->Add(nameRow, 0, wxALL, 0);
    // Shown under the field while the selected drive's last rename went unanswered.
    m_renameLost = new wxStaticText(nameCell, wxID_ANY, _("The new name did not reach the device."));
    m_renameLost->Hide();
    nameCellSizer->Add(m_renameLost, 0, wxLEFT | wxBOTTOM, 3);
    nameCell->SetSizer(nameCellSizer);
    grid->Add(nameCell, 0, wxALL, 0);
    addLabel(general, grid, "Device model:");
    m_model = addValue(general, grid);
    addLabel(general, grid, "Serial number:");
    m_serial = addValue(general, grid);
    addLabel(general, grid, "Connection:");
    m_connection = addValue(general, grid);

    // Capacity Info: disk size with "Reformat...", formatted capacity, available, used.
    m_capacityBox = new wxStaticBoxSizer(wxVERTICAL, this, _("Capacity Info"));
    wxPanel* capacity = makeGrid(m_capacityBox, 4, grid);
    addLabel(capacity, grid, "Disk size:");
    auto* sizeRow = new wxPanel(capacity, wxID_ANY);
    auto* sizeSizer = new wxBoxSizer(wxHORIZONTAL);
    m_diskSize = new wxStaticText(sizeRow, wxID_ANY, wxEmptyString);
    sizeSizer->Add(m_diskSize, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    m_reformat = new wxButton(sizeRow, kReformatId, _("Reformat..."));
    sizeSizer->Add(m_reformat, 0, wxALIGN_CENTER_VERTICAL, 0);
    sizeRow->SetSizer(sizeSizer);
    grid->Add(sizeRow, 0, wxEXPAND, 0);
    addLabel(capacity, grid, "Formated capacity:");
    m_formatted = addValue(capacity, grid);
    addLabel(capacity, grid, "Available:");
    m_available = addValue(capacity, grid);
    addLabel(capacity, grid, "Used:");
    m_used = addValue(capacity, grid);

    m_footnote = new wxStaticText(
        this, wxID_ANY,
        "* " + _("1 GB = 1,000,000,000 bytes. Total accessible capacity varies depending upon operating "
                 "environment (typically 5-10% less)."));
    m_footnote->SetFont(wxFont(6, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    m_footnote->Wrap(500);
    m_footnote->Hide();

    // Encryption: the encryption state and the device state.
    m_encryptionBox = new wxStaticBoxSizer(wxVERTICAL, this, _("Encryption"));
    wxPanel* encryption = makeGrid(m_encryptionBox, 2, grid);
    addLabel(encryption, grid, "Encryption:");
    m_encryption = addValue(encryption, grid);
    addLabel(encryption, grid, "Device state:");
    m_deviceState = addValue(encryption, grid);

    m_noDevice = new wxStaticText(this, wxID_ANY, _("No Nemro Storage Hub compliant device found"), wxPoint(170, 180));

    showItems(m_generalBox, false);
    showItems(m_capacityBox, false);
    showItems(m_encryptionBox, false);
}

NSHInfoPanel::~NSHInfoPanel()
{
    for (wxStaticBoxSizer* box : {m_generalBox, m_capacityBox, m_encryptionBox}) {
        getSizer()->Detach(box);
        // The box sizer takes its static box, and with it the box's controls.
        delete box;
    }
    getSizer()->Detach(m_footnote);
    m_noDevice->Destroy();
}

wxPanel* NSHInfoPanel::makeGrid(wxStaticBoxSizer* box, int rows, wxFlexGridSizer*& grid)
{
    auto* inner = new wxPanel(box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    grid = new wxFlexGridSizer(rows, 2, 0, 0);
    grid->AddGrowableCol(1);
    inner->SetSizer(grid);
    addBoxContent(box, inner, 1, wxEXPAND, 0);
    return inner;
}

wxStaticText* NSHInfoPanel::addValue(wxPanel* owner, wxFlexGridSizer* grid)
{
    auto* text = new wxStaticText(owner, wxID_ANY, wxEmptyString);
    grid->Add(text, 0, wxALL, 5);
    return text;
}

wxStaticText* NSHInfoPanel::addLabel(wxPanel* owner, wxFlexGridSizer* grid, const char* label)
{
    auto* text = new wxStaticText(owner, wxID_ANY, wxGetTranslation(label));
    grid->Add(text, 0, wxALIGN_RIGHT | wxALL, 5);
    return text;
}

void NSHInfoPanel::showItems(wxStaticBoxSizer* box, bool show)
{
    box->GetStaticBox()->Show(show);
    box->ShowItems(show);
}

bool NSHInfoPanel::showsEncryptionBox() const
{
    return getSizer()->GetItem(m_encryptionBox) != nullptr && m_encryptionBox->GetStaticBox()->IsShown();
}

wxStaticText* NSHInfoPanel::valueField(const std::string& which) const
{
    const std::pair<const char*, wxStaticText*> values[] = {
        {"model", m_model},         {"serial", m_serial},       {"connection", m_connection},
        {"diskSize", m_diskSize},   {"formatted", m_formatted}, {"available", m_available},
        {"used", m_used},           {"encryption", m_encryption}, {"deviceState", m_deviceState},
    };
    for (const auto& [name, text] : values)
        if (which == name)
            return text;
    return nullptr;
}

wxString NSHInfoPanel::valueText(const std::string& which) const
{
    wxStaticText* text = valueField(which);
    return text ? text->GetLabelText() : wxString();
}

void NSHInfoPanel::setValueText(const std::string& which, const wxString& shown)
{
    if (wxStaticText* text = valueField(which))
        text->SetLabel(literalLabel(shown));
}

bool NSHInfoPanel::isDeviceStateEnabled() const
{
    return m_deviceState->IsThisEnabled();
}

void NSHInfoPanel::attach(NSHDevice* device)
{
    if (device) {
        m_noDevice->Hide();
        getSizer()->Add(m_generalBox, 0, wxEXPAND | wxALL, 5);
        showItems(m_generalBox, true);
        getSizer()->Add(m_capacityBox, 0, wxEXPAND | wxALL, 5);
        showItems(m_capacityBox, true);
        getSizer()->Add(m_footnote, 1, wxEXPAND | wxBOTTOM, 5);
        m_footnote->Show();
        if (hasEncryptionBox(*device)) {
            getSizer()->Add(m_encryptionBox, 0, wxEXPAND | wxALL, 5);
            showItems(m_encryptionBox, true);
        }
    } else {
        m_noDevice->Show();
    }
    getSizer()->FitInside(this);
    Show();
    Layout();
}

void NSHInfoPanel::detach(NSHDevice*)
{
    Hide();
    getSizer()->Detach(m_generalBox);
    showItems(m_generalBox, false);
    getSizer()->Detach(m_capacityBox);
    showItems(m_capacityBox, false);
    getSizer()->Detach(m_footnote);
    m_footnote->Hide();
    getSizer()->Detach(m_encryptionBox);
    showItems(m_encryptionBox, false);
    m_noDevice->Hide();
}

void NSHInfoPanel::clear()
{
    m_name->clear();
    for (wxStaticText* text : {m_model, m_serial, m_connection, m_diskSize, m_formatted, m_encryption, m_deviceState})
        text->SetLabel(wxEmptyString);
}

void NSHInfoPanel::update(NSHDevice* device)
{
    if (!device) {
        m_noDevice->Show();
        getSizer()->FitInside(this);
        Show();
        Layout();
        return;
    }
    m_name->show({device->getId()}, panelText(device->getName()));
    showRenameState();
    m_model->SetLabel(literalLabel(device->getModel()));
    m_serial->SetLabel(literalLabel(serialForDisplay(device->getSerialNumber())));
    m_connection->SetLabel(literalLabel(connectionForDisplay(device->getInterfaceName())));
    updateCapacity();
    updateVolumes();
    if (hasEncryptionBox(*device)) {
        NSHEncryptionTexts texts = encryptionTexts(device->isEncryptionEnabled(), device->isLocked());
        m_encryption->SetLabel(panelText(texts.encryption));
        m_deviceState->SetLabel(panelText(texts.state));
        m_deviceState->Enable(texts.stateEnabled);
    }
    Layout();
}

void NSHInfoPanel::updateLockStatus()
{
    if (NSHDevice* device = panelSelectedDevice())
        m_deviceState->SetLabel(panelText(lockStateText(device->isLocked())));
}

void NSHInfoPanel::updateName()
{
    if (NSHDevice* device = panelSelectedDevice())
        m_name->show({device->getId()}, panelText(device->getName()));
}

void NSHInfoPanel::updateIdentification()
{
    NSHDevice* device = panelSelectedDevice();
    if (!device)
        return;
    m_model->SetLabel(literalLabel(device->getModel()));
    m_serial->SetLabel(literalLabel(device->getSerialNumber()));
    m_connection->SetLabel(literalLabel(connectionForDisplay(device->getInterfaceName())));
}

void NSHInfoPanel::updateCapacity()
{
    NSHDevice* device = panelSelectedDevice();
    if (!device)
        return;
    m_diskSize->SetLabel(panelText(diskSizeText(device->getSize())));
    m_formatted->SetLabel(panelText(formattedCapacityText(device->getSize())));
}

bool NSHInfoPanel::isReadingVolumes() const
{
    NSHDevice* device = panelSelectedDevice();
    auto found = device ? m_volumeReads.find(device->getId()) : m_volumeReads.end();
    return found != m_volumeReads.end() && found->second->work.isBusy();
}

void NSHInfoPanel::updateVolumes()
{
    NSHDevice* device = panelSelectedDevice();
    if (!device)
        return;
    // The reads of drives that went, and have ended, are forgotten.
    for (auto it = m_volumeReads.begin(); it != m_volumeReads.end();)
        it = !it->second->work.isBusy() && !knownDevice(it->first) ? m_volumeReads.erase(it) : std::next(it);
    const std::string deviceId = device->getId();
    std::unique_ptr<VolumeRead>& read = m_volumeReads[deviceId];
    if (!read)
        read = std::make_unique<VolumeRead>();
    if (deviceId != m_volumesShown) {
        // Another drive's figures are not left shown while this one's are read.
        if (read->freeBytes) {
            showVolumes(*device, *read->freeBytes);
        } else {
            m_available->SetLabel(wxEmptyString);
            m_used->SetLabel(wxEmptyString);
            m_volumesShown.clear();
        }
    }
    if (read->work.isBusy()) {
        read->again = true;
        return;
    }
    startVolumeRead(deviceId, device->getDiskNumber());
}

void NSHInfoPanel::startVolumeRead(const std::string& deviceId, int32_t diskNumber)
{
    // Each volume is opened and asked on the drive's worker; a slow drive holds up neither clicks,
    // nor paints, nor another drive's figures.
    auto freeBytes = std::make_shared<uint64_t>(0);
    m_volumeReads[deviceId]->work.start([freeBytes, diskNumber] { *freeBytes = readFreeBytesOfDisk(diskNumber); },
                                        [this, deviceId, freeBytes] { volumesRead(deviceId, *freeBytes); });
}

void NSHInfoPanel::volumesRead(const std::string& deviceId, uint64_t freeBytes)
{
    VolumeRead& read = *m_volumeReads[deviceId];
    read.freeBytes = freeBytes;
    NSHDevice* device = panelSelectedDevice();
    if (device && device->getId() == deviceId)
        showVolumes(*device, freeBytes);
    if (read.again) {
        read.again = false;
        if (NSHDevice* again = knownDevice(deviceId))
            startVolumeRead(deviceId, again->getDiskNumber());
    }
}

void NSHInfoPanel::showVolumes(const NSHDevice& device, uint64_t freeBytes)
{
    NSHVolumeTexts texts = volumeTexts(device.getSize(), freeBytes);
    m_available->SetLabel(panelText(texts.available));
    m_used->SetLabel(panelText(texts.used));
    m_volumesShown = device.getId();
}

void NSHInfoPanel::onNameEnter(wxCommandEvent&)
{
    // The name goes to the drive it was typed for: the one the field holds, which is the one
    // shown, and stays so until the panel is filled for another.
    NSHDevice* device = knownDevice(m_name->owner().deviceId);
    if (!device || m_renames.isWaiting(device->getId()))
        return;
    // A forbidden character, or one the code page cannot carry, empties the field: nothing is sent.
    const wxString typed = m_nameField->GetValue();
    const std::optional<std::string> bytes = hasForbiddenCharacter(typed) ? std::nullopt : narrowForm(typed);
    if (!bytes) {
        m_name->setText(wxEmptyString);
        return;
    }
    m_name->sent();
    m_renamesLost.erase(device->getId());
    m_renames.send(device->getId(), v::kSetDeviceName, makeDispatcherArguments(*bytes), 0);
    showRenameState();
}

void NSHInfoPanel::performMessage(const DispatcherMessage&)
{
    // Each rename's answer goes to the reply-to object of its own request.
}

void NSHInfoPanel::renameWaitRanOut(const std::string& deviceId)
{
    m_renames.waitRanOut(deviceId);
}

void NSHInfoPanel::renameEnded(const std::string& deviceId, std::optional<bool> stored)
{
    // A stored name comes back through the name notification. A rename the drive refused, or that
    // got no answer and may not have reached it, leaves the drive its name: the field shows the
    // name the drive last reported, with a line that says which.
    NSHDevice* known = knownDevice(deviceId);
    if (stored != true)
        m_renamesLost[deviceId] = RenameNote{known ? known->getName() : std::string(), stored.has_value()};
    NSHDevice* device = panelSelectedDevice();
    if (!device || device->getId() != deviceId)
        return;
    if (stored != true && m_name->owner().deviceId == deviceId && !m_name->isTyping())
        m_name->setText(panelText(device->getName()));
    showRenameState();
}

void NSHInfoPanel::nameReported(const std::string& deviceId, const std::string& name)
{
    // A name other than the one the drive had when the rename's wait ran out: the rename (or a
    // later one) reached it after all, and the line no longer holds.
    auto lost = m_renamesLost.find(deviceId);
    if (lost == m_renamesLost.end() || lost->second.nameThen == name)
        return;
    m_renamesLost.erase(lost);
    NSHDevice* device = panelSelectedDevice();
    if (device && device->getId() == deviceId)
        showRenameState();
}

void NSHInfoPanel::driveLeft(const std::string& deviceId)
{
    m_renames.driveLeft(deviceId);
    m_name->driveLeft(deviceId);
}

void NSHInfoPanel::showRenameState()
{
    NSHDevice* device = panelSelectedDevice();
    const bool renaming = device && m_renames.isWaiting(device->getId());
    const bool enabled = device && !isGenericModel(device->getModel()) && !renaming;
    if (!enabled && wxWindow::FindFocus() == m_nameField) {
        // A disabled field holding the focus would take every key, the shortcuts included, and
        // do nothing with them: the focus goes on to the next control, and comes back later.
        if (wxWindow* next = firstEnabledControl(m_nameField))
            next->SetFocus();
        else
            m_nameField->Navigate();
        m_focusHandedTo = wxWindow::FindFocus() != m_nameField ? wxWindow::FindFocus() : nullptr;
    }
    m_nameField->Enable(enabled);
    if (enabled && m_focusHandedTo) {
        if (wxWindow::FindFocus() == m_focusHandedTo.get())
            m_nameField->SetFocus();
        m_focusHandedTo = nullptr;
    }
    if (renaming) {
        m_spinner->start();
        m_spinner->Show();
    } else {
        m_spinner->stop();
        m_spinner->Hide();
    }
    auto note = device && !renaming ? m_renamesLost.find(device->getId()) : m_renamesLost.end();
    if (note != m_renamesLost.end())
        m_renameLost->SetLabel(note->second.refused ? _("The device refused the new name.")
                                                    : _("The new name did not reach the device."));
    m_renameLost->Show(note != m_renamesLost.end());
    m_spinner->GetParent()->Layout();
    m_renameLost->GetParent()->Layout();
    Layout();
}

void NSHInfoPanel::onReformat(wxCommandEvent&)
{
    // The system's disk-management console, opened as the shell opens it; a failure is not
    // reported. There is no file-system redirection to switch off on this system.
    nsh::shell::shellOpen(nsh::shell::systemFolder() / "diskmgmt.msc");
}
