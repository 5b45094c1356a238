// A test build of the service: the real frame, service manager, main loop and bus root, with a
// fake factory that claims one present drive ("A", lockable) and the fake machine's disk list.
#include "service/ServiceFrame.h"
#include "service/support/ServiceFakes.h"

int main(int argc, char** argv)
{
    ServiceBackends backends;
    backends.loadUsbBridge = [] { return static_cast<void*>(nullptr); };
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
