// One row of the shortcut panel: a button event of the selected drive with the action it runs
// (picture, name, description), the "X" that clears it, "Change" with the menu of the launcher's
// actions, "Test" that runs it now, and a drop target that makes a dropped file or folder the
// custom action. The row names its drive and event and looks them up when it uses them.
#pragma once

#include "panels/NSHActionMenu.h"
#include "ui/NSHDiskWork.h"

#include <wx/dnd.h>
#include <wx/panel.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

class NSHDevice;
class NSHEvent;
class NSHShortcutPanel;
class wxButton;
class wxMenu;
class wxStaticBitmap;
class wxStaticBox;
class wxStaticText;

class NSHEventView : public wxPanel {
public:
    NSHEventView(NSHShortcutPanel* parent, wxWindowID id, NSHEvent* event);
    ~NSHEventView() override;

    // Builds the action menu from the panel's actions cache, asking the panel to read the actions
    // when the cache is empty; while they are being read the "Change" button waits for them.
    void showActionMenu();
    // Builds the action menu from the cache as it is, without asking for the actions.
    void menuFromCache();
    // Opens the action menu below "Change"; a menu without entries opens as "No actions available".
    void popUpMenu();
    // Shows the event's current action.
    void refreshAction();
    void highlight();
    void unhighlight();
    // Makes an existing file or folder the event's custom action; false, and nothing changes, for
    // anything else.
    bool chooseCustomAction(const wxString& path);

    // The handlers, public for the tests that drive them as the toolkit does.
    void onChange(wxCommandEvent& event);
    void onActionChosen(const std::string& action, const std::string& option);
    void onCustomChosen(wxCommandEvent& event);
    void onClear(wxCommandEvent& event);
    void onTest(wxCommandEvent& event);

    // Read-outs for the tests.
    // The menu id of the entry with that label (in a submenu titled `submenu` when given), or -1.
    int menuEntryId(const wxString& label, const wxString& submenu = wxEmptyString) const;
    wxStaticText* nameText() const { return m_name; }
    wxStaticText* descriptionText() const { return m_description; }
    wxButton* testButton() const { return m_test; }
    wxButton* changeButton() const { return m_change; }
    wxPanel* row() const { return m_row; }
    bool isTesting() const { return m_testing; }
    const std::string& eventName() const { return m_eventName; }

private:
    struct Entry {
        bool custom = false;
        std::string action;
        std::string option;
    };
    NSHEvent* event() const;
    NSHDevice* device() const;
    void fillMenu(wxMenu* menu, const std::vector<NSHMenuItem>& items);
    void onMenu(wxCommandEvent& event);
    void storeAction(const std::string& action, const std::string& option);
    void showPicture(const std::string& action, const std::string& option, const std::string& icon);

    NSHShortcutPanel* m_panel;
    std::string m_deviceId;
    std::string m_eventName;
    wxStaticBox* m_box = nullptr;
    wxPanel* m_row = nullptr;
    wxStaticBitmap* m_icon = nullptr;
    wxStaticText* m_name = nullptr;
    wxStaticText* m_description = nullptr;
    wxButton* m_clear = nullptr;
    wxButton* m_change = nullptr;
    wxButton* m_test = nullptr;
    std::unique_ptr<wxMenu> m_menu;
    std::map<int, Entry> m_entries;
    bool m_testing = false;
    // The test run's worker: its end reaches the row only while the row is there.
    NSHDiskWork m_testRun;
};

// Tests: every menu a row opens goes to the handler instead of the screen; null opens menus again.
void setActionMenuPopupHandler(std::function<void(wxMenu& menu)> handler);

class ActionFileDropTarget : public wxFileDropTarget {
public:
    explicit ActionFileDropTarget(NSHEventView* view) : m_view(view) {}
    wxDragResult OnEnter(wxCoord x, wxCoord y, wxDragResult suggested) override;
    wxDragResult OnDragOver(wxCoord x, wxCoord y, wxDragResult suggested) override;
    void OnLeave() override;
    bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString& names) override;

private:
    NSHEventView* m_view;
};
