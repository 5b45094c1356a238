// Instance identifiers follow the shapes Windows gives each bus: USB devices are
// "USB\VID_xxxx&PID_xxxx\SERIAL", their mass-storage disks "USBSTOR\Disk&Ven_..&Prod_..&Rev_..\SERIAL&0";
// FireWire disks "SBP2\VENDOR&MODEL&LUN0\UNIQUEID" under a "1394\..." unit; eSATA and internal
// disks "SCSI\Disk&Ven_..&Prod_..\4&HASH&0&PORT" under a PCI controller that has no USB vendor id.
#include "simulator/DriveTopology.h"

#include "platform/device/DeviceClasses.h"
#include "simulator/CaseText.h"

#include <cstdio>

namespace nsh::simulator {

using namespace nsh::device;

namespace {

std::wstring widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Blanks become "_" as in instance identifiers.
std::string underscored(std::string text)
{
    for (auto& c : text)
        if (c == ' ')
            c = '_';
    return text;
}

std::string hex(uint32_t value, int digits)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*X", digits, value);
    return buffer;
}

const std::wstring kUsbRootHub = L"USB\\ROOT_HUB30\\4&2A8E4B7C&0&0";
const std::wstring kSataController = L"PCI\\VEN_8086&DEV_2922&SUBSYS_00000000&REV_02\\3&11583659&0&FA";
const std::wstring kEsataController = L"PCI\\VEN_1B4B&DEV_9123&SUBSYS_00000000&REV_11\\4&3A1B2C3D&0&00E4";
const std::wstring kFireWireController = L"PCI\\VEN_104C&DEV_8023&SUBSYS_00000000&REV_00\\4&1F2E3D4C&0&30E4";
const std::wstring kFloppyController = L"ACPI\\PNP0700\\4&5A6B7C8D&0";
const std::wstring kVolumeManager = L"ROOT\\VOLMGR\\0000";

std::wstring friendlyNameOf(const DriveDescription& d)
{
    if (!d.friendlyName.empty())
        return widen(d.friendlyName);
    std::string base = d.vendor.empty() ? d.product : d.vendor + " " + d.product;
    switch (d.bus) {
    case Bus::Usb: return widen(base + " USB Device");
    case Bus::FireWire: return widen(base + " IEEE 1394 SBP2 Device");
    case Bus::Esata: return widen(base + " SCSI Disk Device");
    case Bus::Internal: return widen(base + " ATA Device");
    case Bus::Floppy: return L"Floppy disk drive";
    }
    return widen(base);
}

} // namespace

uint32_t stableHash(const std::string& text)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::wstring interfacePath(const std::wstring& instanceId, const std::wstring& interfaceClass)
{
    std::wstring path = L"\\\\?\\";
    for (wchar_t c : instanceId)
        path += c == L'\\' ? L'#' : c;
    return path + L"#" + interfaceClass;
}

std::vector<DeviceNode> machineNodes()
{
    using Role = DeviceNode::Role;
    return {
        {kUsbRootHub, L"", L"", L"USB Root Hub (USB 3.0)", L"", "", Role::Root},
        {kSataController, L"", L"", L"Standard SATA AHCI Controller", L"", "", Role::Root},
        {kEsataController, L"", L"", L"Standard SATA AHCI Controller", L"", "", Role::Root},
        {kFireWireController, L"", L"", L"1394 OHCI Compliant Host Controller", L"", "", Role::Root},
        {kFloppyController, L"", L"", L"Standard floppy disk controller", L"", "", Role::Root},
        {kVolumeManager, L"", L"", L"Volume Manager", L"", "", Role::Root},
    };
}

