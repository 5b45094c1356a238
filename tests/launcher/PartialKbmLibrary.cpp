// A backup-application library that lacks some exports: built once without KBM_RunJob and once
// without KBM_IsInstalled, to show that a missing function makes its operation do nothing.
#include "launcher/kbmexapi/KBMExAPI.h"

extern "C" {

#ifndef WITHOUT_IS_INSTALLED
__attribute__((visibility("default"))) bool KBM_IsInstalled(const char16_t*)
{
    return true;
}
#endif

__attribute__((visibility("default"))) void KBM_EnumJobs(const char16_t*, KBMJobCallback callback, intptr_t context)
{
    callback(u"Only job", context);
}

__attribute__((visibility("default"))) void KBM_Open(const char16_t*, bool, const KBMUserToken*) {}
}
