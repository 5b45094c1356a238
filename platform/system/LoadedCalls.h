// Calls of a library the running process has already loaded (the toolkit's GTK, GDK, GLib), found
// by name at run time, so the build needs none of that library's development files.
#pragma once

#include <dlfcn.h>

namespace nsh::system {

// Sets `call` to the loaded function of that name; false (and null) when the process has none.
template <typename Call>
bool findLoadedCall(Call& call, const char* name)
{
    call = reinterpret_cast<Call>(dlsym(RTLD_DEFAULT, name));
    return call != nullptr;
}

// Whether the toolkit object is an instance of the type (GLib's type check), found once; false
// when the process has no such check.
inline bool isLoadedInstanceOf(void* instance, unsigned long type)
{
    using InstanceIsA = int (*)(void*, unsigned long);
    static InstanceIsA isA = nullptr;
    static const bool found = findLoadedCall(isA, "g_type_check_instance_is_a");
    return found && instance != nullptr && isA(instance, type) != 0;
}

} // namespace nsh::system
