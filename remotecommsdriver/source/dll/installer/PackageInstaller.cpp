// telmu_package_installer: the driver package's own installer. It loads the co-installer library
// from its own folder and calls its exports by name, in the order given, as the package's setup
// program does; the setup calls they make reach the machine's device installer.
#include "remotecommsdriver/source/dll/TelmuCoInstaller.h"

#include "platform/setup/RemoteDeviceInstaller.h"
#include "platform/setup/SetupApi.h"
#include "platform/shell/ShellFolders.h"
#include "platform/text/Utf8.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kErrorInvalidParameter = 87;

const char* const kExports[] = {
    "TELMU_DriverInstall", "TELMU_DeviceGrab",   "TELMU_DeviceFree",   "TELMU_DriverUninstall",
    "TELMU_DriverDelete",  "TELMU_DriverKill",   "TELMU_PromptReboot", "TELMU_PromptRebootIfW2k",
};

void usage()
{
    std::fputs("usage: telmu_package_installer [--trace] [--library FILE] STEP...\n"
               "  install   = DriverInstall DeviceGrab PromptRebootIfW2k\n"
               "  remove    = DeviceFree DriverUninstall DriverDelete DriverKill\n"
               "  or an export: DriverInstall DeviceGrab DeviceFree DriverUninstall DriverDelete DriverKill\n"
               "                PromptReboot PromptRebootIfW2k (with or without TELMU_)\n",
               stderr);
}

// The exports a step stands for; empty for a word that names none.
std::vector<std::string> exportsOf(const std::string& step)
{
    if (step == "install")
        return {"TELMU_DriverInstall", "TELMU_DeviceGrab", "TELMU_PromptRebootIfW2k"};
    if (step == "remove")
        return {"TELMU_DeviceFree", "TELMU_DriverUninstall", "TELMU_DriverDelete", "TELMU_DriverKill"};
    const std::string name = step.rfind("TELMU_", 0) == 0 ? step : "TELMU_" + step;
    for (const char* known : kExports)
        if (name == known)
            return {name};
    return {};
}

int exitWith(uint32_t error)
{
    if (error > 0xFF)
        std::fprintf(stderr, "error %u\n", error);
    return static_cast<int>(error & 0xFF);
}

} // namespace

int main(int argc, char** argv)
{
    bool trace = false;
    std::string library = (nsh::shell::moduleFolder() / "libTELMUCIN.so").string();
    std::vector<std::string> calls;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--trace") {
            trace = true;
        } else if (word == "--library" && i + 1 < argc) {
            library = argv[++i];
        } else {
            const auto names = exportsOf(word);
            if (names.empty()) {
                std::fprintf(stderr, "telmu_package_installer: unknown step \"%s\"\n", word.c_str());
                usage();
                return exitWith(kErrorInvalidParameter);
            }
            calls.insert(calls.end(), names.begin(), names.end());
        }
    }
    if (calls.empty()) {
        usage();
        return exitWith(kErrorInvalidParameter);
    }

    // The host is in place before the library attaches: its attach already reads and traces.
    nsh::setup::RemoteDeviceInstaller host({}, trace);
    nsh::setup::setDeviceInstallerHost(&host);
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "telmu_package_installer: cannot load %s: %s\n", library.c_str(), dlerror());
        return exitWith(nsh::setup::ERROR_FILE_NOT_FOUND);
    }
    uint32_t result = 0;
    for (const auto& name : calls) {
        auto routine = reinterpret_cast<TelmuPackageRoutine>(dlsym(module, name.c_str()));
        if (!routine) {
            std::fprintf(stderr, "telmu_package_installer: %s has no %s\n", library.c_str(), name.c_str());
            result = nsh::setup::ERROR_INVALID_FUNCTION;
            break;
        }
        const uint32_t error = routine();
        std::printf("%s %u\n", name.c_str(), error);
        if (error) {
            std::fprintf(stderr, "%s failed: %u%s\n", name.c_str(), error,
                         nsh::text::toUtf8(L" " + nsh::setup::systemMessageText(error)).c_str());
            if (!result)
                result = error;
            // Nothing is grabbed for a driver that did not install; removal steps go on, each
            // undoing what it can.
            if (name == "TELMU_DriverInstall")
                break;
        }
    }
    std::fflush(stdout);
    dlclose(module);
    nsh::setup::setDeviceInstallerHost(nullptr);
    return exitWith(result);
}
