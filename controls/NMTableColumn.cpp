// NMTableColumn and its rows: building a row, its reflection, the selection rules of removal.
#include "controls/NMTableColumn.h"

#include "controls/NMLiteralLabel.h"
#include "controls/NMScrollBars.h"
#include "controls/NMSelectionEvent.h"

#include <wx/arrstr.h>
#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <algorithm>

namespace {

const wxColour kColumnColour(234, 242, 255);
const wxColour kSelectedColour(35, 89, 154);
// Room kept free on either side of a row's texts.
constexpr int kTextMargin = 6;

// Serial numbers are never reused, so an event of a removed row never names a later one.
int nextSerial()
{
    static int serial = 0;
    return ++serial;
}

} // namespace

wxImage NMColumnItem::reflectionOf(const wxImage& picture)
{
    if (!picture.IsOk())
        return wxImage();
    const int height = picture.GetHeight() / 4;
    if (height == 0)
        return wxImage();
    wxImage strip = picture.Mirror(false).GetSubImage(wxRect(0, 0, picture.GetWidth(), height));
    if (!strip.HasAlpha())
        strip.InitAlpha();
    for (int y = 0; y < height; ++y) {
        const int threshold = y * 127 / height + 127;
        for (int x = 0; x < strip.GetWidth(); ++x) {
            const int alpha = strip.GetAlpha(x, y);
            strip.SetAlpha(x, y, static_cast<unsigned char>(alpha < threshold ? 0 : alpha - threshold));
        }
    }
    return strip;
}

wxString NMColumnItem::cutLabel(const wxString& label)
{
    constexpr size_t kLimit = 20;
    if (label.length() <= kLimit)
        return label;
    return label.Left(kLimit - 1) + "...";
}

NMColumnItem::NMColumnItem(NMTableColumn* column, const std::string& idText, const wxString& label,
                           const wxString& model, int, const wxImage& picture, bool reflected,
                           const wxFont& labelFont, void* clientData)
    : wxPanel(column, wxID_ANY, wxDefaultPosition, wxSize(-1, -1), wxTAB_TRAVERSAL, "panel"),
      m_wholeLabel(label),
      m_wholeModel(model),
      m_column(column),
      m_idText(idText),
      m_clientData(clientData),
      m_serial(nextSerial())
{
    m_sizer = new wxBoxSizer(wxVERTICAL);
    m_sizer->Add(0, 5, 1, wxEXPAND, 5);

    m_picture = new wxStaticBitmap(this, wxID_ANY, picture.IsOk() ? wxBitmap(picture) : wxBitmap(48, 48, 32),
                                   wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");
    m_sizer->Add(m_picture, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 0);
    const wxImage reflection = reflected ? reflectionOf(picture) : wxImage();
    m_reflection = new wxStaticBitmap(this, wxID_ANY, reflection.IsOk() ? wxBitmap(reflection) : wxNullBitmap,
                                      wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");
    m_sizer->Add(m_reflection, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 0);

    // The label, cut by its length alone, is shown whole: wider than the column, it takes more
    // lines. A model text wider than the column ends in an ellipsis rather than being clipped at
    // the column's edges; a text cut in either way has the whole text in its tip.
    m_cutLabel = cutLabel(label);
    m_label = new wxStaticText(this, wxID_ANY, literalLabel(m_cutLabel), wxDefaultPosition, wxDefaultSize,
                               wxALIGN_CENTRE_HORIZONTAL, "staticText");
    m_label->SetFont(labelFont.IsOk() ? labelFont : m_label->GetFont().Bold());
    m_sizer->Add(m_label, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 0);
    m_model = new wxStaticText(this, wxID_ANY, literalLabel(model), wxDefaultPosition, wxDefaultSize, wxST_ELLIPSIZE_END,
                               "staticText");
    fitTexts();
    m_sizer->Add(m_model, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 0);

    m_sizer->Add(0, 5, 1, wxEXPAND, 5);
    m_sizer->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, "staticLine"),
                 0, wxEXPAND | wxALL, 0);

    for (wxWindow* part : {static_cast<wxWindow*>(m_picture), static_cast<wxWindow*>(m_reflection),
                           static_cast<wxWindow*>(m_label), static_cast<wxWindow*>(m_model)})
        forwardToParent(part);
    Bind(wxEVT_LEFT_DOWN, &NMColumnItem::onLeftDown, this);
    Bind(wxEVT_PAINT, &NMColumnItem::onPaint, this);
    // The keyboard focus is the column's: a row never takes it.
    m_container.DisableSelfFocus();
    SetSizer(m_sizer);
    Layout();
    Hide();
}

