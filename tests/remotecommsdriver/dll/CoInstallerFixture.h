// A co-installer attached in process over the in-memory device installer, with the filter
// driver's service entry in a private machine hive.
#pragma once

#include "platform/setup/FakeDeviceInstaller.h"
#include "remotecommsdriver/source/dll/CoInstaller.h"
#include "remotecommsdriver/source/dll/TelmuCoInstaller.h"

#include "platform/registry/RegistryKey.h"
#include "platform/service/ServiceManager.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace nsh::test {

// Brings the library to the state the tests start from: service entry written, library attached,
// an empty device set open. `root` and `installer` are members, so they exist before the
// constructor's body uses them and outlive the closing of the set in the destructor.
class CoInstallerFixture : public ::testing::Test {
protected:
    CoInstallerFixture()
    {
        service::ServiceConfig config;
        config.serviceType = 1;
        config.startType = 3;
        config.binaryPath = L"System32\\Drivers\\TELMUDRV_x64.sys";
        service::ServiceManager::create(L"TELMUDRV_x64", config);
        // Attaches the library as the loader would. The SetupFlags value in the service's key
        // takes effect on attach, so the entry is created first.
        DllMain(nullptr, 1, nullptr);
        m_set = setup::SetupDiCreateDeviceInfoList();
        // Lets the fake installer call back into the library; these calls carry no context data.
        installer.coInstaller = [](uint32_t dif, setup::HDEVINFO set, setup::SP_DEVINFO_DATA* element) {
            return TELMU_CoInstall(dif, set, element, nullptr);
        };
    }

    // An eSATA disk on a SATA controller whose bridge answers in SDV.
    setup::DEVINST addEsataDisk(const std::wstring& name = L"eSATA-2 k7 SCSI Disk Device",
                                std::set<uint32_t> methods = {telmucin::kTagSDV}, const std::wstring& serial = L"1")
    {
        // The serial is the last part of the device id, so a second disk in one test needs a
        // serial of its own.
        FakeDisk disk;
        disk.workingMethods = std::move(methods);
        return installer.addDisk(L"SCSI\\DISK&VEN_NEMRO&PROD_ESATA-2_K7\\" + serial, name, L"msahci", L"hdc", disk);
    }

    // One element set for a node, closed with the fixture.
    setup::SP_DEVINFO_DATA* element(setup::DEVINST node)
    {
        std::wstring id;
        installer.instanceId(node, id);
        // There is one element for the whole fixture. Each call clears and refills it, so a
        // pointer from an earlier call then describes the newer node.
        m_element = {};
        setup::SetupDiOpenDeviceInfoW(m_set, id, &m_element);
        return &m_element;
    }
    setup::HDEVINFO set() { return m_set; }

    void setOverride(std::vector<std::wstring> names)
    {
        registry::RegistryKey key;
        registry::RegistryKey::create(registry::Hive::LocalMachine, telmucin::serviceKeyPath(), key);
        // The value's name is spelled with a single r; clearOverride() has to use the same
        // spelling to remove it.
        key.setMultiString(L"OverideSDV", names);
    }

    void clearOverride()
    {
        registry::RegistryKey key;
        // If the key cannot be opened there is nothing to delete, and the call does nothing.
        if (registry::RegistryKey::open(registry::Hive::LocalMachine, telmucin::serviceKeyPath(),
                                        registry::Access::ReadWrite, key) == registry::Result::Success)
            key.deleteValue(L"OverideSDV");
    }

    ~CoInstallerFixture() override
    {
        if (m_set)
            setup::SetupDiDestroyDeviceInfoList(m_set);
    }

    TempRoot root;
    FakeDeviceInstaller installer;

private:
    setup::HDEVINFO m_set = nullptr;
    setup::SP_DEVINFO_DATA m_element;
};

} // namespace nsh::test
