// The running machine's devnodes as the device installer sees them: an eSATA disk's controller is
// what the machine file describes (service, class, maker, hardware id), and a controller with the
// bridge mark names its disk with it.
#include "simulator/MachineFile.h"
#include "simulator/setup/MachineDevnodes.h"

#include "platform/paths/RuntimePaths.h"
#include "platform/text/Utf8.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

using namespace nsh::setup;
using namespace nsh::simulator;
using nsh::registry::Value;
using nlohmann::json;

namespace {

// The test starts a machine from this JSON and reads registry properties of its device nodes,
// going from each disk to its parent controller. The three drives cover the ways a controller can
// be given: with every field, with a hardware id alone, and not at all. For each one the disk's id
// is looked up in the machine's node list, handed to MachineDevnodes, and the parent's answers are
// compared with a table. The marked drive is then unplugged and plugged in again on the same
// running machine.
const char* const kMachine = R"({
  "drives": [
    { "name": "marked", "bus": "esata", "vendor": "Nemro", "product": "k7 Enterprise", "firmware": "k7",
      "controller": { "hardwareId": "PCI\\VEN_1B4B&DEV_9123&SUBSYS_91231B4B&REV_11&eSATA-2",
                      "service": "nvstor64", "class": "SCSIAdapter", "mfg": "Nemro" },
      "media": { "length": "1 GB" } },
    { "name": "plain", "bus": "esata", "vendor": "Nemro", "product": "k7 Enterprise", "firmware": "k7",
      "controller": { "hardwareId": "PCI\\VEN_8086&DEV_2922&SUBSYS_00000000&REV_02" },
      "media": { "length": "1 GB" } },
    { "name": "machine", "bus": "esata", "vendor": "Nemro", "product": "Plain", "media": { "length": "1 GB" } }
  ]
})";

// Folds every outcome into one string, so a failed comparison prints something readable instead of
// an error code. Of a multi-string, such as the hardware ids, just the first entry is compared,
// and an empty list reads as an empty string.
std::wstring text(setup::MachineDevnodes& nodes, DEVINST node, uint32_t property)
{
    Value value;
    if (nodes.getProperty(node, property, value) != NO_ERROR)
        return L"(none)";
    if (const auto* s = value.asString())
        return *s;
    if (const auto* m = value.asMultiString())
        return m->empty() ? L"" : m->front();
    return L"(other)";
}

TEST(MachineDevnodesTest, AnEsataDiskHangsOnTheControllerItsMachineFileDescribes)
{
    nsh::test::TempRoot root;
    MachineDescription description;
    std::string error;
    ASSERT_TRUE(parseMachine(json::parse(kMachine), description, error)) << error;
    Machine machine(description, nsh::paths::machineDirectory());
    ASSERT_TRUE(machine.start(error)) << error;
    setup::MachineDevnodes nodes(machine);

    struct Case {
        const char* drive;
        bool marked;
        std::wstring hardwareId, service, setupClass, manufacturer;
    };
    // The mark is written eSATA-2 in the JSON but expected as ESATA-2, so the id must come out in
    // upper case. The plain drive gives no service, class or maker, so its row holds the defaults.
    const Case cases[] = {
        {"marked", true, L"PCI\\VEN_1B4B&DEV_9123&SUBSYS_91231B4B&REV_11&ESATA-2", L"nvstor64", L"SCSIAdapter", L"Nemro"},
        {"plain", false, L"PCI\\VEN_8086&DEV_2922&SUBSYS_00000000&REV_02", L"msahci", L"hdc",
         L"(Standard SATA AHCI controller)"},
        // Without a controller of its own the disk hangs on the machine's eSATA controller.
        {"machine", false, L"PCI\\VEN_1B4B&DEV_9123&SUBSYS_00000000&REV_11", L"msahci", L"hdc",
         L"(Standard system devices)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        std::wstring diskId;
        // The role has to be checked as well as the name, because the drive's controller node
        // carries the same drive name.
        for (const auto& node : machine.deviceNodes())
            if (node.drive == c.drive && node.role == DeviceNode::Role::Disk)
                diskId = node.instanceId;
        auto disk = nodes.nodeOf(diskId);
        ASSERT_TRUE(disk.has_value());
        // The mark is 8 characters long. The size is compared first because size() - 8 would wrap
        // round on a shorter id and make substr throw.
        const bool carries = diskId.size() > 8 && diskId.substr(diskId.size() - 8) == L"&ESATA-2";
        EXPECT_EQ(carries, c.marked) << nsh::text::toUtf8(diskId);
        // Searching backwards from position 0 can match just at the start, which makes this a
        // prefix test.
        EXPECT_EQ(diskId.rfind(L"SCSI\\DISK&VEN_NEMRO&PROD_", 0), 0u);
        DEVINST parent = 0;
        ASSERT_EQ(nodes.parent(*disk, parent), NO_ERROR);
        EXPECT_EQ(text(nodes, parent, SPDRP_HARDWAREID), c.hardwareId);
        EXPECT_EQ(text(nodes, parent, SPDRP_SERVICE), c.service);
        EXPECT_EQ(text(nodes, parent, SPDRP_CLASS), c.setupClass);
        EXPECT_EQ(text(nodes, parent, SPDRP_MFG), c.manufacturer);
        EXPECT_EQ(text(nodes, *disk, SPDRP_CLASSGUID), kDiskClassGuid);
    }

    // The drive's own controller goes with it and comes back with the same identifier.
    std::wstring controllerId;
    for (const auto& node : machine.deviceNodes())
        if (node.drive == "marked" && node.role == DeviceNode::Role::Bus)
            controllerId = node.instanceId;
    // With an empty id the check after the unplug would prove nothing, since no real node would
    // equal it.
    ASSERT_FALSE(controllerId.empty());
    ASSERT_TRUE(machine.unplug("marked", error)) << error;
    for (const auto& node : machine.deviceNodes())
        EXPECT_NE(node.instanceId, controllerId);
    ASSERT_TRUE(machine.plug("marked", error)) << error;
    bool back = false;
    for (const auto& node : machine.deviceNodes())
        back = back || node.instanceId == controllerId;
    EXPECT_TRUE(back);
}

} // namespace
