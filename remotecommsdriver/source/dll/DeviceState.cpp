// The filter driver's service (start, query, stop, delete), restarting a device so that a changed
// filter list or name takes effect, and the co-installer's entry in the disk class list.
#include "remotecommsdriver/source/dll/CoInstaller.h"

#include "platform/registry/RegistryKey.h"
#include "platform/setup/DriverServiceControl.h"

namespace telmucin {

using namespace nsh::setup;
using nsh::registry::Access;
using nsh::registry::Hive;
using nsh::registry::RegistryKey;
using nsh::registry::Result;

namespace {

// The pause lies between passes only: four passes sleep at most three times, 7.5 seconds in all.
constexpr uint32_t kRestartWaitMs = 2500;
constexpr int kStateChangePasses = 4;

const char* stateChangeName(uint32_t stateChange)
{
    switch (stateChange) {
    case DICS_ENABLE:
        return "DICS_ENABLE";
    case DICS_DISABLE:
        return "DICS_DISABLE";
    case DICS_PROPCHANGE:
        return "DICS_PROPCHANGE";
    case DICS_START:
        return "DICS_START";
    case DICS_STOP:
        return "DICS_STOP";
    default:
        return "DICS_UNKNOWN";
    }
}

// Either flag counts: callers learn only that a restart is wanted, not which kind.
bool restartAsked(const SP_DEVINSTALL_PARAMS& params)
{
    return (params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0;
}

} // namespace

// Windows 2000 is version 5.0; XP, at 5.1, does not count. A failed version query answers false.
bool tmcin_is_windows_2000()
{
    OSVERSIONINFO version;
    return GetVersionExW(version) && version.dwMajorVersion == 5 && version.dwMinorVersion == 0;
}

// Records the request in the driver's DebugFlags, then starts, queries or stops the service and,
// if asked, deletes it. Nothing is returned: failures are only traced, with the caller's name in
// TEXT. Without the service manager or the service it ends early, but an unreadable service key
// does not stop it.
void tmcin_service_state(const char* text, uint32_t operation, uint32_t bits, bool remove)
{
    EnableLoadDriverPrivilege();
    SC_HANDLE manager = OpenSCManagerW();
    if (!manager) {
        uint32_t error = GetLastError();
        tmcin_print(kTraceErrors, "TELMU tmcin_service_state OpenSCManager() Failed, Error %u%s\n", error,
                    tmcin_error_text(error).c_str());
        return;
    }

    RegistryKey key;
    if (Result r = RegistryKey::open(Hive::LocalMachine, serviceKeyPath(), Access::ReadWrite, key);
        r == Result::Success) {
        uint32_t flags = 0;
        // A missing value counts as zero, so the write below creates it.
        if (key.queryDWord(L"DebugFlags", flags) != Result::Success)
            flags = 0;
        // The control-only flag is cleared before BITS is merged in, so it survives only when the
        // caller passes it again. Removal sets bit 0, and the other flags are kept: 0x08000002
        // with no bits and remove set becomes 0x00000003.
        flags = (flags & ~kDebugFlagControlOnly) | bits | (remove ? 1u : 0u);
        key.setDWord(L"DebugFlags", flags);
    } else {
        uint32_t error = nsh::registry::windowsError(r);
        tmcin_print(kTraceErrors, "TELMU %s RegOpenKeyEx( %s ) Failed, Error %u%s\n", text,
                    narrow(serviceKeyPath()).c_str(), error, tmcin_error_text(error).c_str());
    }

    SC_HANDLE service = OpenServiceW(manager, serviceName());
    if (!service) {
        uint32_t error = GetLastError();
        tmcin_print(kTraceErrors, "TELMU %s OpenService( %s ) Failed, Error %u%s\n", text,
                    narrow(serviceName()).c_str(), error, tmcin_error_text(error).c_str());
        CloseServiceHandle(manager);
        return;
    }
    if (operation == kServiceStart) {
        if (!StartServiceW(service)) {
            uint32_t error = GetLastError();
            // An already running or disabled service is an expected outcome here and leaves no
            // error line.
            if (error != ERROR_SERVICE_ALREADY_RUNNING && error != ERROR_SERVICE_DISABLED)
                tmcin_print(kTraceErrors, "TELMU %s StartService( %s ) Failed, Error %u%s\n", text,
                            narrow(serviceName()).c_str(), error, tmcin_error_text(error).c_str());
        }
    } else if (operation == kServiceQuery) {
        SERVICE_STATUS status;
        // A running service is passed over in silence; a state outside the three named is traced
        // without a name.
        if (QueryServiceStatus(service, status) && status.dwCurrentState != SERVICE_RUNNING) {
            const char* name = status.dwCurrentState == SERVICE_STOPPED         ? " SERVICE_STOPPED"
                               : status.dwCurrentState == SERVICE_START_PENDING ? " SERVICE_START_PENDING"
                               : status.dwCurrentState == SERVICE_STOP_PENDING  ? " SERVICE_STOP_PENDING"
                                                                                : "";
            tmcin_print(kTraceActions, "TELMU %s %s%s\n", text, narrow(serviceName()).c_str(), name);
        }
    } else {
        // Any operation other than start and query ends up here as a stop. A driver that is not
        // running makes the request fail, which is traced and does not keep the deletion below
        // from being tried.
        SERVICE_STATUS status;
        if (!ControlService(service, SERVICE_CONTROL_STOP, status)) {
            uint32_t error = GetLastError();
            tmcin_print(kTraceErrors, "TELMU %s ControlService( %s ) Failed, Error %u%s\n", text,
                        narrow(serviceName()).c_str(), error, tmcin_error_text(error).c_str());
        }
    }
    // DeleteService only marks the service; it goes once it has stopped and its last handle is
    // closed, so the handle closed below matters too.
    if (remove && !DeleteService(service)) {
        uint32_t error = GetLastError();
        tmcin_print(kTraceErrors, "TELMU %s DeleteService( %s ) Failed, Error %u%s\n", text,
                    narrow(serviceName()).c_str(), error, tmcin_error_text(error).c_str());
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// Applies one state change to a device and returns whether the system still wants a restart. It
// does not return success: a failed call usually gives false as well, and only the trace tells the
// two apart. A property change is repeated, up to kStateChangePasses times, while the system keeps
// asking for a restart.
bool tmcin_change_state(HDEVINFO set, SP_DEVINFO_DATA* element, uint32_t stateChange, const char* text)
{
    SP_DEVINSTALL_PARAMS params;
    // Reads the error first, before tracing can replace it. The answer comes from the flags params
    // holds at that moment, so when the first read of a later pass fails, the restart asked for by
    // the pass before is still reported.
    auto failed = [&](const char* call) {
        uint32_t error = GetLastError();
        tmcin_print(kTraceErrors, "TELMU tmcin_change_state( %s %s ) %s %u%s\n", text, stateChangeName(stateChange),
                    call, error, tmcin_error_text(error).c_str());
        return restartAsked(params);
    };
    for (int pass = 1; pass <= kStateChangePasses; ++pass) {
        uint32_t status = 0, problem = 0;
        uint32_t cr = CM_Get_DevNode_Status(status, problem, element->DevInst, 0);
        // Enabling may go on for a device that is not in the device tree at present; any other
        // change needs a live devnode.
        if (cr != CR_SUCCESS && !(cr == CR_NO_SUCH_DEVINST && stateChange == DICS_ENABLE)) {
            tmcin_print(kTraceErrors,
                        "TELMU tmcin_change_state( %s %s ) %08X = CM_Get_DevNode_Status( %08X, %08X, %08X, 0 )\n", text,
                        stateChangeName(stateChange), cr, status, problem, element->DevInst);
            return restartAsked(params);
        }
        if (!SetupDiGetDeviceInstallParamsW(set, element, params))
            return failed("SetupDiGetDeviceInstallParams()");
        // Old restart requests are cleared so that the flags read back after the change belong to
        // this pass alone.
        params.Flags = (params.Flags & ~(DI_NEEDRESTART | DI_NEEDREBOOT)) | DI_PROPERTIES_CHANGE;
        if (!SetupDiSetDeviceInstallParamsW(set, element, params))
            return failed("SetupDiSetDeviceInstallParams()");
        // SetupDiChangeState takes its order from the element's class install parameters, so these
        // must be set before it is called. Global scope applies the change in all hardware
        // profiles.
        SP_PROPCHANGE_PARAMS change;
        change.StateChange = stateChange;
        change.Scope = DICS_FLAG_GLOBAL;
        change.HwProfile = 0;
        if (!SetupDiSetClassInstallParamsW(set, element, &change))
            return failed("SetupDiSetClassInstallParams()");
        if (!SetupDiChangeState(set, element))
            return failed("SetupDiChangeState()");
        // The change reports a needed restart in the element's own parameters, not in this copy,
        // hence the second read.
        if (!SetupDiGetDeviceInstallParamsW(set, element, params))
            return failed("SetupDiGetDeviceInstallParams()");
        tmcin_print(kTraceDeviceState, "TELMU tmcin_change_state( %s %s ) pass %d\n", text,
                    stateChangeName(stateChange), pass);
        // Only a property change that asks for a restart gets another pass; enabling, for
        // instance, ends after one pass with whatever the flags say.
        if (stateChange != DICS_PROPCHANGE || !restartAsked(params))
            return restartAsked(params);
        tmcin_print(kTraceDeviceState, "TELMU tmcin_change_state( %s %s ) %u%s%s\n", text,
                    stateChangeName(stateChange), static_cast<unsigned>(pass),
                    (params.Flags & DI_NEEDREBOOT) ? "  DI_NEEDREBOOT" : "",
                    (params.Flags & DI_NEEDRESTART) ? "  DI_NEEDRESTART" : "");
        // Gives whatever holds the device time to let go before the next try; after the last pass
        // there is nothing to wait for.
        if (pass < kStateChangePasses)
            Sleep(kRestartWaitMs);
    }
    // Reached only when every pass asked for a restart.
    return true;
}

// Picks the device to restart, either the element itself or the composite parent of a USB
// interface, and leaves the work and the result to tmcin_change_state.
bool tmcin_device_state(HDEVINFO set, SP_DEVINFO_DATA* element, uint32_t stateChange)
{
    std::wstring id;
    // A failure here is not fatal: the id serves the trace and the composite test, while the
    // change itself works on the element.
    SetupDiGetDeviceInstanceIdW(set, element, id, kIdChars);
    const std::string text = narrow(id);
    // An interface of a composite USB device ("USB\VID_xxxx&PID_xxxx&MI_xx\..."): the old system
    // applies a property change only when the composite parent restarts.
    const bool compositeInterface = id.size() > 27 && id.compare(0, 8, L"USB\\VID_") == 0 &&
                                    id.compare(12, 5, L"&PID_") == 0 && id.compare(21, 4, L"&MI_") == 0 &&
                                    id[27] == L'\\';
    // The test fixes the literal parts of the id by position: USB\VID_ at 0, &PID_ at 12, &MI_ at
    // 21 and the backslash at 27, with four, four and two characters free between them. The length
    // check comes first because id[27] must exist.
    if (stateChange == DICS_PROPCHANGE && compositeInterface && tmcin_is_windows_2000()) {
        DEVINST parent = 0;
        std::wstring parentId;
        // When the parent or its id cannot be had, control falls through to restarting the
        // interface itself.
        if (CM_Get_Parent(parent, element->DevInst, 0) == CR_SUCCESS &&
            CM_Get_Device_IDW(parent, parentId, kIdChars) == CR_SUCCESS) {
            // The setup calls need an element that belongs to a set, and the parent is not looked
            // up in the caller's. It is opened by id in a temporary set, which must live until the
            // change is done.
            HDEVINFO parentSet = SetupDiCreateDeviceInfoList();
            SP_DEVINFO_DATA parentElement;
            bool restart = false;
            if (parentSet && SetupDiOpenDeviceInfoW(parentSet, parentId, &parentElement)) {
                tmcin_print(kTraceDeviceState, "TELMU tmcin_device_state( %s %s ) tmcin_change_state()\n",
                            narrow(parentId).c_str(), stateChangeName(stateChange));
                restart = tmcin_change_state(parentSet, &parentElement, stateChange, narrow(parentId).c_str());
            }
            if (parentSet)
                SetupDiDestroyDeviceInfoList(parentSet);
            return restart;
        }
    }
    return tmcin_change_state(set, element, stateChange, text.c_str());
}

// Takes this library out of the co-installers registered for the disk class, keeping the other
// entries in their order. A list without such an entry is not written and gives zero.
uint32_t tmcin_update_coinstaller()
{
    const std::wstring path = L"System\\CurrentControlSet\\Control\\CoDeviceInstallers";
    RegistryKey key;
    if (Result r = RegistryKey::open(Hive::LocalMachine, path, Access::ReadWrite, key); r != Result::Success) {
        uint32_t error = nsh::registry::windowsError(r);
        tmcin_print(kTraceErrors, "TELMU tmcin_update_coinstaller RegOpenKeyEx( %s ) %u%s\n", narrow(path).c_str(),
                    error, tmcin_error_text(error).c_str());
        return error;
    }
    std::vector<std::wstring> entries;
    Result r = key.queryMultiString(kDiskClassGuid, entries);
    // Size of the list as the registry stores it: two bytes a character, a terminator for each
    // text and one for the list. Texts of 4 and 6 characters give 2 + 10 + 14 = 26.
    size_t bytes = 2;
    for (const auto& e : entries)
        bytes += (e.size() + 1) * 2;
    uint32_t status = nsh::registry::windowsError(r);
    // A list over the limit is reported as an error and left untouched, never written back
    // shortened.
    if (r == Result::Success && bytes > kCoInstallerListBytes)
        status = 234; // ERROR_MORE_DATA
    if (status != NO_ERROR) {
        tmcin_print(kTraceErrors, "TELMU tmcin_update_coinstaller RegQueryValueEx( %s ) %u%s\n",
                    narrow(kDiskClassGuid).c_str(), status, tmcin_error_text(status).c_str());
        return status;
    }
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        // The first eight characters decide, in any letter case, so the entry is found whatever
        // architecture suffix or entry point follows.
        if (tmcin_upper(it->substr(0, 8)) != L"TELMUCIN")
            continue;
        // Copied for the trace line, since erase() destroys the text. It also invalidates the
        // iterator, so both ways out of the block leave the loop; only the first match is removed.
        const std::wstring removed = *it;
        entries.erase(it);
        if (Result w = key.setMultiString(kDiskClassGuid, entries); w != Result::Success) {
            uint32_t error = nsh::registry::windowsError(w);
            tmcin_print(kTraceErrors, "TELMU tmcin_update_coinstaller RegSetValueEx( %s ) %u%s\n",
                        narrow(kDiskClassGuid).c_str(), error, tmcin_error_text(error).c_str());
            break;
        }
        tmcin_print(kTraceActions, "TELMU tmcin_update_coinstaller co-installer %s %s %s\n", "enpunge",
                    narrow(kDiskClassGuid).c_str(), narrow(removed).c_str());
        break;
    }
    return status;
}

} // namespace telmucin
