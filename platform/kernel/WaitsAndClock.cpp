// Waits and the clock: events, mutexes and the waits on them, delays and the system time on the
// kernel's clock (real or virtual), interlocked operations, and the work items run by the worker.
#include "platform/kernel/KernelState.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Builds all blocking on one lock and one condition variable: a change that can end a wait is made
// under s.lock and followed by notify_all on s.changed, and each sleeper then tests its own object
// again. Waits and delays turn their time-out into an absolute deadline for waitUntil, which
// sleeps or moves the virtual clock, while trySatisfy decides whether an object can be taken. The
// address of this thread-local byte differs between live threads and marks the owner of a mutex;
// its value is not used.
thread_local char t_threadToken;

} // namespace

using namespace nsh::kernel;

// Takes no lock and wakes no waiter, so it has to run before other threads can use the event.
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state)
{
    event->Header.Type = type == NotificationEvent ? 0 : 1;
    event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(KEVENT* event, LONG, BOOLEAN)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    // Waiters on different objects share this condition variable, so all are woken. With a
    // synchronisation event the first waiter to get the lock resets it and the others sleep on.
    s.changed.notify_all();
    return previous;
}

void KeClearEvent(KEVENT* event)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    event->Header.SignalState = 0;
}

LONG KeReadStateEvent(KEVENT* event)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    return event->Header.SignalState;
}

void KeInitializeMutex(KMUTEX* mutex, ULONG)
{
    mutex->Header.Type = 2;
    mutex->Header.SignalState = 1;
    mutex->OwnerThread = nullptr;
    mutex->Recursion = 0;
}

LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    // A wrong release ends the process instead of returning an error, so the faulty caller shows
    // at once.
    if (mutex->OwnerThread != &t_threadToken || mutex->Recursion == 0) {
        std::fprintf(stderr, "kernel: mutex released by a thread that does not own it\n");
        std::abort();
    }
    // Each successful wait of the owner needs its own release: after two waits, the first release
    // leaves Recursion at 1 and the mutex held.
    if (--mutex->Recursion == 0) {
        mutex->OwnerThread = nullptr;
        mutex->Header.SignalState = 1;
        s.changed.notify_all();
    }
    return 0;
}

namespace {

// Tests and takes the object in one step, so the caller must hold s.lock and must not call again
// after a true result: that would count a mutex twice.
bool trySatisfy(void* object)
{
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (header->Type == 2) {
        auto* mutex = static_cast<KMUTEX*>(object);
        if (mutex->OwnerThread == nullptr || mutex->OwnerThread == &t_threadToken) {
            mutex->OwnerThread = &t_threadToken;
            ++mutex->Recursion;
            header->SignalState = 0;
            return true;
        }
        return false;
    }
    if (header->SignalState == 0)
        return false;
    // A synchronisation event lets one wait through and resets; a notification event stays set
    // until it is cleared.
    if (header->Type == 1)
        header->SignalState = 0;
    return true;
}

// Waits on the kernel's clock until the predicate holds or the deadline (100-ns units, or none)
// passes; true when the predicate held.
template <typename Predicate>
bool waitUntil(std::unique_lock<std::mutex>& lock, Kernel::State& s, const int64_t* deadline, Predicate predicate)
{
    for (;;) {
        // Tried before the deadline is looked at, so even an expired time-out still takes an
        // object that is signalled.
        if (predicate())
            return true;
        if (!deadline) {
            // A work item that waits for another must not hold back the items queued behind it.
            workerWillWait(s);
            ++s.objectWaiters;
            s.changed.wait(lock);
            --s.objectWaiters;
            continue;
        }
        int64_t now = s.nowLocked();
        if (now >= *deadline)
            return false;
        if (s.virtualClock) {
            // The wait jumps the clock to its deadline instead of sleeping. Other sleepers are
            // woken to compare their own deadlines with the new time, and the predicate gets a
            // last try.
            if (s.autoAdvance) {
                s.virtualNow = *deadline;
                s.changed.notify_all();
                return predicate();
            }
            ++s.clockWaiters;
            s.changed.wait(lock);
            --s.clockWaiters;
        } else {
            // The difference is in 100-ns units, hence the factor 100. After an early wake the
            // loop works out the remainder anew.
            s.changed.wait_for(lock, std::chrono::nanoseconds((*deadline - now) * 100));
        }
    }
}

} // namespace

// A negative time-out is relative: -500 at time 1000 gives the deadline 1500. Zero counts as an
// absolute time long past, so the object is tried once without sleeping; a null pointer sets no
// deadline.
NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* timeout)
{
    auto& s = kernelState();
    std::unique_lock lock(s.lock);
    int64_t deadline = 0;
    if (timeout)
        deadline = timeout->QuadPart < 0 ? s.nowLocked() - timeout->QuadPart : timeout->QuadPart;
    bool satisfied = waitUntil(lock, s, timeout ? &deadline : nullptr, [&] { return trySatisfy(object); });
    return satisfied ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* interval)
{
    auto& s = kernelState();
    std::unique_lock lock(s.lock);
    int64_t deadline = interval->QuadPart < 0 ? s.nowLocked() - interval->QuadPart : interval->QuadPart;
    // The predicate never holds, so only the deadline ends this wait, whatever events are set
    // meanwhile.
    waitUntil(lock, s, &deadline, [] { return false; });
    return STATUS_SUCCESS;
}

void KeQuerySystemTime(LARGE_INTEGER* time)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    time->QuadPart = s.nowLocked();
}

LONG InterlockedIncrement(LONG volatile* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* target, LONG value) { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand)
{
    // On a mismatch the builtin stores the current value in comparand, so comparand is the old
    // value either way: target 7 with comparand 5 stays 7 and returns 7.
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
void* InterlockedExchangePointer(void* volatile* target, void* value) { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); }
void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* device)
{
    // The item holds a reference on its device until IoFreeWorkItem gives it back.
    ObReferenceObject(device);
    return new IO_WORKITEM{device};
}

void IoFreeWorkItem(IO_WORKITEM* item)
{
    // Read before the delete, since the item is gone when the reference is dropped.
    DEVICE_OBJECT* device = item->device;
    delete item;
    ObDereferenceObject(device);
}

void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, void* context)
{
    auto& s = kernelState();
    std::lock_guard guard(s.lock);
    // The queue type is ignored: critical and delayed items join the end of the same queue.
    s.work.push_back({item, routine, context});
    s.workQueued.notify_one();
}
