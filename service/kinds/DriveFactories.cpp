// The five factories: the decision from the path and the USB identifiers, then the question to the
// drive itself (filter driver, bridge library or command sector).
#include "service/kinds/DriveKinds.h"

#include "common/device/DeviceEnumeration.h"
#include "common/device/NarrowText.h"
#include "common/system/DebugLog.h"
#include "service/IniFile.h"
#include "service/ServiceContext.h"
#include "service/ServiceDataFolder.h"
#include "service/TraceFile.h"
#include "service/comms/CommandSector.h"
#include "service/comms/JMicronLibrary.h"
#include "service/comms/K7Comms.h"
#include "service/comms/NemroOperations.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

// Works out which kind of drive a disk path belongs to and builds the operator for it. Each
// canHandle first narrows by path or USB identifiers and then puts a question to the drive or the
// bridge library; newOperator then builds the operator for a path that was accepted. The factories
// share one DiskParentCache through their copied backends: the k7 check refreshes it and the later
// checks reuse its answer, so the claim order matters. The zephyr factory also carries the matched
// serial from canHandle to newOperator, so those two calls must follow each other for the same
// path.
constexpr const char* kUsbPrefix = "\\\\?\\USB";
constexpr const char* kSbp2Prefix = "\\\\?\\SBP2";

// Case counts, and a text shorter than the prefix simply compares unequal, so no length check is
// needed first.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The path opened for one probe, shared with every other user of the disk.
template <typename Probe>
bool probeOpened(ServiceContext& context, const std::string& path, Probe probe)
{
    // The device stays open just for the probe and is closed when this function returns, so a
    // probe must not keep the reference. A disk that cannot be opened counts as not being of the
    // kind asked about.
    std::unique_ptr<OpenedDevice> device = context.opener.openDevice(path);
    if (!device)
        return false;
    return probe(*device);
}

} // namespace

std::unique_ptr<calsemi::CommsCapableDevice> KindBackends::commsDevice(const std::string& devicePath) const
{
    return makeCommsDevice ? makeCommsDevice(devicePath) : createCommsDevice(devicePath);
}

const JMicronLibrary& KindBackends::bridgeLibrary() const
{
    // A library set in the backends is borrowed, not owned: it has to outlive each factory that
    // holds a copy of them.
    return library != nullptr ? *library : JMicronLibrary::process();
}

namespace drivekinds {

std::set<uint32_t> readZephyrProductIds(const std::filesystem::path& file)
{
    std::set<uint32_t> ids;
    // A list in the service's data folder is read only when the system account wrote it.
    IniFile ini(serviceData::openForReading(file));
    for (const std::string& line : ini.readSection(kProductIdSection)) {
        // As "%x" reads: blanks skipped, an optional 0x, hexadecimal digits up to the first other
        // character; a line with no digit adds nothing.
        size_t i = 0;
        // The carriage return is skipped too, so a line holding nothing else ends up with no
        // digits and adds no id.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        // The prefix is skipped only when a hexadecimal digit follows it: "0x1029" is read from
        // the "1", while "0xg" keeps its "0" and gives the id 0. The size tests come first so that
        // line[i + 2] stays inside the text.
        if (i + 1 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X') && i + 2 < line.size() &&
            std::isxdigit(static_cast<unsigned char>(line[i + 2])))
            i += 2;
        uint64_t value = 0;
        size_t digits = 0;
        for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i, ++digits) {
            char c = line[i];
            // Setting bit 0x20 turns an upper-case letter into its lower-case form, so "B" and "b"
            // both give 11. The loop condition has already ruled out anything but hexadecimal
            // digits.
            unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
            // A number too long for 32 bits keeps its low 32 bits, as the scan does.
            value = ((value << 4) | d) & 0xFFFFFFFFull;
        }
        // The digit count, not the value, decides: a line "0" is a valid id 0, whereas a line
        // without digits also leaves value at 0 but must add nothing.
        if (digits > 0)
            ids.insert(static_cast<uint32_t>(value));
    }
    // The default stands in for an empty result and is not added to a list that was read: a file
    // naming just 1030 leaves 1029 out, so it must list 1029 itself to keep it.
    if (ids.empty())
        ids.insert(kZephyrProduct);
    return ids;
}

