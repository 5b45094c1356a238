// The application base of both windowed programs: the translation locale, the process's bus
// root, the device array controller and the view controller, reached by every window, panel and
// dialog through wxGetApp.
#pragma once

#include <wx/app.h>
#include <wx/intl.h>

#include <memory>

class DispatcherRoot;
class NSHDeviceArrayController;
class NSHMainViewController;

class NSHMain : public wxApp {
public:
    NSHMain() = default;
    ~NSHMain() override;

    NSHDeviceArrayController* getDeviceArrayController() const { return m_deviceArrayController; }
    DispatcherRoot* getDispatcherRoot() const { return m_root; }
    NSHMainViewController* getMainViewController() const { return m_mainViewController; }

    bool OnInit() override { return true; }
    // Deletes the controller (which leaves the root and deregisters from the service), then the
    // root. Call it after every window with bus objects is gone.
    int OnExit() override;

protected:
    wxLocale m_locale;
    NSHDeviceArrayController* m_deviceArrayController = nullptr;
    DispatcherRoot* m_root = nullptr;
    NSHMainViewController* m_mainViewController = nullptr;
};
