// The co-installer's exports: the installer's entry, the per-disk takeover, the walks over the
// disk class, and the driver package's install, uninstall and removal entries.
#include "remotecommsdriver/source/dll/TelmuCoInstaller.h"

#include "remotecommsdriver/source/dll/CoInstaller.h"

#include "platform/registry/RegistryKey.h"
#include "platform/setup/GlobalMutex.h"

#include <dlfcn.h>
#include <filesystem>

using namespace nsh::setup;
using namespace telmucin;

namespace {

constexpr uint32_t kDllProcessDetach = 0;
constexpr uint32_t kDllProcessAttach = 1;
constexpr uint32_t kDllThreadAttach = 2;
constexpr uint32_t kDllThreadDetach = 3;

const char* reasonName(uint32_t reason)
{
    switch (reason) {
    case kDllProcessAttach:
        return " PROCESS_ATTACH";
    case kDllProcessDetach:
        return " PROCESS_DETACH";
    case kDllThreadAttach:
        return " THREAD_ATTACH";
    case kDllThreadDetach:
        return " THREAD_DETACH";
    default:
        return "";
    }
}

enum class ListKind { Grab, Free };

uint32_t deviceList(ListKind kind)
{
    HDEVINFO set = SetupDiGetClassDevsW(kDiskClassGuid, kind == ListKind::Grab ? DIGCF_PRESENT : 0);
    if (set == INVALID_HANDLE_VALUE)
        return GetLastError();
    bool restart = false;
    uint32_t index = 0;
    SP_DEVINFO_DATA element;
    while (SetupDiEnumDeviceInfo(set, index++, &element)) {
        if (kind == ListKind::Grab) {
            TELMU_Deduce(set, &element);
            continue;
        }
        TMCIN_POINT();
        if (tmcin_set_driver_filter(set, &element)) {
            tmcin_revert_friendly_name(set, &element);
            restart = tmcin_device_state(set, &element, DICS_PROPCHANGE) || restart;
        }
    }
    uint32_t error = GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    if (error != ERROR_NO_MORE_ITEMS) {
        tmcin_print(kTraceErrors, "TELMU_DeviceList SetupDiEnumDeviceInfo( %u ) %u%s\n", index - 1, error,
                    tmcin_error_text(error).c_str());
        return error;
    }
    if (restart)
        tmcin_print(kTraceActions, "TELMU_DeviceList DI_NEEDREBOOT | DI_NEEDRESTART\n");
    return 0;
}

// Holds a disk's takeover mutex for one takeover; held() is false when it could not be had in
// time, which is traced.
class DeduceLock {
public:
    DeduceLock(HDEVINFO set, SP_DEVINFO_DATA* element)
    {
        std::wstring id;
        if (!SetupDiGetDeviceInstanceIdW(set, element, id, kIdChars)) {
            uint32_t error = GetLastError();
            tmcin_print(kTraceErrors, "TELMU_Deduce SetupDiGetDeviceInstanceId( ) %u%s\n", error,
                        tmcin_error_text(error).c_str());
            return;
        }
        const std::wstring name = tmcin_deduce_lock_name(id);
        m_mutex = CreateMutexW(name);
        uint32_t wait = m_mutex ? WaitForSingleObject(m_mutex, kDeduceWaitMs) : WAIT_FAILED;
        if (wait == WAIT_OBJECT_0) {
            m_held = true;
            return;
        }
        uint32_t error = wait == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError();
        tmcin_print(kTraceErrors, "TELMU_Deduce %s( %s ) %u%s\n", m_mutex ? "WaitForSingleObject" : "CreateMutex",
                    narrow(name).c_str(), error, tmcin_error_text(error).c_str());
    }
    ~DeduceLock()
    {
        if (m_held)
            ReleaseMutex(m_mutex);
        if (m_mutex)
            CloseHandle(m_mutex);
    }
    DeduceLock(const DeduceLock&) = delete;
    DeduceLock& operator=(const DeduceLock&) = delete;
    bool held() const { return m_held; }

private:
    MUTEX_HANDLE m_mutex = nullptr;
    bool m_held = false;
};

// The folder this library was loaded from, with a trailing separator: the driver package's folder,
// where its INF lies.
std::wstring packageFolder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&TELMU_DriverInstall), &info) || !info.dli_fname)
        return {};
    std::error_code ec;
    std::filesystem::path file = std::filesystem::absolute(info.dli_fname, ec);
    if (ec)
        return {};
    std::wstring folder = file.parent_path().wstring();
    return folder.empty() || folder.back() != L'/' ? folder + L"/" : folder;
}

} // namespace

