// The shortcut panel: the drive's front button explained, switched on or off through the launcher
// and the service, and one event row per button event of the selected drive. It keeps the
// launcher's actions once read, for every row.
#pragma once

#include "ui/NSHPanel.h"
#include "common/bus/DispatcherObject.h"
#include "panels/NSHActionMenu.h"
#include "ui/NSHDiskWork.h"

#include <memory>
#include <vector>

class NSHEvent;
class NSHEventView;
struct NSHStoredActionRead;
class wxCheckBox;
class wxStaticText;

class NSHShortcutPanel : public NSHPanel, public DispatcherObject {
public:
    NSHShortcutPanel(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~NSHShortcutPanel() override;

    void attach(NSHDevice* device) override;
    void detach(NSHDevice* device = nullptr) override;
    void clear() override {}
    void update(NSHDevice* device) override;
    void performMessage(const DispatcherMessage& message) override;
    void rebuildEventViews();

    std::vector<NSHActionRecord> getActionsCache() const { return m_actionsCache; }
    void setActionsCache(std::vector<NSHActionRecord> records) { m_actionsCache = std::move(records); }
    // Starts reading the launcher's actions, and the events' stored actions with them, on a worker
    // unless a read is under way; when it ends the cache is filled, every row builds its menu and
    // shows its action again, and the row that asked (a "Change" click) opens its menu.
    void requestActions(NSHEventView* askedBy = nullptr);
    bool isReadingActions() const { return m_readingActions; }
    // Reads again, on a worker, the stored actions of the rows whose last read failed (the launcher
    // was out of reach), unless a read of them is under way; the rows show what it brings.
    void readFailedRows();
    bool isReadingRows() const { return m_rowReads.isBusy(); }

    // The handler, public for the tests that drive it as the toolkit does.
    void onEnableToggled(wxCommandEvent& event);

    // Read-outs for the tests.
    wxCheckBox* enableBox() const { return m_enable; }
    // Shown in place of a working switch while the drive's button cannot work for want of a
    // drive letter.
    wxStaticText* noLetterNote() const { return m_noLetter; }
    const std::vector<NSHEventView*>& eventViews() const { return m_views; }
    // A change of the button switch is waiting for the service's answer.
    bool isSwitching() const { return !m_sentState.empty(); }
    // How often the rows were rebuilt for a new events answer.
    int rebuildCount() const { return m_rebuilds; }

private:
    void addEventView(NSHEvent* event);
    void destroyEventViews();
    void buildEventViews(NSHDevice* device);
    void actionsRead(std::vector<NSHActionRecord> records, const std::vector<NSHStoredActionRead>& stored);
    // Gives each event what its read brought.
    void takeStoredActions(const std::vector<NSHStoredActionRead>& stored);

    wxCheckBox* m_enable = nullptr;
    wxStaticText* m_noLetter = nullptr;
    std::vector<NSHEventView*> m_views;
    std::vector<NSHActionRecord> m_actionsCache;
    bool m_readingActions = false;
    // The row whose click waits for the actions read to open its menu.
    NSHEventView* m_menuAskedBy = nullptr;
    int m_rebuilds = 0;
    // The button state sent to the service and its serial, until the answer says what holds.
    std::string m_sentState;
    std::string m_sentSerial;
    // The reads of rows whose stored action could not be read before.
    NSHDiskWork m_rowReads;
    // The actions read's worker: its end reaches the panel only while the panel is there.
    NSHDiskWork m_actionsRead;

    wxDECLARE_EVENT_TABLE();
};
