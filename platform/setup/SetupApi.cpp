// The setup calls on the process's device installer host.
#include "platform/setup/SetupApi.h"

#include "platform/setup/DeviceInstallerHost.h"
#include "platform/setup/DriverServiceControl.h"
#include "platform/setup/GlobalMutex.h"

#include <cerrno>
#include <optional>
#include <unistd.h>
#include <vector>

#include "platform/text/Utf8.h"

namespace nsh::setup {

// Puts Windows-style setup, configuration-manager and device calls on top of one process-wide host
// object, adding argument checks, buffer-size limits and Windows error codes around it. An
// HDEVINFO points to one of these heap-allocated sets, which the caller releases with
// SetupDiDestroyDeviceInfoList. Callers fill a set, take an element from it by index or instance
// id, and hand that element back to later calls, which find it again by devnode number. Install
// parameters are kept in the set itself, where SetupDiChangeState picks them up and records
// restart flags. The bool calls report failure through the thread's last error, while the CM_ and
// DeviceKey calls return their code directly.
struct DeviceInfoSet {
    struct Element {
        DEVINST node = 0;
        // Empty until SetupDiSetClassInstallParamsW stores something, so "never set" stays
        // distinct from parameters that are all zero.
        std::optional<SP_PROPCHANGE_PARAMS> classParams;
        SP_DEVINSTALL_PARAMS installParams;
    };
    std::vector<Element> elements;
};

namespace {

// Per thread, so a failure on one thread does not overwrite the code another is about to read.
// Most calls write it when they fail and leave it alone when they succeed, so it is meaningful
// right after a failure.
thread_local uint32_t t_lastError = NO_ERROR;
// Not owned and not locked: whoever installs the host keeps it alive while calls can still reach
// it. All threads share the one pointer, unlike the last error.
DeviceInstallerHost* g_host = nullptr;

// Lets a bool call record its error and return false in one statement.
bool fail(uint32_t error)
{
    t_lastError = error;
    return false;
}

// The element of the set that ELEMENT names, or null (last error ERROR_INVALID_PARAMETER).
DeviceInfoSet::Element* findElement(HDEVINFO set, const SP_DEVINFO_DATA* element)
{
    // The cbSize check rejects a structure of another size before DevInst is trusted. A null set
    // gives ERROR_INVALID_HANDLE rather than ERROR_INVALID_PARAMETER; since INVALID_HANDLE_VALUE
    // is null here, the result of a failed SetupDiGetClassDevsW ends up in that case too.
    if (!set || !element || element->cbSize != sizeof(SP_DEVINFO_DATA)) {
        t_lastError = set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // Matches on the devnode number alone and ignores Reserved, so an element filled from one set
    // also works on another set that holds the same devnode. The returned pointer goes into the
    // vector and is good only until the set grows or is destroyed.
    for (auto& e : set->elements)
        if (e.node == element->DevInst)
            return &e;
    t_lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
}

// UTF-16 units of a text: code points above the basic plane take two.
size_t utf16Units(const std::wstring& text)
{
    size_t units = 0;
    // wchar_t holds a whole code point here, while Windows buffer limits count UTF-16 units. A
    // letter followed by U+1F600 is two characters but 1 + 2 = 3 units.
    for (wchar_t c : text)
        units += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
    return units;
}

// The bytes a value takes in a Windows buffer, terminators included.
size_t valueBytes(const registry::Value& value)
{
    // "ab" takes (2 + 1) * 2 = 6 bytes with its terminator.
    if (const auto* s = value.asString())
        return (utf16Units(*s) + 1) * 2;
    if (const auto* m = value.asMultiString()) {
        // Starts at 1 for the terminator that closes the list; each entry then adds its own. The
        // entries "a" and "bc" give 1 + 2 + 3 = 6 units, or 12 bytes, and an empty list still
        // takes 2 bytes.
        size_t units = 1;
        for (const auto& entry : *m)
            units += utf16Units(entry) + 1;
        return units * 2;
    }
    if (const auto* b = value.asBinary())
        return b->size();
    // Whatever is neither text nor binary is counted as four bytes, the size of a REG_DWORD.
    return 4;
}

} // namespace

// Passing null removes the host; calls that need one then fail or fall back as they do before any
// is installed.
void setDeviceInstallerHost(DeviceInstallerHost* host) { g_host = host; }
DeviceInstallerHost* deviceInstallerHost() { return g_host; }

namespace {

// The calls a loaded co-installer imports from the process that loads it. Referenced here, so that
// every program that installs a host carries all of them and, linked with exported symbols,
// offers them to the libraries it loads.
[[gnu::used]] const void* const kImportedCalls[] = {
    reinterpret_cast<const void*>(&OpenSCManagerW),
    reinterpret_cast<const void*>(&OpenServiceW),
    reinterpret_cast<const void*>(&StartServiceW),
    reinterpret_cast<const void*>(&ControlService),
    reinterpret_cast<const void*>(&QueryServiceStatus),
    reinterpret_cast<const void*>(&DeleteService),
    reinterpret_cast<const void*>(&CloseServiceHandle),
    reinterpret_cast<const void*>(&EnableLoadDriverPrivilege),
    reinterpret_cast<const void*>(&CreateMutexW),
    reinterpret_cast<const void*>(&WaitForSingleObject),
    reinterpret_cast<const void*>(&ReleaseMutex),
    reinterpret_cast<const void*>(static_cast<bool (*)(MUTEX_HANDLE)>(&CloseHandle)),
};

} // namespace

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t error) { t_lastError = error; }

HDEVINFO SetupDiGetClassDevsW(const wchar_t* classGuid, uint32_t flags)
{
    if (!g_host) {
        t_lastError = ERROR_NOT_SUPPORTED;
        return INVALID_HANDLE_VALUE;
    }
    // A missing class is accepted only together with DIGCF_ALLCLASSES. A class given along with
    // that flag is still passed to the host.
    if (!classGuid && !(flags & DIGCF_ALLCLASSES)) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    std::vector<DEVINST> nodes;
    uint32_t error = g_host->classDevices(classGuid ? classGuid : L"", (flags & DIGCF_PRESENT) != 0, nodes);
    if (error != NO_ERROR) {
        t_lastError = error;
        return INVALID_HANDLE_VALUE;
    }
    // Allocated only after the host has answered, so the failure paths above have nothing to free.
    // Each element starts without class parameters and with zero install flags.
    auto* set = new DeviceInfoSet;
    for (DEVINST node : nodes)
        set->elements.push_back({node, std::nullopt, {}});
    t_lastError = NO_ERROR;
    return set;
}

HDEVINFO SetupDiCreateDeviceInfoList()
{
    t_lastError = NO_ERROR;
    return new DeviceInfoSet;
}

bool SetupDiDestroyDeviceInfoList(HDEVINFO set)
{
    // This also catches INVALID_HANDLE_VALUE, which is null. After a successful call the handle
    // and any pointer into its elements are dead.
    if (!set)
        return fail(ERROR_INVALID_HANDLE);
    delete set;
    return true;
}

bool SetupDiOpenDeviceInfoW(HDEVINFO set, const std::wstring& instanceId, SP_DEVINFO_DATA* element)
{
    if (!set)
        return fail(ERROR_INVALID_HANDLE);
    if (!g_host)
        return fail(ERROR_NOT_SUPPORTED);
    DEVINST node = 0;
    if (uint32_t error = g_host->locate(instanceId, node); error != NO_ERROR)
        return fail(error);
    // A devnode already in the set is not added a second time, so its stored install parameters
    // survive and findElement has one entry to match.
    bool known = false;
    for (const auto& e : set->elements)
        known = known || e.node == node;
    if (!known)
        set->elements.push_back({node, std::nullopt, {}});
    if (element) {
        if (element->cbSize != sizeof(SP_DEVINFO_DATA))
            return fail(ERROR_INVALID_PARAMETER);
        element->DevInst = node;
    }
    return true;
}

bool SetupDiEnumDeviceInfo(HDEVINFO set, uint32_t index, SP_DEVINFO_DATA* element)
{
    if (!set)
        return fail(ERROR_INVALID_HANDLE);
    if (!element || element->cbSize != sizeof(SP_DEVINFO_DATA))
        return fail(ERROR_INVALID_PARAMETER);
    // Callers count the index up from 0 until this error ends the loop. An empty set gives it at
    // index 0.
    if (index >= set->elements.size())
        return fail(ERROR_NO_MORE_ITEMS);
    element->DevInst = set->elements[index].node;
    element->Reserved = index + 1;
    return true;
}

bool SetupDiGetDeviceInstanceIdW(HDEVINFO set, const SP_DEVINFO_DATA* element, std::wstring& id, size_t maxChars)
{
    auto* e = findElement(set, element);
    if (!e)
        return false;
    if (!g_host)
        return fail(ERROR_NOT_SUPPORTED);
    std::wstring text;
    if (uint32_t error = g_host->instanceId(e->node, text); error != NO_ERROR)
        return fail(error);
    // The limit counts UTF-16 units and includes the terminator: an id of 10 units needs maxChars
    // of at least 11. The caller's string is assigned only after this check, so a refused id
    // leaves it unchanged.
    if (utf16Units(text) + 1 > maxChars)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    id = std::move(text);
    return true;
}

bool SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, const SP_DEVINFO_DATA* element, uint32_t property,
                                       registry::Value& value, size_t bufferBytes)
{
    auto* e = findElement(set, element);
    if (!e)
        return false;
    if (!g_host)
        return fail(ERROR_NOT_SUPPORTED);
    // Read into a local first, so the caller's value stays as it was when the host fails or the
    // result is too large.
    registry::Value read;
    if (uint32_t error = g_host->getProperty(e->node, property, read); error != NO_ERROR)
        return fail(error);
    if (valueBytes(read) > bufferBytes)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    value = std::move(read);
    return true;
}

