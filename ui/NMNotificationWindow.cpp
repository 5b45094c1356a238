// NMNotificationWindow and the senders shared by the windowed programs.
#include "ui/NMNotificationWindow.h"

#include "devicemodel/NSHText.h"
#include "common/system/DebugLog.h"
#include "common/system/RequestOrder.h"
#include "platform/shell/ShellExecution.h"
#include "platform/shell/ShellFolders.h"
#include "platform/text/Utf8.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace w = nsh::window;

// Carries commands and device requests between processes through hidden windows found by class and
// title. A sender that finds the window sends the code with a payload of identifier, NUL and
// making time; sendToMainWindow() otherwise starts the main program with the same request as
// command-line words. On the receiving side procedure() unpacks the payload, while
// readStartArguments() takes the words out of argv. A start request can then wait in one
// process-wide slot, from setStartRequest() until takeStartRequest() empties it.
NMNotificationWindow::NMNotificationWindow(const std::string& title)
{
    int error = 0;
    // The handler holds this object's address, so the object must stay where it is for as long as
    // the window lives.
    m_window = w::NotificationWindow::create(kNotificationWindowClass, title,
                                             [this](const w::WindowMessage& m) { return procedure(m); }, error);
    if (!m_window)
        logMessage("NMNotificationWindow: the window \"%s\" could not be made (error %d)", title.c_str(), error);
}

NMNotificationWindow::~NMNotificationWindow() = default;

int64_t NMNotificationWindow::procedure(const w::WindowMessage& message)
{
    switch (message.message) {
    case w::kWmDestroy:
        onDestroy();
        break;
    case w::kWmCommand:
        onCommand(message.wParam);
        break;
    case w::kWmCopyData: {
        const std::string& bytes = message.copyData;
        // Without a NUL, end is npos and the whole payload is the identifier. The time is read
        // from the full bytes, since the cut text no longer has it.
        size_t end = bytes.find('\0');
        onRequest(message.copyDataCode, decodeUtf8(std::string_view(bytes).substr(0, end)), madeTimeOfPayload(bytes));
        break;
    }
    default:
        break;
    }
    return 0;
}

std::optional<w::WindowHandle> findNotificationWindow(const std::string& title)
{
    return w::findWindow(kNotificationWindowClass, title);
}

