// The machine's device installer over its devnodes and its kernel host.
#include "simulator/setup/DeviceInstaller.h"

#include "simulator/setup/DriverPackage.h"

#include "platform/registry/RegistryKey.h"
#include "platform/service/ServiceManager.h"
#include "platform/setup/SetupApi.h"
#include "platform/text/Utf8.h"
#include "simulator/CaseText.h"

#include <dlfcn.h>
#include <fstream>
#include <unistd.h>

namespace nsh::simulator::setup {

using namespace nsh::setup;
using registry::Value;

namespace {

// Answers the platform's setup calls for the whole process by passing them to two collaborators:
// the devnode store for device facts and settings, and the kernel host for drivers, stacks and
// handles. Co-installers are looked up in the registry, loaded on first use and kept loaded until
// this object goes. A change asked for by the machine runs them first and reaches changeState only
// if none reports an error; changeState then records the new setting and has the stack rebuilt.
// Runs of co-installers hold the mutex, while the host calls themselves do not take it.
constexpr uint32_t kErrorInvalidServiceControl = 1052;
constexpr uint32_t kProblemDisabled = 22;
constexpr uint32_t kServiceDisabledStart = 4;

} // namespace

DeviceInstaller::DeviceInstaller(DevnodeStore& store, KernelServices& kernel, InstallerSettings settings)
    : m_store(store), m_kernel(kernel), m_settings(std::move(settings))
{
    // From here on setup calls can reach this object, so it happens in the body, after the members
    // are built. The store and the kernel are held by reference and must outlive it.
    setDeviceInstallerHost(this);
}

DeviceInstaller::~DeviceInstaller()
{
    // A null handle marks a library that could not be loaded, so there is nothing to close.
    // Routine pointers handed out by coInstallers are invalid once this loop has run.
    for (auto& [path, library] : m_libraries)
        if (library)
            dlclose(library);
    // Another installer may have registered itself in the meantime; its registration is left
    // alone.
    if (deviceInstallerHost() == this)
        setDeviceInstallerHost(nullptr);
}

std::vector<std::wstring> DeviceInstaller::coInstallerEntries(const std::wstring& classGuid)
{
    std::vector<std::wstring> entries;
    registry::RegistryKey key;
    // If the class list key cannot be opened the list stays empty, which runCoInstallers treats as
    // nothing to run.
    if (registry::RegistryKey::open(registry::Hive::LocalMachine, L"System\\CurrentControlSet\\Control\\CoDeviceInstallers",
                                    registry::Access::Read, key) == registry::Result::Success)
        key.queryMultiString(classGuid, entries);
    return entries;
}

std::vector<DeviceInstaller::CoInstallRoutine> DeviceInstaller::coInstallers(const std::wstring& classGuid)
{
    std::vector<CoInstallRoutine> routines;
    for (const auto& entry : coInstallerEntries(classGuid)) {
        // The split is at the first comma: "disk.dll,Entry" gives the file "disk.dll" and the
        // routine "Entry". Without a comma the whole text becomes the file and the routine stays
        // empty, so the entry is refused below.
        const size_t comma = entry.find(L',');
        const std::wstring file = entry.substr(0, comma);
        const std::string routine = comma == std::wstring::npos ? "" : text::toUtf8(entry.substr(comma + 1));
        // The class list names a library of the windows folder's System32, never a path.
        if (file.empty() || file.find(L'/') != std::wstring::npos || file == L"." || file == L".." || routine.empty()) {
            debugOutput(L"setup: co-installer entry refused: " + entry + L"\n");
            // A bad entry is only skipped; the entries after it are still used, in the order of
            // the list.
            continue;
        }
        const std::filesystem::path path = m_settings.windowsFolder / "System32" / file;
        // Handles are cached by full path for the life of this object. Failures are cached too, as
        // null, so a library that did not load is neither tried nor reported again.
        auto known = m_libraries.find(path);
        if (known == m_libraries.end()) {
            // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not in
            // the middle of a co-installer call. RTLD_LOCAL keeps each library's symbols out of
            // the others' lookups, so two of them may export the same entry name.
            void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!library)
                debugOutput(L"setup: co-installer " + file + L" cannot be loaded: " + text::fromUtf8Lenient(dlerror()) +
                            L"\n");
            known = m_libraries.emplace(path, library).first;
        }
        if (!known->second)
            continue;
        if (auto* found = reinterpret_cast<CoInstallRoutine>(dlsym(known->second, routine.c_str())))
            routines.push_back(found);
        else
            debugOutput(L"setup: co-installer " + file + L" has no " + text::fromUtf8Lenient(routine) + L"\n");
    }
    return routines;
}

