// The status program's application object: one instance per session, the start-up in order, and
// the exit that asks the service to lock every drive it knows.
#pragma once

#include "ui/NSHMain.h"
#include "devicemodel/NSHRepeatingTimer.h"
#include "statusitem/NSHStatusItem.h"

#include <memory>
#include <vector>

namespace nsh::window {
class NamedMutex;
}

inline constexpr const char* kStatusItemMutexName = "Nemro Storage Hub Status Item";

class NSHMainStatusItem final : public NSHMain {
public:
    NSHMainStatusItem();
    ~NSHMainStatusItem() override;

    bool OnInit() override;
    int OnExit() override;

    NSHStatusItem* getStatusItem() const { return m_statusItem; }
    // Tests give the item their own environment before the start-up.
    static void setEnvironment(NSHStatusItem::Environment environment);

private:
    std::unique_ptr<nsh::window::NamedMutex> m_instance;
    NSHStatusItem* m_statusItem = nullptr;
    // SIGTERM and SIGINT end the program through its exit, as WM_COMMAND 4 does.
    void watchEndSignals();
    static int endSignalArrived(void* app);
    std::vector<unsigned> m_signalWatches;
};