void NMColumnItem::onLeftDown(wxMouseEvent&)
{
    select();
    // The keys go on from the row the pointer chose.
    m_column->SetFocus();
}

void NMColumnItem::onPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    if (!m_selected || !m_column->HasFocus())
        return;
    // The keyboard focus: a dotted frame inside the selected row.
    dc.SetPen(wxPen(*wxWHITE, 1, wxPENSTYLE_DOT));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    const wxSize size = GetClientSize();
    dc.DrawRectangle(2, 2, size.x - 4, size.y - 5);
}

void NMColumnItem::colour(const wxColour& background, const wxColour& text)
{
    SetBackgroundColour(background);
    m_label->SetForegroundColour(text);
    m_model->SetForegroundColour(text);
    Refresh();
}

void NMColumnItem::select()
{
    m_column->deselect();
    m_column->notifySelected(this);
    m_selected = true;
    colour(kSelectedColour, *wxWHITE);
    m_column->scrollToItem(this);
}

void NMColumnItem::deselect()
{
    m_selected = false;
    colour(kColumnColour, *wxBLACK);
}

void NMColumnItem::fitTexts()
{
    fitLabel();
    fitText(m_model, m_wholeModel);
}

std::vector<wxString> NMColumnItem::labelLines(const wxString& label, int room,
                                               const std::function<int(const wxString&)>& width)
{
    if (room <= 0 || width(label) <= room)
        return {label};
    std::vector<wxString> lines;
    wxString line;
    for (wxString word : wxSplit(label, ' ', '\0')) {
        const wxString joined = line.empty() ? word : line + " " + word;
        if (width(joined) <= room) {
            line = joined;
            continue;
        }
        if (!line.empty())
            lines.push_back(line);
        // A word wider than the row: as many of its characters on each line as fit, one at least.
        while (word.length() > 1 && width(word) > room) {
            size_t kept = 1;
            while (kept + 1 < word.length() && width(word.Left(kept + 1)) <= room)
                ++kept;
            lines.push_back(word.Left(kept));
            word = word.Mid(kept);
        }
        line = word;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

void NMColumnItem::fitLabel()
{
    const auto width = [this](const wxString& text) { return m_label->GetTextExtent(text).GetWidth(); };
    const std::vector<wxString> lines = labelLines(m_cutLabel, m_column->rowTextRoom(), width);
    wxString shown;
    int widest = 0;
    for (const wxString& line : lines) {
        shown += (shown.empty() ? "" : "\n") + literalLabel(line);
        widest = std::max(widest, width(line));
    }
    if (m_label->GetLabel() != shown)
        m_label->SetLabel(shown);
    // Measured with the control's own font, as the model text is.
    m_label->SetMaxSize(wxDefaultSize);
    m_label->SetMinSize(wxSize(widest, -1));
    m_label->InvalidateBestSize();
    if (m_cutLabel != m_wholeLabel)
        m_label->SetToolTip(m_wholeLabel);
    else
        m_label->UnsetToolTip();
}

void NMColumnItem::fitText(wxStaticText* text, const wxString& whole)
{
    // Measured with the control's own font and given as its width: the toolkit's own measure of
    // the control can still be of its earlier font until the row has been shown.
    const int room = m_column->rowTextRoom();
    const int wanted = text->GetTextExtent(text->GetLabelText()).GetWidth();
    const bool tooWide = room > 0 && wanted > room;
    if (tooWide) {
        text->SetMinSize(wxSize(room, -1));
        text->SetMaxSize(wxSize(room, -1));
    } else {
        text->SetMaxSize(wxDefaultSize);
        text->SetMinSize(wxSize(wanted, -1));
    }
    if (tooWide || text->GetLabelText() != whole)
        text->SetToolTip(whole);
    else
        text->UnsetToolTip();
}

void NMColumnItem::setLabel(const wxString& label)
{
    m_wholeLabel = label;
    m_cutLabel = cutLabel(label);
    fitLabel();
    Layout();
    Refresh();
}

wxString NMColumnItem::getLabel() const
{
    return m_cutLabel;
}

wxString NMColumnItem::getModel() const
{
    return m_model->GetLabelText();
}

wxString NMColumnItem::getLabelTip() const
{
    return m_label->GetToolTipText();
}

wxString NMColumnItem::getModelTip() const
{
    return m_model->GetToolTipText();
}

bool NMColumnItem::hasReflection() const
{
    return m_reflection->GetBitmap().IsOk();
}

NMTableColumn::NMTableColumn(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size)
    : wxScrolledWindow(parent, id, position, size, wxVSCROLL | wxTAB_TRAVERSAL, "panel"),
      m_owner(parent),
      m_width(size.GetWidth())
{
    SetScrollRate(3, 3);
    useSteadyScrollBars(this);
    SetMinSize(size);
    SetBackgroundColour(kColumnColour);
    m_sizer = new wxBoxSizer(wxVERTICAL);
    m_sizer->SetMinSize(size);
    SetSizer(m_sizer);
    Layout();
    m_fittedRoom = rowTextRoom();
    Bind(wxEVT_SIZE, &NMTableColumn::onSize, this);
    Bind(wxEVT_KEY_DOWN, &NMTableColumn::onKeyDown, this);
    Bind(wxEVT_SET_FOCUS, &NMTableColumn::onFocusChange, this);
    Bind(wxEVT_KILL_FOCUS, &NMTableColumn::onFocusChange, this);
}

void NMTableColumn::onKeyDown(wxKeyEvent& event)
{
    switch (event.GetKeyCode()) {
    case WXK_UP:
    case WXK_NUMPAD_UP:
        if (m_selected == nullptr)
            selectFirstItem();
        else
            selectPreviousItem();
        return;
    case WXK_DOWN:
    case WXK_NUMPAD_DOWN:
        if (m_selected == nullptr)
            selectFirstItem();
        else
            selectNextItem();
        return;
    case WXK_HOME:
    case WXK_NUMPAD_HOME:
        if (!m_rows.empty() && m_rows.front() != m_selected)
            selectFirstItem();
        return;
    case WXK_END:
    case WXK_NUMPAD_END:
        if (!m_rows.empty() && m_rows.back() != m_selected)
            selectLastItem();
        return;
    default:
        event.Skip();
    }
}

void NMTableColumn::onFocusChange(wxFocusEvent& event)
{
    if (m_selected != nullptr)
        m_selected->Refresh();
    event.Skip();
}

NMTableColumn::~NMTableColumn()
{
    removeAllItems();
}

void NMTableColumn::post(const char* kind, NMColumnItem* row)
{
    postSelectionEvent(m_owner, kListEventId, kind, row->getSerial(), row->getClientData());
}

void NMTableColumn::addItem(const std::string& idText, const wxString& label, const wxString& model, int flag,
                            const wxImage& picture, bool reflected, void* clientData)
{
    auto* row = new NMColumnItem(this, idText, label, model, flag, picture, reflected, m_labelFont, clientData);
    // The row was a child that could take the focus until its constructor said otherwise: the
    // column takes it in the rows' place.
    m_container.UpdateCanFocusChildren();
    m_rows.push_back(row);
    row->Show();
    m_sizer->Add(row, 0, wxEXPAND | wxALL, 0);
    m_sizer->Fit(this);
    Layout();
    // The rows that do not fit scroll.
    FitInside();
    if (GetParent())
        GetParent()->Layout();
    fitRowTexts();
    if (m_owner)
        m_owner->Refresh();
    if (m_rows.size() == 1)
        selectFirstItem();
}

void NMTableColumn::takeOut(size_t index)
{
    NMColumnItem* row = m_rows[index];
    m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(index));
    m_sizer->Detach(row);
    if (m_selected == row)
        m_selected = nullptr;
    row->Destroy();
}

void NMTableColumn::removeItem(const std::string& idText)
{
    for (size_t i = m_rows.size(); i-- > 0;) {
        if (i >= m_rows.size() || m_rows[i]->getIdText() != idText)
            continue;
        NMColumnItem* row = m_rows[i];
        if (row != m_selected) {
            takeOut(i);
            continue;
        }
        if (m_rows.size() == 1) {
            deselect();
            takeOut(i);
            selectFirstItem();
            break;
        }
        if (!selectPreviousItem())
            selectNextItem();
        takeOut(i);
    }
    Layout();
    FitInside();
    fitRowTexts();
    // The rows below a removed one moved up: the selection is brought back into sight.
    scrollToItem(m_selected);
}

void NMTableColumn::removeAllItems()
{
    if (m_rows.empty())
        return;
    deselect();
    while (!m_rows.empty())
        takeOut(m_rows.size() - 1);
}

void NMTableColumn::selectItem(const std::string& idText)
{
    for (NMColumnItem* row : m_rows)
        if (row->getIdText() == idText)
            row->select();
}

void NMTableColumn::setItemLabel(const std::string& idText, const wxString& label)
{
    for (NMColumnItem* row : m_rows)
        if (row->getIdText() == idText) {
            row->setLabel(label);
            // The row may have grown or shrunk by a line: the rows are laid out again and the
            // scroll range refitted, so the last row is reached whole; a bar that came or went
            // changes the rows' room.
            m_sizer->Layout();
            Layout();
            FitInside();
            fitRowTexts();
            return;
        }
}

void NMTableColumn::deselect()
{
    if (m_selected == nullptr)
        return;
    post("Deselected", m_selected);
    m_selected->deselect();
    m_selected = nullptr;
}

void NMTableColumn::notifySelected(NMColumnItem* row)
{
    m_selected = row;
    if (row != nullptr)
        post("Selected", row);
}

void NMTableColumn::selectFirstItem()
{
    if (!m_rows.empty())
        m_rows.front()->select();
}

void NMTableColumn::selectLastItem()
{
    if (!m_rows.empty())
        m_rows.back()->select();
}

bool NMTableColumn::selectPreviousItem()
{
    if (m_rows.size() < 2)
        return false;
    for (size_t i = 1; i < m_rows.size(); ++i)
        if (m_rows[i] == m_selected) {
            m_rows[i - 1]->select();
            return true;
        }
    return false;
}

bool NMTableColumn::selectNextItem()
{
    if (m_rows.size() < 2)
        return false;
    for (size_t i = 0; i + 1 < m_rows.size(); ++i)
        if (m_rows[i] == m_selected) {
            m_rows[i + 1]->select();
            return true;
        }
    return false;
}

int NMTableColumn::rowTextRoom() const
{
    // A row is as wide as the column less the scroll bar, which takes its room while the rows are
    // taller than the column.
    const bool overflowing = m_sizer->GetMinSize().GetHeight() > GetSize().GetHeight();
    const int bar = overflowing ? wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this) : 0;
    return GetSize().GetWidth() - bar - 2 * kTextMargin;
}

