// The button reads of the USB drives.
#include "service/features/UsbButtonReaders.h"

#include "common/device/DeviceEnumeration.h"
#include "common/system/DebugLog.h"
#include "platform/text/Utf8.h"
#include "service/DevicePresence.h"
#include "service/comms/CommandSector.h"
#include "service/comms/JMicronLibrary.h"

namespace {

// The block handed to the bridge is 24 bytes, which must stay above index 19, the last byte
// readButton sets. The answer is 2 bytes, joined into one 16-bit word.
constexpr size_t kBlockLength = 24;
constexpr size_t kAnswerLength = 2;
// Only the low three bits count: 7 is held and 6 released, so bit 0 tells them apart once the two
// above it are set. Other patterns read as not held.
constexpr uint16_t kButtonBits = 0x07;
constexpr uint16_t kHeld = 0x07;
constexpr uint16_t kReleased = 0x06;

} // namespace

// Looks nothing up: the first readButton does. The library is kept by reference and must outlive
// the reader.
ZephyrButtonReader::ZephyrButtonReader(const JMicronLibrary& library, std::string devicePath, std::string deviceId)
    : m_library(library), m_devicePath(std::move(devicePath)), m_deviceId(std::move(deviceId))
{
}

void ZephyrButtonReader::findBridgeDrive()
{
    // Read before the lists, so that a change made while they are read is seen by the next look.
    std::optional<nsh::device::TopologyStamp> stamp = nsh::device::topologyStamp();
    // The lists are read before the lock is taken, so mayRead and lacksDriveLetter on other
    // threads do not wait for the library. Letters are appended and never cleared, which is why
    // readButton comes here only while there are none.
    const bool listed = appendBridgeLetters();
    std::lock_guard lock(m_letterlessLock);
    m_letterlessAt = m_driveLetters.empty() ? stamp : std::nullopt;
    // Lists that could not be read say nothing of the letters.
    m_letterless = listed && m_driveLetters.empty();
}

bool ZephyrButtonReader::appendBridgeLetters()
{
    std::optional<std::vector<BridgeEntry>> entries = readBridgeEntries(m_library);
    if (!entries)
        return false;
    uint32_t product = 0, vendor = 0;
    vidPidOfDisk(nsh::text::fromUtf8Lenient(m_devicePath), product, vendor);
    // The entries carry their ids as text, so the numbers from the disk's path are put in the same
    // form to compare.
    std::string productText = bridgeIdText(product), vendorText = bridgeIdText(vendor);
    for (const BridgeEntry& entry : *entries) {
        if (entry.text.empty())
            continue;
        std::optional<BridgeIds> ids = parseBridgeIds(entry.text);
        if (!ids)
            continue;
        logMessage("PID\t\t:%s\n", ids->product.c_str());
        logMessage("VID\t\t: %s\n", ids->vendor.c_str());
        // The serial tells two drives of the same model apart. An entry without a letter is passed
        // over, since the letter is what the button command is addressed to.
        if (ids->product == productText && ids->vendor == vendorText && ids->serial == m_deviceId && entry.driveLetter != 0)
            m_driveLetters += entry.driveLetter;
    }
    return true;
}

bool ZephyrButtonReader::readButton()
{
    unsigned char block[kBlockLength] = {1, 0, 0, 0, 2, 0, 0, 0};
    block[19] = 0xFF;
    if (m_driveLetters.empty()) {
        // This check keeps a polled button from reading the library's lists on each call while no
        // disk or letter has changed.
        if (!mayRead())
            return false;
        findBridgeDrive();
    }
    AtacbExecuteFunction execute = m_library.atacbExecute();
    if (m_driveLetters.empty() || execute == nullptr)
        return false;
    unsigned char answer[kAnswerLength] = {};
    // A result of 0 is a failure, and the answer is then not looked at.
    if (execute(m_driveLetters[0], block, answer, static_cast<int>(kAnswerLength), 0) == 0)
        return false;
    // The first byte is the low one: 07h and 01h make 0107h, whose low three bits are 7, so held.
    uint16_t word = static_cast<uint16_t>(answer[0] | (answer[1] << 8));
    switch (word & kButtonBits) {
    case kHeld:
        logMessage("Button Pushed!!!");
        return true;
    case kReleased:
        logMessage("Button off");
        return false;
    default:
        return false;
    }
}

bool ZephyrButtonReader::mayRead() const
{
    std::lock_guard lock(m_letterlessLock);
    // Without a stored stamp a read is allowed. With one, a present topology that differs or
    // cannot be had allows it too.
    return !m_letterlessAt || nsh::device::topologyStamp() != m_letterlessAt;
}

bool ZephyrButtonReader::lacksDriveLetter() const
{
    std::lock_guard lock(m_letterlessLock);
    return m_letterless;
}

bool readComboButton(DeviceOpener& opener, const std::string& devicePath)
{
    // Polled every period: the open goes with the command's write and the close with its read.
    std::unique_ptr<OpenedDevice> device = opener.openDeviceForRequests(devicePath);
    if (!device)
        return false;
    std::optional<CommandSector> answer =
        exchangeCommandSector(*device, CdbForm::Combo, CommandSector::request(CommandGroup::Button), true);
    return answer && (*answer)[CommandSector::kPayload] != 0;
}
