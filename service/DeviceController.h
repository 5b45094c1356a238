// The set of drives the service serves: arrivals offered to the factories in claim order,
// removals, the list of drives whose button is switched off, and lock-all on shutdown and on
// the session changes that leave the console.
#pragma once

#include "common/bus/DispatcherObject.h"
#include "service/DeviceOperatorFactory.h"
#include "service/ShowInfoRuns.h"
#include "service/TraceFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DeviceOperator;
struct ServiceContext;

class DeviceController : public DispatcherObject {
public:
    static constexpr const char* kDeactivatedListFile = "devicelist.txt";
    static constexpr const char* kTraceFile = "deviceAppeared.txt";
    // The codes the main loop passes to onSessionOrShutdown (wParam of thread message 0x000B).
    static constexpr uint32_t kShutdownKind = 4;
    static constexpr uint32_t kSessionChangeKind = 6;

    // Registers as "Object_DeviceController", makes the factories in claim order and loads the
    // deactivated list.
    DeviceController(ServiceContext& context, const DeviceOperatorFactoryBuilder& buildFactories);
    ~DeviceController() override;

    void enumeratePresentDevices();
    // After the device events were interrupted: lists the present devices again, removes the
    // drives that went meanwhile and builds those that came, with a log line.
    void reconcilePresentDevices();
    // A device-event control: TYPE and the copy of its record.
    void onDeviceInterfaceEvent(uint32_t eventType, const uint8_t* record, size_t size);
    void onSessionOrShutdown(uint32_t kind, uint32_t eventType);

    void onDeviceAppeared(const std::string& devicePath);
    void onDeviceDisappeared(const std::string& devicePath);
    void lockAllLockableDevices();

    void performMessage(const DispatcherMessage& message) override;

    void deactivateDevice(const std::string& deviceId);
    void reactivateDevice(const std::string& deviceId);
    void loadDeactivatedList();
    void saveDeactivatedList();

    const std::vector<std::string>& deactivatedList() const { return m_deactivated; }
    const std::vector<std::unique_ptr<DeviceOperator>>& presentOperators() const { return m_operators; }

    // An interface path as the controller keys it: UTF-8, ASCII letters upper-cased.
    static std::string normalisePath(const std::wstring& path);

private:
    bool isDeactivated(const std::string& deviceId) const;
    // The launcher's blink preference asked, and the drive shown when it is set.
    static void showInfoIfPreferred(const std::string& deviceId);

    std::vector<std::unique_ptr<DeviceOperator>> m_operators;
    DeviceOperatorFactoryList m_factories;
    ServiceContext& m_context;
    std::vector<std::string> m_deactivated;
    TraceFile m_trace;
    // The launcher runs of every drive announced, at start-up and later, beside the main loop.
    ShowInfoRuns m_showInfo{&DeviceController::showInfoIfPreferred};
};