uint32_t DeviceInstaller::runCoInstallers(uint32_t installFunction, DEVINST node, uint32_t stateChange)
{
    // The callers in this class already hold this mutex, and a co-installer may come back in on
    // the same thread, so it has to be recursive.
    std::lock_guard lock(m_mutex);
    std::wstring id;
    Value guid;
    if (m_store.instanceId(node, id) != NO_ERROR)
        return ERROR_NO_SUCH_DEVINST;
    if (m_store.getProperty(node, SPDRP_CLASSGUID, guid) != NO_ERROR || !guid.asString())
        return NO_ERROR; // a device without a setup class has no class co-installers
    const auto routines = coInstallers(*guid.asString());
    if (routines.empty())
        return NO_ERROR;
    // The routines get a fresh set that holds this one device. There is no return between here and
    // the destroy call, so the set is released on each path.
    HDEVINFO set = SetupDiCreateDeviceInfoList();
    SP_DEVINFO_DATA element;
    uint32_t result = NO_ERROR;
    if (SetupDiOpenDeviceInfoW(set, id, &element)) {
        // Only a property change carries parameters. They must be in the set before the loop,
        // because that is where a co-installer reads which state change is coming.
        if (installFunction == DIF_PROPERTYCHANGE) {
            SP_PROPCHANGE_PARAMS params;
            params.StateChange = stateChange;
            params.Scope = DICS_FLAG_GLOBAL;
            SetupDiSetClassInstallParamsW(set, &element, &params);
        }
        // Each routine gets its own context, so nothing passes from one to the next through it.
        for (auto routine : routines) {
            COINSTALLER_CONTEXT_DATA context;
            uint32_t r = routine(installFunction, set, &element, &context);
            // ERROR_DI_DO_DEFAULT means that the co-installer leaves the default action to go
            // ahead, so it counts as success. An error does not stop the later routines, and the
            // last one is returned: results of 0, 5, 0 give 5.
            if (r != NO_ERROR && r != ERROR_DI_DO_DEFAULT)
                result = r;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

void DeviceInstaller::installDevice(DEVINST node)
{
    // The disk's stack came up with its arrival; a co-installer that changes it restarts it.
    std::lock_guard lock(m_mutex);
    // The result is dropped on purpose of the signature: the disk is already up, and a
    // co-installer's error does not take it down again.
    runCoInstallers(DIF_NEWDEVICEWIZARD_FINISHINSTALL, node, 0);
}

uint32_t DeviceInstaller::callClassInstaller(uint32_t installFunction, DEVINST node, uint32_t stateChange)
{
    std::lock_guard lock(m_mutex);
    uint32_t result = runCoInstallers(installFunction, node, stateChange);
    // An error from a co-installer vetoes the state change. Functions other than
    // DIF_PROPERTYCHANGE have no default action here and end with the co-installers.
    if (result != NO_ERROR || installFunction != DIF_PROPERTYCHANGE)
        return result;
    uint32_t flags = 0;
    return changeState(node, stateChange, DICS_FLAG_GLOBAL, 0, flags);
}

uint32_t DeviceInstaller::classDevices(const std::wstring& classGuid, bool presentOnly, std::vector<DEVINST>& nodes)
{
    // GUIDs are compared without regard to case, and a device without a class never matches.
    // Matches are appended to what the caller's list already holds; finding none is still
    // NO_ERROR.
    for (DEVINST node : m_store.nodes()) {
        Value guid;
        if (m_store.getProperty(node, SPDRP_CLASSGUID, guid) != NO_ERROR || !guid.asString() ||
            upperText(*guid.asString()) != upperText(classGuid))
            continue;
        if (!presentOnly || m_store.present(node))
            nodes.push_back(node);
    }
    return NO_ERROR;
}

uint32_t DeviceInstaller::locate(const std::wstring& instanceId, DEVINST& node)
{
    // Devices that are not present are found as well. On failure the caller's node is left
    // untouched.
    for (DEVINST candidate : m_store.nodes()) {
        std::wstring id;
        if (m_store.instanceId(candidate, id) == NO_ERROR && upperText(id) == upperText(instanceId)) {
            node = candidate;
            return NO_ERROR;
        }
    }
    return ERROR_NO_SUCH_DEVINST;
}

uint32_t DeviceInstaller::instanceId(DEVINST node, std::wstring& id) { return m_store.instanceId(node, id); }

uint32_t DeviceInstaller::parent(DEVINST node, DEVINST& parentNode)
{
    // The store answers in Windows error codes, while this call answers in CR_ codes, so the
    // result is translated and not passed on.
    return m_store.parent(node, parentNode) == NO_ERROR ? CR_SUCCESS : CR_NO_SUCH_DEVNODE;
}

uint32_t DeviceInstaller::nodeStatus(DEVINST node, uint32_t& status, uint32_t& problem)
{
    std::wstring id;
    // A known device that is not present is reported like an unknown one, and status and problem
    // are then not written.
    if (m_store.instanceId(node, id) != NO_ERROR || !m_store.present(node))
        return CR_NO_SUCH_DEVINST;
    const bool on = m_store.enabled(node);
    // The status is derived from the enabled setting alone: enabled gives started with problem 0,
    // disabled gives a problem with code 22.
    status = on ? DN_STARTED | DN_DISABLEABLE : DN_HAS_PROBLEM | DN_DISABLEABLE;
    problem = on ? 0 : kProblemDisabled;
    return CR_SUCCESS;
}

uint32_t DeviceInstaller::getProperty(DEVINST node, uint32_t property, Value& value)
{
    return m_store.getProperty(node, property, value);
}

uint32_t DeviceInstaller::setProperty(DEVINST node, uint32_t property, const Value* value)
{
    return m_store.setProperty(node, property, value);
}

uint32_t DeviceInstaller::getDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                                            Value& value)
{
    return m_store.getDeviceKeyValue(node, subkey, name, value);
}

uint32_t DeviceInstaller::setDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                                            const Value& value)
{
    return m_store.setDeviceKeyValue(node, subkey, name, value);
}

uint32_t DeviceInstaller::deleteDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name)
{
    return m_store.deleteDeviceKeyValue(node, subkey, name);
}

