// Windows that programs of one user find by class and title and send messages to across
// processes. A window is a per-user endpoint (a socket under the user's run folder named after
// its class and title); its procedure runs on the thread that made it, through that thread's task
// queue (EventLoop or, in a wx program, the GUI thread). Only processes of the same uid reach it.
//
//   The receiver, on its GUI thread:
//     int error = 0;
//     auto window = NotificationWindow::create("NMNotificationWindowClass", "Nemro Storage Hub",
//         [](const WindowMessage& m) -> int64_t { ...; return 0; }, error);
//   A sender, on any thread of another process:
//     if (auto target = findWindow("NMNotificationWindowClass", "Nemro Storage Hub"))
//         sendCopyData(*target, 104, deviceId);   // returns once the procedure ran
//
// A posted message returns once it is written; a sent one returns the procedure's result after it
// ran, or nothing when the window is gone, refuses the sender, or the safety time-out passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace nsh::window {

inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmCopyData = 0x004A;
inline constexpr uint32_t kWmCommand = 0x0111;

// How long a send waits for the receiver's procedure before it gives up.
inline constexpr std::chrono::milliseconds kSendSafetyTimeout{60000};
// The largest WM_COPYDATA payload that travels.
inline constexpr size_t kMaxCopyData = 60000;

struct WindowMessage {
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
    // WM_COPYDATA: the code (dwData) and the bytes.
    uint64_t copyDataCode = 0;
    std::string copyData;
    // Filled in on the receiving side.
    uid_t senderUid = 0;
};

using WindowProcedure = std::function<int64_t(const WindowMessage&)>;

// Names one window: what findWindow returns and the posts and sends take.
struct WindowHandle {
    std::filesystem::path endpoint;
};

class NotificationWindow {
public:
    // Makes the window on the calling thread, which must run its task queue for as long as the
    // window lives. Nothing, with a Windows error code, when the names are refused (123), the user's
    // folder is not the user's (5), or a live window of that class and title exists (231).
    static std::unique_ptr<NotificationWindow> create(std::string className, std::string title,
                                                      WindowProcedure procedure, int& error);
    // On the window's thread: after it returns no procedure call of this window runs; senders
    // still waiting get nothing.
    ~NotificationWindow();

    NotificationWindow(const NotificationWindow&) = delete;
    NotificationWindow& operator=(const NotificationWindow&) = delete;

    const WindowHandle& handle() const;

    struct State;

private:
    explicit NotificationWindow(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// The window of that class and title in this user's session, when one is alive.
std::optional<WindowHandle> findWindow(std::string_view className, std::string_view title);

// Queues the message to the window; true when it was written.
bool postMessage(const WindowHandle& window, const WindowMessage& message);
// Delivers the message and waits for the procedure's result.
std::optional<int64_t> sendMessage(const WindowHandle& window, const WindowMessage& message,
                                   std::chrono::milliseconds timeout = kSendSafetyTimeout);

bool postCommand(const WindowHandle& window, uint64_t code);
bool postDestroy(const WindowHandle& window);
std::optional<int64_t> sendCommand(const WindowHandle& window, uint64_t code,
                                   std::chrono::milliseconds timeout = kSendSafetyTimeout);
std::optional<int64_t> sendCopyData(const WindowHandle& window, uint64_t code, std::string_view bytes,
                                    std::chrono::milliseconds timeout = kSendSafetyTimeout);

} // namespace nsh::window
