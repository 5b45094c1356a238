// The device model against the scripted service with no display: a private NSH_ROOT, the scripted
// service and a program root in this process, a stub launcher that records every command, a view
// that records what the model tells it, and timers the test fires by hand.
#pragma once

#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHMainViewController.h"
#include "devicemodel/NSHRepeatingTimer.h"
#include "app/support/ScriptedService.h"
#include "common/bus/DispatcherRoot.h"
#include "support/TempRoot.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nsh::test {

class ManualTimer final : public NSHRepeatingTimer {
public:
    void start(std::chrono::milliseconds, std::function<void()> tick) override
    {
        m_tick = std::move(tick);
        m_running = true;
    }
    void stop() override { m_running = false; }
    bool isRunning() const override { return m_running; }
    void fire()
    {
        if (m_running && m_tick)
            m_tick();
    }

private:
    std::function<void()> m_tick;
    bool m_running = false;
};

// What the model told the view, in order ("add:ID", "remove:ID", "code:N", "rename:ID=NAME",
// "registeredAgain").
class RecordingView final : public NSHMainViewController {
public:
    void addDevice(NSHDevice* device) override;
    void removeDevice(NSHDevice* device) override;
    void removeAllDevices() override { calls.push_back("removeAll"); }
    void deviceChanged(NSHDevice*) override { calls.push_back("changed"); }
    void deviceNotification(int code) override { calls.push_back("code:" + std::to_string(code)); }
    void renameDevice(const std::string& id, const std::string& name) override
    {
        calls.push_back("rename:" + id + "=" + name);
    }
    void registeredAgain() override { calls.push_back("registeredAgain"); }
    size_t count(const std::string& call) const;
    std::vector<std::string> calls;
    // Selects each added device, as the real list does with its first row.
    bool selectAdded = true;
};

// The stub launcher: answers from a table, records each command's words.
struct StubLauncher {
    StubLauncher();
    ~StubLauncher();
    std::vector<std::vector<std::string>> commands;
    // "GetEventAction" answers: key "device|event|state" -> {action, option}; missing -> "*FAILED*".
    std::map<std::string, std::pair<std::string, std::string>> eventActions;
    bool refuseSet = false;
    std::vector<std::vector<std::string>> named(const std::string& word) const;
};

struct ModelFixture {
    TempRoot tempRoot;
    StubLauncher launcher;
    ScriptedService service;
    std::unique_ptr<DispatcherRoot> programRoot = std::make_unique<DispatcherRoot>("NemroStorageHub:1");
    RecordingView view;
    std::vector<ManualTimer*> timers;
    std::unique_ptr<NSHDeviceArrayController> controller;

    ~ModelFixture();
    NSHTimerFactory timerFactory();
    void startController();
    ManualTimer& registrationTimer() { return *timers.at(0); }
    ManualTimer& watchTimer() { return *timers.at(1); }
    // Runs the test thread's loop until the condition holds; false after a generous limit.
    bool pump(const std::function<bool()>& done);
    // Runs the loop until every message between the service and the program root has been handled
    // and nothing more is on its way.
    void settle();
};

} // namespace nsh::test
