// The host side of the kernel stand-in: what a program that runs drivers on platform/kernel (the
// simulator's kernel host, tests) controls and observes. One Kernel is current per process, as the
// driver's calls (Wdm.h) are free functions: its object namespace, its clock, its worker thread,
// the identity of the caller of each request, the pool, the trace, port I/O and breakpoints.
#pragma once

#include "platform/kernel/Wdm.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nsh::kernel {

class Uart;

// Who sent a request: the system account and the administrators may open devices that admit
// only them; SeLoadDriverPrivilege is held enabled by the system account.
struct Caller {
    bool system = false;
    bool administrator = false;
    bool loadDriverPrivilege = false;
    static Caller systemAccount() { return {true, true, true}; }
    static Caller user() { return {}; }
};

// Sets the caller of the requests this thread sends while the scope lives.
class CallerScope {
public:
    explicit CallerScope(const Caller& caller);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    Caller m_previous;
};

// A completed request as the sender sees it.
struct IoResult {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
};

struct PortWrite {
    uint16_t port;
    uint8_t value;
};

class Kernel {
public:
    Kernel();
    ~Kernel(); // stops the worker thread; the host must have unloaded its drivers first
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    static Kernel& current();

    // Clock. Real time by default; a virtual clock starts at 0 and moves only by advance() or,
    // with autoAdvance, by every timed wait that would otherwise block (so that a wait of 10 s
    // returns at once with the clock 10 s later).
    void useVirtualClock(bool autoAdvance);
    void setAutoAdvance(bool autoAdvance);
    void advance(std::chrono::nanoseconds step);
    // Time in 100-ns units since the clock started.
    int64_t now() const;

    // Version answered by RtlGetVersion.
    void setVersion(ULONG major, ULONG minor, ULONG build);

    // Drivers. A driver object with the given name ("\Driver\Disk"); every dispatch entry starts
    // as a routine that completes with STATUS_INVALID_DEVICE_REQUEST.
    DRIVER_OBJECT* createDriver(const std::u16string& name, const std::u16string& serviceKey);
    // Frees a driver object whose devices are all gone.
    void deleteDriver(DRIVER_OBJECT* driver);

    // The HKLM key (from the hive's root) that PLUGPLAY_REGKEY_DEVICE opens for a device.
    void setDeviceKey(DEVICE_OBJECT* device, const std::wstring& hklmPath);

    // Requests from a program (user mode) or the host (kernel mode). Paths are object names
    // ("\Device\X", "\DosDevices\X", "\??\X", and "\\.\X" for a program's paths).
    NTSTATUS createFile(const std::u16string& path, ACCESS_MASK access, KPROCESSOR_MODE mode, FILE_OBJECT** file);
    IoResult deviceControl(FILE_OBJECT* file, ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength, KPROCESSOR_MODE mode);
    IoResult read(FILE_OBJECT* file, void* buffer, ULONG length, uint64_t offset, KPROCESSOR_MODE mode);
    IoResult write(FILE_OBJECT* file, const void* buffer, ULONG length, uint64_t offset, KPROCESSOR_MODE mode);
    // Cleanup, then the last reference's close.
    void closeFile(FILE_OBJECT* file);

    // PnP and power requests from the PnP manager to the top of a device's stack; waits for them.
    NTSTATUS sendPnp(DEVICE_OBJECT* device, UCHAR minor);
    NTSTATUS sendDevicePower(DEVICE_OBJECT* device, DEVICE_POWER_STATE state);
    // How often a driver asked PnP to re-enumerate a device's relations.
    int invalidations() const;

    // The device a name resolves to (through links), or null.
    DEVICE_OBJECT* findDevice(const std::u16string& path);
    bool objectExists(const std::u16string& name) const;

    // Work items: waits until every queued item has run (items queued meanwhile included).
    void flushWorkItems();

    // Pool: blocks alive with a tag, and a hook that makes the next n allocations with a tag fail.
    size_t poolBlocks(ULONG tag) const;
    void failAllocations(ULONG tag, int count);

    // Trace lines (DbgPrint), in order.
    std::vector<std::string> traces() const;
    void clearTraces();
    int breakpoints() const;

    // Port I/O: an emulated UART at a base port, and every byte written to any port.
    Uart& attachUart(uint16_t base, bool is16C950);
    std::vector<PortWrite> portWrites() const;

    // Objects alive (devices, files, IRPs), for leak checks.
    size_t liveDevices() const;
    // Devices of one driver still alive, deleted ones that are still referenced included.
    size_t liveDevices(const DRIVER_OBJECT* driver) const;
    size_t liveIrps() const;
    // Threads waiting for a time on the virtual clock while it stands still (auto-advance off):
    // a test knows by it that a routine has come to its timed wait.
    size_t clockWaiters() const;
    // Threads waiting on an object without a time-out (an event, a mutex): a test knows by it that
    // a request has come to a wait that only another thread can end.
    size_t objectWaiters() const;

    struct State;
    State& state() { return *m_state; }

private:
    std::unique_ptr<State> m_state;
};

// The NTSTATUS of a request turned into the Win32 error a program sees (RtlNtStatusToDosError).
uint32_t win32Error(NTSTATUS status);

// Text conversions for object names.
std::u16string toU16(const std::wstring& text);
std::wstring toWide(const std::u16string& text);
std::u16string toU16(const UNICODE_STRING& text);

} // namespace nsh::kernel
