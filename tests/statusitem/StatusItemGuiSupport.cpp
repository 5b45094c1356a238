// The status program's in-process fixture and the menu picture.
#include "statusitem/StatusItemGuiSupport.h"

#include "ui/NSHMain.h"
#include "devicemodel/NSHDeviceArrayController.h"

#include "platform/window/TaskQueue.h"
#include "common/system/WindowsVersion.h"
#include "simulator/MachineSettings.h"

#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/init.h>
#include <wx/settings.h>
#include <wx/toplevel.h>

#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <functional>

namespace nsh::test {

namespace {

// Runs the status program's application object inside the test process and draws its windows and
// menus into PNG files. A start hands the program an environment first, then creates the
// application object and brings the toolkit up; from there the program's requests land in the
// fixture's record, and tests act through the recording icon while events are pumped. Stopping
// takes this down again and clears the borrowed pointers, so it may be called twice. The picture
// functions need a running toolkit but none of the fixture's state.
int g_argc = 1;
char g_name[] = "statusitem_gui_tests";
char* g_argv[] = {g_name, nullptr};

// Searches depth first and in menu order. A submenu's own title never matches, only the plain
// entries under it; 0 stands for "not found" at every level of the recursion.
int findEntry(const std::vector<NSHTrayMenuEntry>& entries, const std::string& text)
{
    for (const auto& entry : entries) {
        if (entry.kind == NSHTrayMenuEntry::Item && entry.text == text)
            return entry.id;
        if (int id = findEntry(entry.children, text))
            return id;
    }
    return 0;
}

std::filesystem::path screenshotFile(const std::string& name)
{
    std::filesystem::path folder = NSH_SCREENSHOT_DIR;
    std::error_code error;
    // A failure here is not reported at once: it shows when the picture cannot be written and the
    // caller returns an empty path.
    std::filesystem::create_directories(folder, error);
    return folder / (name + ".png");
}

// The toolkit's drawing calls, found in the process (the toolkit has loaded them).
struct CairoCalls {
    // These signatures are written by hand, with library pointers as void* and enums as int. dlsym
    // checks no types, so each must agree with the library's own declaration.
    void* (*imageSurfaceCreate)(int, int, int) = nullptr;
    void* (*create)(void*) = nullptr;
    void (*destroy)(void*) = nullptr;
    void (*surfaceDestroy)(void*) = nullptr;
    int (*writeToPng)(void*, const char*) = nullptr;
    void (*widgetDraw)(void*, void*) = nullptr;
    template <typename F>
    bool find(F& f, const char* name)
    {
        f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
        return f != nullptr;
    }
    bool load()
    {
        // The chain stops at the first name not found and leaves the later pointers null, so no
        // call may be used after a false result.
        return find(imageSurfaceCreate, "cairo_image_surface_create") && find(create, "cairo_create") &&
               find(destroy, "cairo_destroy") && find(surfaceDestroy, "cairo_surface_destroy") &&
               find(writeToPng, "cairo_surface_write_to_png") && find(widgetDraw, "gtk_widget_draw");
    }
};

} // namespace

std::string keepWindowPicture(wxTopLevelWindow* window, const std::string& name)
{
    window->Layout();
    window->Update();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Serves events for 300 ms so that pending layout and repaint work is done before the widgets
    // are drawn.
    while (std::chrono::steady_clock::now() < end) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
    }
    CairoCalls cairo;
    if (!cairo.load())
        return {};
    constexpr int kArgb32 = 0;
    wxSize size = window->GetSize();
    void* surface = cairo.imageSurfaceCreate(kArgb32, size.GetWidth(), size.GetHeight());
    void* context = cairo.create(surface);
    cairo.widgetDraw(window->GetHandle(), context);
    // Only the drawing context goes here; the surface holds the pixels and must live until the PNG
    // is written.
    cairo.destroy(context);
    auto file = screenshotFile(name);
    int status = cairo.writeToPng(surface, file.c_str());
    cairo.surfaceDestroy(surface);
    return status == 0 ? file.string() : std::string();
}

