// The machine's device installer with the real co-installer library: the driver package's INF,
// the co-installer loaded from the class list, a disk installed and restarted with its filter and
// method, released again, and state changes asked by the machine.
#include "simulator/setup/DeviceInstaller.h"
#include "simulator/setup/DriverPackage.h"

#include "platform/registry/RegistryKey.h"
#include "platform/setup/FakeDeviceInstaller.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <future>
#include <map>

using namespace nsh::setup;
using nsh::registry::Value;
using nsh::simulator::setup::DeviceInstaller;
using nsh::simulator::setup::DevnodeStore;
using nsh::simulator::setup::KernelServices;

namespace {

// Read from the low byte up, 0x53, 0x44 and 0x56 are the letters S, D and V, the form in which the
// method appears in the trace and in the disk's friendly name.
constexpr uint32_t kSDV = 0x00564453;

// Devnodes held in memory, as the machine keeps them.
class MemoryStore : public DevnodeStore {
public:
    struct Node {
        std::wstring id;
        // Zero means no parent, so 0 must not be used as the number of a node.
        DEVINST parent = 0;
        bool present = true;
        bool enabled = true;
        std::map<uint32_t, Value> properties;
        // Keyed by subkey, a backslash and the value name. A value directly in the device key has
        // an empty subkey, so it is found as "\TELMU_METHOD" with a leading backslash.
        std::map<std::wstring, Value> key;
    };
    std::map<DEVINST, Node> nodes_;

    std::vector<DEVINST> nodes() override
    {
        std::vector<DEVINST> list;
        for (const auto& [id, n] : nodes_)
            list.push_back(id);
        return list;
    }
    uint32_t instanceId(DEVINST node, std::wstring& id) override
    {
        // The test comes before operator[], which would otherwise create an empty node and make an
        // unknown number look real.
        if (!nodes_.count(node))
            return ERROR_NO_SUCH_DEVINST;
        id = nodes_[node].id;
        return NO_ERROR;
    }
    uint32_t parent(DEVINST node, DEVINST& p) override
    {
        if (!nodes_.count(node) || !nodes_[node].parent)
            return ERROR_NO_SUCH_DEVINST;
        p = nodes_[node].parent;
        return NO_ERROR;
    }
    bool present(DEVINST node) override { return nodes_.count(node) && nodes_[node].present; }
    uint32_t getProperty(DEVINST node, uint32_t property, Value& value) override
    {
        auto& p = nodes_.at(node).properties;
        // An absent property and an absent key value have different error codes, here
        // ERROR_INVALID_DATA and below ERROR_FILE_NOT_FOUND. In both cases the caller's value is
        // left as it was.
        if (!p.count(property))
            return ERROR_INVALID_DATA;
        value = p[property];
        return NO_ERROR;
    }
    uint32_t setProperty(DEVINST node, uint32_t property, const Value* value) override
    {
        // A null pointer is the request to remove the property, which is different from storing an
        // empty value.
        if (value)
            nodes_.at(node).properties[property] = *value;
        else
            nodes_.at(node).properties.erase(property);
        return NO_ERROR;
    }
    uint32_t getDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name, Value& value) override
    {
        auto& k = nodes_.at(node).key;
        if (!k.count(subkey + L"\\" + name))
            return ERROR_FILE_NOT_FOUND;
        value = k[subkey + L"\\" + name];
        return NO_ERROR;
    }
    uint32_t setDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name,
                               const Value& value) override
    {
        nodes_.at(node).key[subkey + L"\\" + name] = value;
        return NO_ERROR;
    }
    uint32_t deleteDeviceKeyValue(DEVINST node, const std::wstring& subkey, const std::wstring& name) override
    {
        return nodes_.at(node).key.erase(subkey + L"\\" + name) ? NO_ERROR : ERROR_FILE_NOT_FOUND;
    }
    uint32_t setEnabled(DEVINST node, bool on) override
    {
        nodes_.at(node).enabled = on;
        return NO_ERROR;
    }
    bool enabled(DEVINST node) override { return nodes_.at(node).enabled; }
};

