// The co-installer's internal routines and its process-wide state: trace facility, the eSATA
// test, filter registration, friendly names, driver service and device state, and the deduction
// of a disk's access method.
#pragma once

#include "platform/setup/SetupApi.h"

#include <cstdint>
#include <string>

namespace telmucin {

using nsh::setup::HDEVINFO;
using nsh::setup::SP_DEVINFO_DATA;

// Trace levels.
inline constexpr uint32_t kTraceLoading = 0x1;
inline constexpr uint32_t kTraceCoInstall = 0x2;
inline constexpr uint32_t kTraceNotHandled = 0x4;
inline constexpr uint32_t kTraceEsataTest = 0x8;
inline constexpr uint32_t kTraceNames = 0x10;
inline constexpr uint32_t kTracePropertyChange = 0x20;
inline constexpr uint32_t kTraceMethod = 0x40;
inline constexpr uint32_t kTraceDeviceState = 0x200;
inline constexpr uint32_t kTraceActions = 0x40000000;
inline constexpr uint32_t kTraceErrors = 0x80000000;

// Buffers, in bytes or characters as the setup calls count them.
inline constexpr size_t kIdChars = 4096;         // 8192 bytes
inline constexpr size_t kListBytes = 8192;       // filter lists and friendly names
inline constexpr size_t kNameWriteChars = 4095;  // friendly names written
inline constexpr size_t kParentPropertyBytes = 512;
inline constexpr size_t kParentHardwareIdBytes = 1024;
inline constexpr size_t kOverrideBytes = 512;
inline constexpr size_t kCoInstallerListBytes = 32768;
inline constexpr size_t kTextChars = 127;        // model, second text and tag outputs
inline constexpr uint32_t kDebugFlagControlOnly = 0x08000000;

// Control requests of the filter driver's control device (device type 0x22, buffered).
inline constexpr uint32_t kIoctlTelmuMethod = 0x22000C;
inline constexpr uint32_t kIoctlTelmuDeduce = 0x220010;
inline constexpr uint32_t kIoctlTelmuCommand = 0x220040;
inline constexpr uint32_t kReplyBytes = 500;
inline constexpr uint32_t kMinimumIdentifyReply = 100;

// Access-method tags: three ASCII letters, little-endian.
constexpr uint32_t methodTag(const char (&letters)[4])
{
    return static_cast<uint8_t>(letters[0]) | static_cast<uint8_t>(letters[1]) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(letters[2])) << 16;
}
inline constexpr uint32_t kTagBM1 = methodTag("BM1");
inline constexpr uint32_t kTagAPT = methodTag("APT");
inline constexpr uint32_t kTagIPT = methodTag("IPT");
inline constexpr uint32_t kTagSDV = methodTag("SDV");
inline constexpr uint32_t kTagSRW = methodTag("SRW");
inline constexpr uint32_t kTagFPT = methodTag("FPT");
inline constexpr uint32_t kTagUPT = methodTag("UPT");
inline constexpr uint32_t kTagOFF = methodTag("OFF");
std::string tagText(uint32_t tag);

// Names of the device-key values.
inline constexpr const wchar_t* kMethodValue = L"TELMU_METHOD";
inline constexpr const wchar_t* kPrefixValue = L"TELMU_PREFIX";
inline constexpr const wchar_t* kRemovalPolicyKey = L"ClassPnP";
inline constexpr const wchar_t* kRemovalPolicyValue = L"UserRemovalPolicy";
inline constexpr uint32_t kOrderlyRemoval = 2;
// The friendly name a disk had before the co-installer marked it ("" when it had none).
inline constexpr const wchar_t* kOriginalNameValue = L"TELMU_FRIENDLYNAME";

// Process-wide state, set when the library is attached.
struct CoInstallerState {
    uint32_t traceMask = 0xFFFFFFFF;
    std::wstring namePrefix = L"tmSATA ";
    std::wstring esataMarker = L"eSATA-2";
    std::wstring suffix = L"x64";
};
CoInstallerState& state();
std::wstring tmcin_architecture();
std::wstring serviceName();
std::wstring serviceKeyPath();
// The optional system routines; here only the file-system redirection switch, which does nothing.
void tmcin_load_routines();
void tmcin_redirection(bool enable);

// Trace facility.
void tmcin_print(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string tmcin_error_text(uint32_t error);
const char* tmcin_dif_name(uint32_t installFunction);
std::string narrow(const std::wstring& text);
// ASCII letters upper-cased, as the system compares names of services, classes and filters.
std::wstring tmcin_upper(std::wstring text);
bool tmcin_equal_no_case(const std::wstring& a, const std::wstring& b);
// The first text of a string or list property (SPDRP_ code) of a devnode; empty when it has none
// or when it needs more than BYTES.
std::wstring tmcin_node_text(nsh::setup::DEVINST node, uint32_t property, size_t bytes);
#define TMCIN_POINT() ::telmucin::tmcin_print(::telmucin::kTraceActions, "PNT %s/%u\n", __FILE__, __LINE__)

// The eSATA test and filter registration.
bool tmcin_is_eSATA_2(HDEVINFO set, SP_DEVINFO_DATA* element, bool parentTest, std::wstring& id);
// True when the list holds the filter afterwards (already there, or written).
bool tmcin_make_upper_filter(HDEVINFO set, SP_DEVINFO_DATA* element, const std::wstring& id);
// True when the filter was in the list and the shortened list was written.
bool tmcin_set_driver_filter(HDEVINFO set, SP_DEVINFO_DATA* element);

// Friendly names.
void tmcin_set_friendly_name(HDEVINFO set, SP_DEVINFO_DATA* element, const std::wstring* model,
                             const std::wstring* second, const std::wstring* tag);
void tmcin_revert_friendly_name(HDEVINFO set, SP_DEVINFO_DATA* element);
// The two rules, on text alone.
std::wstring tmcin_marked_name(const std::wstring* current, const std::wstring* model, const std::wstring* second,
                               const std::wstring* tag);
bool tmcin_reverted_name(const std::wstring& current, std::wstring& reverted);

// Driver service and device state.
inline constexpr uint32_t kServiceStart = 0x10;
inline constexpr uint32_t kServiceQuery = 0x4;
inline constexpr uint32_t kServiceStop = 0x20;
void tmcin_service_state(const char* text, uint32_t operation, uint32_t bits, bool remove);
bool tmcin_change_state(HDEVINFO set, SP_DEVINFO_DATA* element, uint32_t stateChange, const char* text);
bool tmcin_device_state(HDEVINFO set, SP_DEVINFO_DATA* element, uint32_t stateChange);
uint32_t tmcin_update_coinstaller();
bool tmcin_is_windows_2000();

// Access-method deduction.
// A takeover of a disk waits this long for another that runs on the same disk (in another process:
// the device installer's own pass beside the package installer's grab): longer than the other's
// waits for the driver's path, its candidates' transfer time-outs and its restart passes together.
inline constexpr uint32_t kDeduceWaitMs = 120000;
// The machine-wide mutex that keeps two takeovers off one disk: one name per instance id, in any
// letter case (an instance id's letter case does not make another device).
std::wstring tmcin_deduce_lock_name(const std::wstring& id);
uint32_t tmcin_get_controller(HDEVINFO set, SP_DEVINFO_DATA* element);
bool tmcin_deduce_method(HDEVINFO set, SP_DEVINFO_DATA* element, const std::wstring& id, std::wstring& model,
                         std::wstring& second, std::wstring& tag);

} // namespace telmucin
