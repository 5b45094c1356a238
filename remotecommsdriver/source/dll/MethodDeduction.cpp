// Finding the access method that gets through an eSATA disk's controller: the controller may
// force one; otherwise the candidates are tried through the filter driver's control device and
// the first that answers the identification command is stored in the disk's device key.
#include "remotecommsdriver/source/dll/CoInstaller.h"

#include "platform/registry/RegistryKey.h"
#include "platform/setup/DriverServiceControl.h"

#include <algorithm>
#include <array>
#include <vector>

namespace telmucin {

using namespace nsh::setup;
using nsh::registry::Value;

namespace {

// The wait comes before each attempt, the first included, so a disk whose path never appears costs
// 11 * 1000 ms, about 11 seconds.
constexpr uint32_t kOpenWaitMs = 1000;
constexpr int kOpenTries = 11;

// Offsets in the identification answer.
constexpr size_t kAnswerCmd = 0;
constexpr size_t kAnswerSts = 1;
constexpr size_t kAnswerIdx = 2;
constexpr size_t kAnswerVal = 3;
constexpr size_t kAnswerChip = 4;
// The first two version parts are single bytes; the last two are 16-bit values at bytes 8 and 10,
// read through u16.
constexpr size_t kAnswerVersion0 = 6;
constexpr size_t kAnswerVersion1 = 7;
constexpr size_t kAnswerVersion2 = 8;
constexpr size_t kAnswerVersion3 = 10;
// The model fills bytes 36 to 75 and the second text follows directly at 76 to 95, so both fields
// need a reply of 96 bytes.
constexpr size_t kAnswerModel = 36;
constexpr size_t kModelChars = 40;
constexpr size_t kAnswerSecond = 76;
constexpr size_t kSecondChars = 20;

// Gives the parent services for which the SDV method is forced. The built-in pair stands in
// whenever the registry gives no usable entry: key or value absent, read failed, list too long, or
// nothing but empty strings.
std::vector<std::wstring> overrideList()
{
    std::vector<std::wstring> list;
    nsh::registry::RegistryKey key;
    auto r = nsh::registry::RegistryKey::open(nsh::registry::Hive::LocalMachine, serviceKeyPath(),
                                              nsh::registry::Access::Read, key);
    if (r == nsh::registry::Result::Success)
        r = key.queryMultiString(L"OverideSDV", list);
    // Counts the size as stored: two bytes per character, a terminator for each entry and one more
    // for the list. The entries "ab" and "c" give 2 + 6 + 4 = 12.
    size_t bytes = 2;
    for (const auto& e : list)
        bytes += (e.size() + 1) * 2;
    // An absent value is the ordinary case and is not traced as an error.
    if (r != nsh::registry::Result::Success && r != nsh::registry::Result::NotFound) {
        uint32_t error = nsh::registry::windowsError(r);
        tmcin_print(kTraceErrors, "TELMU tmcin_get_controller RegQueryValueEx( OverideSDV ) %u%s\n", error,
                    tmcin_error_text(error).c_str());
    }
    // A list over the limit is dropped whole, not shortened, so the fallback applies instead of
    // part of the setting.
    if (r != nsh::registry::Result::Success || bytes > kOverrideBytes)
        list.clear();
    // An empty entry would match a parent whose service name is empty, so such entries go before
    // the list is tested for being empty.
    std::erase_if(list, [](const std::wstring& e) { return e.empty(); });
    if (list.empty())
        list = {L"nvstor32", L"nvstor64"};
    return list;
}

// The text of a blank-padded ASCII field, without its leading and trailing blanks.
std::wstring fieldText(const uint8_t* bytes, size_t length)
{
    // Zero bytes are stripped only at the end, blanks at both ends. A field of blanks alone gives
    // an empty string.
    size_t begin = 0, end = length;
    while (end > begin && (bytes[end - 1] == ' ' || bytes[end - 1] == 0))
        --end;
    while (begin < end && bytes[begin] == ' ')
        ++begin;
    std::wstring text;
    // Bytes outside ASCII become question marks, and the text stops at kTextChars.
    for (size_t i = begin; i < end && text.size() < kTextChars; ++i)
        text += static_cast<wchar_t>(bytes[i] < 0x80 ? bytes[i] : L'?');
    return text;
}

// The low byte comes first: the bytes 34 12 (hex) give 0x1234.
uint16_t u16(const uint8_t* bytes, size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); }

void stopServiceOnWindows2000(bool windows2000)
{
    if (windows2000)
        tmcin_service_state("tmcin_deduce_method", kServiceStop, 0, false);
}

} // namespace

