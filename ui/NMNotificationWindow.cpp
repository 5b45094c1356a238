// NMNotificationWindow and the senders shared by the windowed programs.
#include "ui/NMNotificationWindow.h"

#include "devicemodel/NSHText.h"
#include "common/system/DebugLog.h"
#include "platform/shell/ShellExecution.h"
#include "platform/shell/ShellFolders.h"

#include <cstring>
#include <thread>

namespace w = nsh::window;

NMNotificationWindow::NMNotificationWindow(const std::string& title)
{
    int error = 0;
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
        size_t end = bytes.find('\0');
        onCopyData(message.copyDataCode, decodeUtf8(std::string_view(bytes).substr(0, end)));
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
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (auto window = findNotificationWindow(title))
            return window;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

std::string copyDataPayload(const std::string& deviceId)
{
    std::string payload = deviceId;
    payload.push_back('\0');
    return payload;
}

void sendToMainWindow(const std::string& deviceId, uint64_t code)
{
    if (auto window = findNotificationWindow(kMainWindowTitle))
        w::postCommand(*window, kCommandShowMainWindow);
    else
        nsh::shell::startDetached({(nsh::shell::moduleFolder() / "NemroStorageHub").string()});
    if (auto window = waitForNotificationWindow(kMainWindowTitle))
        w::sendCopyData(*window, code, copyDataPayload(deviceId));
}
