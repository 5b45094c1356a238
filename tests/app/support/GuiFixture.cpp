// The in-process GUI fixture.
#include "app/support/GuiFixture.h"

#include "ui/NSHMain.h"
#include "ui/NSHSanitizerSuppressions.h"
#include "platform/window/EventLoop.h"
#include "support/ConsoleUserSide.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/dialog.h>
#include <wx/init.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <filesystem>

namespace nsh::test {

namespace {

// Counts the paint events of the window it is bound to, leaving them to the window's own handler.
struct PaintCounter : wxEvtHandler {
    int count = 0;
    void onPaint(wxPaintEvent& event)
    {
        ++count;
        event.Skip();
    }
};

int g_argc = 1;
char g_name[] = "app_gui_tests";
char* g_argv[] = {g_name, nullptr};

} // namespace

GuiFixture::~GuiFixture()
{
    stopApp();
}

bool GuiFixture::startApp()
{
    app = new NSHApp;
    wxApp::SetInstance(app);
    if (!wxEntryStart(g_argc, g_argv)) {
        // The toolkit has deleted the application object it could not start.
        app = nullptr;
        return false;
    }
    if (!app->CallOnInit()) {
        wxEntryCleanup();
        app = nullptr;
        return false;
    }
    return true;
}

void GuiFixture::stopApp()
{
    if (!app)
        return;
    app->OnExit();
    wxEntryCleanup();
    // As the programs' main() does after the toolkit: the jobs the windows left end here.
    endWindowedProgram();
    app = nullptr;
    // Later roots of this thread go back to its own loop.
    nsh::window::installTaskQueue(nullptr);
}

bool GuiFixture::pump(const std::function<bool()>& done)
{
    return waitFor([&] {
        if (done())
            return true;
        if (wxTheApp) {
            wxTheApp->ProcessPendingEvents();
            wxTheApp->Yield(true);
        }
        // The scripted service's messages are delivered through this thread's own loop.
        nsh::window::EventLoop::current()->runUntil([] { return false; }, std::chrono::milliseconds(1));
        return done();
    }, std::chrono::seconds(20));
}

void GuiFixture::settle()
{
    EXPECT_TRUE(service.settle([this](const std::function<bool()>& done) { return pump(done); },
                               [this] { return service.requests().size(); }));
    // What the handlers handed on to the GUI thread runs too.
    if (wxTheApp) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
    }
}

bool GuiFixture::runModal(wxDialog* dialog, const std::function<void()>& open, const std::function<void()>& inside)
{
    bool entered = false;
    wxTimer limit;
    limit.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (dialog->IsModal())
            dialog->EndModal(wxID_CANCEL);
    });
    limit.StartOnce(60000);
    app->CallAfter([&] {
        entered = dialog->IsModal();
        inside();
    });
    open();
    const bool closedItself = limit.IsRunning();
    limit.Stop();
    settle();
    return entered && closedItself;
}

std::string keepScreenshot(wxTopLevelWindow* window, const std::string& name)
{
    // The pixels are read once the display server has mapped the window and it was painted again:
    // the drawing went to the server on the connection that reads them back, so it comes first.
    PaintCounter paints;
    window->Bind(wxEVT_PAINT, &PaintCounter::onPaint, &paints);
    window->Raise();
    auto painted = [&] {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
        return window->IsShownOnScreen() && paints.count > 0;
    };
    bool refreshed = false;
    waitFor([&] {
        if (!painted() && !window->IsShownOnScreen())
            return false;
        if (!refreshed) {
            paints.count = 0;
            window->Refresh();
            window->Update();
            refreshed = true;
        }
        return painted();
    }, std::chrono::seconds(20));
    window->Unbind(wxEVT_PAINT, &PaintCounter::onPaint, &paints);
    // The pixels are read from the display server itself: the toolkit's screen context can hand
    // back an earlier picture of the screen.
    return keepScreenArea(wxRect(window->GetScreenPosition(), window->GetSize()), name);
}

std::string keepScreenArea(const wxRect& area, const std::string& name)
{
    // The console user cannot write into the build folder: its pictures go to its own folder, and
    // the root side moves them on once the test has ended there.
    const std::filesystem::path work = consoleUserWorkFolder();
    std::filesystem::path folder = work.empty() ? std::filesystem::path(NSH_SCREENSHOT_DIR) : work / "screenshots";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return {};
    XImage* shot = XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                             static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (shot == nullptr) {
        XCloseDisplay(display);
        return {};
    }
    wxImage image(area.width, area.height);
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) {
            const unsigned long pixel = XGetPixel(shot, x, y);
            image.SetRGB(x, y, static_cast<unsigned char>((pixel & shot->red_mask) >> 16),
                         static_cast<unsigned char>((pixel & shot->green_mask) >> 8),
                         static_cast<unsigned char>(pixel & shot->blue_mask));
        }
    XDestroyImage(shot);
    XCloseDisplay(display);
    const wxBitmap bitmap(image);
    auto file = folder / (name + ".png");
    if (!bitmap.SaveFile(wxString::FromUTF8(file.string()), wxBITMAP_TYPE_PNG))
        return {};
    return file.string();
}

int darkPixelsAlongTop(const wxWindow* window, const std::string& name)
{
    const wxRect area(window->GetScreenPosition(), window->GetSize());
    const wxImage shown(wxString::FromUTF8(keepScreenArea(area, name)));
    int dark = 0;
    for (int x = 2; shown.IsOk() && x < area.width - 2; ++x)
        if (shown.GetRed(x, 2) + shown.GetGreen(x, 2) + shown.GetBlue(x, 2) < 3 * 150)
            ++dark;
    return dark;
}

} // namespace nsh::test
