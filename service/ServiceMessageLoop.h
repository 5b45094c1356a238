// The service main thread's message queue and its wait: thread messages posted from any thread,
// taken in order on the main thread between the other work its wait runs (button-poll timers,
// the bus root's deliveries).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

inline constexpr uint32_t WM_SERVICE_STOP = 0x0464;
inline constexpr uint32_t WM_SERVICE_EVENT = 0x000B;

struct ThreadMessage {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    uintptr_t lParam = 0;
    // A device event's record, owned by the message (the handler's copy).
    std::vector<uint8_t> data;
};

class ServiceMessageLoop {
public:
    virtual ~ServiceMessageLoop() = default;
    // Callable from any thread, before and while the loop runs.
    virtual bool postThreadMessage(ThreadMessage message) = 0;
    // Runs on the main thread: waits, runs the wait's own work, and hands every posted message to
    // HANDLE in order; ends when HANDLE returns false. BEFORE_WAIT runs before every wait.
    virtual void run(const std::function<bool(ThreadMessage&)>& handle, const std::function<void()>& beforeWait) = 0;
};
