// The drive's power saving: whether it has it, its standby timer switched on or off with a delay
// in minutes, and an immediate spin-down; through ATACB commands (V1, the zephyr drives) or the
// command sector in the Usb3 (V2) or Combo (V3) form.
#pragma once

#include "service/FeatureInterfaces.h"
#include "service/Features.h"
#include "service/comms/CommandSector.h"

#include <cstdint>

class DeviceOpener;

// The ATA standby timer code of MINUTES: 0 to 20 minutes in units of 5 seconds (20 gives 240),
// 30 to 329 minutes in units of 30 minutes from 241, 0 (no timer) from 330 on. 21 to 29 minutes
// give 241, so that the drive never sleeps sooner than asked.
uint8_t standbyTimerCount(uint32_t minutes);

class EcoManagementFeatures : public Features, public EcoManagementControl {
public:
    EcoManagementFeatures(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener);

    // "Command_EcoManagementStatus" [enable, minutes], "Command_IsEcoManagementSupported" and
    // "Command_StandbyImmediate" (never answered). Nothing is answered when the drive cannot be
    // opened or an argument cannot be read.
    bool handlesMessage(const DispatcherMessage& message) const override;
    void performMessage(const DispatcherMessage& message) override;
    std::string name() const override;

    virtual bool isEcoSupported(OpenedDevice& device) = 0;
    // The drive's current eco status; false when it cannot be read.
    virtual bool readStatus(OpenedDevice& device) = 0;
    virtual bool applyEcoSettings(OpenedDevice& device, bool status, bool enable, uint32_t minutes) = 0;
    virtual void standbyNow(OpenedDevice& device) = 0;

    // The operator's start-up set-up.
    bool isEcoManagementSupported(OpenedDevice& device) override { return isEcoSupported(device); }
    Status readEcoStatus(OpenedDevice& device) override;
    bool applyEcoManagement(OpenedDevice& device, const Status& current, bool enabled, int minutes) override;

protected:
    DeviceOpener& m_opener;
    std::string m_devicePath;
};

class EcoManagementFeaturesV1 : public EcoManagementFeatures {
public:
    using EcoManagementFeatures::EcoManagementFeatures;
    // Power management or advanced power management supported or enabled (bit 3 of IDENTIFY
    // words 82, 85, 83, 86).
    bool isEcoSupported(OpenedDevice& device) override;
    // Advanced power management supported and enabled (words 83 and 86).
    bool readStatus(OpenedDevice& device) override;
    // With the status set: FLUSH CACHE, then SET FEATURES 05h (count 1) or 85h; then STANDBY with
    // the timer code, or 0 when disabling.
    bool applyEcoSettings(OpenedDevice& device, bool status, bool enable, uint32_t minutes) override;
    void standbyNow(OpenedDevice&) override {}
};

// V2 and V3 share the group 61h settings and the status group 10h; they differ in the form and
// in where the eco status is read.
class SectorEcoManagementFeatures : public EcoManagementFeatures {
public:
    SectorEcoManagementFeatures(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener, CdbForm form);
    bool isEcoSupported(OpenedDevice& device) override;
    bool applyEcoSettings(OpenedDevice& device, bool status, bool enable, uint32_t minutes) override;
    void standbyNow(OpenedDevice& device) override;

protected:
    CdbForm m_form;
};

// Usb3Device drives: the Usb3 form; the eco status is the status flag 20h.
class EcoManagementFeaturesV2 : public SectorEcoManagementFeatures {
public:
    EcoManagementFeaturesV2(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener);
    bool readStatus(OpenedDevice& device) override;
};

// The combo drives: the Combo form; the eco status is bit 40h of byte 15 of group 60h.
class EcoManagementFeaturesV3 : public SectorEcoManagementFeatures {
public:
    EcoManagementFeaturesV3(DispatcherRoot& root, DeviceOperator& owner, DeviceOpener& opener);
    bool readStatus(OpenedDevice& device) override;
};
