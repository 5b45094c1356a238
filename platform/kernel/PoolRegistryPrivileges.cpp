// Pool, registry and privileges: tagged pool blocks with their failure hook, registry values read
// from the machine hive, device properties and keys, the version, and the privilege check.
#include "platform/kernel/KernelState.h"

#include "platform/registry/RegistryKey.h"

#include <algorithm>
#include <cstring>

using namespace nsh::kernel;

namespace {

// Backs the driver's pool, registry, version and privilege calls with the shared state of
// kernelState(), whose lock guards the pool map, the handle table and the version numbers. A pool
// block is entered in the map on allocation and taken out on freeing. A device's registry key
// comes in two steps: IoOpenDeviceRegistryKey hands out a number as the handle, and
// RtlQueryRegistryValues turns that number back into a key path before it opens the key. Paths
// given by name lose their machine prefix here, because the registry is opened relative to the
// LocalMachine hive.
std::wstring hklmPathOf(const std::u16string& registryPath)
{
    static const std::u16string kMachine = u"\\Registry\\Machine\\";
    std::u16string rest = startsWithFolded(registryPath, kMachine) ? registryPath.substr(kMachine.size()) : registryPath;
    return toWide(rest);
}

} // namespace

void* ExAllocatePoolWithTag(POOL_TYPE, size_t size, ULONG tag)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    auto failure = s.poolFailures.find(tag);
    // A count above zero fails that many allocations of this tag: a count of 2 gives two null
    // results, then normal blocks.
    if (failure != s.poolFailures.end() && failure->second > 0) {
        --failure->second;
        return nullptr;
    }
    // At least one byte is requested, while the map records the size the caller asked for, even 0.
    void* block = ::operator new(std::max<size_t>(size, 1));
    s.pool[block] = {tag, size};
    return block;
}

void ExFreePoolWithTag(void* block, ULONG)
{
    if (!block)
        return;
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    s.pool.erase(block);
    ::operator delete(block);
}

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const WCHAR* path, RTL_QUERY_REGISTRY_TABLE* table, void*, void*)
{
    std::wstring keyPath;
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        auto& s = kernelState();
        std::lock_guard guard(s.lock);
        // With RTL_REGISTRY_HANDLE the path argument is a handle value and not a string, so it
        // must not be dereferenced.
        auto it = s.handles.find(reinterpret_cast<uintptr_t>(path));
        if (it == s.handles.end() || !it->second.isKey)
            return STATUS_INVALID_PARAMETER;
        keyPath = it->second.keyPath;
    } else {
        keyPath = hklmPathOf(path ? std::u16string(path) : std::u16string());
    }
    nsh::registry::RegistryKey key;
    if (nsh::registry::RegistryKey::open(nsh::registry::Hive::LocalMachine, keyPath, nsh::registry::Access::Read, key) != nsh::registry::Result::Success)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // An entry with neither routine nor name ends the table. Values already written by earlier
    // entries stay when a later one fails.
    for (RTL_QUERY_REGISTRY_TABLE* entry = table; entry->QueryRoutine || entry->Name; ++entry) {
        if (!(entry->Flags & RTL_QUERY_REGISTRY_DIRECT) || !entry->Name)
            return STATUS_INVALID_PARAMETER;
        uint32_t number = 0;
        auto result = key.queryDWord(toWide(entry->Name), number);
        if (result == nsh::registry::Result::Success) {
            std::memcpy(entry->EntryContext, &number, 4);
        } else if (result == nsh::registry::Result::NotFound) {
            // A missing value takes its default only if that is a REG_DWORD of at least 4 bytes.
            // REG_NONE leaves the target untouched and goes on; anything else ends the query.
            if (entry->DefaultType == REG_DWORD && entry->DefaultData && entry->DefaultLength >= 4)
                std::memcpy(entry->EntryContext, entry->DefaultData, 4);
            else if (entry->DefaultType != REG_NONE)
                return STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* device, DEVICE_REGISTRY_PROPERTY property, ULONG length, void* buffer, ULONG* resultLength)
{
    if (property != DevicePropertyPhysicalDeviceObjectName)
        return STATUS_INVALID_PARAMETER;
    // The size counts the terminator: a 10-character name has Length 20 and needs 22 bytes. It is
    // reported even when the buffer is too small.
    ULONG needed = device->Name.Length + 2;
    *resultLength = needed;
    if (!device->Name.Buffer)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (length < needed)
        return STATUS_BUFFER_TOO_SMALL;
    // Copies the terminator too, so Name.Buffer must hold two bytes past Length.
    std::memcpy(buffer, device->Name.Buffer, needed);
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* device, ULONG keyType, ACCESS_MASK, HANDLE* key)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    auto it = s.deviceKeys.find(device);
    if (keyType != PLUGPLAY_REGKEY_DEVICE || it == s.deviceKeys.end())
        return STATUS_INVALID_PARAMETER;
    uintptr_t handle = s.nextHandle++;
    HandleEntry entry;
    entry.isKey = true;
    entry.keyPath = it->second;
    s.handles[handle] = entry;
    *key = reinterpret_cast<HANDLE>(handle);
    return STATUS_SUCCESS;
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    info->dwMajorVersion = s.major;
    info->dwMinorVersion = s.minor;
    info->dwBuildNumber = s.build;
    info->dwPlatformId = 2;
    return STATUS_SUCCESS;
}

BOOLEAN SeSinglePrivilegeCheck(LUID privilege, KPROCESSOR_MODE mode)
{
    if (mode == KernelMode)
        return 1;
    return privilege.LowPart == SE_LOAD_DRIVER_PRIVILEGE && t_caller.loadDriverPrivilege;
}
