// Traces and port I/O: DbgPrint lines kept for the host and passed to its sink, breakpoints
// counted, and the port reads and writes that reach the emulated UARTs.
#include "platform/kernel/KernelState.h"

#include <cstdio>

using namespace nsh::kernel;

ULONG DbgPrint(const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    s.traces.emplace_back(text);
    if (s.traces.size() > 20000)
        s.traces.erase(s.traces.begin(), s.traces.begin() + 10000);
    return 0;
}

void DbgBreakPoint()
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    ++s.breakpoints;
}

UCHAR READ_PORT_UCHAR(UCHAR* port)
{
    auto address = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(port));
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    for (auto& uart : s.uarts)
        if (uart->owns(address))
            return uart->read(address);
    return 0xFF;
}

void WRITE_PORT_UCHAR(UCHAR* port, UCHAR value)
{
    auto address = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(port));
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    s.portWrites.push_back({address, value});
    for (auto& uart : s.uarts)
        if (uart->owns(address))
            uart->write(address, value);
}
