// A controller under a private NSH_ROOT, on the real service root with a program's root beside it
// in the same process, a fake launcher and fake drives.
#pragma once

#include "platform/service/DeviceBroadcast.h"
#include "service/DeviceController.h"
#include "common/bus/MessageVocabulary.h"
#include "service/support/ServiceFakes.h"
#include "support/TempRoot.h"

#include <memory>

struct ServiceFixture {
    nsh::test::TempRoot root;
    std::unique_ptr<DispatcherRoot> serviceRoot = DispatcherRoot::createServiceRoot();
    fakes::BusClient bus{*serviceRoot};
    fakes::FakeLauncher launcher;
    fakes::FakePresence presence;
    fakes::FakeOpener opener;
    fakes::ManualWaitClock clock;
    ServiceContext context{*serviceRoot, presence, opener, clock, root.path() / "var"};
    std::vector<fakes::FakeFactory*> factories;
    std::unique_ptr<DeviceController> controller;

    ~ServiceFixture() { controller.reset(); }

    // Each entry is a factory: its type and the drives it claims.
    void start(std::vector<std::pair<std::string, std::vector<fakes::FakeDrive>>> kinds)
    {
        controller = std::make_unique<DeviceController>(context, [this, kinds](ServiceContext& c) {
            DeviceOperatorFactoryList list;
            factories.clear();
            for (const auto& [type, drives] : kinds) {
                auto factory = std::make_unique<fakes::FakeFactory>(c, type, drives);
                factories.push_back(factory.get());
                list.push_back(std::move(factory));
            }
            return list;
        });
    }

    std::vector<fakes::Sent> sentNamed(const std::string& command)
    {
        std::vector<fakes::Sent> found;
        for (const auto& s : bus.sent())
            if (s.command == command)
                found.push_back(s);
        return found;
    }

    bool registered(const std::string& name) { return serviceRoot->findObject(name) != nullptr; }

    static std::vector<uint8_t> record(const nsh::service::InterfaceClassGuid& guid, const std::wstring& path)
    {
        return nsh::service::encodeDeviceInterfaceRecord({guid, path});
    }
};
