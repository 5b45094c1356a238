// The few calls of the desktop's toolkit libraries (GTK, GLib, GIO) that the icon backends make.
// The toolkit has loaded those libraries into the process already; the calls are found there at
// run time, so the build needs none of their development files.
#pragma once

#include <cstdint>

struct NSHGtkCalls {
    using Pointer = void*;
    Pointer (*menuNew)() = nullptr;
    Pointer (*menuItemNewWithLabel)(const char*) = nullptr;
    Pointer (*separatorMenuItemNew)() = nullptr;
    void (*menuItemSetSubmenu)(Pointer, Pointer) = nullptr;
    void (*menuShellAppend)(Pointer, Pointer) = nullptr;
    void (*widgetShowAll)(Pointer) = nullptr;
    unsigned long (*signalConnectData)(Pointer, const char*, void (*)(), Pointer, void (*)(Pointer, Pointer), int) = nullptr;
    Pointer (*objectRefSink)(Pointer) = nullptr;
    void (*objectUnref)(Pointer) = nullptr;
    Pointer (*busGetSync)(int, Pointer, Pointer*) = nullptr;
    Pointer (*connectionCallSync)(Pointer, const char*, const char*, const char*, const char*, Pointer, Pointer, int,
                                  int, Pointer, Pointer*) = nullptr;
    Pointer (*variantNew)(const char*, ...) = nullptr;
    void (*variantGet)(Pointer, const char*, ...) = nullptr;
    void (*variantUnref)(Pointer) = nullptr;
    void (*errorFree)(Pointer) = nullptr;
    // A signal handled as an event of the main loop: the callback runs there, not in the handler.
    unsigned (*unixSignalAdd)(int, int (*)(Pointer), Pointer) = nullptr;
    int (*sourceRemove)(unsigned) = nullptr;

    // The calls, found once; null when one of them is missing.
    static const NSHGtkCalls* get();
};
