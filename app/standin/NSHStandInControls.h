// Stand-ins for the tool strip and the device list until the reusable controls are built: the
// same operations and the same queued selection events (a menu command event with id 100 from the
// strip, its integer the tool id; id 101 from the list, its client data the row's proxy; the
// event's string "Selected", "Deselected" or "Clicked").
#pragma once

#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/tglbtn.h>

#include <string>
#include <vector>

inline constexpr int kToolStripEventId = 100;
inline constexpr int kDeviceListEventId = 101;

class NSHStandInToolBar;

// A tool of the strip: a toggle button that the strip keeps pressed while the tool is selected.
class NMToolItem : public wxToggleButton {
public:
    NMToolItem(NSHStandInToolBar* strip, const wxString& label, int id, bool selectable);
    int getId() const { return m_toolId; }
    bool isSelectable() const { return m_selectable; }

private:
    void onToggle(wxCommandEvent& event);
    NSHStandInToolBar* m_strip;
    int m_toolId;
    bool m_selectable;
};

class NMIconTool : public NMToolItem {
public:
    NMIconTool(NSHStandInToolBar* strip, const wxString& label, int id) : NMToolItem(strip, label, id, true) {}
};

class NMNoSelectableIconTool : public NMToolItem {
public:
    NMNoSelectableIconTool(NSHStandInToolBar* strip, const wxString& label, int id)
        : NMToolItem(strip, label, id, false)
    {
    }
};

class NSHStandInToolBar : public wxPanel {
public:
    NSHStandInToolBar(wxWindow* parent, wxWindowID id);

    void addBlank(int width);
    void addFlexBlank();
    void addSeparator();
    void addIconTool(NMToolItem* tool);
    void addNoSelectableIconTool(NMToolItem* tool);
    void insertIconTool(NMToolItem* tool, int index);
    void detachTool(NMToolItem* tool);
    void removeAllTools();
    bool hasTool(int id) const;
    int lastIconToolIndex() const;
    void selectTool(int id);
    void selectFirstIconTool();
    // The tools of the strip in order (blanks and separators left out), and the selected one's id
    // (-1 when none).
    std::vector<int> toolIds() const;
    int selectedToolId() const;

    void toolClicked(NMToolItem* tool);

private:
    void select(NMToolItem* tool);
    void queue(const char* kind, int toolId);
    // One entry per sizer item; null for blanks and separators.
    std::vector<NMToolItem*> m_items;
    std::vector<NMToolItem*> m_owned;
    NMToolItem* m_selected = nullptr;
    wxWindow* m_owner;
    wxBoxSizer* m_sizer;
};

class NSHStandInDeviceList : public wxPanel {
public:
    NSHStandInDeviceList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size);

    void addItem(const std::string& deviceId, const std::string& label, const std::string& picture, int unused,
                 int productId, void* data);
    void removeItem(const std::string& deviceId);
    void removeAllItems();
    void selectItem(const std::string& deviceId);
    void setItemLabel(const std::string& deviceId, const std::string& label);

    std::vector<std::string> itemIds() const;
    std::vector<std::string> itemLabels() const;
    bool holdsData(void* data) const;
    std::string selectedId() const;

private:
    struct Row {
        std::string deviceId;
        std::string label;
        void* data;
    };
    void select(int row);
    void queue(const char* kind, void* data);
    void onListSelection(wxCommandEvent& event);
    std::vector<Row> m_rows;
    int m_selected = -1;
    wxListBox* m_list;
    wxWindow* m_owner;
};