std::optional<w::WindowHandle> waitForNotificationWindow(const std::string& title)
{
    // The sleep follows the tenth miss as well, so a failed wait blocks the calling thread for at
    // least 10 x 100 ms, one second.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (auto window = findNotificationWindow(title))
            return window;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

std::string copyDataPayload(const std::string& deviceId, std::optional<uint64_t> made)
{
    std::string payload = deviceId;
    // This NUL is the first thing madeTimeOfPayload() looks for; without it the digits would run
    // into the identifier.
    payload.push_back('\0');
    appendMadeTime(payload, made);
    return payload;
}

std::optional<uint64_t> madeTimeOfPayload(std::string_view payload)
{
    const size_t start = payload.find('\0');
    if (start == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = payload.substr(start + 1);
    // Digits without a closing NUL count as no time, so a payload cut short cannot pass 12 off for
    // 1234.
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos)
        return std::nullopt;
    return readMadeTime(rest.substr(0, end));
}

void sendToMainWindow(const std::string& deviceId, uint64_t code, bool chosen)
{
    // Taken before the window search, so it marks the request and not its delivery.
    const uint64_t made = requestMadeNow();
    if (auto window = findNotificationWindow(kMainWindowTitle)) {
        // The payload has no place for CHOSEN, so the choice between two commands tells it; on the
        // command line it is a word of its own.
        w::postCommand(*window, chosen ? kCommandActivateMainWindow : kCommandShowMainWindow);
        w::sendCopyData(*window, code, copyDataPayload(deviceId, made));
        return;
    }
    // A program started now gets the request with its start, however long that start takes.
    std::vector<std::string> argv{(nsh::shell::moduleFolder() / "NemroStorageHub").string()};
    for (std::string& word : requestArguments({code, deviceId, chosen, made}))
        argv.push_back(std::move(word));
    int error = nsh::shell::startDetached(argv);
    if (error != 0)
        logMessage("sendToMainWindow: the main program could not be started (error %d)", error);
}

std::vector<std::string> requestArguments(const NotificationRequest& request)
{
    std::vector<std::string> words{kRequestOption, std::to_string(request.code), request.deviceId};
    // Goes in front because the two words after "--request" are read as code and identifier,
    // whatever they say.
    if (request.chosen)
        words.insert(words.begin(), kChosenOption);
    appendMadeOption(words, request.made);
    return words;
}

bool mainProgramTakesStartCode(uint64_t code)
{
    // Works by exclusion, so a number the enum does not name, such as 7, passes too.
    return code != kCopyDataSelectPanel && code != kCopyDataSelectDevice;
}

bool statusItemTakesStartCode(uint64_t code)
{
    return code == kCopyDataLockUnlock;
}

namespace {

bool isUtf8Text(const char* word)
{
    return nsh::text::fromUtf8(word).has_value();
}

} // namespace

// Walks argv once. "--chosen" and "--made" are gathered apart and joined to the request after the
// loop, so they count before or after it. The toolkit words are argv's own pointers, not copies,
// and last only as long as argv's strings.
StartArguments readStartArguments(int argc, char** argv, bool (*takes)(uint64_t code))
{
    StartArguments start;
    if (argc > 0)
        start.toolkitWords.push_back(argv[0]);
    bool seen = false;
    bool chosen = false;
    std::optional<uint64_t> made;
    for (int at = 1; at < argc; ++at) {
        if (std::strcmp(argv[at], kChosenOption) == 0) {
            chosen = true;
            continue;
        }
        if (std::strcmp(argv[at], kMadeOption) == 0) {
            // The option and its word are the program's own, taken or not.
            const char* word = at + 1 < argc ? argv[++at] : "";
            // The last "--made" wins, and an unreadable one also clears a time read earlier.
            made = readMadeTime(word);
            if (!made)
                start.refusals.push_back(std::string(kMadeOption) +
                                         " needs a time in decimal; the request is taken without it");
            continue;
        }
        if (std::strcmp(argv[at], kRequestOption) != 0) {
            if (isUtf8Text(argv[at]))
                start.toolkitWords.push_back(argv[at]);
            else
                start.refusals.push_back("argument " + std::to_string(at) + " is not UTF-8 text and is left out");
            continue;
        }
        // The option and the words that belong to it are the program's own, taken or not.
        const char* code = at + 1 < argc ? argv[at + 1] : "";
        const char* identifier = at + 2 < argc ? argv[at + 2] : nullptr;
        // A request cut short uses up the rest: with argc 3 and the option at 1, at becomes 3 and
        // the loop ends.
        at += identifier ? 2 : argc - at;
        if (seen) {
            start.refusals.push_back(std::string(kRequestOption) + " given again; only the first is taken");
            continue;
        }
        // Set before the checks, so even a refused first request keeps a later one from being
        // taken.
        seen = true;
        NotificationRequest request;
        const char* end = code + std::strlen(code);
        // from_chars stops at the first character that is not a digit, so "12x" is caught by stop,
        // and a number beyond 64 bits by failure.
        auto [stop, failure] = std::from_chars(code, end, request.code);
        if (!identifier || *code == '\0' || failure != std::errc() || stop != end) {
            start.refusals.push_back(std::string(kRequestOption) +
                                     " needs a code in decimal and a device identifier; the request is not taken");
            continue;
        }
        // The identifier as WM_COPYDATA carries it: UTF-8 text.
        if (!isUtf8Text(identifier)) {
            start.refusals.push_back(std::string(kRequestOption) +
                                     ": the device identifier is not UTF-8 text; the request is not taken");
            continue;
        }
        if (takes && !takes(request.code)) {
            start.refusals.push_back(std::string(kRequestOption) + ": code " + std::to_string(request.code) +
                                     " is not taken by this program; the request is not taken");
            continue;
        }
        request.deviceId = identifier;
        start.request = std::move(request);
    }
    if (start.request) {
        start.request->chosen = chosen;
        start.request->made = made;
    }
    // Ends the list as argv's own null does; toolkitCount() subtracts it again.
    start.toolkitWords.push_back(nullptr);
    return start;
}

std::optional<NotificationRequest> requestFromArguments(int argc, char** argv)
{
    // A null TAKES switches the code check off, so any decimal code that fits passes.
    StartArguments start = readStartArguments(argc, argv, nullptr);
    for (const std::string& line : start.refusals)
        std::fprintf(stderr, "%s\n", line.c_str());
    return start.request;
}

namespace {

std::optional<NotificationRequest>& startRequest()
{
    static std::optional<NotificationRequest> request;
    return request;
}

} // namespace

void setStartRequest(std::optional<NotificationRequest> request)
{
    startRequest() = std::move(request);
}

std::optional<NotificationRequest> takeStartRequest()
{
    // The exchange leaves the slot empty, so a second call finds nothing and the request is not
    // served twice.
    return std::exchange(startRequest(), std::nullopt);
}

bool forwardRequest(const std::string& title, const NotificationRequest& request, std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Looks before checking the deadline, so even a bound of zero gets one try.
        if (auto window = findNotificationWindow(title)) {
            if (title == kMainWindowTitle)
                w::postCommand(*window, request.chosen ? kCommandActivateMainWindow : kCommandShowMainWindow);
            // Sent once: a failed send returns false at once, without going back to wait for
            // another window.
            return w::sendCopyData(*window, request.code, copyDataPayload(request.deviceId, request.made)).has_value();
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