std::string modelSegment(const std::string& path)
{
    size_t first = path.find('&');
    if (first == std::string::npos)
        return {};
    size_t second = path.find('&', first + 1);
    if (second == std::string::npos)
        return {};
    // For "a&b&c" the separators are at 1 and 3, which gives one character from position 2, "b".
    // Two adjacent separators give an empty segment.
    return path.substr(first + 1, second - first - 1);
}

std::string bridgeSerialField(const std::string& parentPath)
{
    size_t start = parentPath.find_first_not_of('#');
    if (start == std::string::npos)
        return {};
    std::string text = parentPath.substr(start);
    size_t first = text.find('#');
    // A failed search is passed on as npos instead of being used in the next one, because npos + 1
    // wraps to 0 and would start again at the front of the text.
    size_t second = first == std::string::npos ? first : text.find('#', first + 1);
    size_t third = second == std::string::npos ? second : text.find('#', second + 1);
    if (third == std::string::npos)
        return {};
    // "##a#b#c#d" is first cut to "a#b#c#d"; its separators are at 1, 3 and 5, so the field is
    // "c".
    return text.substr(second + 1, third - second - 1);
}

std::string uniqueIdText(uint64_t id)
{
    // Sixteen digits and the terminator are the longest result for 64 bits, so 24 characters are
    // enough.
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(id));
    return text;
}

} // namespace drivekinds

using namespace drivekinds;

DeviceOperatorFactoryList makeDriveFactories(ServiceContext& context, KindBackends backends)
{
    DeviceOperatorFactoryList list;
    // Each factory gets its own copy of the backends, but the parents pointer in the copies leads
    // to one cache. k7 has to stay first, because its check is the one that forces a fresh lookup
    // for a new arrival.
    list.push_back(std::make_unique<k7EnterpriseOperatorFactory>(context, backends));
    list.push_back(std::make_unique<zephyrMeldOperatorFactory>(context, backends));
    list.push_back(std::make_unique<Usb3ComboDeviceOperatorFactory>(context, backends));
    list.push_back(std::make_unique<Usb3ComboDeviceWithButtonOperatorFactory>(context, backends));
    list.push_back(std::make_unique<Usb3DeviceOperatorFactory>(context, backends));
    return list;
}

const std::string& DiskParentCache::refresh(const std::string& diskPath)
{
    // An empty parent is stored like any other answer, so a disk without one is not searched for
    // again by the later checks. The returned reference is to the cache's own text, which the next
    // refresh overwrites.
    m_diskPath = diskPath;
    m_parent = wideToNarrow(parentDiskPath(narrowToWide(diskPath)));
    m_valid = true;
    return m_parent;
}

const std::string& DiskParentCache::parentOf(const std::string& diskPath)
{
    // The flag is needed beside the path comparison: before the first lookup both texts are empty,
    // and an empty path would otherwise seem to be cached. A match on the path alone cannot tell
    // that another device now sits behind it, hence the forced refresh in the k7 check.
    if (m_valid && m_diskPath == diskPath)
        return m_parent;
    return refresh(diskPath);
}

// As vidPidOfDisk reads them, from the parent found for this arrival.
void KindFactory::readIdentifiers(const std::string& path, uint32_t& productId, uint32_t& vendorId, bool fresh)
{
    const std::string& parent = fresh ? m_backends.parents->refresh(path) : m_backends.parents->parentOf(path);
    // Both are set before parsing, so a disk without a parent reports no identifiers instead of
    // whatever the caller's variables held.
    productId = kNoIdentifier;
    vendorId = kNoIdentifier;
    if (!parent.empty())
        parseVidPid(narrowToWide(parent), productId, vendorId);
}

void KindFactory::traceIdentifiers(TraceFile& trace, const char* prefix, const std::string& path, uint32_t productId,
                                   uint32_t vendorId)
{
    // Written signed, so a missing identifier reads -1.
    trace.line(std::string(prefix) + path + " ( pid : " + std::to_string(static_cast<int32_t>(productId)) +
               " vid : " + std::to_string(static_cast<int32_t>(vendorId)) + " )");
}

