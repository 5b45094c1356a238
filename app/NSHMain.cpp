// NSHMain: the end of the shared objects.
#include "app/NSHMain.h"

#include "app/model/NSHDeviceArrayController.h"
#include "common/bus/DispatcherRoot.h"

NSHMain::~NSHMain() = default;

int NSHMain::OnExit()
{
    // The controller was built on the root, so it must go while the root still stands.
    delete m_deviceArrayController;
    m_deviceArrayController = nullptr;
    if (m_root)
        DispatcherRoot::destroyInstance();
    m_root = nullptr;
    return 0;
}

NSHMain& nshMain()
{
    // The cast is unchecked: wxTheApp must already be set and derive from NSHMain.
    return *static_cast<NSHMain*>(wxTheApp);
}
