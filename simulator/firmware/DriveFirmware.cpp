// The SCSI-to-ATA decoding shared by every firmware model, and the table of models.
#include "simulator/firmware/DriveFirmware.h"

#include "simulator/firmware/EsataK7Firmware.h"
#include "simulator/firmware/K7BusBridge.h"
#include "simulator/firmware/PlainDiskFirmware.h"
#include "simulator/firmware/Usb3Bridge.h"
#include "simulator/firmware/ZephyrDrive.h"

namespace nsh::simulator {

std::vector<uint8_t> DriveFirmware::fixedSense(uint8_t key, uint8_t asc, uint8_t ascq)
{
    std::vector<uint8_t> sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

ScsiResult DriveFirmware::scsiCommand(const ScsiRequest& request)
{
    const auto& cdb = request.cdb;
    bool ata12 = cdb.size() >= 12 && cdb[0] == 0xA1;
    bool ata16 = cdb.size() >= 16 && cdb[0] == 0x85;
    if (!ata12 && !ata16)
        return otherScsiCommand(request);

    AtaRequest ata;
    ata.cdb = cdb;
    ata.timeoutSeconds = request.timeoutSeconds;
    ata.direction = request.direction;
    ata.dataOut = request.dataOut;
    ata.dataInLength = request.dataInLength;
    if (ata12) {
        ata.taskFile = {cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9]};
    } else {
        ata.extended = (cdb[1] & 0x01) != 0;
        ata.previous = {cdb[3], cdb[5], cdb[7], cdb[9], cdb[11], 0, 0};
        ata.taskFile = {cdb[4], cdb[6], cdb[8], cdb[10], cdb[12], cdb[13], cdb[14]};
    }
    AtaResult answer = ataCommand(ata);
    ScsiResult result;
    result.outcome = answer.outcome;
    result.dataIn = std::move(answer.dataIn);
    result.dataOutTaken = answer.dataOutTaken;
    if (answer.failed()) {
        // An ATA error comes back as CHECK CONDITION, ABORTED COMMAND, "ATA pass-through
        // information available".
        result.scsiStatus = 2;
        result.sense = fixedSense(0x0B, 0x00, 0x1D);
        result.sense[3] = answer.registers.features;
        result.sense[4] = answer.registers.command;
    }
    return result;
}

bool isKnownFirmware(const std::string& model)
{
    return model == "plain" || model == "zephyr" || model == "k7" || Usb3BridgeFirmware::kindOf(model).has_value();
}

std::unique_ptr<DriveFirmware> makeFirmware(const std::string& model, const DriveIdentity& identity, FirmwareHost& host)
{
    if (model == "plain")
        return std::make_unique<PlainDiskFirmware>(identity, host);
    if (model == "zephyr")
        return std::make_unique<ZephyrDriveFirmware>(identity, host);
    if (model == "k7" && (identity.bus == Bus::Usb || identity.bus == Bus::FireWire))
        return std::make_unique<K7BusBridgeFirmware>(identity, host);
    if (model == "k7")
        return std::make_unique<EsataK7Firmware>(identity, host);
    if (auto kind = Usb3BridgeFirmware::kindOf(model))
        return std::make_unique<Usb3BridgeFirmware>(model, *kind, identity, host);
    return nullptr;
}

} // namespace nsh::simulator
