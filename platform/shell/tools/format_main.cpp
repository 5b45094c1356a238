// format: formats a volume of the simulated machine by its drive letter, run elevated.
#include "platform/shell/tools/FormatCommand.h"

#include <cstdio>
#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto administrator = nsh::tools::machineDiskAdministrator();
    std::string output;
    int code = 0;
    if (nsh::tools::startElevated(output, code))
        code = nsh::tools::formatMain(arguments, *administrator, std::cin, output);
    std::fwrite(output.data(), 1, output.size(), stdout);
    return code;
}
