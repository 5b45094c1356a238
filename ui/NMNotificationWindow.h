// The hidden windows by which the windowed programs and the launcher find each other: class
// "NMNotificationWindowClass", told apart by their titles, receiving WM_COMMAND codes and
// WM_COPYDATA codes with a device identifier. Shared with the status program.
#pragma once

#include "platform/window/NotificationWindow.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kNotificationWindowClass = "NMNotificationWindowClass";
inline constexpr const char* kMainWindowTitle = "Nemro Storage Hub";
inline constexpr const char* kStatusItemWindowTitle = "Nemro Storage Hub Status Item";

// WM_COMMAND codes between the programs.
enum NotificationWindowCommand {
    kCommandFormatEnded = 3,
    kCommandEndStatusItem = 4,
    kCommandCloseLockWindows = 5,
    kCommandExit = 100,
    kCommandShowMainWindow = 103,
    // The user chose to open the main window in the sender (the status item's menu or icon): the
    // window comes to the front with the keyboard, where code 103, which another program may send
    // at any time, leaves the keyboard where the user types.
    kCommandActivateMainWindow = 110,
};

// WM_COPYDATA codes between the programs.
enum NotificationCopyDataCode {
    kCopyDataLockUnlock = 1,
    kCopyDataLockUnlockReady = 2,
    kCopyDataSelectPanel = 101,
    kCopyDataSelectDevice = 102,
    kCopyDataShowInfo = 104,
    kCopyDataShowShortcuts = 105,
    kCopyDataShowEncryption = 106,
    kCopyDataShowEco = 107,
};

class NMNotificationWindow {
public:
    // Makes the window on the calling (GUI) thread; a window that cannot be made is logged and the
    // object then receives nothing.
    explicit NMNotificationWindow(const std::string& title);
    virtual ~NMNotificationWindow();

    NMNotificationWindow(const NMNotificationWindow&) = delete;
    NMNotificationWindow& operator=(const NMNotificationWindow&) = delete;

    bool exists() const { return m_window != nullptr; }

protected:
    virtual void onClose() {}
    virtual void onCommand(uint64_t code) { (void)code; }
    // The code and the payload's device identifier (at most the payload, up to its first NUL,
    // decoded as UTF-8).
    virtual void onCopyData(uint64_t code, const std::string& deviceId) { (void)code, (void)deviceId; }
    // The same with the sender's making time of the request, when the payload carries one after
    // the identifier's NUL (decimal digits, then a NUL); by default, onCopyData.
    virtual void onRequest(uint64_t code, const std::string& deviceId, std::optional<uint64_t> made)
    {
        (void)made;
        onCopyData(code, deviceId);
    }
    // WM_DESTROY: the program's main loop ends.
    virtual void onDestroy() {}

private:
    int64_t procedure(const nsh::window::WindowMessage& message);
    std::unique_ptr<nsh::window::NotificationWindow> m_window;
};

// The window of that class and title, when it exists.
std::optional<nsh::window::WindowHandle> findNotificationWindow(const std::string& title);
// Up to ten looks, 100 ms apart after each miss.
std::optional<nsh::window::WindowHandle> waitForNotificationWindow(const std::string& title);
// The device identifier as WM_COPYDATA carries it: the narrow text and its terminating NUL; with
// a making time, its decimal digits and a NUL after them.
std::string copyDataPayload(const std::string& deviceId, std::optional<uint64_t> made = std::nullopt);
// The making time a payload carries after its identifier; nothing when it carries none, or not in
// that form.
std::optional<uint64_t> madeTimeOfPayload(std::string_view payload);
// Brings the main program up (starting it from this program's folder when its window is
// missing) and sends it the code with the identifier and the time it was made here, by which the
// main program serves the requests of several senders in the order they were made. CHOSEN: the
// user asked for it in this program, and the window comes with the keyboard.
void sendToMainWindow(const std::string& deviceId, uint64_t code, bool chosen = false);

// A request handed to a program on its command line by a sender that had to start it: the
// WM_COPYDATA code and device identifier it would otherwise send to the program's window. The
// program takes it up itself once its windows stand, so no wait for its window can lose it.
struct NotificationRequest {
    uint64_t code = 0;
    std::string deviceId;
    // The user asked for it in the sender (a menu entry), not another program by itself: the
    // window it shows comes with the keyboard.
    bool chosen = false;
    // When its sender made it, on the machine's monotonic clock (common/system/RequestOrder.h);
    // nothing from a sender that does not say.
    std::optional<uint64_t> made = std::nullopt;
};
inline constexpr const char* kRequestOption = "--request";
inline constexpr const char* kChosenOption = "--chosen";
// The arguments that carry it: "--chosen" for a chosen request, then "--request", the code in
// decimal, the identifier; then "--made" and the making time in decimal, when it has one.
std::vector<std::string> requestArguments(const NotificationRequest& request);
// The codes each program takes as a start request: the main program every code its window takes
// from another process (not its own 101 and 102), the status program code 1.
bool mainProgramTakesStartCode(uint64_t code);
bool statusItemTakesStartCode(uint64_t code);
// What a program reads from its own command line before the toolkit sees it (the toolkit would
// stop at a word that is not UTF-8 text with a modal box): the start request, a line for each
// refusal, and the words left for the toolkit, which never include the request's.
struct StartArguments {
    std::optional<NotificationRequest> request;
    // Said on standard error by the program, one line each.
    std::vector<std::string> refusals;
    // The program's name and every other word that is UTF-8 text, then a null: into argv.
    std::vector<char*> toolkitWords;
    int toolkitCount() const { return static_cast<int>(toolkitWords.size()) - 1; }
};
// A request is refused when its code is not decimal or not one TAKES accepts, or when the
// identifier is missing or not UTF-8 text; a making time not in decimal is said and left out.
StartArguments readStartArguments(int argc, char** argv, bool (*takes)(uint64_t code));
// The request among a program's arguments, whatever its code: nothing when there is none; one that
// is not a code and a UTF-8 identifier is said on standard error and not taken.
std::optional<NotificationRequest> requestFromArguments(int argc, char** argv);
// The request this process was started with, kept by main() until the start-up takes it.
void setStartRequest(std::optional<NotificationRequest> request);
std::optional<NotificationRequest> takeStartRequest();
// Hands the request to the window of that title: a program whose start found another instance
// running gives its request to that instance, whose window may come only once its own start is
// through. False when no window came within the bound.
inline constexpr std::chrono::seconds kForwardRequestLimit{30};
bool forwardRequest(const std::string& title, const NotificationRequest& request, std::chrono::milliseconds bound);