bool SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, const SP_DEVINFO_DATA* element, uint32_t property,
                                       const registry::Value* value)
{
    auto* e = findElement(set, element);
    if (!e)
        return false;
    if (!g_host)
        return fail(ERROR_NOT_SUPPORTED);
    // The pointer goes to the host as it is, because null is a valid request here: it means
    // removal.
    if (uint32_t error = g_host->setProperty(e->node, property, value); error != NO_ERROR)
        return fail(error);
    return true;
}

bool SetupDiGetClassInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* element, SP_PROPCHANGE_PARAMS& params)
{
    auto* e = findElement(set, element);
    if (!e)
        return false;
    if (!e->classParams)
        return fail(ERROR_NO_CLASSINSTALL_PARAMS);
    params = *e->classParams;
    return true;
}

bool SetupDiSetClassInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* element, const SP_PROPCHANGE_PARAMS* params)
{
    auto* e = findElement(set, element);
    if (!e)
        return false;
    // Checked before anything is stored, so a refused call keeps the earlier parameters.
    // StateChange is not examined until SetupDiChangeState runs.
    if (params && params->InstallFunction != DIF_PROPERTYCHANGE)
        return fail(ERROR_INVALID_PARAMETER);
    if (params)
        e->classParams = *params;
    else
        e->classParams.reset();
    return true;
}

