// Device-interface classes, as their GUIDs are written in interface paths (upper-case hexadecimal
// in braces).
#pragma once

namespace nsh::device {

inline constexpr const wchar_t* kDiskInterfaceClass = L"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
inline constexpr const wchar_t* kVolumeInterfaceClass = L"{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}";
inline constexpr const wchar_t* kCdRomInterfaceClass = L"{53F56308-B6BF-11D0-94F2-00A0C91EFB8B}";
inline constexpr const wchar_t* kFloppyInterfaceClass = L"{53F56311-B6BF-11D0-94F2-00A0C91EFB8B}";
inline constexpr const wchar_t* kHidInterfaceClass = L"{4D1E55B2-F16F-11CF-88CB-001111000030}";

// The class of HID interfaces, as the HID library reports it.
inline const wchar_t* hidInterfaceClass() { return kHidInterfaceClass; }

} // namespace nsh::device