StatusItemFixture::~StatusItemFixture()
{
    // Must run before the members go: the environment's callbacks hold this fixture and write to
    // its record.
    stopStatusItem();
}

void StatusItemFixture::useMachine(const std::string& windowsVersion)
{
    auto description = loadMachine(defaultMachineFile());
    description.windowsVersion = windowsVersion;
    WindowsVersion::resetForTesting();
    // The new machine is built before the assignment frees the old one; a caller that must not
    // have both at once resets the pointer first, as the tests' start() does.
    machine = std::make_unique<TestMachine>(description);
    std::string error;
    EXPECT_TRUE(nsh::simulator::publishMachineSettings(description, error)) << error;
}

int StatusItemFixture::machineDiskNumber(const std::string& drive)
{
    auto status = machine->machine().status();
    for (const auto& d : status["drives"])
        if (d["name"] == drive)
            return d["diskNumber"].get<int>();
    // No drive of the machine has that name, which is the simulator's ("usb3"), not the service's
    // id ("K1").
    return -1;
}

bool StatusItemFixture::startStatusItem()
{
    NSHStatusItem::Environment env;
    // The fixture's volumes, clock, timers and two switches are read during this call, so a test
    // sets them before starting.
    env.volumes = volumes ? eachDiskLister(volumes) : machineDisksLister();
    env.now = clock;
    env.answerTimers = answerTimers;
    env.endProgram = [this] { asked.push_back("end"); };
    env.openVolume = [this](const std::string& root) { asked.push_back("volume:" + root); };
    env.openMainProgram = [this] { asked.push_back("openMain"); };
    env.showInMainProgram = [this](const std::string& id) { asked.push_back("show:" + id); };
    env.endMainProgram = [this] { asked.push_back("endMain"); };
    // Only the three calls to the main program are replaced; ending the program and opening a
    // volume are still recorded.
    if (realMainProgram) {
        NSHStatusItem::Environment program = NSHStatusItem::programEnvironment();
        env.openMainProgram = program.openMainProgram;
        env.showInMainProgram = program.showInMainProgram;
        env.endMainProgram = program.endMainProgram;
    }
    if (desktopIcon)
        env.makeIcon = NSHStatusItem::programEnvironment().makeIcon;
    else
        env.makeIcon = [this](NSHTrayHandlers handlers) {
            auto made = std::make_unique<RecordingIcon>(std::move(handlers));
            // The program owns the icon and this pointer only borrows it. With desktopIcon set it
            // stays null, so entryId() and listedMenu() cannot be used.
            icon = made.get();
            return made;
        };
    NSHMainStatusItem::setEnvironment(env);
    statusApp = new NSHMainStatusItem;
    wxApp::SetInstance(statusApp);
    if (!wxEntryStart(g_argc, g_argv)) {
        // The toolkit has deleted the application object it could not start.
        statusApp = nullptr;
        return false;
    }
    if (!statusApp->CallOnInit()) {
        // The cleanup deletes the application object, so the pointer is cleared and a later stop
        // does not call OnExit() on it.
        wxEntryCleanup();
        statusApp = nullptr;
        return false;
    }
    return true;
}

bool StatusItemFixture::startWithDrives(const std::vector<ScriptedDrive>& drives)
{
    for (const auto& drive : drives)
        service.addDrive(drive, false);
    service.start();
    // The order matters: the wait reads the device list through statusApp, which is null after a
    // failed start.
    if (!startStatusItem() ||
        !pump([&] { return devices().getReadyDeviceCount() == static_cast<int>(drives.size()); }))
        return false;
    // isListing() is as false before a listing begins as after it ends, so events are served first
    // to let the ready drives' listings start.
    settle();
    return volumesListed();
}

bool StatusItemFixture::volumesListed()
{
    return pump([&] { return !item().volumeWatch().isListing(); });
}

NSHTrayMenu StatusItemFixture::listedMenu()
{
    EXPECT_TRUE(volumesListed());
    return icon->rightClick();
}