uint32_t DeviceInstaller::changeState(DEVINST node, uint32_t stateChange, uint32_t, uint32_t, uint32_t& flags)
{
    // Not behind the installer's own actions: a co-installer that one of them runs may be waiting
    // for the very program (the package installer) whose state change this is.
    flags = 0;
    std::wstring id;
    if (m_store.instanceId(node, id) != NO_ERROR)
        return ERROR_NO_SUCH_DEVINST;
    // Starting from the current setting means that DICS_PROPCHANGE and DICS_START rebuild a
    // disabled device as stopped; only DICS_ENABLE brings it back.
    bool start = m_store.enabled(node);
    switch (stateChange) {
    case DICS_ENABLE:
        m_store.setEnabled(node, true);
        start = true;
        break;
    case DICS_DISABLE:
        m_store.setEnabled(node, false);
        start = false;
        break;
    // Unlike DICS_DISABLE, a stop does not touch the stored setting, so a later DICS_PROPCHANGE
    // starts an enabled device again.
    case DICS_STOP:
        start = false;
        break;
    case DICS_PROPCHANGE:
    case DICS_START:
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    // A node that is not present keeps its settings for its next arrival.
    if (!m_store.present(node))
        return NO_ERROR;
    // A stack that cannot be rebuilt now (a volume in use) waits for the next restart.
    if (m_kernel.rebuildStack(node, start) != NO_ERROR)
        flags = DI_NEEDRESTART;
    return NO_ERROR;
}

void DeviceInstaller::promptReboot()
{
    ++m_rebootPrompts;
    debugOutput(L"setup: the user was asked to restart the machine\n");
}

uint32_t DeviceInstaller::startDriver(const std::wstring& service)
{
    registry::RegistryKey key;
    // The name is checked before it is used to build a registry path.
    if (!registry::RegistryKey::isValidKeyName(service) ||
        registry::RegistryKey::open(registry::Hive::LocalMachine, nsh::service::ServiceManager::serviceKeyPath(service),
                                    registry::Access::Read, key) != registry::Result::Success)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    // The query's result is not checked, so the variable needs a value beforehand that does not
    // mean disabled.
    uint32_t start = 3;
    key.queryDWord(L"Start", start);
    if (start == kServiceDisabledStart)
        return ERROR_SERVICE_DISABLED;
    if (m_kernel.driverLoaded(service))
        return ERROR_SERVICE_ALREADY_RUNNING;
    std::wstring image;
    key.queryString(L"ImagePath", image);
    // The image path is taken relative to the windows folder: "System32/drivers/a.sys" under "/w"
    // loads "/w/System32/drivers/a.sys". Normalising first exposes a climb hidden in the middle:
    // "a/../../b" becomes "../b" and is refused, while "a/../b" becomes "b" and passes.
    std::filesystem::path relative(text::toUtf8(image));
    if (image.empty() || relative.is_absolute() || relative.lexically_normal().string().rfind("..", 0) == 0)
        return ERROR_PATH_NOT_FOUND;
    return m_kernel.loadDriver(service, (m_settings.windowsFolder / relative).wstring());
}

uint32_t DeviceInstaller::stopDriver(const std::wstring& service)
{
    if (!m_kernel.driverLoaded(service))
        return ERROR_SERVICE_NOT_ACTIVE;
    // Whatever code the kernel gives for a failed unload, the caller sees 1052.
    uint32_t error = m_kernel.unloadDriver(service);
    return error == NO_ERROR ? NO_ERROR : kErrorInvalidServiceControl;
}

uint32_t DeviceInstaller::driverState(const std::wstring& service, uint32_t& state)
{
    // The state comes from the kernel alone. No service entry is looked up, so a name without one
    // is not an error here.
    state = m_kernel.driverLoaded(service) ? 4 : 1;
    return NO_ERROR;
}

uint32_t DeviceInstaller::openDevice(const std::wstring& path, uint64_t& handle) { return m_kernel.openDevice(path, handle); }

uint32_t DeviceInstaller::deviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in,
                                        std::vector<uint8_t>& out)
{
    return m_kernel.deviceControl(handle, code, in, out);
}