// The kernel host as the installer sees it: drivers loaded by service name, stacks rebuilt with the
// filters and the method the filter's AddDevice would read, and the driver's control device.
class FakeKernel : public KernelServices {
public:
    explicit FakeKernel(MemoryStore& store) : m_store(store) {}
    struct Stack {
        std::vector<std::wstring> filters;
        uint32_t method = 0; // what the filter read from the device key
        bool started = false;
    };
    std::map<std::wstring, std::wstring> loaded; // service -> image
    std::map<DEVINST, Stack> stacks;
    std::map<DEVINST, nsh::test::FakeDisk> bridges;
    std::vector<std::string> requests;

    uint32_t loadDriver(const std::wstring& service, const std::wstring& image) override
    {
        // The image is never run, but it has to exist, so a wrong path worked out by the installer
        // fails here.
        if (!std::filesystem::exists(image))
            return ERROR_FILE_NOT_FOUND;
        loaded[service] = image;
        return NO_ERROR;
    }
    uint32_t unloadDriver(const std::wstring& service) override
    {
        // A driver stays in use as long as a started stack lists it as a filter; a stack rebuilt
        // without being started does not hold it.
        for (const auto& [node, s] : stacks)
            for (const auto& f : s.filters)
                if (f == service && s.started)
                    return 1052;
        loaded.erase(service);
        return NO_ERROR;
    }
    bool driverLoaded(const std::wstring& service) override { return loaded.count(service) != 0; }
    // Builds the new stack from nothing and replaces the old one, so filters that were removed
    // from the store disappear from it. It reports success even when no filter could be used.
    uint32_t rebuildStack(DEVINST node, bool start) override
    {
        Stack s;
        s.started = start;
        Value filters, method;
        // A property that is absent or is not a string list simply means no filters. A listed name
        // whose service is neither loaded nor installed is left out of the stack.
        if (m_store.getProperty(node, SPDRP_UPPERFILTERS, filters) == NO_ERROR && filters.asMultiString())
            for (const auto& f : *filters.asMultiString())
                if (loaded.count(f) || serviceInstalled(f)) {
                    // emplace does nothing when the driver is already loaded, so the real image
                    // path recorded by loadDriver is not overwritten by this marker.
                    loaded.emplace(f, L"loaded for the stack");
                    s.filters.push_back(f);
                }
        // It is the filter that reads the method, so without a filter the method stays 0 even if
        // the device key holds one.
        if (!s.filters.empty() && m_store.getDeviceKeyValue(node, L"", L"TELMU_METHOD", method) == NO_ERROR)
            s.method = *method.asDWord();
        stacks[node] = s;
        return NO_ERROR;
    }
    // Finds the disk by comparing the path with the driver's prefix plus each node's device object
    // name. Disk 2 has the name \Device\00000032, so its path is \\.\TELMUDRV\Device\00000032. The
    // controller has no such name and is passed over.
    uint32_t openDevice(const std::wstring& path, uint64_t& handle) override
    {
        const std::wstring prefix = L"\\\\.\\TELMUDRV";
        if (!loaded.count(L"TELMUDRV_x64") || path.compare(0, prefix.size(), prefix) != 0)
            return ERROR_FILE_NOT_FOUND;
        for (auto& [node, n] : m_store.nodes_) {
            Value pdo;
            if (m_store.getProperty(node, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, pdo) == NO_ERROR &&
                prefix + *pdo.asString() == path) {
                // Numbers start at 1 and are not used again, so a closed handle cannot come to
                // mean another disk. The second half of the entry starts at 0 and goes by
                // reference to the fake control call, which lets it last from one request to the
                // next on the same handle.
                handle = m_nextHandle++;
                m_handles[handle] = {node, 0};
                return NO_ERROR;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    }
    uint32_t deviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& in,
                           std::vector<uint8_t>& out) override
    {
        // Throws for a handle that was never opened or is already closed.
        auto& h = m_handles.at(handle);
        return nsh::test::fakeTelmuControl(bridges[h.first], h.second, code, in, out, requests);
    }
    void closeDevice(uint64_t handle) override { m_handles.erase(handle); }

private:
    // A stack loads the filter drivers it names, as long as their services are installed.
    static bool serviceInstalled(const std::wstring& service)
    {
        nsh::registry::RegistryKey key;
        return nsh::registry::RegistryKey::open(nsh::registry::Hive::LocalMachine,
                                                L"SYSTEM\\CurrentControlSet\\Services\\" + service,
                                                nsh::registry::Access::Read, key) == nsh::registry::Result::Success;
    }

    MemoryStore& m_store;
    std::map<uint64_t, std::pair<DEVINST, uint32_t>> m_handles;
    uint64_t m_nextHandle = 1;
};

class DeviceInstallerTest : public ::testing::Test {
protected:
    // Lays out a package folder and an empty machine folder under the temporary root. The
    // co-installer is the library that was really built, because the installer loads and runs it;
    // the controller becomes node 1, the parent that the tests give their disks.
    DeviceInstallerTest()
    {
        package = root.path() / "package";
        std::filesystem::create_directories(package);
        std::filesystem::copy_file(NSH_TELMUCIN_LIBRARY, package / "libTELMUCIN.so");
        // A few bytes of text are enough for the driver, since the fake kernel checks only that
        // the file exists.
        std::ofstream(package / "libTELMUDRV.so") << "driver";
        std::filesystem::copy_file(std::filesystem::path(NSH_TELMUCIN_LIBRARY).parent_path() / "TELMUDRV.inf",
                                   package / "TELMUDRV.inf");
        settings.windowsFolder = root.path() / "machine/windows";
        settings.traceFile = root.path() / "machine/setup-trace.log";
        std::filesystem::create_directories(settings.windowsFolder);

        MemoryStore::Node controller;
        controller.id = L"PCI\\VEN_1B4B&DEV_9123\\3&1";
        controller.properties[SPDRP_SERVICE] = Value::string(L"msahci");
        controller.properties[SPDRP_CLASS] = Value::string(L"hdc");
        store.nodes_[1] = controller;
    }

