// NSHMain: the end of the shared objects.
#include "ui/NSHMain.h"

#include "ui/NSHDiskWork.h"
#include "ui/NSHResources.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHText.h"
#include "common/bus/DispatcherRoot.h"
#include "common/system/DebugLog.h"
#include "platform/shell/ShellFolders.h"
#include "platform/window/NamedMutex.h"
#include "platform/window/wx/WxTaskQueue.h"

#include <wx/filefn.h>
#include <wx/image.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int g_startFailure = 0;

} // namespace

std::unique_ptr<nsh::window::NamedMutex> takeSingleInstanceMutex(const std::string& name)
{
    auto mutex = std::make_unique<nsh::window::NamedMutex>(name);
    if (mutex->isHeld())
        return mutex;
    if (mutex->error() == nsh::window::kErrorAlreadyExists)
        return nullptr;
    // Without its run folder the program has neither its single instance nor its windows.
    const std::string program = nsh::shell::modulePath().filename().string();
    std::fprintf(stderr, "%s: cannot start: %s (error %d)\n", program.c_str(), mutex->reason().c_str(),
                 mutex->error());
    if (::isLogEnabled())
        setLogEnabled(true);
    setLogFileName(kLogFileName);
    logMessage("%s cannot start: %s (error %d)", program.c_str(), mutex->reason().c_str(), mutex->error());
    g_startFailure = mutex->error() & 0xFF ? mutex->error() & 0xFF : 1;
    return nullptr;
}

int startFailureExitCode()
{
    return g_startFailure;
}

NSHMain::~NSHMain() = default;

void NSHMain::startToolkitAndBus()
{
    wxInitAllImageHandlers();
    setNoClipChildrenOption();
    // The program's own folder, never a folder cut from argv[0].
    wxSetWorkingDirectory(wxString::FromUTF8(nsh::shell::moduleFolder().string()));

    // A user whose locale is not generated runs with C.UTF-8, so the toolkit never complains.
    if (std::setlocale(LC_ALL, "") == nullptr) {
        setenv("LC_ALL", "C.UTF-8", 1);
        std::setlocale(LC_ALL, "C.UTF-8");
    }
    m_locale.Init(wxLocale::GetSystemLanguage(), wxLOCALE_LOAD_DEFAULT);
    const std::string translations = (nsh::shell::moduleFolder() / "translations").string() + "/";
    logMessage("%s", translations.c_str());
    wxLocale::AddCatalogLookupPathPrefix(wxString::FromUTF8(translations));
    m_locale.AddCatalog("internat");
    setTextTranslator([](const char* text) { return std::string(wxGetTranslation(text).utf8_str()); });
    SetVendorName("Nemro");

    m_guiQueue = nsh::window::installWxTaskQueue();
    m_root = &DispatcherRoot::instance();
}

int NSHMain::OnExit()
{
    delete m_deviceArrayController;
    m_deviceArrayController = nullptr;
    if (m_root)
        DispatcherRoot::destroyInstance();
    m_root = nullptr;
    if (m_guiQueue)
        m_guiQueue->close();
    return 0;
}

void endWindowedProgram()
{
    NSHDiskWork::joinLeftoverJobs();
}

NSHMain& nshMain()
{
    return *static_cast<NSHMain*>(wxTheApp);
}
