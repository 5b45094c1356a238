// The kernel model's own state and the records and helpers its parts share: the object namespace
// and IRPs, the waits and the clock, the pool and registry, the traces and port I/O each live in a
// file of their own and meet here. Private to platform/kernel.
#pragma once

#include "platform/kernel/Kernel.h"

#include "platform/kernel/Uart.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

struct IO_WORKITEM {
    DEVICE_OBJECT* device;
};

namespace nsh::kernel {

// The caller of the requests this thread sends (CallerScope sets it).
extern thread_local Caller t_caller;

enum class ObjectKind { Device, File };

struct ObjectRecord {
    ObjectKind kind;
    LONG references = 0;
    bool deleted = false;
};

struct NamedObject {
    DEVICE_OBJECT* device = nullptr;
    std::u16string linkTarget; // non-empty for a symbolic link
    std::u16string name;
};

enum class IrpKind { Threaded, Allocated };

struct IrpBlock {
    IRP irp{};
    IrpKind kind = IrpKind::Allocated;
    bool bufferedOutput = false;
    void* userOutput = nullptr;
    ULONG outputLength = 0;
    std::vector<uint8_t> system;
    MDL mdl{};
    std::vector<IO_STACK_LOCATION> stack;
};

struct WorkEntry {
    IO_WORKITEM* item;
    PIO_WORKITEM_ROUTINE routine;
    void* context;
};

struct HandleEntry {
    FILE_OBJECT* file = nullptr;
    std::u16string link;
    std::wstring keyPath;
    bool isKey = false;
};

struct DriverRecord {
    std::unique_ptr<DRIVER_OBJECT> object;
    std::unique_ptr<DRIVER_EXTENSION> extension;
    std::u16string name;
    std::u16string serviceKey;
    std::map<void*, void*> extensions;
};

struct SecurityRecord {
    bool system = false;
    bool administrators = false;
};

// Object names compare case-insensitively in ASCII, as the object manager's names do.
std::u16string folded(std::u16string text);
bool startsWithFolded(const std::u16string& text, const std::u16string& prefix);
// "\\.\X", "\??\X", "\GLOBAL??\X" and "\DosDevices\Global\X" all name "\DosDevices\X".
std::u16string normalise(const std::u16string& path);

struct Kernel::State {
    mutable std::mutex lock;
    std::condition_variable changed;

    bool virtualClock = false;
    bool autoAdvance = false;
    int64_t virtualNow = 0;
    size_t clockWaiters = 0;
    size_t objectWaiters = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    ULONG major = 6, minor = 1, build = 7601;

    std::map<std::u16string, NamedObject> names; // folded name -> object
    std::map<void*, ObjectRecord> objects;
    std::map<IRP*, std::unique_ptr<IrpBlock>> irps;
    std::map<DEVICE_OBJECT*, std::wstring> deviceKeys;
    std::map<uintptr_t, HandleEntry> handles;
    uintptr_t nextHandle = 0x100;
    std::map<DRIVER_OBJECT*, std::unique_ptr<DriverRecord>> drivers;

    // The workers wait on a condition of their own: they only need work or the stop, and every
    // event set or mutex release would otherwise wake them for nothing. One worker runs the items
    // in turn; when every worker is held by an item that waits (a start waiting for another
    // device's start), the next item gets a worker of its own, as the system's delayed work
    // queue has several threads, so no item waits without end for one queued behind it.
    std::condition_variable workQueued;
    std::deque<WorkEntry> work;
    size_t workersBusy = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    std::map<void*, std::pair<ULONG, size_t>> pool;
    std::map<ULONG, int> poolFailures;

    std::vector<std::string> traces;
    int breakpoints = 0;

    std::vector<std::unique_ptr<Uart>> uarts;
    std::vector<PortWrite> portWrites;

    int invalidations = 0;

    int64_t nowLocked() const
    {
        if (virtualClock)
            return virtualNow;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 100;
    }

    void freeDevice(DEVICE_OBJECT* device)
    {
        objects.erase(device);
        deviceKeys.erase(device);
        ::operator delete(device->DeviceExtension);
        delete[] device->Name.Buffer;
        delete static_cast<SecurityRecord*>(device->Security);
        delete device;
    }
};

// The current kernel's state; throws when no kernel runs.
Kernel::State& kernelState();

// Work items. A worker's loop; and, with the state's lock held, by a thread about to wait without
// a time-out: when that thread is a worker and items are queued that no idle worker will take, one
// more worker starts (at most kMaxWorkers).
inline constexpr size_t kMaxWorkers = 16;
void runWorkItems(Kernel::State& s);
void workerWillWait(Kernel::State& s);

// IRPs: allocation, the two requests a sender builds, and the send that waits for completion.
IrpBlock* blockOf(IRP* irp);
IRP* newIrp(CCHAR stackSize, IrpKind kind);
void deleteIrp(IRP* irp);
// Prepares a device-control request in the next stack location.
IRP* buildIoctl(ULONG code, DEVICE_OBJECT* device, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                bool internal, KEVENT* event, IO_STATUS_BLOCK* status, KPROCESSOR_MODE mode, FILE_OBJECT* file, int major);
IRP* buildTransfer(ULONG major, DEVICE_OBJECT* device, void* buffer, ULONG length, uint64_t offset, KEVENT* event,
                   IO_STATUS_BLOCK* status, KPROCESSOR_MODE mode, FILE_OBJECT* file);
IoResult sendAndWait(DEVICE_OBJECT* device, IRP* irp, KEVENT& event, IO_STATUS_BLOCK& status);
// A cleanup or close request to a file object's device, waited for.
void sendFileRequest(FILE_OBJECT* file, UCHAR major);

// The object namespace; resolve is called with the state's lock held.
void copyName(UNICODE_STRING& target, const std::u16string& text);
NTSTATUS resolve(const std::u16string& path, DEVICE_OBJECT** device, std::u16string* rest);
DEVICE_OBJECT* topOf(DEVICE_OBJECT* device);
void referenceLocked(Kernel::State& s, void* object);

} // namespace nsh::kernel
