// The per-user settings the status item's benchmark writes, kept apart from the X headers (whose
// macros clash with the registry's names).
#include "platform/registry/RegistryKey.h"

namespace benchsettings {

// Logging on in the calling account's own settings, and (unless BLINK) the configuration window
// not opened at each arrival; false when they could not be written.
bool enableLogs(bool blink)
{
    nsh::registry::RegistryKey key;
    return nsh::registry::RegistryKey::create(nsh::registry::Hive::CurrentUser, L"Software\\Nemro\\Storage Hub", key) ==
               nsh::registry::Result::Success &&
           key.setString(L"Enable Logs", L"true") == nsh::registry::Result::Success &&
           key.setString(L"Enable Blink", blink ? L"true" : L"false") == nsh::registry::Result::Success;
}

} // namespace benchsettings
