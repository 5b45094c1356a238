// The console's view of the machine, read disk by disk and drive by drive.
#include "platform/shell/tools/DiskConsole.h"

#include "platform/device/LogicalDrives.h"
#include "platform/text/Utf8.h"

#include <cstdio>

namespace nsh::tools {

namespace {

// Gathers the machine's disks and logical drives into a ConsoleView and renders it as
// tab-separated text. readConsoleView asks the device layer for disks by number, then for the
// drive roots and their details, using driveTypeText for the type names. consoleListing formats
// the view it is given without querying the machine, with sizeText for the sizes. Nothing is kept
// between calls, so current data needs a new read.
const char* driveTypeText(device::DriveType type)
{
    switch (type) {
    case device::DriveType::Removable:
        return "Removable";
    case device::DriveType::Fixed:
        return "Fixed";
    case device::DriveType::Remote:
        return "Network";
    case device::DriveType::CdRom:
        return "CD-ROM";
    case device::DriveType::RamDisk:
        return "RAM disk";
    default:
        return "Unknown";
    }
}

} // namespace

bool readConsoleView(ConsoleView& view, std::string& error)
{
    view = ConsoleView{};
    // Numbers 0 to 31 are all tried, since a gap does not mean that no disk follows. A failed
    // number's reason is dropped; the drive query below alone decides whether the read succeeds.
    for (uint32_t number = 0; number < kMaxConsoleDiskNumber; ++number) {
        device::DiskLayout layout;
        std::string reason;
        if (device::diskLayout(number, layout, reason))
            view.disks.push_back(layout);
    }
    std::vector<std::wstring> roots;
    if (!device::logicalDriveStrings(roots)) {
        // Disks found so far stay in view on this path, so a caller must go by the result and not
        // by whether the view is empty.
        error = "The machine cannot be reached.";
        return false;
    }
    for (const auto& root : roots) {
        ConsoleVolume volume;
        volume.root = text::toUtf8(root);
        volume.type = driveTypeText(device::driveType(root));
        device::VolumeInformation info;
        // A drive without volume information is still listed: mounted stays false and the sizes
        // stay 0, and consoleListing prints "no volume" for it.
        if (device::volumeInformation(root, info)) {
            volume.mounted = true;
            volume.label = text::toUtf8(info.label);
            volume.fileSystem = text::toUtf8(info.fileSystem);
            device::diskFreeSpace(root, volume.freeBytes, volume.totalBytes);
        }
        view.volumes.push_back(volume);
    }
    return true;
}

std::string sizeText(uint64_t bytes)
{
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // Stops at the last unit, so 2048 TB stays in TB; 13421772800 bytes take three steps and give
    // 12.5 GB.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    // Plain bytes print from the integer. Scaled values get one decimal below 100 and none from
    // there on: 1536 gives "1.5 KB", 976224256 gives "931 MB".
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, value < 100.0 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

std::string consoleListing(const ConsoleView& view)
{
    std::string out;
    char line[512];
    for (const auto& disk : view.disks) {
        std::snprintf(line, sizeof line, "Disk %u\t%s\t%s%s\n", disk.number, sizeText(disk.length).c_str(),
                      disk.style.c_str(), disk.system ? "\tSystem" : "");
        out += line;
        for (const auto& part : disk.partitions) {
            // The temporary strings behind these c_str() calls live until the snprintf call is
            // over, so the pointers must not be kept beyond it.
            std::snprintf(line, sizeof line, "  Partition %u\t%s\t%s\t%s\t%s\n", part.number,
                          sizeText(part.length).c_str(), part.kind.c_str(),
                          part.fileSystem.empty() ? "RAW" : part.fileSystem.c_str(),
                          part.letter.empty() ? "-" : (part.letter + ":").c_str());
            out += line;
            if (!part.label.empty())
                out += "    \"" + part.label + "\"\n";
        }
    }
    for (const auto& volume : view.volumes) {
        if (volume.mounted)
            std::snprintf(line, sizeof line, "Volume %s\t%s\t%s\t%s free of %s\t\"%s\"\n", volume.root.c_str(),
                          volume.type.c_str(), volume.fileSystem.c_str(), sizeText(volume.freeBytes).c_str(),
                          sizeText(volume.totalBytes).c_str(), volume.label.c_str());
        else
            std::snprintf(line, sizeof line, "Volume %s\t%s\tno volume\n", volume.root.c_str(), volume.type.c_str());
        out += line;
    }
    if (view.disks.empty() && view.volumes.empty())
        out += "No disks.\n";
    return out;
}

} // namespace nsh::tools
