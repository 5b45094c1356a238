// A virtual display of the test's own with a window manager on it (openbox), so that windows are
// placed, framed and mapped as on a desktop; and where the display server shows a window's frame.
#pragma once

#include <gtest/gtest.h>
#include <wx/gdicmn.h>

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

class wxTopLevelWindow;

namespace nsh::test {

class ManagedDisplay {
public:
    // Starts Xvfb on a free display and the window manager on it, and makes it this process's
    // DISPLAY; a start whose manager ends is tried once more; why not in `failure` when neither
    // start holds.
    ManagedDisplay();
    ~ManagedDisplay();
    ManagedDisplay(const ManagedDisplay&) = delete;
    ManagedDisplay& operator=(const ManagedDisplay&) = delete;

    // Whether the window manager's program is installed.
    static bool windowManagerInstalled();
    bool running() const { return failure.empty(); }
    // Empty while the window manager runs; once it has ended, how it ended and its output.
    std::string managerEnded() const;
    std::string failure;

private:
    // Starts Xvfb and the manager on it; why not when either cannot start (the children then
    // still to be stopped).
    std::string start();
    void stopBoth();

    pid_t m_server = -1;
    pid_t m_manager = -1;
    // The manager's wait status, once it has ended and been reaped.
    mutable std::optional<int> m_managerStatus;
    std::string m_previousDisplay;
    bool m_hadDisplay = false;
    std::string m_log;
};

// FIXTURE's tests on one managed display for the whole suite, started before its first test and
// ended after its last; each test is skipped where openbox is not installed, and fails where the
// display did not start.
template <typename Fixture>
class UnderWindowManager : public Fixture {
protected:
    static void SetUpTestSuite()
    {
        if (ManagedDisplay::windowManagerInstalled())
            display = std::make_unique<ManagedDisplay>();
    }
    static void TearDownTestSuite() { display.reset(); }
    void SetUp() override
    {
        if (!display)
            GTEST_SKIP() << "openbox is not installed: scripts/setup installs it for this test";
        ASSERT_TRUE(display->running()) << display->failure;
        Fixture::SetUp();
    }

    static inline std::unique_ptr<ManagedDisplay> display;
};

// Presses the key (an X key symbol) on the display as the user's keyboard does, with Control held
// when asked; false where the display has no test extension.
bool pressKey(unsigned long keySymbol, bool control = false);

// The window's frame on screen as the display server has it, once the window manager has framed
// the window (the window inside a window of the manager's) and it is viewable; none before.
std::optional<wxRect> managedFrame(const wxTopLevelWindow* window);

// Whether the window manager has let the hidden window go: the window is back on the root window,
// where it can be shown again as a new window.
bool withdrawn(const wxTopLevelWindow* window);

// Whether UPPER's frame (or UPPER itself, where no window manager frames it) lies above LOWER's
// in the display's stacking order; false where either is not on the display.
bool stackedAbove(const wxTopLevelWindow* upper, const wxTopLevelWindow* lower);

// Gives the window the keyboard on the display, as a click on it would; false where it is not there.
bool giveKeyboard(const wxTopLevelWindow* window);

// The window's own X window on the display, once the toolkit has made it; 0 before.
unsigned long displayWindow(const wxTopLevelWindow* window);
// Whether the X window is viewable on the display, as another client sees it: false once it is
// unmapped or destroyed.
bool viewableOnDisplay(unsigned long window);

} // namespace nsh::test
