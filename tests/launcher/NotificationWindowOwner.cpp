// A stand-in for a windowed program in the launcher's tests: owns the notification window that
// its file name stands for ("NemroStorageHub" or "NemroStorageHubStatusItem"), appends every
// message it receives to the file named by NSH_TEST_WINDOW_RECORD, and ends after its first
// WM_COPYDATA (or after a generous deadline, so a failed test leaves nothing running for long).
// Started with "--request CODE ID" it records that request as its first line once its window
// stands, and stays like any other start until its first WM_COPYDATA (the test's own), so the
// launcher's look for the window finds it however late that look comes.
#include "platform/shell/ShellFolders.h"
#include "platform/window/EventLoop.h"
#include "platform/window/NotificationWindow.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace nsh::window;

namespace {

// The payload with each zero byte written as "\0", so the record shows the terminator.
std::string shownBytes(const std::string& bytes)
{
    std::string shown;
    for (char c : bytes)
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return shown;
}

} // namespace

int main(int argc, char** argv)
{
    std::string file = nsh::shell::modulePath().filename().string();
    std::string title = file == "NemroStorageHubStatusItem" ? "Nemro Storage Hub Status Item" : "Nemro Storage Hub";
    const char* recordPath = std::getenv("NSH_TEST_WINDOW_RECORD");
    if (recordPath == nullptr)
        return 2;
    auto loop = EventLoop::current();
    bool done = false;
    int error = 0;
    auto procedure = [&](const WindowMessage& m) -> int64_t {
        std::ofstream record(recordPath, std::ios::app | std::ios::binary);
        if (m.message == kWmCommand) {
            record << title << ": command " << m.wParam << "\n";
        } else if (m.message == kWmCopyData) {
            record << title << ": copydata " << m.copyDataCode << " " << shownBytes(m.copyData) << "\n";
            done = true;
        }
        return 0;
    };
    auto window = NotificationWindow::create("NMNotificationWindowClass", title, procedure, error);
    if (!window)
        return 3;
    for (int at = 1; at + 2 < argc; ++at) {
        if (std::strcmp(argv[at], "--request") == 0) {
            std::ofstream(recordPath, std::ios::app | std::ios::binary)
                << title << ": request " << argv[at + 1] << " " << argv[at + 2] << "\n";
        }
    }
    loop->runUntil([&] { return done; }, std::chrono::seconds(60));
    return 0;
}