bool SetupDiGetDeviceInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* element, SP_DEVINSTALL_PARAMS& params)
{
    auto* e = findElement(set, element);
    if (!e)
        return false;
    // Succeeds even if nothing was ever set: the flags are then zero, unlike class parameters,
    // whose absence is an error.
    params = e->installParams;
    return true;
}

bool SetupDiSetDeviceInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* element, const SP_DEVINSTALL_PARAMS& params)
{
    auto* e = findElement(set, element);
    if (!e)
        return false;
    // Replaces both flag words as a whole. To keep restart bits left by SetupDiChangeState, read
    // the parameters first, alter them and write them back.
    e->installParams = params;
    return true;
}

// Needs SetupDiSetClassInstallParamsW to have been called for the same element. The stored
// parameters are not cleared afterwards, so a second call repeats the same change.
bool SetupDiChangeState(HDEVINFO set, const SP_DEVINFO_DATA* element)
{
    auto* e = findElement(set, element);
    if (!e)
        return false;
    if (!e->classParams)
        return fail(ERROR_NO_CLASSINSTALL_PARAMS);
    if (!g_host)
        return fail(ERROR_NOT_SUPPORTED);
    const SP_PROPCHANGE_PARAMS params = *e->classParams;
    // The valid codes run without gaps from DICS_ENABLE (1) to DICS_STOP (5). Default-constructed
    // parameters carry 0 and are refused here, before the host is asked.
    if (params.StateChange < DICS_ENABLE || params.StateChange > DICS_STOP)
        return fail(ERROR_INVALID_PARAMETER);
    uint32_t flags = 0;
    if (uint32_t error = g_host->changeState(e->node, params.StateChange, params.Scope, params.HwProfile, flags);
        error != NO_ERROR)
        return fail(error);
    // Only the two restart bits are taken over, and they are ORed in so that a restart still
    // pending from an earlier change is not lost. If the host reports 0x4080, only 0x80
    // (DI_NEEDRESTART) is added.
    e->installParams.Flags |= flags & (DI_NEEDRESTART | DI_NEEDREBOOT);
    return true;
}

