// The device-interface record: encoding, bounded decoding, and the class's text form.
#include "platform/service/DeviceBroadcast.h"

#include "platform/text/Hex.h"

#include <cstdio>
#include <cstring>

namespace nsh::service {

namespace {

// Converts a device-interface record to and from a byte layout with little-endian numbers and a
// zero-ended UTF-16 path, and a class GUID to and from text. The encoder sizes the whole buffer
// first, since the put helpers write at given offsets without growing it. The decoder checks the
// announced size against the bytes available before it reads any further field, and gives nothing
// when the size, the device type or the path's ending is wrong.
void putU32(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void putU16(std::vector<uint8_t>& out, size_t at, uint16_t v)
{
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint32_t getU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t getU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

std::string InterfaceClassGuid::toString() const
{
    char text[40];
    // 38 characters and the ending zero fit in the 40 bytes. The fourth group is the first two
    // bytes of data4.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return text;
}

std::optional<InterfaceClassGuid> InterfaceClassGuid::fromString(std::string_view text)
{
    // Braces are optional but must come as a pair; what is left has 36 characters.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    uint8_t bytes[16];
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        int high = text::hexDigitValue(text[i]);
        int low = text::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[n++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    InterfaceClassGuid guid;
    // The text shows the highest byte first, so 12345678 gives data1 0x12345678; the record stores
    // the same number lowest byte first.
    guid.data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid.data4.data(), bytes + 8, 8);
    return guid;
}

std::vector<uint8_t> encodeDeviceInterfaceRecord(const DeviceInterfaceRecord& record)
{
    std::u16string units;
    for (wchar_t c : record.path) {
        auto cp = static_cast<uint32_t>(c);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // U+1F600 leaves 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
            cp -= 0x10000;
            units += static_cast<char16_t>(0xD800 + (cp >> 10));
            units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            units += static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp);
        }
    }
    units += u'\0';
    size_t size = kDeviceInterfaceHeaderSize + units.size() * 2;
    std::vector<uint8_t> out(size < kDeviceInterfaceFilterSize ? kDeviceInterfaceFilterSize : size, 0);
    // The announced size counts the path with its zero but not the padding that a short record
    // gets up to kDeviceInterfaceFilterSize. Bytes 8 to 11 stay zero.
    putU32(out, 0, static_cast<uint32_t>(size));
    putU32(out, 4, kDeviceTypeDeviceInterface);
    putU32(out, 12, record.interfaceClass.data1);
    putU16(out, 16, record.interfaceClass.data2);
    putU16(out, 18, record.interfaceClass.data3);
    std::memcpy(out.data() + 20, record.interfaceClass.data4.data(), 8);
    for (size_t i = 0; i < units.size(); ++i)
        putU16(out, kDeviceInterfaceHeaderSize + 2 * i, units[i]);
    return out;
}

std::optional<DeviceInterfaceRecord> decodeDeviceInterfaceRecord(const uint8_t* data, size_t available)
{
    if (data == nullptr || available < kDeviceInterfaceHeaderSize)
        return std::nullopt;
    uint32_t size = getU32(data);
    // At least one unit must follow the header, if only the ending zero.
    if (size < kDeviceInterfaceHeaderSize + 2 || size > available || size > kMaxDeviceInterfaceRecordSize)
        return std::nullopt;
    if (getU32(data + 4) != kDeviceTypeDeviceInterface)
        return std::nullopt;
    DeviceInterfaceRecord record;
    record.interfaceClass.data1 = getU32(data + 12);
    record.interfaceClass.data2 = getU16(data + 16);
    record.interfaceClass.data3 = getU16(data + 18);
    std::memcpy(record.interfaceClass.data4.data(), data + 20, 8);
    bool ended = false;
    for (size_t at = kDeviceInterfaceHeaderSize; at + 1 < size; at += 2) {
        uint32_t unit = getU16(data + at);
        if (unit == 0) {
            ended = true;
            break;
        }
        // The second half is read only if it lies wholly inside the record. 0xD83D and 0xDE00 join
        // to 0x10000 + 0xF400 + 0x200 = 0x1F600, and the extra step skips the second half.
        if (unit >= 0xD800 && unit <= 0xDBFF && at + 3 < size) {
            uint32_t low = getU16(data + at + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                record.path += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                at += 2;
                continue;
            }
        }
        // A surrogate without its partner becomes U+FFFD.
        record.path += static_cast<wchar_t>(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
    }
    // A path that runs to the end without a zero is refused; bytes after the zero are ignored.
    if (!ended)
        return std::nullopt;
    return record;
}

} // namespace nsh::service
