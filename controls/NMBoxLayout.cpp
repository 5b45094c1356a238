// addBoxContent: the content in a sizer of its own when the box keeps less than its inner margin.
#include "controls/NMBoxLayout.h"

#include <wx/statbox.h>

#include <algorithm>

void addBoxContent(wxStaticBoxSizer* box, wxWindow* content, int proportion, int flags, int border)
{
    int top = 0;
    int sides = 0;
    box->GetStaticBox()->GetBordersForSizer(&top, &sides);
    const int missing = std::max(0, kBoxInnerMargin - sides);
    if (missing == 0) {
        box->Add(content, proportion, flags, border);
        return;
    }
    auto* margin = new wxBoxSizer(wxVERTICAL);
    margin->Add(content, 1, flags, border);
    box->Add(margin, proportion, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, missing);
}