// The key holds no host resource, just a devnode number and an open flag, so each access is a
// separate host request. The error is the return value; the last error is not touched.
uint32_t DeviceKey::queryValue(const std::wstring& subkey, const std::wstring& name, registry::Value& value) const
{
    if (!m_open)
        return ERROR_INVALID_HANDLE;
    return g_host ? g_host->getDeviceKeyValue(m_node, subkey, name, value) : ERROR_NOT_SUPPORTED;
}

uint32_t DeviceKey::setValue(const std::wstring& subkey, const std::wstring& name, const registry::Value& value)
{
    if (!m_open)
        return ERROR_INVALID_HANDLE;
    return g_host ? g_host->setDeviceKeyValue(m_node, subkey, name, value) : ERROR_NOT_SUPPORTED;
}

uint32_t DeviceKey::deleteValue(const std::wstring& subkey, const std::wstring& name)
{
    if (!m_open)
        return ERROR_INVALID_HANDLE;
    return g_host ? g_host->deleteDeviceKeyValue(m_node, subkey, name) : ERROR_NOT_SUPPORTED;
}

DeviceKey SetupDiOpenDevRegKey(HDEVINFO set, const SP_DEVINFO_DATA* element, uint32_t scope, uint32_t hwProfile,
                               uint32_t keyType)
{
    auto* e = findElement(set, element);
    if (!e)
        return {};
    // Anything but the global hardware key of profile 0 is refused, so a driver key (DIREG_DRV)
    // fails here.
    if (scope != DICS_FLAG_GLOBAL || hwProfile != 0 || keyType != DIREG_DEV) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return {};
    }
    if (!g_host) {
        t_lastError = ERROR_NOT_SUPPORTED;
        return {};
    }
    // Nothing is asked of the host yet, so trouble with the key itself first shows in a later
    // query or write. The result copies the devnode number and therefore stays usable after the
    // set is destroyed.
    return DeviceKey(e->node);
}

// The flags argument is ignored. Without a host there are no devnodes, hence CR_NO_SUCH_DEVNODE
// instead of a Windows error code.
uint32_t CM_Get_Parent(DEVINST& parent, DEVINST node, uint32_t)
{
    return g_host ? g_host->parent(node, parent) : CR_NO_SUCH_DEVNODE;
}

uint32_t CM_Get_DevNode_Status(uint32_t& status, uint32_t& problem, DEVINST node, uint32_t)
{
    return g_host ? g_host->nodeStatus(node, status, problem) : CR_NO_SUCH_DEVNODE;
}

uint32_t CM_Get_Device_IDW(DEVINST node, std::wstring& id, size_t maxChars)
{
    if (!g_host)
        return CR_NO_SUCH_DEVNODE;
    std::wstring text;
    // Any host error becomes CR_NO_SUCH_DEVNODE, since callers of the CM_ calls expect CR_ codes.
    if (g_host->instanceId(node, text) != NO_ERROR)
        return CR_NO_SUCH_DEVNODE;
    if (utf16Units(text) + 1 > maxChars)
        return CR_BUFFER_SMALL;
    id = std::move(text);
    return CR_SUCCESS;
}

