// The information panel: for the selected drive its general information (with the rename field),
// its capacity and volumes, and the encryption state of drives with hardware encryption; a line
// of text when no drive is selected.
#pragma once

#include "ui/NSHPanel.h"
#include "common/bus/DispatcherObject.h"

#include <wx/timer.h>

#include <cstdint>
#include <memory>
#include <string>

class NMProgressIndicator;
class wxButton;
class wxPanel;
class wxStaticBoxSizer;
class wxStaticText;
class wxTextCtrl;

class NSHInfoPanel : public NSHPanel, public DispatcherObject {
public:
    // How long a rename waits for the service's answer before the name field is given back.
    static constexpr int kRenameWaitMs = 30000;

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
    // Reads the free space of the selected drive's volumes on a worker and shows it when it comes;
    // asked again while a read is under way, it reads once more after that one.
    void updateVolumes();

    // The handlers, public for the tests that drive them as the toolkit does.
    void onNameEnter(wxCommandEvent& event);
    void onReformat(wxCommandEvent& event);
    void onRenameTimeout(wxTimerEvent& event);
    // The rename's wait ran out: the field is given back; an answer that still comes while no
    // rename waits changes nothing.
    void renameWaitRanOut();

    // Read-outs for the tests.
    wxTextCtrl* nameField() const { return m_nameField; }
    NMProgressIndicator* renameSpinner() const { return m_spinner; }
    bool isRenaming() const { return m_renaming; }
    bool isReadingVolumes() const { return m_readingVolumes; }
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
    void endRename();
    void volumesRead(const std::string& deviceId, uint64_t freeBytes);

    wxStaticBoxSizer* m_generalBox = nullptr;
    wxStaticBoxSizer* m_capacityBox = nullptr;
    wxStaticBoxSizer* m_encryptionBox = nullptr;
    wxStaticText* m_noDevice = nullptr;
    wxTextCtrl* m_nameField = nullptr;
    NMProgressIndicator* m_spinner = nullptr;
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
    wxTimer m_renameTimer;
    bool m_renaming = false;
    bool m_readingVolumes = false;
    bool m_volumesAgain = false;
    // The drive whose free and used space the texts show.
    std::string m_volumesShown;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

    wxDECLARE_EVENT_TABLE();
};
