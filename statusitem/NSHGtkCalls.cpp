// The toolkit's calls found in the running process.
#include "statusitem/NSHGtkCalls.h"

#include "platform/system/LoadedCalls.h"

namespace {

// Looks up each toolkit call by name and fills the table; the chain stops at the first name not
// found, leaving later pointers null, so get() hands out the table only when all were found.
bool load(NSHGtkCalls& c)
{
    // Generic because the pointers differ in signature; each is passed by reference to be filled
    // in place.
    const auto find = [](auto& call, const char* name) { return nsh::system::findLoadedCall(call, name); };
    return find(c.menuNew, "gtk_menu_new") && find(c.menuItemNewWithLabel, "gtk_menu_item_new_with_label") &&
           find(c.separatorMenuItemNew, "gtk_separator_menu_item_new") &&
           find(c.menuItemSetSubmenu, "gtk_menu_item_set_submenu") && find(c.menuShellAppend, "gtk_menu_shell_append") &&
           find(c.widgetShowAll, "gtk_widget_show_all") && find(c.signalConnectData, "g_signal_connect_data") &&
           find(c.objectRefSink, "g_object_ref_sink") && find(c.objectUnref, "g_object_unref") &&
           find(c.busGetSync, "g_bus_get_sync") && find(c.connectionCallSync, "g_dbus_connection_call_sync") &&
           find(c.variantNew, "g_variant_new") && find(c.variantGet, "g_variant_get") &&
           find(c.variantUnref, "g_variant_unref") && find(c.errorFree, "g_error_free") &&
           find(c.unixSignalAdd, "g_unix_signal_add") && find(c.sourceRemove, "g_source_remove");
}

} // namespace

const NSHGtkCalls* NSHGtkCalls::get()
{
    static NSHGtkCalls calls;
    // Runs on the first get() only; a failure is kept too, so libraries loaded later are not
    // noticed.
    static bool loaded = load(calls);
    return loaded ? &calls : nullptr;
}
