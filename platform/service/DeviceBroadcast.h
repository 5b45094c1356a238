// The device-interface record of a device-event control: its header, the interface class and the
// interface path, laid out as the system lays it out (the path as NUL-ended UTF-16).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nsh::service {

struct InterfaceClassGuid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};

    bool operator==(const InterfaceClassGuid&) const = default;

    // "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}", upper case, braces included.
    std::string toString() const;
    // Reads that form (any letter case, braces optional); nothing for anything else.
    static std::optional<InterfaceClassGuid> fromString(std::string_view text);
};

inline constexpr InterfaceClassGuid kDiskInterfaceGuid{
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr InterfaceClassGuid kVolumeInterfaceGuid{
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr InterfaceClassGuid kHidInterfaceGuid{
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// The record's device type for a device interface.
inline constexpr uint32_t kDeviceTypeDeviceInterface = 5;
// Size, type and reserved words, then the class: the name starts here.
inline constexpr size_t kDeviceInterfaceHeaderSize = 28;
// The size of a filter record: the header and one name character, rounded to 4 bytes.
inline constexpr size_t kDeviceInterfaceFilterSize = 32;
// The longest record accepted: a path of up to 32767 UTF-16 units.
inline constexpr size_t kMaxDeviceInterfaceRecordSize = kDeviceInterfaceHeaderSize + 2 * 32768;

struct DeviceInterfaceRecord {
    InterfaceClassGuid interfaceClass;
    std::wstring path;
};

// The bytes of the record; the size field counts the header and the path with its NUL.
std::vector<uint8_t> encodeDeviceInterfaceRecord(const DeviceInterfaceRecord& record);

// Reads a record of AVAILABLE bytes. Nothing when the bytes are too few for the header, the size
// field is smaller than the header or larger than what is there, the type is not a device
// interface, or the path has no NUL within the size.
std::optional<DeviceInterfaceRecord> decodeDeviceInterfaceRecord(const uint8_t* data, size_t available);

} // namespace nsh::service