extern "C" {

int DllMain(void* module, uint32_t reason, void* reserved)
{
    CoInstallerState& s = state();
    s.traceMask = 0xFFFFFFFF;
    s.suffix = tmcin_architecture();
    if (reason == kDllProcessAttach) {
        nsh::registry::RegistryKey key;
        // Opened for reading only: an empty service key made here would look like an installed driver.
        if (nsh::registry::RegistryKey::open(nsh::registry::Hive::LocalMachine, serviceKeyPath(),
                                             nsh::registry::Access::Read, key) == nsh::registry::Result::Success) {
            uint32_t mask = 0;
            if (key.queryDWord(L"SetupFlags", mask) == nsh::registry::Result::Success)
                s.traceMask = mask;
        }
    }
    s.namePrefix = L"tmSATA ";
    s.esataMarker = L"eSATA-2";
    tmcin_print(kTraceLoading, "%sTELMU DllMain(   %p, %2u, %p )%s on %s  SetupFlags %08X%s\n", "", module,
                static_cast<unsigned>(reason), reserved, reasonName(reason), narrow(s.suffix).c_str(), s.traceMask,
                reason == kDllProcessAttach ? "  V1.25.0000.0000 (R) Built " __DATE__ " " __TIME__ : "");
    // SetupFlags filters only the attach line; every later line is written.
    s.traceMask = 0xFFFFFFFF;
    return 1;
}

uint32_t TELMU_CoInstall(uint32_t installFunction, HDEVINFO set, SP_DEVINFO_DATA* element,
                         COINSTALLER_CONTEXT_DATA* context)
{
    const char* name = tmcin_dif_name(installFunction);
    tmcin_print(kTraceCoInstall, "TELMU_CoInstall( %s ) %08X%s\n", name, context ? context->InstallResult : 0,
                context && context->PostProcessing ? "  (PostProcessing)" : "");
    switch (installFunction) {
    case DIF_PROPERTYCHANGE: {
        SP_PROPCHANGE_PARAMS params;
        if (!element || !SetupDiGetClassInstallParamsW(set, element, params)) {
            tmcin_print(kTraceErrors, "TELMU_CoInstall SetupDiGetClassInstallParams() %u\n", GetLastError());
            break;
        }
        if (params.StateChange == DICS_ENABLE || params.StateChange == DICS_PROPCHANGE ||
            params.StateChange == DICS_START) {
            tmcin_print(kTracePropertyChange, "***** DIF_PROPERTYCHANGE: action!! *****\n");
            std::wstring id;
            if (tmcin_is_eSATA_2(set, element, false, id))
                tmcin_make_upper_filter(set, element, id);
        }
        break;
    }
    case DIF_NEWDEVICEWIZARD_FINISHINSTALL:
        if (element)
            TELMU_Deduce(set, element);
        break;
    case DIF_INSTALLDEVICE:
    case DIF_REMOVE:
    case DIF_DESTROYPRIVATEDATA:
    case DIF_INSTALLDEVICEFILES:
    case DIF_SELECTBESTCOMPATDRV:
    case DIF_ALLOW_INSTALL:
    case DIF_INSTALLINTERFACES:
    case DIF_REGISTER_COINSTALLERS:
    case DIF_ADDPROPERTYPAGE_ADVANCED:
    case DIF_UPDATEDRIVER_UI:
        break;
    default:
        tmcin_print(kTraceNotHandled, "TELMU_CoInstall( %02X, %p, %p, %p )%s not Handled\n", installFunction,
                    static_cast<void*>(set), static_cast<void*>(element), static_cast<void*>(context), name);
        break;
    }
    tmcin_print(kTraceCoInstall, "TELMU_CoInstall( %s ) done\n", name);
    return NO_ERROR;
}

// Holds the disk's takeover mutex throughout, after waiting at most kDeduceWaitMs for it: the
// device installer's pass over a new disk and the package installer's grab can reach one disk at
// once, and each one's state changes rebuild the disk's stack, which ends the other's handle on
// the driver's path in the middle of its candidates. A disk that another takeover keeps past the
// wait is left to it.
int TELMU_Deduce(HDEVINFO set, SP_DEVINFO_DATA* element)
{
    DeduceLock lock(set, element);
    if (!lock.held())
        return 0;
    nsh::registry::Value cls;
    bool isDisk = SetupDiGetDeviceRegistryPropertyW(set, element, SPDRP_CLASS, cls, kListBytes) && cls.asString();
    isDisk = isDisk && tmcin_upper(*cls.asString()) == L"DISK";
    bool restart = false;
    if (!isDisk)
        restart = tmcin_device_state(set, element, DICS_ENABLE);

    std::wstring id;
    if (tmcin_is_eSATA_2(set, element, true, id)) {
        std::wstring model, second, tag;
        // A disk whose filter entry cannot be written is not taken over: the method alone would
        // never be used, and its name must not claim the filter.
        if (tmcin_deduce_method(set, element, id, model, second, tag) && tmcin_make_upper_filter(set, element, id)) {
            tmcin_set_friendly_name(set, element, model.empty() ? nullptr : &model,
                                    second.empty() ? nullptr : &second, tag.empty() ? nullptr : &tag);
            tmcin_device_state(set, element, DICS_PROPCHANGE);
            return 1;
        }
    }
    if (isDisk)
        tmcin_device_state(set, element, DICS_ENABLE);
    if (restart)
        tmcin_print(kTraceActions, "VEDRA_Deduce DI_NEEDREBOOT | DI_NEEDRESTART\n");
    return 0;
}

uint32_t TELMU_DeviceGrab() { return deviceList(ListKind::Grab); }

uint32_t TELMU_DeviceFree() { return deviceList(ListKind::Free); }

uint32_t TELMU_DriverInstall()
{
    tmcin_load_routines();
    // The INF is the one beside this library, never one that happens to lie in the caller's
    // current folder.
    const std::wstring directory = packageFolder();
    const std::wstring inf = L"TELMUDRV.inf";
    if (directory.empty()) {
        tmcin_print(kTraceErrors, "TELMU_DriverInstall ShellExecuteEx( %s%s ), error %u %s\n", "", narrow(inf).c_str(),
                    static_cast<unsigned>(ERROR_PATH_NOT_FOUND), tmcin_error_text(ERROR_PATH_NOT_FOUND).c_str());
        return ERROR_PATH_NOT_FOUND;
    }
    tmcin_redirection(false);
    uint32_t error = InstallInfFile(directory + inf);
    tmcin_redirection(true);
    if (error != NO_ERROR) {
        tmcin_print(kTraceErrors, "TELMU_DriverInstall ShellExecuteEx( %s%s ), error %u %s\n",
                    narrow(directory).c_str(), narrow(inf).c_str(), error, tmcin_error_text(error).c_str());
        return error;
    }
    tmcin_print(kTraceActions, "TELMU_DriverInstall  Installed %s%s\n", narrow(directory).c_str(),
                narrow(inf).c_str());
    return 0;
}

uint32_t TELMU_DriverUninstall()
{
    tmcin_service_state("TELMU_DriverUninstall", kServiceStop, 0, true);
    return 0;
}

uint32_t TELMU_DriverDelete()
{
    tmcin_load_routines();
    std::wstring windows = GetSystemWindowsDirectoryW().substr(0, 256);
    const std::wstring files[] = {
        windows + L"/System32/Drivers/TELMUDRV_" + state().suffix + L".sys",
        windows + L"/System32/TELMUCIN_" + state().suffix + L".dll",
    };
    tmcin_redirection(false);
    uint32_t result = 0;
    for (const auto& file : files) {
        if (uint32_t error = DeleteFileW(file)) {
            tmcin_print(kTraceErrors, "TELMU TELMU_DriverDelete( %s ), error %u%s\n", narrow(file).c_str(), error,
                        tmcin_error_text(error).c_str());
            result = error;
        } else {
            tmcin_print(kTraceActions, "TELMU TELMU_DriverDelete( %s )\n", narrow(file).c_str());
        }
    }
    tmcin_redirection(true);
    return result;
}

uint32_t TELMU_DriverKill() { return tmcin_update_coinstaller(); }

uint32_t TELMU_PromptReboot()
{
    SetupPromptReboot(nullptr, nullptr, false);
    return 0;
}

uint32_t TELMU_PromptRebootIfW2k()
{
    if (tmcin_is_windows_2000()) {
        TMCIN_POINT();
        SetupPromptReboot(nullptr, nullptr, false);
    }
    return 0;
}

} // extern "C"