void DeviceInstaller::closeDevice(uint64_t handle) { m_kernel.closeDevice(handle); }

uint32_t DeviceInstaller::installInf(const std::wstring& infPath)
{
    std::string why;
    // The reason text goes only to the trace; the caller gets the error code.
    uint32_t error = installDriverPackage(std::filesystem::path(text::toUtf8(infPath)), m_settings.windowsFolder, why);
    debugOutput(L"setup: install " + infPath + (error ? L" failed: " + text::fromUtf8Lenient(why) : L" done") + L"\n");
    return error;
}

void DeviceInstaller::windowsVersion(uint32_t& major, uint32_t& minor, uint32_t& build, std::wstring& servicePack)
{
    major = m_settings.windowsMajor;
    minor = m_settings.windowsMinor;
    build = m_settings.windowsBuild;
    servicePack = m_settings.servicePack;
}

uint16_t DeviceInstaller::nativeArchitecture()
{
    // The answer follows the pointer size of this process: 8 bytes gives AMD64, otherwise Intel.
    return sizeof(void*) == 8 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
}

std::wstring DeviceInstaller::windowsDirectory() { return m_settings.windowsFolder.wstring(); }

void DeviceInstaller::debugOutput(const std::wstring& text)
{
    // An empty trace path turns tracing off.
    if (m_settings.traceFile.empty())
        return;
    // The file is opened for appending and closed again on each call, so earlier traces are kept
    // and each is handed over before the call returns. Callers supply the line end.
    std::ofstream out(m_settings.traceFile, std::ios::app | std::ios::binary);
    out << text::toUtf8(text);
}

void DeviceInstaller::sleep(uint32_t milliseconds)
{
    // usleep counts in microseconds, hence the factor of 1000.
    if (m_sleeper)
        m_sleeper(milliseconds);
    else
        ::usleep(milliseconds * 1000);
}

} // namespace nsh::simulator::setup
