// nemro_sh_service: the device service. Without an argument it runs under the service manager;
// with a verb it installs, removes or controls its own service entry.
#include "service/ServiceFrame.h"
#include "service/comms/JMicronLibrary.h"

int main(int argc, char** argv)
{
    // The drive kinds' factories are added with the feature families.
    ServiceBackends backends;
    backends.loadUsbBridge = [] { return loadJMicronLibrary(); };
    backends.factories = [](ServiceContext&) { return DeviceOperatorFactoryList{}; };
    return serviceEntry(argc, argv, backends);
}