void NMTableColumn::fitRowTexts()
{
    const int room = rowTextRoom();
    if (room == m_fittedRoom)
        return;
    m_fittedRoom = room;
    for (NMColumnItem* row : m_rows) {
        row->fitTexts();
        row->Layout();
    }
}

void NMTableColumn::onSize(wxSizeEvent& event)
{
    event.Skip();
    fitRowTexts();
}

void NMTableColumn::scrollToItem(NMColumnItem* row)
{
    if (row != nullptr)
        scrollChildIntoView(this, row);
}

NMColumnItem* NMTableColumn::getItemAt(int index) const
{
    return index >= 0 && index < getCount() ? m_rows[static_cast<size_t>(index)] : nullptr;
}

NMColumnItem* NMTableColumn::findItemBySerial(int serial) const
{
    for (NMColumnItem* row : m_rows)
        if (row->getSerial() == serial)
            return row;
    return nullptr;
}

std::vector<std::string> NMTableColumn::itemIds() const
{
    std::vector<std::string> ids;
    for (NMColumnItem* row : m_rows)
        ids.push_back(row->getIdText());
    return ids;
}

std::vector<std::string> NMTableColumn::itemLabels() const
{
    std::vector<std::string> labels;
    for (NMColumnItem* row : m_rows)
        labels.push_back(std::string(row->getLabel().utf8_str()));
    return labels;
}

std::string NMTableColumn::selectedId() const
{
    return m_selected ? m_selected->getIdText() : std::string();
}