void StatusItemFixture::stopStatusItem()
{
    if (!statusApp)
        return;
    // No toolkit main loop runs here to call OnExit(), so it is called by hand, while the
    // application object still exists.
    statusApp->OnExit();
    wxEntryCleanup();
    // As the programs' main() does after the toolkit: the jobs the windows left end here.
    endWindowedProgram();
    statusApp = nullptr;
    icon = nullptr;
    nsh::window::installTaskQueue(nullptr);
}

int StatusItemFixture::entryId(const std::string& text)
{
    // Builds a fresh menu on each call. The text must match whole, leading blanks included: "
    // Lock device" in the one-drive menu.
    return findEntry(icon->rightClick().entries, text);
}

std::string keepMenuPicture(const NSHTrayMenu& menu, const std::string& name)
{
    const int rowHeight = 24;
    wxFont font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    // Each column is one menu; a submenu opens beside its entry in the next column.
    struct Column {
        const std::vector<NSHTrayMenuEntry>* entries;
        int top;
    };
    std::vector<Column> columns{{&menu.entries, 0}};
    // The list grows while it is walked, so it is indexed, and submenus of submenus get columns
    // too. With two drive submenus in rows 0 and 1, the columns start at 0, 0 and 24.
    for (size_t c = 0; c < columns.size(); ++c)
        for (size_t row = 0; row < columns[c].entries->size(); ++row)
            if ((*columns[c].entries)[row].kind == NSHTrayMenuEntry::Submenu)
                columns.push_back({&(*columns[c].entries)[row].children, columns[c].top + static_cast<int>(row) * rowHeight});
    int height = 0;
    // Each column as wide as its widest entry and the submenu mark beside it, as the desktop's menus are.
    int width = 220;
    {
        wxMemoryDC measure;
        measure.SetFont(font);
        for (const auto& column : columns) {
            // A submenu of 3 entries opening at 24 needs 24 + 72 + 8 = 104; the deepest column
            // decides.
            height = std::max(height, column.top + static_cast<int>(column.entries->size()) * rowHeight + 8);
            // One width serves all columns. The 44 covers the text's offset of 10 and leaves 12
            // pixels before the submenu mark, drawn 22 from the right.
            for (const auto& entry : *column.entries)
                width = std::max(width, measure.GetTextExtent(wxString::FromUTF8(entry.text)).x + 44);
        }
    }
    wxBitmap bitmap(width * static_cast<int>(columns.size()) + 8, height + 8);
    {
        // The block ends the drawing context, which releases the bitmap before it is saved.
        wxMemoryDC dc(bitmap);
        dc.SetBackground(wxBrush(wxColour(200, 200, 200)));
        dc.Clear();
        dc.SetFont(font);
        for (size_t c = 0; c < columns.size(); ++c) {
            // At width 220 the second column starts at 224 and its box, 216 wide, ends 4 pixels
            // before the third.
            int x = 4 + static_cast<int>(c) * width;
            int y = 4 + columns[c].top;
            dc.SetPen(wxPen(wxColour(120, 120, 120)));
            dc.SetBrush(wxBrush(wxColour(250, 250, 250)));
            dc.DrawRectangle(x, y, width - 4, static_cast<int>(columns[c].entries->size()) * rowHeight + 4);
            for (const auto& entry : *columns[c].entries) {
                if (entry.kind == NSHTrayMenuEntry::Separator) {
                    dc.SetPen(wxPen(wxColour(190, 190, 190)));
                    dc.DrawLine(x + 6, y + rowHeight / 2 + 2, x + width - 10, y + rowHeight / 2 + 2);
                } else {
                    dc.SetTextForeground(wxColour(20, 20, 20));
                    dc.DrawText(wxString::FromUTF8(entry.text), x + 10, y + 6);
                    if (entry.kind == NSHTrayMenuEntry::Submenu)
                        dc.DrawText(wxString::FromUTF8("\u25B8"), x + width - 22, y + 6);
                }
                // A separator takes a full row too, which keeps the rows in step with the submenu
                // tops worked out above.
                y += rowHeight;
            }
        }
    }
    auto file = screenshotFile(name);
    if (!bitmap.SaveFile(wxString::FromUTF8(file.string()), wxBITMAP_TYPE_PNG))
        return {};
    return file.string();
}

} // namespace nsh::test
