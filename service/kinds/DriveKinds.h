// The five kinds of drive the service serves: their factories, asked in claim order, and the
// operators they build, each with its feature versions, start-up work and button action.
#pragma once

#include "service/DeviceOperator.h"
#include "service/DeviceOperatorFactory.h"
#include "service/comms/CommsCapableDevice.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

class EcoManagementFeatures;
class IdentificationFeatures;
class JMicronLibrary;
class LockFeatures;
class UserFeatures;

// The parent device of a disk (the USB device behind it) as one arrival's checks read it. Finding
// it walks every disk of the machine, so the first factory in claim order looks it up afresh and
// the others take its answer for the same path.
class DiskParentCache {
public:
    const std::string& refresh(const std::string& diskPath);
    // The parent found last when it was found for DISK_PATH, else looked up afresh.
    const std::string& parentOf(const std::string& diskPath);

private:
    bool m_valid = false;
    std::string m_diskPath;
    std::string m_parent;
};

// What the kinds reach beside the service's context: the k7 drives' filter-driver client (one per
// feature and per probe) and the USB bridge library of the zephyr drives.
struct KindBackends {
    using CommsMaker = std::function<std::unique_ptr<calsemi::CommsCapableDevice>(const std::string& devicePath)>;
    // Empty: the filter driver's per-disk path of the machine.
    CommsMaker makeCommsDevice;
    // Null: the process's table, filled at start-up.
    const JMicronLibrary* library = nullptr;
    // Shared by every factory made from these backends.
    std::shared_ptr<DiskParentCache> parents = std::make_shared<DiskParentCache>();

    std::unique_ptr<calsemi::CommsCapableDevice> commsDevice(const std::string& devicePath) const;
    const JMicronLibrary& bridgeLibrary() const;
};

namespace drivekinds {

inline constexpr uint16_t kNemroVendor = 0x3A5C;
inline constexpr uint32_t kNoIdentifier = 0xFFFFFFFF;
inline constexpr const char* kStorageHubAction = "com.nemro.EventsActions.storagehub";
// The optional file of extra zephyr product ids (section "meld", one hexadecimal id a line), in
// the all-users data folder.
inline constexpr const char* kProductIdFile = "productids.ini";
inline constexpr const char* kProductIdSection = "meld";
inline constexpr uint32_t kZephyrProduct = 0x1029;

// The product ids a "meld" section gives: every line that starts, after blanks, with a hexadecimal
// number (an optional 0x before it); {0x1029} when none does or the file is missing.
std::set<uint32_t> readZephyrProductIds(const std::filesystem::path& file);

// The model segment of a path: the text between its first and second "&"; empty without both.
std::string modelSegment(const std::string& path);
// The bridge serial field of a parent path: leading "#" removed, the text after its second "#" up
// to its third; empty with fewer than three.
std::string bridgeSerialField(const std::string& parentPath);
// The upper-case hexadecimal form of ID without leading zeros ("0" for 0).
std::string uniqueIdText(uint64_t id);

} // namespace drivekinds

// The factories in claim order: k7, zephyr, combo, combo with button, Usb3.
DeviceOperatorFactoryList makeDriveFactories(ServiceContext& context, KindBackends backends = {});

// The kind factories' common part: the context and backends their operators are built on.
class KindFactory : public DeviceOperatorFactory {
public:
    KindFactory(ServiceContext& context, const KindBackends& backends) : m_context(context), m_backends(backends) {}
    ServiceContext& context() { return m_context; }
    const KindBackends& backends() const { return m_backends; }

protected:
    // The first trace line of a check, "PREFIX" PATH " ( pid : P vid : V )", with the identifiers
    // of the USB device behind the disk (-1 when there is none).
    void traceIdentifiers(TraceFile& trace, const char* prefix, const std::string& path, uint32_t productId,
                          uint32_t vendorId);
    // The product and vendor identifiers of the USB device behind the disk at PATH, both -1 when
    // it has none; FRESH looks the parent up again instead of taking the arrival's.
    void readIdentifiers(const std::string& path, uint32_t& productId, uint32_t& vendorId, bool fresh = false);