uint32_t CM_Get_DevNode_Registry_PropertyW(DEVINST node, uint32_t property, registry::Value& value,
                                           size_t bufferBytes)
{
    if (!g_host)
        return CR_NO_SUCH_DEVNODE;
    // Code 0 has no SPDRP_ counterpart, and subtracting the offset from it would wrap around to
    // 0xFFFFFFFF. A valid code such as 0x0D becomes 0x0C, SPDRP_FRIENDLYNAME.
    if (property < CM_DRP_OFFSET)
        return CR_NO_SUCH_VALUE;
    registry::Value read;
    uint32_t error = g_host->getProperty(node, property - CM_DRP_OFFSET, read);
    // A missing device is kept apart from a missing property; every other host error is reported
    // as CR_NO_SUCH_VALUE.
    if (error == ERROR_NO_SUCH_DEVINST)
        return CR_NO_SUCH_DEVNODE;
    if (error != NO_ERROR)
        return CR_NO_SUCH_VALUE;
    if (valueBytes(read) > bufferBytes)
        return CR_BUFFER_SMALL;
    value = std::move(read);
    return CR_SUCCESS;
}

int SetupPromptReboot(void*, void*, bool scanOnly)
{
    // With scanOnly set nothing is prompted. The result is 0 either way.
    if (g_host && !scanOnly)
        g_host->promptReboot();
    return 0;
}

DEVICE_HANDLE CreateFileW(const std::wstring& path)
{
    if (!g_host) {
        t_lastError = ERROR_NOT_SUPPORTED;
        return INVALID_DEVICE_HANDLE;
    }
    uint64_t handle = 0;
    if (uint32_t error = g_host->openDevice(path, handle); error != NO_ERROR) {
        t_lastError = error;
        return INVALID_DEVICE_HANDLE;
    }
    t_lastError = NO_ERROR;
    return handle;
}

bool DeviceIoControl(DEVICE_HANDLE handle, uint32_t code, const void* in, uint32_t inLength, void* out,
                     uint32_t outLength, uint32_t* returned)
{
    // Cleared before any check, so the caller reads 0 bytes after every kind of failure.
    if (returned)
        *returned = 0;
    if (handle == INVALID_DEVICE_HANDLE)
        return fail(ERROR_INVALID_HANDLE);
    if (!g_host)
        return fail(ERROR_NOT_SUPPORTED);
    // A null buffer is fine as long as its length is 0, as for a control code that carries no
    // input or output.
    if ((inLength && !in) || (outLength && !out))
        return fail(ERROR_INVALID_PARAMETER);
    const auto* inBytes = static_cast<const uint8_t*>(in);
    std::vector<uint8_t> request(inBytes, inBytes + inLength);
    // Sized to the caller's buffer before the call, which tells the host how much room there is.
    // The host may resize it: with outLength 16, an answer of 4 bytes copies 4 and leaves the
    // other 12 untouched, while one of 20 copies 16.
    std::vector<uint8_t> answer(outLength);
    if (uint32_t error = g_host->deviceControl(handle, code, request, answer); error != NO_ERROR)
        return fail(error);
    // An answer is never copied beyond the caller's buffer, whatever the host hands back.
    const size_t length = answer.size() < outLength ? answer.size() : outLength;
    for (size_t i = 0; i < length; ++i)
        static_cast<uint8_t*>(out)[i] = answer[i];
    if (returned)
        *returned = static_cast<uint32_t>(length);
    return true;
}

bool CloseHandle(DEVICE_HANDLE handle)
{
    // A missing host is reported as an invalid handle here, not as ERROR_NOT_SUPPORTED as in
    // CreateFileW.
    if (handle == INVALID_DEVICE_HANDLE || !g_host)
        return fail(ERROR_INVALID_HANDLE);
    g_host->closeDevice(handle);
    return true;
}

uint32_t InstallInfFile(const std::wstring& infPath)
{
    return g_host ? g_host->installInf(infPath) : ERROR_NOT_SUPPORTED;
}

