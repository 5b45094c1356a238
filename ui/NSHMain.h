// The application base of both windowed programs: the translation locale, the process's bus
// root, the device array controller and the view controller. Windows, panels and dialogs shared by
// the two programs reach the running application through nshMain(), never as either program's
// own class.
#pragma once

#include <wx/app.h>
#include <wx/intl.h>

#include <memory>
#include <string>

class DispatcherRoot;
namespace nsh::window {
class NamedMutex;
class WxTaskQueue;
}
class NSHDeviceArrayController;
class NSHMainViewController;
class NSHInfoPanel;

class NSHMain : public wxApp {
public:
    NSHMain() = default;
    ~NSHMain() override;

    NSHDeviceArrayController* getDeviceArrayController() const { return m_deviceArrayController; }
    DispatcherRoot* getDispatcherRoot() const { return m_root; }
    NSHMainViewController* getMainViewController() const { return m_mainViewController; }

    // What shared windows ask of the program that runs them. The main program answers them; a
    // program without a main window leaves them as they are (nothing done, no panel).
    virtual void lockUnlockSelectedDevice() {}
    virtual void reattachSecurityPanel() {}
    virtual NSHInfoPanel* getInfoPanel() const { return nullptr; }

    bool OnInit() override { return true; }
    // Deletes the controller (which leaves the root and deregisters from the service), then the
    // root, and closes the GUI thread's hand-over: a worker that ends later posts nothing. Call it
    // after every window with bus objects is gone.
    int OnExit() override;

protected:
    // What both programs do first: image handlers, the program's own folder as working folder, a
    // working locale with the "internat" catalog, then the wx hand-over and the bus root.
    void startToolkitAndBus();

    wxLocale m_locale;
    std::shared_ptr<nsh::window::WxTaskQueue> m_guiQueue;
    NSHDeviceArrayController* m_deviceArrayController = nullptr;
    DispatcherRoot* m_root = nullptr;
    NSHMainViewController* m_mainViewController = nullptr;
};

// The program's single-instance mutex NAME, or nothing when the program must end. Another instance
// that holds it ends this one quietly. When the user's run folder cannot be had, the reason goes to
// standard error and to the log, and startFailureExitCode() gives the exit status.
std::unique_ptr<nsh::window::NamedMutex> takeSingleInstanceMutex(const std::string& name);
// The exit status of a program whose start failed (the low 8 bits of the failure's Windows error
// code), or 0.
int startFailureExitCode();

// What a windowed program's main() does once wxEntry has returned: the disk jobs that windows left
// to end on their own are waited for here, with no window left to freeze.
void endWindowedProgram();

// The running application as the shared base; only while it runs (between its start-up and the
// end of its exit).
NSHMain& nshMain();