    // Puts a disk into the store and sets up the fake bridge behind it, but installs nothing: no
    // stack exists until the installer runs. Only the listed methods work on that bridge, so a
    // test decides what the co-installer is able to find.
    DEVINST addDisk(DEVINST id, const std::wstring& instanceId, DEVINST parent, std::set<uint32_t> methods)
    {
        MemoryStore::Node disk;
        disk.id = instanceId;
        disk.parent = parent;
        disk.properties[SPDRP_CLASSGUID] = Value::string(L"{4d36e967-e325-11ce-bfc1-08002be10318}");
        disk.properties[SPDRP_CLASS] = Value::string(L"DiskDrive");
        disk.properties[SPDRP_FRIENDLYNAME] = Value::string(L"eSATA-2 k7 Enterprise SCSI Disk Device");
        // The node number ends the name, so two disks in one test have different control paths.
        disk.properties[SPDRP_PHYSICAL_DEVICE_OBJECT_NAME] = Value::string(L"\\Device\\0000003" + std::to_wstring(id));
        store.nodes_[id] = disk;
        kernel.bridges[id].workingMethods = std::move(methods);
        kernel.bridges[id].model = "k7 Enterprise";
        return id;
    }

    // Reads the whole file anew on each call, and gives an empty string while no trace has been
    // written.
    std::string trace() const
    {
        std::ifstream in(settings.traceFile);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Declared first so that it is destroyed last, after the objects that work with paths below
    // it. In the same way store must come before kernel, which keeps a reference to it.
    nsh::test::TempRoot root;
    std::filesystem::path package;
    nsh::simulator::setup::InstallerSettings settings;
    MemoryStore store;
    FakeKernel kernel{store};
};

TEST_F(DeviceInstallerTest, ThePackageIsInstalledFromItsInf)
{
    DeviceInstaller installer(store, kernel, settings);
    ASSERT_EQ(installer.installInf((package / "TELMUDRV.inf").wstring()), 0u);
    EXPECT_TRUE(std::filesystem::exists(settings.windowsFolder / "System32/Drivers/TELMUDRV_x64.sys"));
    EXPECT_TRUE(std::filesystem::exists(settings.windowsFolder / "System32/TELMUCIN_x64.dll"));
    // A class list entry has the form "library,routine".
    EXPECT_EQ(DeviceInstaller::coInstallerEntries(kDiskClassGuid),
              std::vector<std::wstring>{L"TELMUCIN_x64.dll,TELMU_CoInstall"});
    // The second run must recognise its own entry in the class list; if it added another, the
    // co-installer would be listed twice for the disk class.
    ASSERT_EQ(installer.installInf((package / "TELMUDRV.inf").wstring()), 0u) << "installed again";
    EXPECT_EQ(DeviceInstaller::coInstallerEntries(kDiskClassGuid).size(), 1u);
    EXPECT_EQ(installer.startDriver(L"TELMUDRV_x64"), 0u);
    // The driver is started by service name alone, so the installer has to turn the service's
    // image into the full path of the file it copied.
    EXPECT_EQ(kernel.loaded[L"TELMUDRV_x64"], (settings.windowsFolder / "System32/Drivers/TELMUDRV_x64.sys").wstring());
    EXPECT_EQ(installer.startDriver(L"TELMUDRV_x64"), ERROR_SERVICE_ALREADY_RUNNING);
}

// A package installed again never writes into a file the machine may have loaded: what a loaded
// module mapped stays as it was, the name gives the new file, and nothing is left beside it.
TEST_F(DeviceInstallerTest, AnInstallAgainReplacesTheFilesWithoutRewritingThem)
{
    DeviceInstaller installer(store, kernel, settings);
    ASSERT_EQ(installer.installInf((package / "TELMUDRV.inf").wstring()), 0u);
    const std::filesystem::path library = settings.windowsFolder / "System32/TELMUCIN_x64.dll";
    // The open stream holds on to the file itself and not to its name. If the installer puts a new
    // file under the name, this stream still reads the old one; if it wrote into the existing
    // file, the stream would see the change.
    std::ifstream loaded(library, std::ios::binary); // stands for the mapping of a loaded module
    ASSERT_TRUE(loaded);
    const std::string before(std::istreambuf_iterator<char>(loaded), {});
    {
        // Only the package's copy is changed here; the installed file is left for the second
        // installInf to replace.
        std::ofstream update(package / "libTELMUCIN.so", std::ios::binary | std::ios::trunc);
        update << "a newer co-installer";
    }
    ASSERT_EQ(installer.installInf((package / "TELMUDRV.inf").wstring()), 0u);
    loaded.clear();
    // Goes back to the start of the same open file, so the content is read again without looking
    // the name up.
    loaded.seekg(0);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(loaded), {}), before) << "the loaded file was rewritten";
    // Opening by name a second time must reach the new file, whereas the stream above still gives
    // the old content.
    std::ifstream now(library, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), "a newer co-installer");
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(library.parent_path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u) << "the co-installer and the Drivers folder, no temporary copy";
}

