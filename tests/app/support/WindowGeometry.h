// Where windows lie on screen, as a user sees them: whether a window can be seen whole within
// another's visible area, and whether everything a scrolled window holds can be brought into sight.
#pragma once

#include <wx/scrolwin.h>
#include <wx/statbox.h>
#include <wx/window.h>

#include <functional>
#include <string>

namespace nsh::test {

// The window's client area on screen.
inline wxRect visibleClientArea(const wxWindow* area)
{
    return wxRect(area->ClientToScreen(wxPoint(0, 0)), area->GetClientSize());
}

// Where the window lies on screen, placed from its parent: a framed box reports its own screen
// position at the inside of its frame, below its title.
inline wxRect screenRectOf(const wxWindow* window)
{
    const wxWindow* parent = window->GetParent();
    return parent ? wxRect(parent->ClientToScreen(window->GetPosition()), window->GetSize()) : window->GetScreenRect();
}

// Whether the window lies whole within the client area of the area, as shown at present.
inline bool liesInSight(const wxWindow* window, const wxWindow* area)
{
    return visibleClientArea(area).Contains(screenRectOf(window));
}

// Every window shown on screen below the parent, at any depth.
inline void forEachShownDescendant(wxWindow* parent, const std::function<void(wxWindow*)>& visit)
{
    for (wxWindow* child : parent->GetChildren()) {
        if (!child->IsShown())
            continue;
        visit(child);
        forEachShownDescendant(child, visit);
    }
}

// The window's class and label, and where it lies, for a failure message.
inline std::string describeAt(const wxWindow* window, int left, int top)
{
    const wxSize size = window->GetSize();
    return wxString(window->GetClassInfo()->GetClassName()).utf8_string() + " '" + window->GetLabel().utf8_string() +
           "' at " + std::to_string(left) + "," + std::to_string(top) + " " + std::to_string(size.x) + "x" +
           std::to_string(size.y) + "; ";
}

// What of the scrolled window's content a user cannot reach: a window wider than the visible
// width, or lying beyond the scrollable height, or content that overflows while the scroll bar
// takes no room beside it (drawn over the content only while the pointer moves there). Empty when
// everything can be reached.
inline std::string unreachableContent(wxScrolledWindow* area)
{
    const wxRect visible = visibleClientArea(area);
    const wxPoint scrolled = area->CalcUnscrolledPosition(wxPoint(0, 0));
    const wxSize virtualSize = area->GetVirtualSize();
    std::string found;
    forEachShownDescendant(area, [&](wxWindow* window) {
        const wxRect onScreen = screenRectOf(window);
        const int left = onScreen.x - visible.x + scrolled.x;
        const int top = onScreen.y - visible.y + scrolled.y;
        if (left < 0 || left + onScreen.width > visible.width || top < 0 || top + onScreen.height > virtualSize.y)
            found += describeAt(window, left, top);
    });
    if (virtualSize.y > visible.height && area->GetSize().x <= area->GetClientSize().x)
        found += "the content overflows and the scroll bar takes no room beside it; ";
    return found;
}

// The windows inside the framed boxes below the parent that leave less than the gap between
// themselves and their box's frame line, on its sides or at its bottom. Empty when none does.
inline std::string closerToBoxFramesThan(wxWindow* parent, int gap)
{
    std::string found;
    forEachShownDescendant(parent, [&](wxWindow* window) {
        auto* box = dynamic_cast<wxStaticBox*>(window);
        if (box == nullptr)
            return;
        const wxRect frame = screenRectOf(box);
        forEachShownDescendant(box, [&](wxWindow* content) {
            const wxRect shown = screenRectOf(content);
            if (shown.x - frame.x - 1 < gap || frame.GetRight() - shown.GetRight() - 1 < gap ||
                frame.GetBottom() - shown.GetBottom() - 1 < gap)
                found += box->GetLabel().utf8_string() + ": " +
                         describeAt(content, shown.x - frame.x, shown.y - frame.y);
        });
    });
    return found;
}

} // namespace nsh::test
