// Identity of the USB drives from their paths, the bridge library's lists and the command sector.
#include "service/features/UsbIdentificationFeatures.h"

#include "common/device/DeviceEnumeration.h"
#include "common/system/DebugLog.h"
#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceClasses.h"
#include "platform/device/LogicalDrives.h"
#include "platform/system/AnsiCodePage.h"
#include "platform/text/Utf8.h"
#include "service/DeviceOperator.h"
#include "service/DevicePresence.h"
#include "service/comms/CommandSector.h"
#include "service/comms/JMicronLibrary.h"

#include <cstdio>
#include <cstring>

namespace {

std::string narrow(const std::wstring& text)
{
    return nsh::text::toUtf8(text);
}

// Four hexadecimal digits as a number; 0 when they are not.
uint16_t hexNumber(const std::string& text)
{
    // Each digit shifts the value by four bits: "103D" goes 1, 16, 259, 4157, which is 103Dh.
    // Empty text gives 0, and text longer than four digits keeps only its low 16 bits.
    uint32_t value = 0;
    for (char c : text) {
        int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (digit < 0)
            return 0;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return static_cast<uint16_t>(value);
}

// Byte offsets in the answer to the identification request. The fields are packed: the serial's 8
// bytes run from 21 to 28, right before the interface byte at 29, and the name starts at 30.
constexpr size_t kIdVendor = 16;
constexpr size_t kIdProduct = 19;
constexpr size_t kIdSerial = 21;
constexpr size_t kIdSerialLength = 8;
constexpr size_t kIdInterface = 29;
constexpr size_t kIdName = 30;
// Bit 7 of the interface byte, which also carries the interface number in its low three bits, so
// each reader masks out its own part.
constexpr uint8_t kNameStoredBit = 0x80;
constexpr uint16_t kBridgeVendorWord = 0x7E52;
constexpr uint16_t kNemroVendorId = 0x3A5C;

} // namespace

// Does not call identify: it is pure virtual here, and the derived part does not exist yet. Each
// version calls its own from its constructor.
UsbIdentificationFeatures::UsbIdentificationFeatures(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener)
    : IdentificationFeatures(root, owner), m_opener(opener), m_devicePath(owner.devicePath())
{
}

// The getters come through here before they return a cached field. V3 and V6 leave the flag unset
// when they fail, so a drive that did not answer at construction can still be identified by a
// later getter.
void UsbIdentificationFeatures::identifyOnce() const
{
    if (!m_identified)
        identify();
}

std::string UsbIdentificationFeatures::serialNumber() const
{
    identifyOnce();
    return m_serialNumber;
}

std::string UsbIdentificationFeatures::interfaceName()
{
    identifyOnce();
    return m_interfaceName;
}

std::string UsbIdentificationFeatures::productName()
{
    identifyOnce();
    return m_productName;
}

uint16_t UsbIdentificationFeatures::productId() const
{
    identifyOnce();
    return m_productId;
}

uint16_t UsbIdentificationFeatures::vendorId()
{
    identifyOnce();
    return m_vendorId;
}

bool UsbIdentificationFeatures::setDeviceName(const std::string& name)
{
    // The windows send a typed name in its narrow (ANSI) form: the label gets its characters, not
    // the bytes read as UTF-8.
    return nsh::device::setVolumeLabel(nsh::text::fromUtf8Lenient(m_devicePath), nsh::system::utf8OrAnsiToWide(name));
}

uint64_t UsbIdentificationFeatures::deviceSize()
{
    std::unique_ptr<OpenedDevice> device = m_opener.openDevice(m_devicePath);
    uint64_t length = 0;
    uint32_t returned = 0;
    // An answer shorter than the 8-byte length counts as a failure, so a partly filled number is
    // never returned.
    if (!device || !device->control(nsh::device::kIoctlDiskGetLengthInfo, nullptr, 0, &length, sizeof length, &returned, nullptr)
        || returned < sizeof length)
        return 0;
    return length;
}

int32_t UsbIdentificationFeatures::diskNumber()
{
    std::unique_ptr<OpenedDevice> device = m_opener.openDevice(m_devicePath);
    // The answer is three 32-bit fields: device type, device number and partition number. The
    // first 8 bytes are enough, as only the second field is used. Failure is -1 because 0 is a
    // valid disk number.
    uint32_t number[3] = {};
    uint32_t returned = 0;
    if (!device || !device->control(nsh::device::kIoctlStorageGetDeviceNumber, nullptr, 0, number, sizeof number, &returned, nullptr)
        || returned < 8)
        return -1;
    return static_cast<int32_t>(number[1]);
}

// ---- V3 ------------------------------------------------------------------------------------------

IdentificationFeaturesV3::IdentificationFeaturesV3(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener,
                                                   const JMicronLibrary& library)
    : UsbIdentificationFeatures(root, owner, opener), m_library(library)
{
    m_interfaceName = "USB";
    // Runs this class's identify, and only after m_library is bound, which identify reads. If it
    // fails the object still stands, and the getters try again.
    identify();
}

void IdentificationFeaturesV3::identify() const
{
    std::optional<std::vector<BridgeEntry>> entries = readBridgeEntries(m_library);
    // Leaves the cache and the flag as they were, so the next getter reads the lists again.
    if (!entries)
        return;
    std::wstring path = nsh::text::fromUtf8Lenient(m_devicePath);
    uint32_t product = 0, vendor = 0;
    vidPidOfDisk(path, product, vendor);
    // The serial number is cut from the parent's path, not from the disk's own path or the
    // library's entry.
    std::string parent = narrow(parentDiskPath(path));
    logMessage("pid :%x, vid :%x", product, vendor);
    std::string productText = bridgeIdText(product), vendorText = bridgeIdText(vendor);
    for (const BridgeEntry& entry : *entries) {
        std::optional<BridgeIds> ids = entry.text.empty() ? std::nullopt : parseBridgeIds(entry.text);
        // Product and vendor must both match; the serial is not compared here. The loop goes on
        // after a match, but further matches write the same values, since these come from the ids
        // just compared and from the drive's own path.
        if (!ids || ids->product != productText || ids->vendor != vendorText)
            continue;
        m_productId = hexNumber(ids->product);
        m_vendorId = hexNumber(ids->vendor);
        m_productName = "USB2.0";
        size_t pid = parent.rfind("PID_");
        // "PID_" is 4 characters, the id 4 more and the separator 1, so the serial starts 9 after
        // the match: in "PID_103F#0123456789AB" it is "0123456789AB". At most 12 characters are
        // taken. A path without the mark, or ending before that point, gives an empty serial, and
        // the drive still counts as identified.
        m_serialNumber = pid == std::string::npos || pid + 9 >= parent.size() ? std::string() : parent.substr(pid + 9, 12);
        m_identified = true;
    }
}

// ---- V5 ------------------------------------------------------------------------------------------

namespace {

// One row of the product table. The product name goes into the cache at identification, while the
// device name is looked up by id each time it is asked for.
struct UsbProduct {
    uint16_t id;
    const char* productName;
    const char* deviceName;
};

constexpr UsbProduct kUsb3Products[] = {
    {0x103D, "USB3.0", "Nemro k7"},           {0x103E, "USB3.0", "Nemro Tough"},
    {0x103F, "USB3.0", "Nemro Lumen Desktop"}, {0x1040, "USB3.0", "Nemro Lumen Mobile"},
    {0x1041, "USB3.0", "Nemro Pipit"},         {0x1042, "USB3.0", "Nemro Parvo"},
    {0x1051, "USB3.0", "Nemro Tough Mini"},    {0x1052, "V'5140 USB 3.0", "Vector Design"},
    {0x1053, "V'5150 USB 3.0", "Vector Design"}, {0x1057, "USB3.0", "Nemro Pipit"},
    {0x1058, "V'5141 USB 2.0", "Vector Design"}, {0x1059, "V'5151 USB 2.0", "Vector Design"},
};

// Null for an id that is not in the table, so callers must test it; both turn it into an empty
// name. For 103Eh it finds "USB3.0" and "Nemro Tough".
const UsbProduct* usb3Product(uint16_t id)
{
    for (const UsbProduct& p : kUsb3Products)
        if (p.id == id)
            return &p;
    return nullptr;
}

} // namespace

IdentificationFeaturesV5::IdentificationFeaturesV5(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener)
    : UsbIdentificationFeatures(root, owner, opener)
{
    m_interfaceName = "USB";
    // Set before the only attempt, as identify does not set it here. The getters therefore never
    // repeat the search through the disks, and a serial not found now stays empty.
    m_identified = true;
    identify();
}

void IdentificationFeaturesV5::identify() const
{
    std::wstring path = nsh::text::fromUtf8Lenient(m_devicePath);
    uint32_t product = 0, vendor = 0;
    vidPidOfDisk(path, product, vendor);
    // The ids start at 0 and are cut to 16 bits, the width of the table's keys.
    m_productId = static_cast<uint16_t>(product);
    m_vendorId = static_cast<uint16_t>(vendor);
    const UsbProduct* known = usb3Product(m_productId);
    m_productName = known ? known->productName : "";
    DeviceInfoSet disks = DeviceInfoSet::presentInterfaces(nsh::device::kDiskInterfaceClass);
    nsh::device::DeviceInterface disk;
    // Walks the present disk interfaces until there are no more, and takes the serial from the
    // instance identifier of the one whose path equals the drive's. The paths are compared as they
    // stand, so a different spelling would not match.
    for (size_t i = 0; disks.interfaceAt(i, disk); ++i)
        if (interfacePathOfDevInst(disk.devInst, nsh::device::kDiskInterfaceClass) == path)
            m_serialNumber = narrow(lastInstanceIdSegment(disk.devInst));
}

std::string IdentificationFeaturesV5::deviceName()
{
    const UsbProduct* known = usb3Product(productId());
    return known ? known->deviceName : "";
}

// ---- V6 ------------------------------------------------------------------------------------------

IdentificationFeaturesV6::IdentificationFeaturesV6(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener)
    : UsbIdentificationFeatures(root, owner, opener)
{
    // Asks the drive at once. If it cannot be opened or does not answer, the getters ask again.
    identify();
}

void IdentificationFeaturesV6::identify() const
{
    std::unique_ptr<OpenedDevice> device = m_opener.openDevice(m_devicePath);
    if (!device)
        return;
    std::optional<CommandSector> answer =
        exchangeCommandSector(*device, CdbForm::Combo, CommandSector::request(CommandGroup::Identification));
    if (!answer)
        return;
    uint16_t vendorWord = answer->word(kIdVendor);
    // The vendor id is set only for this one word. With another word it keeps its earlier value, 0
    // at first.
    if (vendorWord == kBridgeVendorWord)
        m_vendorId = kNemroVendorId;
    m_productId = answer->word(kIdProduct);
    // The mask drops the stored-name bit: 82h gives 2, eSATA. Values 3 to 7 leave the interface
    // name as it was.
    switch ((*answer)[kIdInterface] & 0x07) {
    case 0:
        m_interfaceName = "USB";
        break;
    case 1:
        m_interfaceName = "FireWire";
        break;
    case 2:
        m_interfaceName = "eSATA";
        break;
    default:
        break;
    }
    switch (m_productId) {
    case 0x104B:
        m_productName = "Nemro Tough Triple";
        break;
    case 0x104C:
        m_productName = "Nemro k7 Tetra";
        break;
    case 0x104D:
        m_productName = "Nemro Bay2 Tetra";
        break;
    case 0x1050:
        m_productName = "Nemro Bay4 Tetra";
        break;
    case 0x105A:
        m_productName = "Nemro k7 Tetra v2B";
        break;
    default:
        // An unknown product has an empty name but is still identified, with its id and serial.
        m_productName.clear();
        break;
    }
    m_serialNumber = answer->text(kIdSerial, kIdSerialLength);
    // Set last, so that the early returns above leave the identity to be asked for again.
    m_identified = true;
}

std::string IdentificationFeaturesV6::deviceName()
{
    std::unique_ptr<OpenedDevice> device = m_opener.openDevice(m_devicePath);
    if (!device)
        return {};
    std::optional<CommandSector> answer =
        exchangeCommandSector(*device, CdbForm::Combo, CommandSector::request(CommandGroup::Identification));
    // A failed exchange and a drive with no stored name look the same to the caller: an empty
    // name.
    if (!answer || ((*answer)[kIdInterface] & kNameStoredBit) == 0)
        return {};
    return answer->text(kIdName, kNameLength);
}

bool IdentificationFeaturesV6::setDeviceName(const std::string& name)
{
    std::unique_ptr<OpenedDevice> device = m_opener.openDevice(m_devicePath);
    if (!device)
        return false;
    // Sub-command 1 stores the name, while the reads above send the same group without naming a
    // sub-command.
    CommandSector request = CommandSector::request(CommandGroup::Identification, 1);
    // In the request the flag sits in byte 15, just before the name at 16; in the answer the same
    // bit is in byte 29, just before the name at 30.
    request[15] = kNameStoredBit;
    request.setText(CommandSector::kPayload, kNameLength, name);
    std::optional<CommandSector> answer = exchangeCommandSector(*device, CdbForm::Combo, request);
    // A completed exchange is not enough: the drive must also give the sub-command back.
    return answer && (*answer)[CommandSector::kSubCommand] == 1;
}
