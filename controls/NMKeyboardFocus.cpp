// isFocusShown and keepOneTabStop through the toolkit's own calls, looked up in the running
// process (the toolkit's headers are not needed to build).
#include "controls/NMKeyboardFocus.h"

#include <wx/combobox.h>
#include <wx/toplevel.h>

#ifdef __WXGTK3__
#include "platform/system/LoadedCalls.h"
#endif

namespace {

#ifdef __WXGTK3__
struct GtkFocusCalls {
    int (*focusVisible)(void*) = nullptr;
    void (*forAll)(void*, void (*)(void*, void*), void*) = nullptr;
    void* (*binChild)(void*) = nullptr;
    void (*setCanFocus)(void*, int) = nullptr;
    unsigned long (*containerType)() = nullptr;
};

const GtkFocusCalls* gtkCalls()
{
    using nsh::system::findLoadedCall;
    static GtkFocusCalls calls;
    static const bool found = findLoadedCall(calls.focusVisible, "gtk_window_get_focus_visible") &&
                              findLoadedCall(calls.forAll, "gtk_container_forall") &&
                              findLoadedCall(calls.binChild, "gtk_bin_get_child") &&
                              findLoadedCall(calls.setCanFocus, "gtk_widget_set_can_focus") &&
                              findLoadedCall(calls.containerType, "gtk_container_get_type");
    return found ? &calls : nullptr;
}
#endif

} // namespace

bool isFocusShown(const wxWindow* window)
{
#ifdef __WXGTK3__
    const GtkFocusCalls* calls = gtkCalls();
    const wxWindow* top = window ? wxGetTopLevelParent(const_cast<wxWindow*>(window)) : nullptr;
    void* widget = top ? static_cast<void*>(top->GetHandle()) : nullptr;
    if (calls && widget)
        return calls->focusVisible(widget) != 0;
#else
    (void)window;
#endif
    return true;
}

void keepOneTabStop(wxComboBox* combo)
{
#ifdef __WXGTK3__
    // The combo box widget holds its text (its own child) and, among its inner children at some
    // depth, the arrow button: everything inside it but the text stops taking the focus.
    const GtkFocusCalls* calls = gtkCalls();
    void* widget = combo ? static_cast<void*>(combo->GetHandle()) : nullptr;
    if (!calls || !widget)
        return;
    struct Visit {
        const GtkFocusCalls* calls;
        void* text;
        static void child(void* each, void* data)
        {
            auto* visit = static_cast<Visit*>(data);
            if (each == visit->text)
                return;
            visit->calls->setCanFocus(each, 0);
            if (nsh::system::isLoadedInstanceOf(each, visit->calls->containerType()))
                visit->calls->forAll(each, &Visit::child, data);
        }
    } visit{calls, calls->binChild(widget)};
    calls->forAll(widget, &Visit::child, &visit);
#else
    (void)combo;
#endif
}
