// nsh_device_probe: prints what device enumeration finds on the running machine, as JSON.
#include "DeviceSnapshot.h"

#include <iostream>

int main()
{
    std::cout << deviceSnapshot().dump(2) << std::endl;
    return 0;
}