// Folding the case gives one lock name for a disk however its id is spelled: "SCSI\Disk&X\5" ends
// in "SCSI#DISK&X#5". The Global prefix makes the name common to all sessions.
std::wstring tmcin_deduce_lock_name(const std::wstring& id)
{
    // Object names take no backslash after the namespace: the id's separators become "#", as in
    // the device's interface paths.
    std::wstring name = tmcin_upper(id);
    std::replace(name.begin(), name.end(), L'\\', L'#');
    return L"Global\\TELMUCIN_Deduce_" + name;
}

// Judges the disk by its parent node and returns the method to force, or kTagOFF when none is
// forced or the parent cannot be found. The 1394 and USB tests come before the override list, so
// even a "*" entry does not take those disks.
uint32_t tmcin_get_controller(HDEVINFO, SP_DEVINFO_DATA* element)
{
    const std::vector<std::wstring> overrides = overrideList();
    DEVINST parent = 0;
    if (CM_Get_Parent(parent, element->DevInst, 0) != CR_SUCCESS)
        return kTagOFF;
    const std::wstring mfg = tmcin_node_text(parent, SPDRP_MFG, kParentPropertyBytes);
    const std::wstring cls = tmcin_node_text(parent, SPDRP_CLASS, kParentPropertyBytes);
    const std::wstring service = tmcin_node_text(parent, SPDRP_SERVICE, kParentPropertyBytes);
    const std::wstring hardwareId = tmcin_node_text(parent, SPDRP_HARDWAREID, kParentHardwareIdBytes);

    if (tmcin_equal_no_case(service, L"SBP2PORT") || tmcin_equal_no_case(cls, L"SBP2") || tmcin_equal_no_case(cls, L"1394")) {
        tmcin_print(kTraceMethod, "tmcin_override  Override FPT of %s (%s/%s/%s) %s\n", narrow(mfg).c_str(),
                    narrow(cls).c_str(), narrow(service).c_str(), "", narrow(hardwareId).c_str());
        return kTagFPT;
    }
    if (tmcin_equal_no_case(service, L"USBSTOR") || tmcin_equal_no_case(cls, L"USB")) {
        tmcin_print(kTraceMethod, "tmcin_override  Override UPT of %s (%s/%s/%s) %s\n", narrow(mfg).c_str(),
                    narrow(cls).c_str(), narrow(service).c_str(), "", narrow(hardwareId).c_str());
        return kTagUPT;
    }
    for (const auto& name : overrides) {
        // The "*" entry matches whatever the service is called, even when it is empty.
        if (name == L"*" || tmcin_equal_no_case(service, name)) {
            tmcin_print(kTraceMethod, "tmcin_override  Override SDV of %s (%s/%s/%s) %s\n", narrow(mfg).c_str(),
                        narrow(cls).c_str(), narrow(service).c_str(), narrow(name).c_str(),
                        narrow(hardwareId).c_str());
            return kTagSDV;
        }
    }
    tmcin_print(kTraceEsataTest, "tmcin_override  Override OFF of %s (%s/%s) %s\n", narrow(mfg).c_str(),
                narrow(cls).c_str(), narrow(service).c_str(), narrow(hardwareId).c_str());
    return kTagOFF;
}