    ServiceContext& m_context;
    KindBackends m_backends;
};

class k7EnterpriseOperatorFactory : public KindFactory {
public:
    using KindFactory::KindFactory;
    bool canHandle(const std::string& path, TraceFile& trace) override;
    std::unique_ptr<DeviceOperator> newOperator(const std::string& path) override;
    std::string deviceType() const override { return "k7Entreprise"; }
};

class zephyrMeldOperatorFactory : public KindFactory {
public:
    // Reads the product ids from the product-id file of the context's data folder.
    zephyrMeldOperatorFactory(ServiceContext& context, const KindBackends& backends);
    bool canHandle(const std::string& path, TraceFile& trace) override;
    std::unique_ptr<DeviceOperator> newOperator(const std::string& path) override;
    std::string deviceType() const override { return "zephyrMeld"; }
    const std::set<uint32_t>& productIds() const { return m_productIds; }

private:
    std::string m_pidText;
    std::string m_vidText;
    std::string m_bridgeSerial;
    std::set<uint32_t> m_productIds;
};

class Usb3ComboDeviceOperatorFactory : public KindFactory {
public:
    using KindFactory::KindFactory;
    bool canHandle(const std::string& path, TraceFile& trace) override;
    std::unique_ptr<DeviceOperator> newOperator(const std::string& path) override;
    std::string deviceType() const override { return "Usb3ComboDevice"; }
};

class Usb3ComboDeviceWithButtonOperatorFactory : public KindFactory {
public:
    using KindFactory::KindFactory;
    bool canHandle(const std::string& path, TraceFile& trace) override;
    std::unique_ptr<DeviceOperator> newOperator(const std::string& path) override;
    std::string deviceType() const override { return "Usb3ComboDeviceWithButton"; }
};

class Usb3DeviceOperatorFactory : public KindFactory {
public:
    using KindFactory::KindFactory;
    bool canHandle(const std::string& path, TraceFile& trace) override;
    std::unique_ptr<DeviceOperator> newOperator(const std::string& path) override;
    std::string deviceType() const override { return "Usb3Device"; }
};

// The operators. Each stops its threads in its own destructor, so that no command of its
// operator thread reaches a part of it that is already gone.

class k7Entreprise : public DeviceOperator {
public:
    k7Entreprise(KindFactory& factory, const std::string& devicePath, const std::string& deviceId);
    ~k7Entreprise() override;
    // A drive with users that is locked runs the lock and unlock window; otherwise the event's
    // action with the state word "encrypted" or "not_encrypted".
    void executeEventAction(const std::string& eventName) override;

private:
    IdentificationFeatures* m_identify = nullptr;
    LockFeatures* m_lock = nullptr;
    UserFeatures* m_users = nullptr;
};

class zephyrMeld : public DeviceOperator {
public:
    zephyrMeld(KindFactory& factory, const std::string& devicePath, const std::string& deviceId);
    ~zephyrMeld() override;
    void executeEventAction(const std::string& eventName) override;

private:
    IdentificationFeatures* m_identify = nullptr;
};

class Usb3ComboDevice : public DeviceOperator {
public:
    Usb3ComboDevice(KindFactory& factory, const std::string& devicePath, const std::string& deviceId);
    ~Usb3ComboDevice() override;
};

class Usb3ComboDeviceWithButton : public DeviceOperator {
public:
    Usb3ComboDeviceWithButton(KindFactory& factory, const std::string& devicePath, const std::string& deviceId);
    ~Usb3ComboDeviceWithButton() override;
    // A stored standby action spins the drive down here instead of running the launcher.
    void executeEventAction(const std::string& eventName) override;

private:
    IdentificationFeatures* m_identify = nullptr;
    EcoManagementFeatures* m_eco = nullptr;
};

class Usb3Device : public DeviceOperator {
public:
    Usb3Device(KindFactory& factory, const std::string& devicePath, const std::string& deviceId);
    ~Usb3Device() override;
};