std::vector<DeviceNode> driveNodes(const DriveDescription& d, uint32_t pdoNumber)
{
    using Role = DeviceNode::Role;
    std::vector<DeviceNode> nodes;
    // A mapped network share brings no device.
    if (d.isNetwork())
        return nodes;
    char pdo[32];
    std::snprintf(pdo, sizeof pdo, "\\Device\\%08x", pdoNumber);
    std::wstring pdoName = widen(pdo);
    std::string hash = hex(stableHash(d.name), 8);
    std::string vendor = underscored(d.vendor);
    std::string product = underscored(d.product);
    std::string revision = hex(d.revision, 4);

    DeviceNode disk;
    disk.role = Role::Disk;
    disk.drive = d.name;
    disk.interfaceClass = d.bus == Bus::Floppy ? kFloppyInterfaceClass : kDiskInterfaceClass;
    disk.friendlyName = friendlyNameOf(d);
    disk.pdoName = pdoName;

    switch (d.bus) {
    case Bus::Usb: {
        std::string ids = "VID_" + hex(d.vendorId, 4) + "&PID_" + hex(d.productId, 4);
        std::wstring device = widen("USB\\" + ids + "\\" + d.serial);
        nodes.push_back({device, kUsbRootHub, L"", widen(d.composite ? "USB Composite Device" : "USB Mass Storage Device"),
                         L"", d.name, Role::Bus});
        std::wstring storageParent = device;
        if (d.composite) {
            storageParent = widen("USB\\" + ids + "&MI_00\\7&" + hash + "&0&0000");
            nodes.push_back({storageParent, device, L"", L"USB Mass Storage Device", L"", d.name, Role::Bus});
        }
        disk.instanceId = widen("USBSTOR\\Disk&Ven_" + vendor + "&Prod_" + product + "&Rev_" + revision + "\\" + d.serial + "&0");
        disk.parentId = storageParent;
        nodes.push_back(disk);
        if (d.hid) {
            std::wstring hidParent = widen("USB\\" + ids + "&MI_01\\7&" + hash + "&0&0001");
            nodes.push_back({hidParent, device, L"", L"USB Input Device", L"", d.name, Role::Bus});
            nodes.push_back({widen("HID\\" + ids + "&MI_01\\8&" + hash + "&0&0000"), hidParent, kHidInterfaceClass,
                             L"HID-compliant device", L"", d.name, Role::Hid});
        }
        break;
    }
    case Bus::FireWire: {
        std::string unique = hex(stableHash(d.name + "#1394"), 8) + hex(stableHash(d.serial), 8);
        if (!d.serial.empty())
            unique = d.serial;
        std::string fwVendor = vendor.empty() ? "NEMRO" : vendor;
        std::wstring unit = widen("1394\\" + fwVendor + "&" + product + "\\" + unique);
        nodes.push_back({unit, kFireWireController, L"", widen(d.vendor + " " + d.product), L"", d.name, Role::Bus});
        disk.instanceId = widen("SBP2\\" + fwVendor + "&" + product + "&LUN0\\" + unique);
        disk.parentId = unit;
        nodes.push_back(disk);
        break;
    }
    case Bus::Esata:
    case Bus::Internal: {
        std::string port = hex(stableHash(d.name + "#port") % 6, 2);
        disk.instanceId = widen("SCSI\\Disk&Ven_" + vendor + "&Prod_" + product + "\\4&" + hash + "&0&0" + port + "000");
        disk.parentId = d.bus == Bus::Esata ? kEsataController : kSataController;
        if (d.bus == Bus::Esata && d.controller) {
            // The drive's own controller (an adapter that comes and goes with it). One whose
            // hardware id carries the bridge mark names its disks with it.
            const ControllerDescription& c = *d.controller;
            DeviceNode controller{widen(c.hardwareId + "\\4&" + hex(stableHash(d.name + "#controller"), 8) + "&0&00E4"),
                                  L"", L"", L"eSATA Controller", L"", d.name, Role::Bus};
            nodes.push_back(controller);
            disk.parentId = controller.instanceId;
            if (c.carriesBridgeMark())
                disk.instanceId += L"&ESATA-2";
        }
        nodes.push_back(disk);
        break;
    }
    case Bus::Floppy:
        disk.instanceId = widen("FDC\\GENERIC_FLOPPY_DRIVE\\6&" + hash + "&0&0");
        disk.parentId = kFloppyController;
        nodes.push_back(disk);
        break;
    }
    for (auto& node : nodes) {
        // A CD-ROM drive is a CdRom device of its bus, in the CD-ROM interface class.
        if (node.role == Role::Disk && d.isCdRom()) {
            size_t at = node.instanceId.find(L"\\Disk&");
            if (at != std::wstring::npos)
                node.instanceId.replace(at + 1, 4, L"CdRom");
            node.interfaceClass = kCdRomInterfaceClass;
        }
        node.instanceId = upperText(node.instanceId);
        node.parentId = upperText(node.parentId);
    }
    return nodes;
}

std::wstring volumeInstanceId(const std::string& driveName, uint64_t offset)
{
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "STORAGE\\Volume\\{%08x-%04x-11e0-a1f0-806e6f6e6963}#%016llX",
                  stableHash(driveName), stableHash(driveName + "#disk") & 0xFFFF, static_cast<unsigned long long>(offset));
    return upperText(widen(buffer));
}

std::wstring volumeGuidName(const std::string& driveName, uint32_t partitionNumber)
{
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "\\\\?\\Volume{%08x-%04x-11e0-a1f0-806e6f6e6963}",
                  stableHash(driveName + "#volume" + std::to_string(partitionNumber)),
                  stableHash(driveName) & 0xFFFF);
    return widen(buffer);
}

} // namespace nsh::simulator
