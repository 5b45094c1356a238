// The information panel: for the selected drive its general information (with the rename field),
// its capacity and volumes, and the encryption state of drives with hardware encryption; a line
// of text when no drive is selected.
#pragma once

#include "ui/NSHPanel.h"
#include "common/bus/DispatcherObject.h"
#include "panels/NSHDriveRequests.h"
#include "ui/NSHDiskWork.h"
#include "controls/NMOwnedField.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <wx/weakref.h>

class NMProgressIndicator;
class wxButton;
class wxPanel;
class wxStaticBoxSizer;
class wxStaticText;
class wxTextCtrl;

class NSHInfoPanel : public NSHPanel, public DispatcherObject {
public:
    NSHInfoPanel(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~NSHInfoPanel() override;

    void attach(NSHDevice* device) override;
    void detach(NSHDevice* device) override;
    void clear() override;
    void update(NSHDevice* device) override;
    void performMessage(const DispatcherMessage& message) override;

    void updateLockStatus();
    void updateName();
    void updateIdentification();
    void updateCapacity();
    // Reads the free space of the selected drive's volumes on that drive's worker and shows it when
    // it comes, if the drive is still selected; asked again while the drive's read is under way, it
    // reads once more after that one. A drive shown again shows its last figures meanwhile.
    void updateVolumes();

    // The handlers, public for the tests that drive them as the toolkit does.
    void onNameEnter(wxCommandEvent& event);
    void onReformat(wxCommandEvent& event);
    // The wait of the drive's rename runs out now, as its timer does: the drive's field is given
    // back with the drive's name and a line that the rename did not reach it; its answer, should it
    // still come, changes nothing: the drive's name, once reported changed, takes the line away.
    void renameWaitRanOut(const std::string& deviceId);
    // The drive reported its name (an answer to the name question, which every name notification
    // asks again).
    void nameReported(const std::string& deviceId, const std::string& name);
    // The drive has left: the answers of its requests can no longer come, and a name typed for it
    // and not sent is dropped (the edit ends with the drive; it shows its own name when back).
    void driveLeft(const std::string& deviceId);

    // Read-outs for the tests.
    wxTextCtrl* nameField() const { return m_nameField; }
    NMProgressIndicator* renameSpinner() const { return m_spinner; }
    bool isRenaming(const std::string& deviceId) const { return m_renames.isWaiting(deviceId); }
    // The line under the name field: the last rename of the drive shown did not reach it, or the
    // drive refused it.
    wxStaticText* renameLostText() const { return m_renameLost; }
    // The drive whose name the field holds, typed or as the drive reported it.
    const std::string& nameFieldDrive() const { return m_name->owner().deviceId; }
    // The selected drive's free space is being read.
    bool isReadingVolumes() const;
    wxStaticText* noDeviceText() const { return m_noDevice; }
    bool showsEncryptionBox() const;
    wxString valueText(const std::string& which) const;
    void setValueText(const std::string& which, const wxString& text);
    bool isDeviceStateEnabled() const;

private:
    wxStaticText* valueField(const std::string& which) const;
    wxPanel* makeGrid(wxStaticBoxSizer* box, int rows, class wxFlexGridSizer*& grid);
    wxStaticText* addLabel(wxPanel* owner, wxFlexGridSizer* grid, const char* label);
    wxStaticText* addValue(wxPanel* owner, wxFlexGridSizer* grid);
    void showItems(wxStaticBoxSizer* box, bool show);
    // The name field, its spinner and its line as the selected drive's rename stands.
    void showRenameState();
    // ANSWER: the drive's answer ("1" stored, "0" refused); none when the wait ran out.
    void renameEnded(const std::string& deviceId, std::optional<bool> stored);
    void startVolumeRead(const std::string& deviceId, int32_t diskNumber);
    void volumesRead(const std::string& deviceId, uint64_t freeBytes);
    void showVolumes(const NSHDevice& device, uint64_t freeBytes);

    wxStaticBoxSizer* m_generalBox = nullptr;
    wxStaticBoxSizer* m_capacityBox = nullptr;
    wxStaticBoxSizer* m_encryptionBox = nullptr;
    wxStaticText* m_noDevice = nullptr;
    wxTextCtrl* m_nameField = nullptr;
    NMProgressIndicator* m_spinner = nullptr;
    wxStaticText* m_renameLost = nullptr;
    wxStaticText* m_model = nullptr;
    wxStaticText* m_serial = nullptr;
    wxStaticText* m_connection = nullptr;
    wxStaticText* m_diskSize = nullptr;
    wxStaticText* m_formatted = nullptr;
    wxButton* m_reformat = nullptr;
    wxStaticText* m_available = nullptr;
    wxStaticText* m_used = nullptr;
    wxStaticText* m_footnote = nullptr;
    wxStaticText* m_encryption = nullptr;
    wxStaticText* m_deviceState = nullptr;
    NSHDriveRequests<int> m_renames;
    // Drives whose last rename got no answer within its wait, or was refused, with the name each
    // had then; the line under the field says which.
    struct RenameNote {
        std::string nameThen;
        bool refused = false;
    };
    std::map<std::string, RenameNote> m_renamesLost;
    // The drive the name field is for, and the names typed for other drives and not sent: a
    // switch of drive the user did not ask for neither sends them to another drive nor drops them.
    std::unique_ptr<NMOwnedField> m_name;
    // The control the name field handed the focus to when it was disabled holding it; the field
    // takes it back when enabled again, unless the focus has moved on meanwhile.
    wxWeakRef<wxWindow> m_focusHandedTo;
    // One read of free space at a time per drive, with its last figure.
    struct VolumeRead {
        NSHDiskWork work;
        bool again = false;
        std::optional<uint64_t> freeBytes;
    };
    std::map<std::string, std::unique_ptr<VolumeRead>> m_volumeReads;
    // The drive whose free and used space the texts show.
    std::string m_volumesShown;

    wxDECLARE_EVENT_TABLE();
};
