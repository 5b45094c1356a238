// The shared library's attach and detach, delivered to DllMain as the system's loader would.
#include "remotecommsdriver/source/dll/TelmuCoInstaller.h"

namespace {

__attribute__((constructor)) void attach() { DllMain(nullptr, 1, nullptr); }
__attribute__((destructor)) void detach() { DllMain(nullptr, 0, nullptr); }

} // namespace
