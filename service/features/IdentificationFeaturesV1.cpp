// IdentificationFeaturesV1 on the k7 operation set.
#include "service/features/IdentificationFeaturesV1.h"

#include "common/system/DebugLog.h"
#include "service/comms/K7Comms.h"
#include "service/comms/NemroOperations.h"
#include "service/features/K7FeatureSupport.h"

#include <cstdio>
#include <cstring>

// Reads a k7 drive's identity, name and capacity through one comms device that the object owns,
// which may be null. The identity is fetched on the first getter call that needs it and then kept
// under a mutex, while the name and capacity are asked for on each call. Without a device the
// getters give empty texts, zeros or "unknown"; only the disk number still works, as it comes from
// the path.
IdentificationFeaturesV1::IdentificationFeaturesV1(DispatcherRoot& root, const std::string& devicePath,
                                                   DeviceOperator& owner)
    : IdentificationFeaturesV1(
        root, devicePath, owner,
        k7features::commsDeviceFor(devicePath, "IdentificationFeaturesV1::IdentificationFeaturesV1"))
{
}

IdentificationFeaturesV1::IdentificationFeaturesV1(DispatcherRoot& root, const std::string& devicePath,
                                                   DeviceOperator& owner,
                                                   std::unique_ptr<calsemi::CommsCapableDevice> device)
    : IdentificationFeatures(root, owner), m_devicePath(devicePath), m_device(std::move(device))
{
}

// The lock is held during the drive's answer, so getters called at the same time wait for one
// request instead of sending their own. It is released on return, which the getters rely on: they
// take the same non-recursive mutex again to copy their field.
void IdentificationFeaturesV1::identify() const
{
    std::lock_guard lock(m_identityLock);
    if (m_identified || !m_device)
        return;
    NemroOperationIdentify op;
    if (!m_device->sendOperation(op)) {
        logMessage("Could not send IdentifyOperation");
        return;
    }
    if (!op.isValid()) {
        logMessage("IdentificationFeaturesV1::identify: the identification answer is not valid; asked again later");
        return;
    }
    m_productId = op.productId();
    m_vendorId = op.vendorId();
    std::string text = op.text();
    size_t maker = text.find("Nemro");
    // Cuts the five letters of the maker's name; the blank left behind goes with the trimming, so
    // "Nemro Disk" becomes " Disk" and then "Disk".
    if (maker != std::string::npos)
        text.erase(maker, 5);
    m_productName = k7features::trimmed(text);
    char serial[24];
    // Upper-case hexadecimal without leading zeros, so 0x0A1B gives "A1B". A 64-bit value needs at
    // most 16 digits and the terminator, which fits the 24 bytes.
    std::snprintf(serial, sizeof serial, "%llX", static_cast<unsigned long long>(op.uniqueId()));
    m_serialNumber = serial;
    // Set last, so that every early return above leaves the identity unknown and the next getter
    // asks again.
    m_identified = true;
}

std::string IdentificationFeaturesV1::serialNumber() const
{
    identify();
    std::lock_guard lock(m_identityLock);
    return m_serialNumber;
}

std::string IdentificationFeaturesV1::productName()
{
    identify();
    std::lock_guard lock(m_identityLock);
    return m_productName;
}

uint16_t IdentificationFeaturesV1::productId() const
{
    identify();
    std::lock_guard lock(m_identityLock);
    return m_productId;
}

uint16_t IdentificationFeaturesV1::vendorId()
{
    identify();
    std::lock_guard lock(m_identityLock);
    return m_vendorId;
}

std::string IdentificationFeaturesV1::interfaceName()
{
    switch (m_device ? m_device->interfaceType() : calsemi::kInterfaceUnknown) {
    case calsemi::kInterfaceFirewire:
        return "firewire";
    case calsemi::kInterfaceUsb:
        return "usb";
    case calsemi::kInterfaceEsata:
        return "esata";
    default:
        return "unknown";
    }
}

std::string IdentificationFeaturesV1::deviceName()
{
    if (!m_device)
        return {};
    NemroOperationGetDeviceName read;
    if (!m_device->sendOperation(read))
        return {};
    std::optional<std::string> stored = read.name();
    std::string name = k7features::trimmed(stored.value_or("").substr(0, kNameShown));
    // Only a valid answer holding a blank name goes on to the replacement below; a failed reading
    // must not overwrite a name that the drive may still hold.
    if (!name.empty() || !read.isValid() || !stored)
        return name;
    std::string product = productName();
    if (product.empty())
        return {};
    setDeviceName(product);
    NemroOperationGetDeviceName again;
    if (!m_device->sendOperation(again))
        return {};
    return again.name().value_or("");
}

bool IdentificationFeaturesV1::setDeviceName(const std::string& name)
{
    if (!m_device)
        return false;
    std::array<uint8_t, NemroOperationSetDeviceName::kNameLength> buffer{};
    // The buffer starts zeroed and at most 63 of its 64 bytes are filled, so the stored name keeps
    // a terminating zero; a longer name is cut.
    std::memcpy(buffer.data(), name.data(), std::min(name.size(), kNameWritten));
    NemroOperationSetDeviceName op(buffer);
    return m_device->sendOperation(op) && op.isValid();
}

uint64_t IdentificationFeaturesV1::deviceSize()
{
    return m_device ? m_device->capacitySectors() * 512 : 0;
}

int32_t IdentificationFeaturesV1::diskNumber()
{
    return diskNumberOfDevicePath(m_devicePath);
}
