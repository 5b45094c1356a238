// The setup and configuration-manager calls a co-installer makes, with their Windows names and
// results: device information sets of a class, instance ids, registry properties, class and device
// install parameters, state changes, device keys, parents and devnode status, the restart prompt,
// and the kernel's control devices. Every call goes to the process's device installer host.
#pragma once

#include "platform/registry/RegistryValue.h"
#include "platform/setup/SetupTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace nsh::setup {

// The calling thread's last error, as the setup calls leave it.
uint32_t GetLastError();
void SetLastError(uint32_t error);

// A set of the devnodes of CLASSGUID (DIGCF_PRESENT: only present ones); INVALID_HANDLE_VALUE on
// failure. An empty set comes from SetupDiCreateDeviceInfoList.
HDEVINFO SetupDiGetClassDevsW(const wchar_t* classGuid, uint32_t flags);
HDEVINFO SetupDiCreateDeviceInfoList();
bool SetupDiDestroyDeviceInfoList(HDEVINFO set);
// Adds the devnode of INSTANCEID to the set and gives its element.
bool SetupDiOpenDeviceInfoW(HDEVINFO set, const std::wstring& instanceId, SP_DEVINFO_DATA* element);
// Element INDEX of the set; ERROR_NO_MORE_ITEMS after the last.
bool SetupDiEnumDeviceInfo(HDEVINFO set, uint32_t index, SP_DEVINFO_DATA* element);

// The instance id, refused with ERROR_INSUFFICIENT_BUFFER when it needs more than MAXCHARS
// characters with its terminator.
bool SetupDiGetDeviceInstanceIdW(HDEVINFO set, const SP_DEVINFO_DATA* element, std::wstring& id, size_t maxChars);

// A registry property (SPDRP_) that fits into BUFFERBYTES as UTF-16 with its terminators;
// ERROR_INVALID_DATA when the device has none, ERROR_INSUFFICIENT_BUFFER when it is larger.
bool SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, const SP_DEVINFO_DATA* element, uint32_t property,
                                       registry::Value& value, size_t bufferBytes);
// Writes a property; a null value removes it.
bool SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, const SP_DEVINFO_DATA* element, uint32_t property,
                                       const registry::Value* value);

// Class install parameters of an element (only DIF_PROPERTYCHANGE's are kept); reading fails with
// ERROR_NO_CLASSINSTALL_PARAMS when none were set. A null PARAMS clears them.
inline constexpr uint32_t ERROR_NO_CLASSINSTALL_PARAMS = 0xE0000215;
bool SetupDiGetClassInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* element, SP_PROPCHANGE_PARAMS& params);
bool SetupDiSetClassInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* element, const SP_PROPCHANGE_PARAMS* params);
bool SetupDiGetDeviceInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* element, SP_DEVINSTALL_PARAMS& params);
bool SetupDiSetDeviceInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* element, const SP_DEVINSTALL_PARAMS& params);

// Carries out the element's class install parameters (a DIF_PROPERTYCHANGE) as the default handler
// does, without calling the class's co-installers; a change that waits for a restart sets
// DI_NEEDRESTART or DI_NEEDREBOOT in the element's device install parameters.
bool SetupDiChangeState(HDEVINFO set, const SP_DEVINFO_DATA* element);

// The device's hardware key, opened by SetupDiOpenDevRegKey.
class DeviceKey {
public:
    DeviceKey() = default;
    explicit DeviceKey(DEVINST node) : m_node(node), m_open(true) {}
    bool isOpen() const { return m_open; }

    // Windows error codes. SUBKEY is a path below the key ("" for the key itself).
    uint32_t queryValue(const std::wstring& subkey, const std::wstring& name, registry::Value& value) const;
    uint32_t setValue(const std::wstring& subkey, const std::wstring& name, const registry::Value& value);
    uint32_t deleteValue(const std::wstring& subkey, const std::wstring& name);

private:
    DEVINST m_node = 0;
    bool m_open = false;
};

// Only the hardware key (DIREG_DEV) of global scope is kept; a closed key and the last error on failure.
DeviceKey SetupDiOpenDevRegKey(HDEVINFO set, const SP_DEVINFO_DATA* element, uint32_t scope, uint32_t hwProfile,
                               uint32_t keyType);

// Configuration-manager calls: CR_ results.
uint32_t CM_Get_Parent(DEVINST& parent, DEVINST node, uint32_t flags);
uint32_t CM_Get_DevNode_Status(uint32_t& status, uint32_t& problem, DEVINST node, uint32_t flags);
uint32_t CM_Get_Device_IDW(DEVINST node, std::wstring& id, size_t maxChars);
// A property by its CM_DRP_ code (the SPDRP_ code + 1) that fits into BUFFERBYTES.
uint32_t CM_Get_DevNode_Registry_PropertyW(DEVINST node, uint32_t property, registry::Value& value,
                                           size_t bufferBytes);

// Asks the user to restart the machine; recorded by the machine. Returns the prompt's answer bits (0).
int SetupPromptReboot(void* fileQueue, void* owner, bool scanOnly);

// Kernel device paths ("\\.\NAME..."), opened for read and write with read and write sharing.
using DEVICE_HANDLE = uint64_t;
inline constexpr DEVICE_HANDLE INVALID_DEVICE_HANDLE = 0;
DEVICE_HANDLE CreateFileW(const std::wstring& path);
// A control request with METHOD_BUFFERED semantics: IN is sent, at most OUTLENGTH bytes come back
// into OUT and RETURNED holds their number.
bool DeviceIoControl(DEVICE_HANDLE handle, uint32_t code, const void* in, uint32_t inLength, void* out,
                     uint32_t outLength, uint32_t* returned);
bool CloseHandle(DEVICE_HANDLE handle);

// The shell's "Install" verb on an INF file, waited for: 0 or a Windows error code.
uint32_t InstallInfFile(const std::wstring& infPath);
// Deletes a file: 0, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND or ERROR_ACCESS_DENIED.
uint32_t DeleteFileW(const std::wstring& path);

// The system.
struct OSVERSIONINFO {
    uint32_t dwMajorVersion = 0;
    uint32_t dwMinorVersion = 0;
    uint32_t dwBuildNumber = 0;
    std::wstring szCSDVersion;
};
bool GetVersionExW(OSVERSIONINFO& info);
uint16_t GetNativeProcessorArchitecture();
std::wstring GetSystemWindowsDirectoryW();
void OutputDebugStringW(const std::wstring& text);
void Sleep(uint32_t milliseconds);

// The system's message text for an error code (empty when it has none): what FormatMessage gives
// from the system's table and, for the setup codes, from the setup library's.
std::wstring systemMessageText(uint32_t error);

} // namespace nsh::setup
