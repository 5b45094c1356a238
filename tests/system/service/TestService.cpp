// A test build of the service: the real frame and service manager, on the fake main-thread queue
// and bus, with a fake factory that claims one drive. Its notifications are appended to
// $NSH_ROOT/var/notifications.txt so the test can see them from its own process.
#include "platform/paths/RuntimePaths.h"
#include "service/ServiceFrame.h"
#include "service/support/ServiceFakes.h"

#include <fstream>

namespace {

class RecordingBus : public fakes::FakeBus {
public:
    void notifyAll(const std::string& command, const std::vector<std::string>& arguments) override
    {
        FakeBus::notifyAll(command, arguments);
        std::ofstream out(nsh::paths::serviceDataDirectory() / "notifications.txt", std::ios::app);
        out << command;
        for (const std::string& a : arguments)
            out << " " << a;
        out << "\n";
    }
};

class FakeRoot : public ServiceRoot {
public:
    ServiceBus& bus() override { return m_bus; }

private:
    RecordingBus m_bus;
};

} // namespace

int main(int argc, char** argv)
{
    ServiceBackends backends;
    backends.makeLoop = [] { return std::make_unique<fakes::FakeLoop>(); };
    backends.loadUsbBridge = [] { return static_cast<void*>(nullptr); };
    backends.makeRoot = [] { return std::make_unique<FakeRoot>(); };
    backends.makeLauncher = [] { return std::make_unique<fakes::FakeLauncher>(); };
    backends.makePresence = [] {
        auto presence = std::make_unique<fakes::FakePresence>();
        presence->disks = {L"\\\\?\\usbstor#disk&prod_a#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"};
        return presence;
    };
    backends.makeOpener = [] { return std::make_unique<fakes::FakeOpener>(); };
    backends.makeClock = [] { return std::make_unique<SteadyWaitClock>(); };
    backends.factories = [](ServiceContext& context) {
        fakes::FakeDrive drive{"PROD_A", "A", {{"LockFeatures", {"Command_Lock"}}}, {}, false};
        DeviceOperatorFactoryList list;
        list.push_back(std::make_unique<fakes::FakeFactory>(context, "Usb3Device", std::vector{drive}));
        return list;
    };
    return serviceEntry(argc, argv, backends);
}
