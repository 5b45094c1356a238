// The stand-in tool strip and device list.
#include "app/standin/NSHStandInControls.h"

#include <wx/statline.h>

#include <algorithm>

// Runs a row of toggle buttons and a list box, keeps one selection in each and reports to the
// parent window through pending menu events. A click on a tool reaches the strip's toolClicked, a
// click on a row reaches onListSelection, and both can lead to a select method that queues the
// loss of the old selection before the gain of the new one. The entries of m_items match the
// strip's sizer position by position, and m_rows matches the list box likewise, so each pair must
// change together.
NMToolItem::NMToolItem(NSHStandInToolBar* strip, const wxString& label, int id, bool selectable)
    : wxToggleButton(strip, wxID_ANY, label), m_strip(strip), m_toolId(id), m_selectable(selectable)
{
    Hide();
    Bind(wxEVT_TOGGLEBUTTON, &NMToolItem::onToggle, this);
}

void NMToolItem::onToggle(wxCommandEvent&)
{
    m_strip->toolClicked(this);
}

NSHStandInToolBar::NSHStandInToolBar(wxWindow* parent, wxWindowID id) : wxPanel(parent, id), m_owner(parent)
{
    SetBackgroundColour(wxColour(202, 202, 202));
    m_sizer = new wxBoxSizer(wxHORIZONTAL);
    SetSizer(m_sizer);
}

void NSHStandInToolBar::addBlank(int width)
{
    m_sizer->AddSpacer(width);
    m_items.push_back(nullptr);
}

void NSHStandInToolBar::addFlexBlank()
{
    m_sizer->AddStretchSpacer(1);
    m_items.push_back(nullptr);
}

void NSHStandInToolBar::addSeparator()
{
    m_sizer->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL), 0,
                 wxEXPAND | wxALL, 2);
    m_items.push_back(nullptr);
}

void NSHStandInToolBar::addIconTool(NMToolItem* tool)
{
    insertIconTool(tool, static_cast<int>(m_items.size()));
}

void NSHStandInToolBar::addNoSelectableIconTool(NMToolItem* tool)
{
    insertIconTool(tool, static_cast<int>(m_items.size()));
}

void NSHStandInToolBar::insertIconTool(NMToolItem* tool, int index)
{
    // A tool that was detached and comes back is already in m_owned; a second entry would make
    // removeAllTools destroy it twice.
    if (std::find(m_owned.begin(), m_owned.end(), tool) == m_owned.end())
        m_owned.push_back(tool);
    // With three entries, index 7 becomes 3 and appends, and -1 becomes 0. The clamped index
    // serves both the vector and the sizer.
    index = std::clamp(index, 0, static_cast<int>(m_items.size()));
    m_items.insert(m_items.begin() + index, tool);
    m_sizer->Insert(static_cast<size_t>(index), tool, 0, wxEXPAND | wxALL, 0);
    // A tool detached while selected is still m_selected, so it comes back pressed.
    tool->SetValue(tool == m_selected);
    tool->Show();
    Layout();
}

// Takes the tool out of the row but keeps it in m_owned and, if selected, in m_selected, so
// insertIconTool can put the same object back. No event is queued.
void NSHStandInToolBar::detachTool(NMToolItem* tool)
{
    auto found = std::find(m_items.begin(), m_items.end(), tool);
    if (found == m_items.end())
        return;
    m_items.erase(found);
    m_sizer->Detach(tool);
    tool->Hide();
    Layout();
}

void NSHStandInToolBar::removeAllTools()
{
    // Walks m_owned rather than m_items so that detached tools are destroyed too.
    for (NMToolItem* tool : m_owned) {
        m_sizer->Detach(tool);
        tool->Destroy();
    }
    m_owned.clear();
    // The null entries stay because their spacers and lines stay in the sizer.
    m_items.erase(std::remove_if(m_items.begin(), m_items.end(), [](NMToolItem* t) { return t != nullptr; }),
                  m_items.end());
    m_selected = nullptr;
}

bool NSHStandInToolBar::hasTool(int id) const
{
    return std::any_of(m_items.begin(), m_items.end(), [id](NMToolItem* t) { return t && t->getId() == id; });
}

// The index counts blanks and separators, so it fits insertIconTool: for a selectable tool, a
// blank and a non-selectable tool the result is 0.
int NSHStandInToolBar::lastIconToolIndex() const
{
    for (int i = static_cast<int>(m_items.size()) - 1; i >= 0; --i)
        if (m_items[static_cast<size_t>(i)] && m_items[static_cast<size_t>(i)]->isSelectable())
            return i;
    return -1;
}

void NSHStandInToolBar::selectTool(int id)
{
    for (NMToolItem* tool : m_items)
        if (tool && tool->isSelectable() && tool->getId() == id) {
            select(tool);
            return;
        }
    // An id that is not in the strip, or belongs to a non-selectable tool, falls back to the first
    // selectable one.
    selectFirstIconTool();
}

void NSHStandInToolBar::selectFirstIconTool()
{
    for (NMToolItem* tool : m_items)
        if (tool && tool->isSelectable()) {
            select(tool);
            return;
        }
    if (m_selected) {
        m_selected->SetValue(false);
        queue("Deselected", m_selected->getId());
        m_selected = nullptr;
    }
}

void NSHStandInToolBar::select(NMToolItem* tool)
{
    // Selecting the current tool again also queues "Deselected" then "Selected"; the button ends
    // up pressed.
    if (m_selected) {
        m_selected->SetValue(false);
        queue("Deselected", m_selected->getId());
    }
    m_selected = tool;
    tool->SetValue(true);
    queue("Selected", tool->getId());
}