// Starts the filter service, opens the disk's path through it, tries the candidate methods, and
// stores the first that answers the identification command. False means no method was found. A
// failure to store the result is only traced and still returns true, with model, second and tag
// filled in.
bool tmcin_deduce_method(HDEVINFO set, SP_DEVINFO_DATA* element, const std::wstring& id, std::wstring& model,
                         std::wstring& second, std::wstring& tag)
{
    // Cleared first, so every false return leaves all three empty.
    model.clear();
    second.clear();
    tag.clear();
    // The physical device object name becomes the end of the path opened below: "\Device\0000004a"
    // gives "\\.\TELMUDRV\Device\0000004a".
    Value pdo;
    if (!SetupDiGetDeviceRegistryPropertyW(set, element, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, pdo, 512) ||
        !pdo.asString()) {
        uint32_t error = GetLastError();
        tmcin_print(kTraceErrors,
                    "TELMU tmcin_deduce_method SetupDiGetDeviceRegistryProperty( SPDRP_PHYSICAL_DEVICE_OBJECT_NAME ) "
                    "%u%s\n",
                    error, tmcin_error_text(error).c_str());
        return false;
    }

    OSVERSIONINFO version;
    GetVersionExW(version);
    // Windows 2000 reports itself as version 5.0. There the service is stopped again on the ways
    // out after the start below.
    const bool windows2000 = version.dwMajorVersion == 5 && version.dwMinorVersion == 0;
    if (windows2000)
        tmcin_print(kTraceMethod, "TELMU detected win2k\n");
    // Has to come before the start, since loading a driver needs this privilege enabled.
    EnableLoadDriverPrivilege();
    tmcin_service_state("tmcin_deduce_method", kServiceStart, windows2000 ? kDebugFlagControlOnly : 0, false);

    // The driver creates the disk's path when it attaches; give it time to appear.
    const std::wstring path = L"\\\\.\\TELMUDRV" + *pdo.asString();
    DEVICE_HANDLE handle = INVALID_DEVICE_HANDLE;
    uint32_t error = NO_ERROR;
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        Sleep(kOpenWaitMs);
        handle = CreateFileW(path);
        error = handle == INVALID_DEVICE_HANDLE ? GetLastError() : NO_ERROR;
        // Only "file not found" is worth another wait, as the path may still appear. Another error
        // ends the loop at once and is reported below.
        if (handle != INVALID_DEVICE_HANDLE || error != ERROR_FILE_NOT_FOUND)
            break;
    }
    if (handle == INVALID_DEVICE_HANDLE) {
        tmcin_print(kTraceErrors, "TELMU tmcin_deduce_method CreateFile( %s ) %u%s\n", narrow(path).c_str(), error,
                    tmcin_error_text(error).c_str());
        stopServiceOnWindows2000(windows2000);
        return false;
    }

    // The order matters, because the first method that answers wins and later ones are not tried.
    // A forced method is the only candidate, so if it fails there is nothing to fall back on.
    std::vector<uint32_t> candidates;
    if (uint32_t forced = tmcin_get_controller(set, element); forced != kTagOFF) {
        candidates = {forced};
    } else if (version.dwMajorVersion == 6) {
        tmcin_print(kTraceMethod, "TELMU_CoInstall  Subset Deduction on Version %u.%02u  Build %u  CSD %s\n",
                    version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber,
                    narrow(version.szCSDVersion).c_str());
        candidates = {kTagBM1, kTagSDV};
    } else {
        candidates = {kTagSRW, kTagAPT, kTagIPT, kTagBM1, kTagSDV};
    }

    std::array<uint8_t, kReplyBytes> answer{};
    // Zero stands for no winner, so a method's tag must not be zero.
    uint32_t winner = 0;
    for (uint32_t candidate : candidates) {
        const std::string letters = tagText(candidate);
        uint32_t returned = 0;
        if (!DeviceIoControl(handle, kIoctlTelmuMethod, &candidate, sizeof candidate, nullptr, 0, &returned)) {
            error = GetLastError();
            tmcin_print(kTraceErrors, "TELMU tmcin_deduce_method( %.3s ) IOCTL_TELMU_METHOD %u%s\n", letters.c_str(),
                        error, tmcin_error_text(error).c_str());
            // A refused method selection ends the whole search, unlike the two failures below,
            // which only move on to the next candidate.
            break;
        }
        answer.fill(0);
        if (!DeviceIoControl(handle, kIoctlTelmuDeduce, nullptr, 0, answer.data(), kReplyBytes, &returned)) {
            error = GetLastError();
            tmcin_print(kTraceErrors, "TELMU tmcin_deduce_method( %.3s ) IOCTL_TELMU_DEDUCE %u%s\n", letters.c_str(),
                        error, tmcin_error_text(error).c_str());
            continue;
        }
        const uint8_t identify[4] = {0, 0, 0, 0};
        // Cleared again so that bytes left by the deduce request cannot pass for the
        // identification answer.
        answer.fill(0);
        returned = 0;
        if (!DeviceIoControl(handle, kIoctlTelmuCommand, identify, sizeof identify, answer.data(), kReplyBytes,
                             &returned)) {
            error = GetLastError();
            tmcin_print(kTraceErrors, "TELMU tmcin_deduce_method( %.3s ) IOCTL_TELMU_COMMAND %u%s\n", letters.c_str(),
                        error, tmcin_error_text(error).c_str());
            continue;
        }
        // The length test is needed because the buffer was zeroed: a reply with no data would also
        // show zero in both the command and the status byte.
        if (answer[kAnswerCmd] == 0 && answer[kAnswerSts] == 0 && returned >= kMinimumIdentifyReply) {
            winner = candidate;
            break;
        }
        tmcin_print(kTraceMethod,
                    "TELMU tmcin_deduce_method( %.3s ) bad reply  cmd %02X  sts %02X  idx %02X  val %02X (%u)\n",
                    letters.c_str(), answer[kAnswerCmd], answer[kAnswerSts], answer[kAnswerIdx], answer[kAnswerVal],
                    returned);
    }
    // The handle is closed before the service is stopped, because an open handle on the driver's
    // device would hold up its unloading.
    CloseHandle(handle);
    stopServiceOnWindows2000(windows2000);

    if (!winner) {
        tmcin_print(kTraceMethod, "TELMU tmcin_deduce_method no method worked\n");
        return false;
    }
    // The loop stopped right after the winning reply, so the buffer still holds it.
    model = fieldText(answer.data() + kAnswerModel, kModelChars);
    second = fieldText(answer.data() + kAnswerSecond, kSecondChars);
    const std::string letters = tagText(winner);
    tag.assign(letters.begin(), letters.end());

    DeviceKey key = SetupDiOpenDevRegKey(set, element, DICS_FLAG_GLOBAL, 0, DIREG_DEV);
    if (!key.isOpen()) {
        error = GetLastError();
        tmcin_print(kTraceErrors, "TELMU tmcin_deduce_method( %.3s ) SetupDiOpenDevRegKey() Failed, Error %u%s\n",
                    letters.c_str(), error, tmcin_error_text(error).c_str());
    } else {
        struct Write {
            const wchar_t* subkey;
            const wchar_t* name;
            Value value;
        };
        // The first two values go into the device key itself and the third into a subkey. Each is
        // written on its own, so one failure does not hold back the others.
        const Write writes[] = {
            {L"", kMethodValue, Value::dword(winner)},
            {L"", kPrefixValue, Value::string(state().esataMarker)},
            {kRemovalPolicyKey, kRemovalPolicyValue, Value::dword(kOrderlyRemoval)},
        };
        for (const auto& w : writes) {
            if (uint32_t e = key.setValue(w.subkey, w.name, w.value))
                tmcin_print(kTraceErrors, "TELMU tmcin_deduce_method( %.3s ) RegSetValueEx( %s, %s ) Failed, Error %u%s\n",
                            letters.c_str(), narrow(w.subkey).c_str(), narrow(w.name).c_str(), e,
                            tmcin_error_text(e).c_str());
        }
    }
    // The upper twelve bits and the low four are shown apart: 0x1234 prints as TMC123-4.
    const uint16_t chip = u16(answer.data(), kAnswerChip);
    tmcin_print(kTraceMethod, "TELMU tmcin_deduce_method( %.3s ) [%s] (%s)  TMC%03X-%01X  V%X.%02X.%04X.%04X\n",
                letters.c_str(), narrow(model).c_str(), narrow(second).c_str(), chip >> 4, chip & 0xF,
                answer[kAnswerVersion0], answer[kAnswerVersion1], u16(answer.data(), kAnswerVersion2),
                u16(answer.data(), kAnswerVersion3));
    (void)id;
    return true;
}

} // namespace telmucin
