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

std::wstring upper(std::wstring text)
{
    for (auto& c : text)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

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

// After the grab: the present disks that carry the eSATA bridge mark in their instance id (those
// the co-installer takes over by their mark alone) and have not got the filter, one line each.
// ERROR_GEN_FAILURE when there were such disks and none of them was taken over (another takeover
// held a disk past the co-installer's wait, or its lock could not be made): the install did
// not reach any of its drives.
uint32_t reportDisksNotTakenOver()
{
    nsh::setup::HDEVINFO set = nsh::setup::SetupDiGetClassDevsW(nsh::setup::kDiskClassGuid, nsh::setup::DIGCF_PRESENT);
    if (set == nsh::setup::INVALID_HANDLE_VALUE)
        return 0;
    size_t marked = 0, missed = 0;
    nsh::setup::SP_DEVINFO_DATA element;
    for (uint32_t index = 0; nsh::setup::SetupDiEnumDeviceInfo(set, index, &element); ++index) {
        std::wstring id;
        if (!nsh::setup::SetupDiGetDeviceInstanceIdW(set, &element, id, 512) || upper(id).find(L"ESATA-2") == std::wstring::npos)
            continue;
        ++marked;
        nsh::registry::Value filters;
        bool filtered = false;
        if (nsh::setup::SetupDiGetDeviceRegistryPropertyW(set, &element, nsh::setup::SPDRP_UPPERFILTERS, filters, 4096)
            && filters.asMultiString())
            for (const auto& filter : *filters.asMultiString())
                filtered = filtered || upper(filter) == L"TELMUDRV_X64";
        if (!filtered) {
            ++missed;
            std::fprintf(stderr, "telmu_package_installer: disk not taken over: %s\n", nsh::text::toUtf8(id).c_str());
        }
    }
    nsh::setup::SetupDiDestroyDeviceInfoList(set);
    return marked && missed == marked ? nsh::setup::ERROR_GEN_FAILURE : 0;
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
        } else if (name == "TELMU_DeviceGrab") {
            if (uint32_t missed = reportDisksNotTakenOver(); missed && !result)
                result = missed;
        }
    }
    std::fflush(stdout);
    dlclose(module);
    nsh::setup::setDeviceInstallerHost(nullptr);
    return exitWith(result);
}