void NSHStandInToolBar::toolClicked(NMToolItem* tool)
{
    if (tool->isSelectable()) {
        select(tool);
        return;
    }
    // The click has already flipped the toggle, so it is released again to act as a plain push
    // button.
    tool->SetValue(false);
    queue("Clicked", tool->getId());
}

void NSHStandInToolBar::queue(const char* kind, int toolId)
{
    wxCommandEvent event(wxEVT_MENU, kToolStripEventId);
    event.SetString(kind);
    event.SetInt(toolId);
    // The event is handled later from the event loop, so the caller finishes its own state changes
    // first.
    m_owner->GetEventHandler()->AddPendingEvent(event);
}

std::vector<int> NSHStandInToolBar::toolIds() const
{
    std::vector<int> ids;
    for (NMToolItem* tool : m_items)
        if (tool)
            ids.push_back(tool->getId());
    return ids;
}

int NSHStandInToolBar::selectedToolId() const
{
    return m_selected ? m_selected->getId() : -1;
}

NSHStandInDeviceList::NSHStandInDeviceList(wxWindow* parent, wxWindowID id, const wxPoint& position,
                                           const wxSize& size)
    : wxPanel(parent, id, position, size), m_owner(parent)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_list = new wxListBox(this, wxID_ANY);
    sizer->Add(m_list, 1, wxEXPAND);
    SetSizer(sizer);
    SetMinSize(size);
    m_list->Bind(wxEVT_LISTBOX, &NSHStandInDeviceList::onListSelection, this);
}

void NSHStandInDeviceList::addItem(const std::string& deviceId, const std::string& label, const std::string&, int,
                                   int, void* data)
{
    m_rows.push_back({deviceId, label, data});
    m_list->Append(wxString::FromUTF8(label));
    // The first row added to an empty list becomes the selection without a click.
    if (m_rows.size() == 1)
        select(0);
}

void NSHStandInDeviceList::removeItem(const std::string& deviceId)
{
    // Going backwards, an erased row shifts only rows already visited, and every row with this id
    // is removed.
    for (int i = static_cast<int>(m_rows.size()) - 1; i >= 0; --i) {
        if (m_rows[static_cast<size_t>(i)].deviceId != deviceId)
            continue;
        m_rows.erase(m_rows.begin() + i);
        m_list->Delete(static_cast<unsigned>(i));
        if (i == m_selected) {
            // The selection passes to the previous row, else the next, else there is none.
            m_selected = -1;
            // With m_selected at -1, select queues only "Selected"; the removed row's data is not
            // sent.
            if (i > 0)
                select(i - 1);
            else if (!m_rows.empty())
                select(0);
            else
                queue("Deselected", nullptr);
        } else if (i < m_selected) {
            // The selected row moved up by one: with row 2 selected, removing row 0 leaves it at
            // 1. No event is queued, since the selection itself is unchanged.
            --m_selected;
            m_list->SetSelection(m_selected);
        }
    }
}

void NSHStandInDeviceList::removeAllItems()
{
    // Queued with null data even if the list was already empty.
    queue("Deselected", nullptr);
    m_rows.clear();
    m_list->Clear();
    m_selected = -1;
}

void NSHStandInDeviceList::selectItem(const std::string& deviceId)
{
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].deviceId == deviceId) {
            select(static_cast<int>(i));
            return;
        }
}

void NSHStandInDeviceList::setItemLabel(const std::string& deviceId, const std::string& label)
{
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].deviceId == deviceId) {
            m_rows[i].label = label;
            m_list->SetString(static_cast<unsigned>(i), wxString::FromUTF8(label));
        }
}

// The row must be a valid index into m_rows. SetSelection sends no list box event, so this does
// not come back through onListSelection.
void NSHStandInDeviceList::select(int row)
{
    if (m_selected >= 0)
        queue("Deselected", m_rows[static_cast<size_t>(m_selected)].data);
    m_selected = row;
    m_list->SetSelection(row);
    queue("Selected", m_rows[static_cast<size_t>(row)].data);
}

void NSHStandInDeviceList::onListSelection(wxCommandEvent& event)
{
    int row = event.GetSelection();
    // Drops the -1 of a cleared selection and a click on the row already selected, so neither
    // queues events.
    if (row >= 0 && row < static_cast<int>(m_rows.size()) && row != m_selected)
        select(row);
}

void NSHStandInDeviceList::queue(const char* kind, void* data)
{
    wxCommandEvent event(wxEVT_MENU, kDeviceListEventId);
    event.SetString(kind);
    // Only the pointer travels, and its row may be gone by the time the event is handled.
    event.SetClientData(data);
    m_owner->GetEventHandler()->AddPendingEvent(event);
}

std::vector<std::string> NSHStandInDeviceList::itemIds() const
{
    std::vector<std::string> ids;
    for (const auto& row : m_rows)
        ids.push_back(row.deviceId);
    return ids;
}

std::vector<std::string> NSHStandInDeviceList::itemLabels() const
{
    std::vector<std::string> labels;
    for (const auto& row : m_rows)
        labels.push_back(row.label);
    return labels;
}

// Compares addresses without following them, so it can be asked about a pointer from a late event.
bool NSHStandInDeviceList::holdsData(void* data) const
{
    return std::any_of(m_rows.begin(), m_rows.end(), [data](const Row& r) { return r.data == data; });
}

std::string NSHStandInDeviceList::selectedId() const
{
    return m_selected >= 0 ? m_rows[static_cast<size_t>(m_selected)].deviceId : std::string();
}
