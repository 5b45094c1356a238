// The device column on the left of the main window: one row per drive with its picture, a fading
// reflection, its name in bold and its model. One row is selected while the column is not empty;
// every change goes to the owner as a queued selection event with id 101: client data the row's
// data what the owner handed with the row, integer the row's serial number. A queued event can outlive its row (the drive goes in
// between), so owners find the row by its serial (findItemBySerial) and use only a row still
// there, never the client data of an event for a row that is gone.
#pragma once

#include <functional>
#include <vector>

#include <wx/font.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>

#include <string>
#include <vector>

class wxStaticBitmap;
class wxStaticText;
class NMTableColumn;

class NMColumnItem : public wxPanel {
public:
    // The row draws the picture it is handed, with a reflection under it when reflected, and keeps
    // clientData for its owner.
    NMColumnItem(NMTableColumn* column, const std::string& idText, const wxString& label, const wxString& model,
                 int flag, const wxImage& picture, bool reflected, const wxFont& labelFont, void* clientData);
    ~NMColumnItem() override = default;

    void select();
    void deselect();
    void setLabel(const wxString& label);
    // Fits the label and the model text to the column's present width.
    void fitTexts();
    const std::string& getIdText() const { return m_idText; }
    void* getClientData() const { return m_clientData; }
    bool isSelected() const { return m_selected; }
    int getSerial() const { return m_serial; }
    wxString getLabel() const;
    wxString getModel() const;
    // The tips of the label and the model text: the whole text wherever the row shows it cut.
    wxString getLabelTip() const;
    wxString getModelTip() const;
    // Whether the row shows a reflection under its picture.
    bool hasReflection() const;

    // The reflection of a 48 x 48 picture: its bottom quarter upside down, fading out downwards.
    static wxImage reflectionOf(const wxImage& picture);
    // The label as the row shows it, wherever it comes from (the first listing, a rename, a
    // service's restart): at most 20 characters, a longer one cut to its first 19 and "...".
    static wxString cutLabel(const wxString& label);
    // The label's lines in a row `room` pixels wide, `width` measuring a text: the label on one line
    // when it fits, else broken at blanks, and a word wider than the row between its characters.
    // The lines hold every character of the label but the blanks they were broken at.
    static std::vector<wxString> labelLines(const wxString& label, int room,
                                            const std::function<int(const wxString&)>& width);

private:
    void onLeftDown(wxMouseEvent& event);
    void onPaint(wxPaintEvent& event);
    void colour(const wxColour& background, const wxColour& text);
    void fitText(wxStaticText* text, const wxString& whole);
    void fitLabel();

    wxBoxSizer* m_sizer;
    wxStaticBitmap* m_picture;
    wxStaticBitmap* m_reflection;
    wxStaticText* m_label;
    wxStaticText* m_model;
    // The texts as given, before any cut.
    wxString m_wholeLabel;
    wxString m_wholeModel;
    // The label after the cut, as getLabel gives it; the row shows it whole, over several lines
    // when the row is narrower than it.
    wxString m_cutLabel;
    bool m_selected = false;
    NMTableColumn* m_column;
    std::string m_idText;
    void* m_clientData;
    int m_serial;
};

class NMTableColumn : public wxScrolledWindow {
public:
    NMTableColumn(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size);
    ~NMTableColumn() override;

    void addItem(const std::string& idText, const wxString& label, const wxString& model, int flag,
                 const wxImage& picture, bool reflected, void* clientData);
    // The font of the rows' labels; rows added later use it.
    void setLabelFont(const wxFont& font) { m_labelFont = font; }
    void removeItem(const std::string& idText);
    void removeAllItems();
    void selectItem(const std::string& idText);
    void setItemLabel(const std::string& idText, const wxString& label);
    void deselect();
    void notifySelected(NMColumnItem* row);
    void selectFirstItem();
    bool selectPreviousItem();
    bool selectNextItem();
    NMColumnItem* getSelectedItem() const { return m_selected; }
    int getCount() const { return static_cast<int>(m_rows.size()); }
    NMColumnItem* getItemAt(int index) const;
    // Scrolls the column, by as little as it takes, so that the row is in sight.
    void scrollToItem(NMColumnItem* row);
    // The widest a row's text is shown; a wider one ends in an ellipsis, whole in its tip.
    int rowTextRoom() const;
    // The row with that serial number while it is in the column, else null.
    NMColumnItem* findItemBySerial(int serial) const;
    // Selects the last row, if there is one.
    void selectLastItem();

    // The column takes the keyboard focus (never its rows) and shows it on the selected row;
    // Up, Down, Home and End select as a click does. The handler is public for the tests that
    // drive it as the toolkit does.
    void onKeyDown(wxKeyEvent& event);

    // Read-outs: the rows' id texts and shown labels, top to bottom, and the selected row's id text.
    std::vector<std::string> itemIds() const;
    std::vector<std::string> itemLabels() const;
    std::string selectedId() const;

protected:
    // The column asks its parent for its own width and any height: rows beyond the height scroll.
    wxSize DoGetBestClientSize() const override { return wxSize(m_width, 1); }

private:
    void onSize(wxSizeEvent& event);
    void onFocusChange(wxFocusEvent& event);
    // Fits every row's texts again when the room for them changed.
    void fitRowTexts();
    void takeOut(size_t index);
    void post(const char* kind, NMColumnItem* row);

    wxBoxSizer* m_sizer;
    wxWindow* m_owner;
    NMColumnItem* m_selected = nullptr;
    std::vector<NMColumnItem*> m_rows;
    int m_width;
    // The room the rows' texts were last fitted to.
    int m_fittedRoom = 0;
    wxFont m_labelFont;
};
