// diskpart: carries out a partitioning script on the simulated machine's disks, run elevated.
#include "platform/shell/tools/DiskpartScript.h"

#include <cstdio>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto administrator = nsh::tools::machineDiskAdministrator();
    std::string output;
    int code = 0;
    if (nsh::tools::startElevated(output, code))
        code = nsh::tools::diskpartMain(arguments, *administrator, output);
    std::fwrite(output.data(), 1, output.size(), stdout);
    return code;
}
