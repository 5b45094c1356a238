// A test build of the service: the real frame, service manager, main loop, bus root and machine,
// with fake factories that claim the default machine's five drives of the served kinds by their
// interface paths (the Desk Usb3 drive lockable). With NSH_TEST_PLUG_DURING_STARTUP=NAME, the
// start-up enumeration first plugs drive NAME with nsh_simulator, so its arrival event is queued
// while the enumeration already sees the drive.
#include "platform/shell/ShellFolders.h"
#include "service/MachineDevices.h"
#include "service/ServiceFrame.h"
#include "service/support/ServiceFakes.h"

#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

class PlugDuringStartUp : public MachineDevicePresence {
public:
    explicit PlugDuringStartUp(std::string drive) : m_drive(std::move(drive)) {}
    std::vector<std::wstring> presentDiskInterfaces() override
    {
        if (!m_drive.empty()) {
            plug();
            m_drive.clear();
        }
        return MachineDevicePresence::presentDiskInterfaces();
    }

private:
    void plug()
    {
        std::string program = (nsh::shell::moduleFolder().parent_path() / "bin" / "nsh_simulator").string();
        std::string verb = "plug";
        char* argv[] = {program.data(), verb.data(), m_drive.data(), nullptr};
        pid_t child = 0;
        if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            return;
        int status = 0;
        waitpid(child, &status, 0);
    }
    std::string m_drive;
};

fakes::FakeDrive drive(std::string path, std::string id, uint16_t product, bool lockable)
{
    fakes::FakeDrive d{std::move(path), std::move(id), {}, {}, false};
    if (lockable)
        d.features = {{"LockFeatures", {"Command_Lock"}}};
    d.product = product;
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    ServiceBackends backends;
    backends.loadUsbBridge = [] { return static_cast<void*>(nullptr); };
    backends.makePresence = []() -> std::unique_ptr<DevicePresence> {
        const char* drive = std::getenv("NSH_TEST_PLUG_DURING_STARTUP");
        return std::make_unique<PlugDuringStartUp>(drive != nullptr ? drive : "");
    };
    backends.factories = [](ServiceContext& context) {
        DeviceOperatorFactoryList list;
        auto add = [&](const char* type, fakes::FakeDrive d) {
            list.push_back(std::make_unique<fakes::FakeFactory>(context, type, std::vector{std::move(d)}));
        };
        add("k7Entreprise", drive("SCSI#DISK&VEN_NEMRO&PROD_K7_ENTERPRISE#", "K7E0000001", 0, false));
        add("zephyrMeld", drive("USBSTOR#DISK&VEN_NEMRO&PROD_ZEPHYR_MELD&", "0123456789AB", 0x1029, false));
        add("Usb3ComboDevice", drive("SBP2#NEMRO&TOUGH_FW_USB3&", "0030E0F4E0A01234", 0, false));
        add("Usb3ComboDeviceWithButton", drive("USBSTOR#DISK&VEN_NEMRO&PROD_TETRA_V3&", "NM104C000001", 0x104C, false));
        add("Usb3Device", drive("USBSTOR#DISK&VEN_NEMRO&PROD_DESK_USB3&", "NM1040000001", 0x1040, true));
        return list;
    };
    return serviceEntry(argc, argv, backends);
}