// k7: any vendor of ours, none or 0 passes; then the capabilities through the filter driver.
bool k7EnterpriseOperatorFactory::canHandle(const std::string& path, TraceFile& trace)
{
    logMessage("Checking if device is a K7Enterprise");
    uint32_t productId = 0, vendorId = 0;
    // First in claim order: the arrival's parent is looked up here.
    readIdentifiers(path, productId, vendorId, true);
    traceIdentifiers(trace, "Checking if device is a K7Enterprise ", path, productId, vendorId);
    // Only a vendor that is known and foreign is refused here. The product id plays no part in the
    // decision; it is just traced.
    if (vendorId != kNemroVendor && vendorId != 0 && vendorId != kNoIdentifier) {
        trace.line(" this is not a Nemro device");
        return false;
    }
    std::unique_ptr<calsemi::CommsCapableDevice> device = m_backends.commsDevice(path);
    if (!device)
        return false;
    NemroOperationGetCapabilities capabilities;
    bool carried = device->sendOperation(capabilities);
    // The client is released before the result is looked at, on failure as well as success; the
    // answer lives in the operation object.
    device.reset();
    if (!carried)
        return false;
    uint32_t bits = capabilities.capabilityBits();
    // Bits 0 and 1 must be set and bit 2 clear, and the other bits are ignored: 03h and 0Bh pass,
    // 01h and 07h do not.
    return (bits & 0x01) != 0 && (bits & 0x02) != 0 && (bits & 0x04) == 0;
}

std::unique_ptr<DeviceOperator> k7EnterpriseOperatorFactory::newOperator(const std::string& path)
{
    logMessage("This is a K7Enterprise");
    // canHandle has released its own client, so a new one is made for the Identify request.
    std::unique_ptr<calsemi::CommsCapableDevice> device = m_backends.commsDevice(path);
    if (!device) {
        logMessage("Should not happen : could not create commsCapableDevice (%s)\n",
                   "k7EnterpriseOperatorFactory::newOperator");
        return nullptr;
    }
    NemroOperationIdentify identify;
    if (!device->sendOperation(identify))
        logMessage("Should not happen : could not send identify operation (%s)\n",
                   "k7EnterpriseOperatorFactory::newOperator");
    device.reset();
    // Read whatever the answer holds: a failed Identify still gives the drive an operator, "0".
    return std::make_unique<k7Entreprise>(*this, path, uniqueIdText(identify.uniqueId()));
}

// The id file is read once, at construction, so a later edit has no effect on this factory's
// checks.
zephyrMeldOperatorFactory::zephyrMeldOperatorFactory(ServiceContext& context, const KindBackends& backends)
    : KindFactory(context, backends), m_productIds(readZephyrProductIds(context.dataFolder / kProductIdFile))
{
}

// zephyr: our vendor and a listed product, then an entry of the bridge library's lists that
// carries the product, vendor and serial of the USB device behind the disk.
bool zephyrMeldOperatorFactory::canHandle(const std::string& path, TraceFile& trace)
{
    uint32_t productId = 0, vendorId = 0;
    readIdentifiers(path, productId, vendorId);
    // This hits the entry readIdentifiers has just used for the same path, so it costs no second
    // walk over the disks.
    std::string serialField = bridgeSerialField(m_backends.parents->parentOf(path));
    logMessage("pid :%x, vid :%x", productId, vendorId);
    m_pidText = bridgeIdText(productId);
    m_vidText = bridgeIdText(vendorId);
    traceIdentifiers(trace, "Checking if device is a JMicron device ", path, productId, vendorId);
    // The vendor is compared in the text form used for the library's entries. Unlike in the k7
    // check, a vendor of 0 or none does not pass.
    if (m_vidText != "3a5c") {
        trace.line(" this is not a Nemro device");
        return false;
    }
    // Tested before the bridge library is asked, so a disk with an unlisted product causes no
    // library call here.
    if (m_productIds.count(productId) == 0)
        return false;
    std::optional<std::vector<BridgeEntry>> entries = readBridgeEntries(m_backends.bridgeLibrary());
    if (!entries)
        return false;
    for (const BridgeEntry& entry : *entries) {
        if (entry.text.empty())
            continue;
        std::optional<BridgeIds> ids = parseBridgeIds(entry.text);
        // Product and vendor alone would not tell two drives of the same model apart; the serial
        // ties the entry to the disk at this path.
        if (ids && ids->product == m_pidText && ids->vendor == m_vidText && ids->serial == serialField) {
            // Kept for newOperator. A later check that fails leaves this value as it was, so it
            // belongs to the last path accepted.
            m_bridgeSerial = ids->serial;
            return true;
        }
    }
    return false;
}