TEST_F(DeviceInstallerTest, BadManifestsAreRefusedWithoutTouchingTheMachine)
{
    struct Case {
        const char* text;
        uint32_t error;
    };
    // Sources may not leave the package and targets may not leave the Windows folder, neither by
    // an absolute path nor by ".." further in. A backslash in a service name is refused because it
    // separates registry keys. Only a source that does not exist has a different code,
    // ERROR_FILE_NOT_FOUND.
    const Case cases[] = {
        {"not json", ERROR_INVALID_DATA},
        {R"({"files":[{"source":"../../etc/passwd","target":"x"}]})", ERROR_INVALID_DATA},
        {R"({"files":[{"source":"libTELMUDRV.so","target":"/etc/x"}]})", ERROR_INVALID_DATA},
        {R"({"files":[{"source":"libTELMUDRV.so","target":"System32/../../x"}]})", ERROR_INVALID_DATA},
        {R"({"files":[{"source":"missing.so","target":"System32/x"}]})", ERROR_FILE_NOT_FOUND},
        {R"({"service":{"name":"A\\B","image":"x.sys"}})", ERROR_INVALID_DATA},
        {R"({"coInstallers":[{"class":5}]})", ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(package / "bad.inf", std::ios::trunc) << c.text;
        std::string why;
        // Calls the package function directly, because installInf gives only the error code and
        // not the reason text.
        EXPECT_EQ(nsh::simulator::setup::installDriverPackage(package / "bad.inf", settings.windowsFolder, why), c.error);
        EXPECT_FALSE(why.empty());
    }
    // Checked once after the whole loop, so a single file or folder left behind by any of the
    // refused manifests makes it fail.
    EXPECT_TRUE(std::filesystem::is_empty(settings.windowsFolder));
    std::string why;
    EXPECT_EQ(nsh::simulator::setup::installDriverPackage("TELMUDRV.inf", settings.windowsFolder, why),
              ERROR_PATH_NOT_FOUND)
        << "a relative INF would be whatever lies in the current folder";
}

TEST_F(DeviceInstallerTest, AnInstalledDiskIsTakenOverAndItsRebuiltStackUsesTheMethod)
{
    DeviceInstaller installer(store, kernel, settings);
    // The waits of the installer run would be real time, so they are replaced by a function that
    // returns at once.
    installer.setSleeper([](uint32_t) {});
    ASSERT_EQ(installer.installInf((package / "TELMUDRV.inf").wstring()), 0u);
    // SDV is the only method that works on this disk, so the value expected below can come only
    // from a successful search.
    DEVINST disk = addDisk(2, L"SCSI\\DISK&VEN_NEMRO&PROD_ESATA-2_K7\\4&1", 1, {kSDV});

    installer.installDevice(disk);

    const auto& node = store.nodes_[disk];
    EXPECT_EQ(node.key.at(L"\\TELMU_METHOD"), Value::dword(kSDV));
    EXPECT_EQ(node.key.at(L"\\TELMU_PREFIX"), Value::string(L"eSATA-2"));
    EXPECT_EQ(node.key.at(L"ClassPnP\\UserRemovalPolicy"), Value::dword(2));
    EXPECT_EQ(node.properties.at(SPDRP_UPPERFILTERS), Value::multiString({L"TELMUDRV_x64"}));
    // The friendly name is rewritten from the model, the serial number and the method. addDisk
    // sets only the model and the methods, so the serial number is the fake disk's own default.
    EXPECT_EQ(node.properties.at(SPDRP_FRIENDLYNAME), Value::string(L"tmSATA k7 Enterprise (K7E0000001) [SDV]"));
    ASSERT_TRUE(kernel.stacks.count(disk));
    EXPECT_EQ(kernel.stacks[disk].filters, std::vector<std::wstring>{L"TELMUDRV_x64"});
    // The store holding the method is not enough: this shows that the stack was rebuilt after the
    // method was written, so the filter could read it.
    EXPECT_EQ(kernel.stacks[disk].method, kSDV);
    EXPECT_NE(trace().find("TELMU DllMain("), std::string::npos) << "the co-installer's trace reaches the machine";
    EXPECT_NE(trace().find("TELMU tmcin_deduce_method( SDV ) [k7 Enterprise]"), std::string::npos);

    // The driver cannot be unloaded while it filters the disk.
    EXPECT_EQ(installer.stopDriver(L"TELMUDRV_x64"), 1052u);
}

TEST_F(DeviceInstallerTest, AStateChangeFromTheMachineRunsTheCoInstallerThenRebuildsTheStack)
{
    DeviceInstaller installer(store, kernel, settings);
    installer.setSleeper([](uint32_t) {});
    ASSERT_EQ(installer.installInf((package / "TELMUDRV.inf").wstring()), 0u);
    DEVINST disk = addDisk(2, L"SCSI\\DISK&VEN_NEMRO&PROD_ESATA-2_K7\\4&1", 1, {kSDV});
    // The method is put in place beforehand, and installDevice is not called, so any filter seen
    // later comes from the state change alone.
    store.nodes_[disk].key[L"\\TELMU_METHOD"] = Value::dword(kSDV);

    ASSERT_EQ(installer.callClassInstaller(DIF_PROPERTYCHANGE, disk, DICS_DISABLE), 0u);
    EXPECT_FALSE(store.nodes_[disk].enabled);
    EXPECT_FALSE(store.nodes_[disk].properties.count(SPDRP_UPPERFILTERS)) << "a disable changes nothing";
    // The order inside this call matters: the co-installer has to add the filter before the stack
    // is rebuilt, or the new stack would come up without it.
    ASSERT_EQ(installer.callClassInstaller(DIF_PROPERTYCHANGE, disk, DICS_ENABLE), 0u);
    EXPECT_TRUE(store.nodes_[disk].enabled);
    EXPECT_EQ(kernel.stacks[disk].filters, std::vector<std::wstring>{L"TELMUDRV_x64"});
    EXPECT_EQ(kernel.stacks[disk].method, kSDV);
    uint32_t status = 0, problem = 0;
    EXPECT_EQ(installer.nodeStatus(disk, status, problem), CR_SUCCESS);
    // Masked, because the status may carry other flags besides the started one.
    EXPECT_EQ(status & DN_STARTED, DN_STARTED);
}

TEST_F(DeviceInstallerTest, AStateChangeAskedWhileACoInstallerRunsIsCarriedOutAtOnce)
{
    // The co-installer that the installer runs may be waiting for a program outside (the package
    // installer taking the same disk over), whose own state changes must not wait for it in turn.
    DeviceInstaller installer(store, kernel, settings);
    ASSERT_EQ(installer.installInf((package / "TELMUDRV.inf").wstring()), 0u);
    DEVINST disk = addDisk(2, L"SCSI\\DISK&VEN_NEMRO&PROD_ESATA-2_K7\\4&1", 1, {kSDV});
    DEVINST other = addDisk(3, L"SCSI\\DISK&VEN_NEMRO&PROD_ESATA-2_K7\\4&2", 1, {kSDV});
    // Declared after the installer on purpose: the destructor of a future from std::async waits
    // for its thread, and that thread uses the installer, so the future must be destroyed first.
    std::future<uint32_t> change;
    bool carriedOut = false;
    // The sleeper is called in the middle of a co-installer run, which is exactly the moment this
    // test needs. Only the first call starts the state change; later waits find the future valid
    // and return.
    installer.setSleeper([&](uint32_t) {
        if (change.valid())
            return;
        // launch::async forces a thread of its own, as a program outside would have. A deferred
        // call would run only inside get(), after the installer had finished.
        change = std::async(std::launch::async, [&] {
            uint32_t flags = 0;
            return installer.changeState(other, DICS_PROPCHANGE, DICS_FLAG_GLOBAL, 0, flags);
        });
        // The limit turns a blocked state change into a failed check instead of a deadlock: after
        // ten seconds the sleeper returns, the installer goes on and the change can still finish,
        // so get() below does not hang.
        carriedOut = change.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });

    installer.installDevice(disk);

    // Has to be an ASSERT, since get() on a future without a state is not allowed. It would be
    // empty if the co-installer had never waited.
    ASSERT_TRUE(change.valid()) << "the co-installer waited for the driver's path";
    EXPECT_TRUE(carriedOut) << "the state change waited for the installer's co-installer run";
    EXPECT_EQ(change.get(), NO_ERROR);
    // Only the outside change concerns this disk, so its stack shows that the change was really
    // carried out and not merely accepted.
    EXPECT_TRUE(kernel.stacks.count(other));
    EXPECT_EQ(store.nodes_[disk].key.at(L"\\TELMU_METHOD"), Value::dword(kSDV));
}

TEST_F(DeviceInstallerTest, ABadCoInstallerEntryIsSkipped)
{
    DeviceInstaller installer(store, kernel, settings);
    nsh::registry::RegistryKey list;
    nsh::registry::RegistryKey::create(nsh::registry::Hive::LocalMachine,
                                       L"System\\CurrentControlSet\\Control\\CoDeviceInstallers", list);
    // The list is written straight to the registry, without installing a package. The first entry
    // climbs out of the library folder, the second names a file that is not there, and the third
    // has no routine after a comma.
    list.setMultiString(kDiskClassGuid, {L"../../evil.so,Entry", L"missing.dll,Entry", L"NoRoutine"});
    DEVINST disk = addDisk(2, L"SCSI\\DISK&VEN_NEMRO&PROD_ESATA-2_K7\\4&1", 1, {kSDV});
    installer.installDevice(disk);
    // The co-installer is what adds the filter, so with no usable entry the disk is installed but
    // keeps its properties without one.
    EXPECT_FALSE(store.nodes_[disk].properties.count(SPDRP_UPPERFILTERS));
    // The two messages differ: a path with folders is refused before any attempt to load it, while
    // a plain name is tried and fails.
    EXPECT_NE(trace().find("co-installer entry refused: ../../evil.so"), std::string::npos);
    EXPECT_NE(trace().find("missing.dll cannot be loaded"), std::string::npos);
}

} // namespace
