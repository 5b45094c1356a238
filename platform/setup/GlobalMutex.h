// Machine-wide named mutexes ("Global\NAME") as installation code uses them to keep two processes
// (the device installer's and a driver package's installer) off one device at a time.
#pragma once

#include "platform/setup/SetupTypes.h"

#include <cstdint>
#include <string>

namespace nsh::setup {

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

struct GlobalMutex;
using MUTEX_HANDLE = GlobalMutex*;

// Opens the mutex NAME, which must begin "Global\" and name no further folder; made when it does
// not exist yet, never owned by the opening. Null on failure with the last error:
// ERROR_INVALID_NAME, or ERROR_ACCESS_DENIED for a caller that is neither the system account nor
// an administrator.
MUTEX_HANDLE CreateMutexW(const std::wstring& name);

// Takes the mutex, waiting at most MILLISECONDS, counted in the process's waits (Sleep), so a
// device installer that makes its waits immediate makes this one too. WAIT_OBJECT_0 when the
// handle holds it (a handle that holds it already counts once more), WAIT_TIMEOUT, or WAIT_FAILED
// with the last error. A holder's process that ends lets the mutex go with it; the next waiter
// gets WAIT_OBJECT_0 (an abandonment is not told apart).
uint32_t WaitForSingleObject(MUTEX_HANDLE mutex, uint32_t milliseconds);

// Gives one count back; the mutex is free when the last is given. ERROR_NOT_OWNER when the handle
// does not hold it.
bool ReleaseMutex(MUTEX_HANDLE mutex);

// Closes the handle, letting the mutex go when the handle holds it.
bool CloseHandle(MUTEX_HANDLE mutex);

} // namespace nsh::setup