std::unique_ptr<DeviceOperator> zephyrMeldOperatorFactory::newOperator(const std::string& path)
{
    return std::make_unique<zephyrMeld>(*this, path, m_bridgeSerial);
}

bool Usb3ComboDeviceOperatorFactory::canHandle(const std::string& path, TraceFile& trace)
{
    if (startsWith(path, kUsbPrefix)) {
        uint32_t productId = 0, vendorId = 0;
        readIdentifiers(path, productId, vendorId);
        traceIdentifiers(trace, "Checking if device is a US3 combo device ", path, productId, vendorId);
        // One passing condition is enough: product 104Bh with any vendor, or vendor 3A5Ch or 0
        // with any product. A missing vendor does not pass by itself, as it does for k7.
        if (productId != 0x104B && vendorId != kNemroVendor && vendorId != 0) {
            trace.line(" this is not a Nemro device");
            return false;
        }
    } else if (startsWith(path, kSbp2Prefix)) {
        if (modelSegment(path) != "TOUGH_FW_USB3")
            return false;
    } else {
        return false;
    }
    // The identifier tests of the two combo factories overlap, since vendor 3A5Ch passes both.
    // They run the same V6 match with opposite flags, false here and true for the kind with a
    // button.
    return probeOpened(m_context, path, [](OpenedDevice& device) { return matchesBridgeFlagsV6(device, false); });
}

std::unique_ptr<DeviceOperator> Usb3ComboDeviceOperatorFactory::newOperator(const std::string& path)
{
    // The id is looked up from the path, so nothing has to be carried over from canHandle as in
    // the zephyr factory.
    return std::make_unique<Usb3ComboDevice>(*this, path, wideToNarrow(usbSerialOfDisk(path)));
}

// Every path that is neither USB nor FireWire is probed too: a combo drive on eSATA answers it.
bool Usb3ComboDeviceWithButtonOperatorFactory::canHandle(const std::string& path, TraceFile& trace)
{
    if (startsWith(path, kUsbPrefix)) {
        uint32_t productId = 0, vendorId = 0;
        readIdentifiers(path, productId, vendorId);
        traceIdentifiers(trace, "Checking if device is a USB3 combo device with button", path, productId, vendorId);
        if (productId != 0x104C && productId != 0x105A && vendorId != kNemroVendor && vendorId != 0) {
            trace.line(" this is not a Nemro device");
            return false;
        }
    } else if (startsWith(path, kSbp2Prefix)) {
        std::string model = modelSegment(path);
        if (model != "K7_TETRA_V3" && model != "K7_TETRA_V2B_USB2")
            return false;
    }
    return probeOpened(m_context, path, [](OpenedDevice& device) { return matchesBridgeFlagsV6(device, true); });
}

std::unique_ptr<DeviceOperator> Usb3ComboDeviceWithButtonOperatorFactory::newOperator(const std::string& path)
{
    return std::make_unique<Usb3ComboDeviceWithButton>(*this, path, wideToNarrow(usbSerialOfDisk(path)));
}

bool Usb3DeviceOperatorFactory::canHandle(const std::string& path, TraceFile& trace)
{
    if (!startsWith(path, kUsbPrefix))
        return false;
    uint32_t productId = 0, vendorId = 0;
    readIdentifiers(path, productId, vendorId);
    traceIdentifiers(trace, "Checking if device is a USB3 device ", path, productId, vendorId);
    static constexpr uint32_t kProducts[] = {0x1040, 0x1041, 0x1042, 0x1051, 0x1052, 0x1053, 0x1057, 0x1058, 0x1059};
    bool listed = std::find(std::begin(kProducts), std::end(kProducts), productId) != std::end(kProducts);
    // A listed product passes with any vendor and vendor 3A5Ch with any product. Vendor 0 is no
    // pass here: product 1041h with vendor 0 goes on to the probe, product 1234h with vendor 0 is
    // refused.
    if (!listed && vendorId != kNemroVendor) {
        trace.line(" this is not a Nemro device");
        return false;
    }
    return probeOpened(m_context, path, [](OpenedDevice& device) { return matchesBridgeFlagsV5(device, false); });
}

std::unique_ptr<DeviceOperator> Usb3DeviceOperatorFactory::newOperator(const std::string& path)
{
    return std::make_unique<Usb3Device>(*this, path, wideToNarrow(usbSerialOfDisk(path)));
}