// Works on the calling process's own file system through unlink and needs no host. The error is
// returned and the last error is left alone.
uint32_t DeleteFileW(const std::wstring& path)
{
    const std::string file = text::toUtf8(path);
    if (::unlink(file.c_str()) == 0)
        return NO_ERROR;
    switch (errno) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    // All remaining causes, such as missing permission or a read-only file system, are folded into
    // one code.
    default:
        return ERROR_ACCESS_DENIED;
    }
}

bool GetVersionExW(OSVERSIONINFO& info)
{
    if (!g_host)
        return fail(ERROR_NOT_SUPPORTED);
    g_host->windowsVersion(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber, info.szCSDVersion);
    return true;
}

uint16_t GetNativeProcessorArchitecture()
{
    if (g_host)
        return g_host->nativeArchitecture();
    // Without a host the answer comes from this program's own pointer width: 8 bytes means AMD64,
    // anything else INTEL.
    return sizeof(void*) == 8 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
}

std::wstring GetSystemWindowsDirectoryW() { return g_host ? g_host->windowsDirectory() : std::wstring(); }

void OutputDebugStringW(const std::wstring& text)
{
    if (g_host)
        g_host->debugOutput(text);
}

void Sleep(uint32_t milliseconds)
{
    // The host decides how to wait; the process itself sleeps only when none is installed.
    if (g_host)
        g_host->sleep(milliseconds);
    else
        ::usleep(milliseconds * 1000);
}

// Needs no host and leaves the last error unchanged, so it can be called while handling a failure.
std::wstring systemMessageText(uint32_t error)
{
    struct Message {
        uint32_t code;
        const wchar_t* text;
    };
    static const Message kMessages[] = {
        {NO_ERROR, L"The operation completed successfully.\r\n"},
        {ERROR_INVALID_FUNCTION, L"Incorrect function.\r\n"},
        {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.\r\n"},
        {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified.\r\n"},
        {ERROR_ACCESS_DENIED, L"Access is denied.\r\n"},
        {ERROR_INVALID_HANDLE, L"The handle is invalid.\r\n"},
        {ERROR_INVALID_DATA, L"The data is invalid.\r\n"},
        {ERROR_GEN_FAILURE, L"A device attached to the system is not functioning.\r\n"},
        {ERROR_NOT_SUPPORTED, L"The request is not supported.\r\n"},
        {ERROR_INVALID_PARAMETER, L"The parameter is incorrect.\r\n"},
        {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.\r\n"},
        {ERROR_INVALID_NAME, L"The filename, directory name, or volume label syntax is incorrect.\r\n"},
        {ERROR_NO_MORE_ITEMS, L"No more data is available.\r\n"},
        {WAIT_TIMEOUT, L"The wait operation timed out.\r\n"},
        {ERROR_NOT_OWNER, L"Attempt to release mutex not owned by caller.\r\n"},
        {ERROR_DEPENDENT_SERVICES_RUNNING,
         L"A stop control has been sent to a service that other running services are dependent on.\r\n"},
        {ERROR_SERVICE_ALREADY_RUNNING, L"An instance of the service is already running.\r\n"},
        {ERROR_SERVICE_DISABLED,
         L"The service cannot be started, either because it is disabled or because it has no enabled devices "
         L"associated with it.\r\n"},
        {ERROR_SERVICE_DOES_NOT_EXIST, L"The specified service does not exist as an installed service.\r\n"},
        {ERROR_SERVICE_NOT_ACTIVE, L"The service has not been started.\r\n"},
        {ERROR_SERVICE_MARKED_FOR_DELETE, L"The specified service has been marked for deletion.\r\n"},
        // The setup library's own texts.
        {ERROR_NO_ASSOCIATED_CLASS, L"The INF or the device information set or element does not have an "
                                    L"associated install class.\r\n"},
        {ERROR_NO_SUCH_DEVINST, L"The device instance does not exist.\r\n"},
        {ERROR_NO_CLASSINSTALL_PARAMS,
         L"There are no class install parameters for the device information set or element.\r\n"},
    };
    // Texts are returned with their closing line break, so callers that append to a line have to
    // strip it. A code without an entry, such as ERROR_DI_DO_DEFAULT, falls through to the empty
    // string.
    for (const auto& m : kMessages)
        if (m.code == error)
            return m.text;
    return {};
}

} // namespace nsh::setup
