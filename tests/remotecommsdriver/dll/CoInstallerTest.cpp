// The co-installer over the in-memory device installer: the installation-function dispatch, the
// takeover of a disk (deduction, device-key values, filter, name, restart), its release, the
// package entries and the driver service.
#include "remotecommsdriver/dll/CoInstallerFixture.h"

#include "platform/setup/GlobalMutex.h"

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <numeric>

using namespace nsh::setup;
using namespace telmucin;
using nsh::registry::Value;
using nsh::test::CoInstallerFixture;

namespace {

// Adds nothing to the fixture; it gives the tests their own suite name.
class CoInstallerTest : public CoInstallerFixture {};

// The name used on an x64 machine, under which the fixture creates the service.
const std::wstring kService = L"TELMUDRV_x64";

TEST_F(CoInstallerTest, InstallationFunctionsAreHandledAsTheDispatchTableSays)
{
    struct Case {
        uint32_t dif;
        uint32_t stateChange; // for DIF_PROPERTYCHANGE
        bool filterAdded;
        bool notHandled;
    };
    // Property changes that bring the device into use (enable, property change, start) add the
    // filter; disable and stop do not. The last three rows are functions the library does not
    // handle: they leave a trace, but still return NO_ERROR, so that the installation goes on.
    const Case cases[] = {
        {DIF_PROPERTYCHANGE, DICS_ENABLE, true, false},
        {DIF_PROPERTYCHANGE, DICS_PROPCHANGE, true, false},
        {DIF_PROPERTYCHANGE, DICS_START, true, false},
        {DIF_PROPERTYCHANGE, DICS_DISABLE, false, false},
        {DIF_PROPERTYCHANGE, DICS_STOP, false, false},
        {DIF_INSTALLDEVICE, 0, false, false},
        {DIF_REMOVE, 0, false, false},
        {DIF_DESTROYPRIVATEDATA, 0, false, false},
        {DIF_INSTALLDEVICEFILES, 0, false, false},
        {DIF_SELECTBESTCOMPATDRV, 0, false, false},
        {DIF_ALLOW_INSTALL, 0, false, false},
        {DIF_INSTALLINTERFACES, 0, false, false},
        {DIF_REGISTER_COINSTALLERS, 0, false, false},
        {DIF_ADDPROPERTYPAGE_ADVANCED, 0, false, false},
        {DIF_UPDATEDRIVER_UI, 0, false, false},
        {DIF_SELECTDEVICE, 0, false, true},
        {DIF_DETECT, 0, false, true},
        {0x7F, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "DIF " << c.dif << " state " << c.stateChange);
        // Lines traced for an earlier row would otherwise answer the check for "not Handled"
        // below.
        installer.traces.clear();
        // The serial joins both numbers of the row, so each row gets a disk with an id of its own
        // and no filter left over from the row before.
        DEVINST disk = addEsataDisk(L"eSATA-2 k7", {kTagSDV}, std::to_wstring(c.dif) + L"_" + std::to_wstring(c.stateChange));
        SP_DEVINFO_DATA* e = element(disk);
        // The kind of change is not an argument of the call. It is stored on the element as class
        // parameters, which the co-installer reads back.
        if (c.dif == DIF_PROPERTYCHANGE) {
            SP_PROPCHANGE_PARAMS params;
            params.StateChange = c.stateChange;
            params.Scope = DICS_FLAG_GLOBAL;
            ASSERT_TRUE(SetupDiSetClassInstallParamsW(set(), e, &params));
        }
        COINSTALLER_CONTEXT_DATA context;
        EXPECT_EQ(TELMU_CoInstall(c.dif, set(), e, &context), NO_ERROR);
        const auto filters = installer.upperFilters(disk);
        // The service has to be the last entry of the list, not just somewhere in it. The test for
        // an empty list comes first because back() needs an entry.
        EXPECT_EQ(!filters.empty() && filters.back() == kService, c.filterAdded);
        EXPECT_EQ(installer.traced(L"not Handled"), c.notHandled);
        EXPECT_TRUE(installer.requests.empty()) << "only the finishing install deduces";
        EXPECT_EQ(installer.friendlyName(disk), L"eSATA-2 k7");
    }
}

TEST_F(CoInstallerTest, PropertyChangeWithoutClassParametersOnlyTraces)
{
    DEVINST disk = addEsataDisk();
    // No class parameters were set on this element, so reading them fails. The failure is traced
    // but not returned, and the filter list is left alone.
    EXPECT_EQ(TELMU_CoInstall(DIF_PROPERTYCHANGE, set(), element(disk), nullptr),
              NO_ERROR);
    EXPECT_TRUE(installer.traced(L"TELMU_CoInstall SetupDiGetClassInstallParams() "));
    EXPECT_TRUE(installer.upperFilters(disk).empty());
}

TEST_F(CoInstallerTest, FinishingTheInstallTakesTheDiskOver)
{
    DEVINST disk = addEsataDisk();
    // A filter that is already there has to survive the takeover and stay ahead of the added one.
    installer.node(disk).properties[SPDRP_UPPERFILTERS] = Value::multiString({L"PartMgr"});
    EXPECT_EQ(TELMU_CoInstall(DIF_NEWDEVICEWIZARD_FINISHINSTALL, set(), element(disk), nullptr),
              NO_ERROR);

    // The tag is stored as a number with its first letter in the lowest byte: 0x53 is S, 0x44 is D
    // and 0x56 is V, which gives 0x00564453.
    EXPECT_EQ(installer.deviceKeyValue(disk, L"", L"TELMU_METHOD"), Value::dword(0x00564453));
    EXPECT_EQ(installer.deviceKeyValue(disk, L"", L"TELMU_PREFIX"), Value::string(L"eSATA-2"));
    EXPECT_EQ(installer.deviceKeyValue(disk, L"ClassPnP", L"UserRemovalPolicy"), Value::dword(2));
    EXPECT_EQ(installer.upperFilters(disk), (std::vector<std::wstring>{L"PartMgr", kService}));
    // The disk answers with the model "eSATA-2 k7 Enterprise". Its first word is kept as
    // TELMU_PREFIX and replaced by tmSATA; the second answer follows in round brackets and the
    // method's tag in square ones.
    EXPECT_EQ(installer.friendlyName(disk), L"tmSATA k7 Enterprise (K7E0000001) [SDV]");
    EXPECT_EQ(installer.driverStarts, std::vector<std::wstring>{kService});
    ASSERT_FALSE(installer.stateChanges.empty());
    // The restart has to come last, so that the node comes up again with the filter in its list.
    EXPECT_EQ(installer.stateChanges.back().stateChange, DICS_PROPCHANGE);
    EXPECT_TRUE(installer.traced(L"TELMU tmcin_deduce_method( SDV ) [eSATA-2 k7 Enterprise] (K7E0000001)  TMC052-1  V1.25."));
}

TEST_F(CoInstallerTest, ATakeoverWaitsForAnotherOnTheSameDiskAndPastTheWaitLeavesTheDiskToIt)
{
    struct Case {
        const wchar_t* serial;
        int releaseAtWait; // the other takeover ends at this wait of ours; 0: not in time
        int result;
    };
    // In the first run the other side does not let go and the takeover gives up with 0. In the
    // second it lets go at the tenth wait and the takeover goes through with 1.
    for (Case c : {Case{L"1", 0, 0}, Case{L"2", 10, 1}}) {
        SCOPED_TRACE(c.releaseAtWait);
        DEVINST disk = addEsataDisk(L"eSATA-2 k7 SCSI Disk Device", {kTagSDV}, c.serial);
        // The other takeover (another process on the machine) names the disk in other letter case.
        std::wstring id;
        installer.instanceId(disk, id);
        std::transform(id.begin(), id.end(), id.begin(), ::towlower);
        // This lock name is made from the id in lower case, while the takeover makes its own from
        // the id as the installer gives it. Both must lead to the same mutex, or the two would run
        // side by side on one disk.
        MUTEX_HANDLE other = CreateMutexW(tmcin_deduce_lock_name(id));
        ASSERT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
        int waits = 0;
        size_t opensWhileHeld = 0, changesWhileHeld = 0;
        // The test plays the other process from inside the takeover's own sleeps, so the release
        // falls in the middle of the wait without a second thread.
        installer.onSleep = [&](uint32_t) {
            if (++waits == c.releaseAtWait) {
                // Counted just before the release: anything opened or changed by now was touched
                // while the other side still held the lock.
                opensWhileHeld = installer.opens.size();
                changesWhileHeld = installer.stateChanges.size();
                ReleaseMutex(other);
            }
        };
        installer.sleeps.clear();
        installer.opens.clear();
        installer.stateChanges.clear();
        installer.traces.clear();

        EXPECT_EQ(TELMU_Deduce(set(), element(disk)), c.result);
        // Taken off before the locals it refers to go out of scope.
        installer.onSleep = nullptr;
        if (c.result) {
            EXPECT_EQ(opensWhileHeld, 0u) << "nothing of the disk is touched while the other runs";
            EXPECT_EQ(changesWhileHeld, 0u);
            EXPECT_EQ(installer.deviceKeyValue(disk, L"", L"TELMU_METHOD"), Value::dword(kTagSDV));
        } else {
            // The sleeps are summed, so the check does not depend on how long a single one is.
            EXPECT_EQ(std::accumulate(installer.sleeps.begin(), installer.sleeps.end(), 0u), kDeduceWaitMs);
            EXPECT_TRUE(installer.opens.empty());
            EXPECT_TRUE(installer.stateChanges.empty()) << "not even enabled: the other takeover has it";
            EXPECT_TRUE(installer.upperFilters(disk).empty());
            // The lock name is the id with each backslash turned into #, since in a mutex name a
            // backslash may only follow the Global prefix. 258 is the wait's time-out result.
            EXPECT_TRUE(installer.traced(L"TELMU_Deduce WaitForSingleObject( Global\\TELMUCIN_Deduce_SCSI#DISK&VEN_NEMRO&"
                                         L"PROD_ESATA-2_K7#" + std::wstring(c.serial) + L" ) 258 The wait operation timed out."));
        }
        CloseHandle(other);
    }

    // A takeover of one disk never waits for another disk's.
    DEVINST held = addEsataDisk(L"eSATA-2 k7 SCSI Disk Device", {kTagSDV}, L"3");
    DEVINST free = addEsataDisk(L"eSATA-2 k7 SCSI Disk Device", {kTagSDV}, L"4");
    std::wstring id;
    installer.instanceId(held, id);
    // Holds the lock of the disk with serial 3 while the one with serial 4 is taken over, which
    // shows that the lock belongs to one disk and not to the library.
    MUTEX_HANDLE other = CreateMutexW(tmcin_deduce_lock_name(id));
    ASSERT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    installer.sleeps.clear();
    EXPECT_EQ(TELMU_Deduce(set(), element(free)), 1);
    EXPECT_EQ(installer.sleeps, std::vector<uint32_t>{1000}) << "only the wait for the driver's path";
    CloseHandle(other);
}

TEST_F(CoInstallerTest, CandidatesFollowTheControllerTheOverrideAndTheVersion)
{
    struct Case {
        const wchar_t* service;
        const wchar_t* cls;
        std::vector<std::wstring> overrideSdv; // empty: no value
        uint32_t major, minor;
        std::vector<std::string> methods;
    };
    // A service or class of the first five rows settles the method alone, with FPT or UPT. For
    // other controllers the override list comes next: "*" covers any controller, and a listed one
    // gets SDV only. NVSTOR64 gets SDV without a list, but a list that leaves it out takes that
    // away, so the list replaces the built-in choice. What remains goes by the Windows version:
    // 6.1 tries BM1 and SDV, while 5.1 and 10.0 try all five.
    const Case cases[] = {
        {L"SBP2PORT", L"hdc", {}, 6, 1, {"FPT"}},
        {L"other", L"1394", {}, 6, 1, {"FPT"}},
        {L"other", L"SBP2", {}, 6, 1, {"FPT"}},
        {L"usbstor", L"hdc", {}, 6, 1, {"UPT"}},
        {L"other", L"usb", {}, 6, 1, {"UPT"}},
        {L"msahci", L"hdc", {L"*"}, 5, 1, {"SDV"}},
        {L"NVSTOR64", L"hdc", {}, 5, 1, {"SDV"}},
        {L"nvstor64", L"hdc", {L"jraid"}, 5, 1, {"SRW", "APT", "IPT", "BM1", "SDV"}},
        {L"jraid", L"hdc", {L"jraid"}, 6, 0, {"SDV"}},
        {L"msahci", L"hdc", {}, 6, 1, {"BM1", "SDV"}},
        {L"msahci", L"hdc", {}, 5, 1, {"SRW", "APT", "IPT", "BM1", "SDV"}},
        {L"msahci", L"hdc", {}, 10, 0, {"SRW", "APT", "IPT", "BM1", "SDV"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n);
        // The value stays in the hive from one row to the next, so a row without an override has
        // to delete it.
        if (!c.overrideSdv.empty())
            setOverride(c.overrideSdv);
        else
            clearOverride();
        installer.windowsMajor = c.major;
        installer.windowsMinor = c.minor;
        nsh::test::FakeDisk quiet; // answers no method
        DEVINST disk = installer.addDisk(L"SCSI\\DISK&VEN_X\\" + std::to_wstring(n++), L"Disk", c.service, c.cls, quiet);
        installer.requests.clear();
        std::wstring model, second, tag;
        // A disk that answers nothing makes the deduction go through its whole list, so the
        // recorded requests show the candidates and their order.
        EXPECT_FALSE(tmcin_deduce_method(set(), element(disk), L"", model, second, tag));
        std::vector<std::string> methods;
        // Keeps the tag of each METHOD request. "METHOD " is seven characters long, so "METHOD
        // SDV" gives "SDV"; the DEDUCE requests are passed over here and counted below.
        for (const auto& r : installer.requests) {
            if (r.rfind("METHOD ", 0) == 0)
                methods.push_back(r.substr(7));
        }
        EXPECT_EQ(methods, c.methods);
        // Each candidate: METHOD, then DEDUCE; a candidate whose DEDUCE fails is not asked the command.
        EXPECT_EQ(installer.requests.size(), c.methods.size() * 2);
        EXPECT_TRUE(installer.traced(L"TELMU tmcin_deduce_method no method worked"));
    }
}

TEST_F(CoInstallerTest, EachCandidateAsksMethodThenDeduceThenTheCommand)
{
    DEVINST disk = addEsataDisk(L"eSATA-2 k7", {kTagSDV});
    std::wstring model, second, tag;
    ASSERT_TRUE(tmcin_deduce_method(set(), element(disk), L"", model, second, tag));
    // The disk does not work in BM1, so its DEDUCE fails and the command is left out. SDV goes
    // through all three steps and ends the search.
    EXPECT_EQ(installer.requests,
              (std::vector<std::string>{"METHOD BM1", "DEDUCE", "METHOD SDV", "DEDUCE", "COMMAND"}));
    EXPECT_EQ(model, L"eSATA-2 k7 Enterprise");
    EXPECT_EQ(second, L"K7E0000001");
    EXPECT_EQ(tag, L"SDV");
}

TEST_F(CoInstallerTest, AnIdentificationAnswerWinsFromOneHundredBytesWithCmdAndStsZero)
{
    struct Case {
        uint32_t bytes;
        uint8_t sts;
        bool wins;
    };
    int n = 0;
    // 99 against 100 bytes pins the shortest answer that is accepted. The last case shows that
    // length alone is not enough: 500 bytes with a status of 0x81 still lose.
    for (Case c : {Case{99, 0, false}, Case{100, 0, true}, Case{500, 0, true}, Case{500, 0x81, false}}) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, sts " << int(c.sts));
        nsh::test::FakeDisk d;
        d.workingMethods = {kTagSDV};
        d.identifyBytes = c.bytes;
        d.identifySts = c.sts;
        DEVINST disk = installer.addDisk(L"SCSI\\ESATA-2\\" + std::to_wstring(n++), L"eSATA-2 k7", L"msahci", L"hdc", d);
        std::wstring model, second, tag;
        EXPECT_EQ(tmcin_deduce_method(set(), element(disk), L"", model, second, tag), c.wins);
        // The method is written to the device key only for an answer that wins, so a failed
        // deduction leaves no TELMU_METHOD behind.
        EXPECT_EQ(installer.deviceKeyValue(disk, L"", L"TELMU_METHOD").has_value(), c.wins);
        if (!c.wins) {
            EXPECT_TRUE(installer.traced(L"bad reply  cmd 00  sts "));
        }
    }
}

TEST_F(CoInstallerTest, ADiskPathThatNeverAppearsIsOpenedElevenTimesASecondApart)
{
    struct Case {
        int notFound;
        size_t opens;
        bool found;
    };
    int n = 0;
    // With 100 failing opens all eleven tries are used up. With 10 the eleventh try is the one
    // that succeeds, and with 0 the first does.
    for (Case c : {Case{100, 11, false}, Case{10, 11, true}, Case{0, 1, true}}) {
        SCOPED_TRACE(c.notFound);
        nsh::test::FakeDisk d;
        d.workingMethods = {kTagBM1};
        d.notFoundOpens = c.notFound;
        DEVINST disk = installer.addDisk(L"SCSI\\ESATA-2\\" + std::to_wstring(n++), L"eSATA-2 k7", L"msahci", L"hdc", d);
        installer.opens.clear();
        installer.sleeps.clear();
        std::wstring model, second, tag;
        EXPECT_EQ(tmcin_deduce_method(set(), element(disk), L"", model, second, tag), c.found);
        EXPECT_EQ(installer.opens.size(), c.opens);
        // There is one sleep of 1000 ms for each open, also when the first open succeeds: the
        // cases give 11, 11 and 1 sleeps. A disk whose path is already there still costs a second.
        EXPECT_EQ(installer.sleeps, std::vector<uint32_t>(c.opens, 1000));
    }
    // Another failure ends the waiting at once.
    nsh::test::FakeDisk denied;
    // Only "not found" is worth waiting for, as the path may still appear; a denied open would not
    // change by waiting.
    denied.openError = ERROR_ACCESS_DENIED;
    DEVINST disk = installer.addDisk(L"SCSI\\ESATA-2\\denied", L"eSATA-2 k7", L"msahci", L"hdc", denied);
    installer.opens.clear();
    std::wstring model, second, tag;
    EXPECT_FALSE(tmcin_deduce_method(set(), element(disk), L"", model, second, tag));
    EXPECT_EQ(installer.opens.size(), 1u);
    EXPECT_TRUE(installer.traced(L"CreateFile( \\\\.\\TELMUDRV\\Device\\"));
}

TEST_F(CoInstallerTest, ARefusedMethodStopsTheDeduction)
{
    nsh::test::FakeDisk d;
    d.workingMethods = {kTagSDV};
    d.refuseMethod = true;
    DEVINST disk = installer.addDisk(L"SCSI\\ESATA-2\\x", L"eSATA-2 k7", L"msahci", L"hdc", d);
    std::wstring model, second, tag;
    EXPECT_FALSE(tmcin_deduce_method(set(), element(disk), L"", model, second, tag));
    // A refused METHOD request is not the same as a method that gets no answer. It ends the whole
    // search: there is no DEDUCE for BM1, and SDV is not tried although this disk would answer in
    // it.
    EXPECT_EQ(installer.requests, std::vector<std::string>{"METHOD BM1"});
}

TEST_F(CoInstallerTest, AClassThatReadsDiskInAnyCaseIsNotEnabledFirst)
{
    struct Case {
        std::optional<std::wstring> cls;
        bool enabledFirst;
    };
    int n = 0;
    // The optional keeps a missing class apart from a class with some other text.
    for (const Case& c : {Case{L"disk", false}, Case{L"DiskDrive", true}, Case{L"DISK", false}, Case{std::nullopt, true}}) {
        SCOPED_TRACE(n);
        nsh::test::FakeDisk quiet;
        DEVINST disk = installer.addDisk(L"SCSI\\OTHER\\" + std::to_wstring(n++), L"Other disk", L"msahci", L"hdc", quiet);
        if (c.cls)
            installer.node(disk).properties[SPDRP_CLASS] = Value::string(*c.cls);
        else
            installer.node(disk).properties.erase(SPDRP_CLASS);
        installer.stateChanges.clear();
        // 0 means that the disk was not taken over, yet there is one state change: a disk that is
        // turned down is still enabled.
        EXPECT_EQ(TELMU_Deduce(set(), element(disk)), 0);
        // Not an eSATA disk: a disk of class DISK is enabled at the end, any other at the start.
        ASSERT_EQ(installer.stateChanges.size(), 1u);
        EXPECT_EQ(installer.stateChanges[0].stateChange, DICS_ENABLE);
        EXPECT_EQ(installer.requests.empty(), true) << "no eSATA id and no bridge parent: never probed";
    }
}

TEST_F(CoInstallerTest, FilterAddAndRemoveCompareWithoutRegardToCase)
{
    DEVINST disk = addEsataDisk();
    SP_DEVINFO_DATA* e = element(disk);
    // The service's name in other letter case is the service: no second entry (the filter would
    // stack twice on the disk).
    installer.node(disk).properties[SPDRP_UPPERFILTERS] = Value::multiString({L"telmudrv_x64", L"PartMgr"});
    ASSERT_TRUE(tmcin_make_upper_filter(set(), e, L"id"));
    EXPECT_EQ(installer.upperFilters(disk), (std::vector<std::wstring>{L"telmudrv_x64", L"PartMgr"}));
    // Here the service is missing, so it is added at the end of the list; the call after that
    // finds it and changes nothing.
    installer.node(disk).properties[SPDRP_UPPERFILTERS] = Value::multiString({L"PartMgr"});
    ASSERT_TRUE(tmcin_make_upper_filter(set(), e, L"id"));
    EXPECT_EQ(installer.upperFilters(disk), (std::vector<std::wstring>{L"PartMgr", kService}));
    ASSERT_TRUE(tmcin_make_upper_filter(set(), e, L"id"));
    EXPECT_EQ(installer.upperFilters(disk).size(), 2u) << "an entry that begins with the service name is kept";

    installer.node(disk).properties[SPDRP_UPPERFILTERS] = Value::multiString({L"telmudrv_x64", L"PartMgr", kService});
    // Despite its name this call removes the filter, and only the first match in any letter case.
    // With the service in the list twice it takes two calls to get rid of it; the third finds
    // nothing and returns false, leaving PartMgr in place.
    ASSERT_TRUE(tmcin_set_driver_filter(set(), e));
    EXPECT_EQ(installer.upperFilters(disk), (std::vector<std::wstring>{L"PartMgr", kService}));
    ASSERT_TRUE(tmcin_set_driver_filter(set(), e));
    EXPECT_EQ(installer.upperFilters(disk), std::vector<std::wstring>{L"PartMgr"});
    EXPECT_FALSE(tmcin_set_driver_filter(set(), e));
    // A disk with no filter list at all gives false as well, and the reason is traced.
    installer.node(disk).properties.erase(SPDRP_UPPERFILTERS);
    EXPECT_FALSE(tmcin_set_driver_filter(set(), e));
    EXPECT_TRUE(installer.traced(L"missing"));
}

TEST_F(CoInstallerTest, AFailedFilterWriteIsReportedAsAFailure)
{
    DEVINST disk = addEsataDisk();
    installer.node(disk).properties[SPDRP_UPPERFILTERS] = Value::multiString({kService});
    // Makes writes of this one property fail while it can still be read, so the checks can see
    // that the list is unchanged.
    installer.failPropertyWrites = {SPDRP_UPPERFILTERS};
    EXPECT_FALSE(tmcin_set_driver_filter(set(), element(disk)));
    EXPECT_EQ(installer.upperFilters(disk), std::vector<std::wstring>{kService});

    // A takeover whose filter cannot be written is no takeover: the name stays as it was.
    DEVINST other = addEsataDisk(L"eSATA-2 k7 SCSI Disk Device", {kTagSDV}, L"2");
    // The write failure set above still applies to this second disk. The name is changed only once
    // the filter is in, so a disk without the filter does not show a name that says it was taken
    // over.
    EXPECT_EQ(TELMU_Deduce(set(), element(other)), 0);
    EXPECT_TRUE(installer.upperFilters(other).empty());
    EXPECT_EQ(installer.friendlyName(other), L"eSATA-2 k7 SCSI Disk Device");
}

TEST_F(CoInstallerTest, FreeRevertsFilterAndNameExactlyAndGrabFreeGrabRepeats)
{
    DEVINST disk = addEsataDisk(L"eSATA-2 k7 Enterprise SCSI Disk Device");
    installer.node(disk).properties[SPDRP_UPPERFILTERS] = Value::multiString({L"PartMgr"});
    // A copy of all properties of the node, so the comparisons below also notice a property that
    // was added or left behind, and not only a wrong filter or name.
    const auto before = installer.node(disk).properties;

    // Grab and free take no element: they have to find the disk on their own.
    ASSERT_EQ(TELMU_DeviceGrab(), 0u);
    const auto grabbed = installer.node(disk).properties;
    EXPECT_EQ(installer.friendlyName(disk), L"tmSATA k7 Enterprise (K7E0000001) [SDV]");

    ASSERT_EQ(TELMU_DeviceFree(), 0u);
    EXPECT_EQ(installer.node(disk).properties, before);
    // The stored name goes away with the free, so that the next grab stores the name the disk has
    // then.
    EXPECT_FALSE(installer.deviceKeyValue(disk, L"", kOriginalNameValue).has_value());

    ASSERT_EQ(TELMU_DeviceGrab(), 0u);
    EXPECT_EQ(installer.node(disk).properties, grabbed);
    // If the second grab stored the name it finds, the tmSATA name would count as the disk's own
    // and the free below would bring that back.
    ASSERT_EQ(TELMU_DeviceGrab(), 0u) << "a second grab keeps the disk's own name stored";
    ASSERT_EQ(TELMU_DeviceFree(), 0u);
    EXPECT_EQ(installer.node(disk).properties, before);
}

TEST_F(CoInstallerTest, FreeWithoutAStoredNameFallsBackToTheRebuiltName)
{
    // The disk looks taken over, but its device key holds no original name.
    DEVINST disk = addEsataDisk(L"tmSATA M (T) [SDV]");
    installer.node(disk).properties[SPDRP_UPPERFILTERS] = Value::multiString({kService});
    ASSERT_EQ(TELMU_DeviceFree(), 0u);
    // The name is rebuilt from the one shown: the text before M becomes eSATA-2, with no space,
    // and the bracketed parts are dropped. Only a stored name gives the exact original back.
    EXPECT_EQ(installer.friendlyName(disk), L"eSATA-2M");
    EXPECT_TRUE(installer.upperFilters(disk).empty());
}

TEST_F(CoInstallerTest, ADiskWithoutANameGetsNoneBackOnFree)
{
    DEVINST disk = addEsataDisk(L"");
    ASSERT_EQ(TELMU_DeviceGrab(), 0u);
    EXPECT_EQ(installer.friendlyName(disk), L"tmSATA k7 Enterprise (K7E0000001) [SDV]");
    ASSERT_EQ(TELMU_DeviceFree(), 0u);
    // The property is gone and not just empty. Free has to tell a disk that had no name from one
    // for which no name was stored, as the latter gets a rebuilt name.
    EXPECT_FALSE(installer.friendlyName(disk).has_value());
}

TEST_F(CoInstallerTest, AForeignUsbDiskIsProbedInUptAndLeftWithoutTheFilter)
{
    nsh::test::FakeDisk usb; // a plain USB disk: no bridge answers
    DEVINST disk = installer.addDisk(L"USBSTOR\\DISK&VEN_OTHER&PROD_STICK\\0001", L"Other USB Device", L"usbhub",
                                     L"USB", usb);
    EXPECT_EQ(TELMU_CoInstall(DIF_NEWDEVICEWIZARD_FINISHINSTALL, set(), element(disk), nullptr),
              NO_ERROR);
    // A USB disk has the single candidate UPT. Its DEDUCE fails, so no command follows and no
    // other method is tried.
    EXPECT_EQ(installer.requests, (std::vector<std::string>{"METHOD UPT", "DEDUCE"}));
    // The probe must leave nothing on a disk that did not answer: no filter, no new name and no
    // stored method.
    EXPECT_TRUE(installer.upperFilters(disk).empty());
    EXPECT_EQ(installer.friendlyName(disk), L"Other USB Device");
    EXPECT_FALSE(installer.deviceKeyValue(disk, L"", L"TELMU_METHOD").has_value());
    EXPECT_TRUE(installer.traced(L"TELMU tmcin_is_eSATA_2 -  USB (USB/usbhub)"));
}

TEST_F(CoInstallerTest, AnEsataIdIsAcceptedWithoutTheParentTest)
{
    nsh::test::FakeDisk d;
    DEVINST disk = installer.addDisk(L"SCSI\\DISK&VEN_NEMRO&PROD_eSATA-2\\1", L"x", L"msahci", L"hdc", d);
    DEVINST plain = installer.addDisk(L"SCSI\\DISK&VEN_NEMRO&PROD_K7\\1", L"x", L"msahci", L"hdc", d);
    std::wstring id;
    // The text eSATA-2 in the device id is enough even with the third argument false. The K7 id
    // below lacks it and is turned down with true as well.
    EXPECT_TRUE(tmcin_is_eSATA_2(set(), element(disk), false, id));
    EXPECT_EQ(id, L"SCSI\\DISK&VEN_NEMRO&PROD_eSATA-2\\1");
    EXPECT_FALSE(tmcin_is_eSATA_2(set(), element(plain), true, id));
}

TEST_F(CoInstallerTest, APropertyChangeThatKeepsAskingForARebootIsTriedFourTimes)
{
    DEVINST disk = addEsataDisk();
    // The number of coming state changes that ask for a reboot; 100 is more than the retries can
    // use up.
    installer.needRebootChanges = 100;
    // True means that a reboot is still asked for after the last try. Four tries have three pauses
    // of 2500 ms between them.
    EXPECT_TRUE(tmcin_change_state(set(), element(disk), DICS_PROPCHANGE, "test"));
    EXPECT_EQ(installer.stateChanges.size(), 4u);
    EXPECT_EQ(installer.sleeps, (std::vector<uint32_t>{2500, 2500, 2500}));

    installer.stateChanges.clear();
    // The single reboot request is used up by the enable, which is not tried again. The property
    // change after it meets no request, so it ends with false after one try.
    installer.needRebootChanges = 1;
    EXPECT_TRUE(tmcin_change_state(set(), element(disk), DICS_ENABLE, "test")) << "other changes report at once";
    EXPECT_EQ(installer.stateChanges.size(), 1u);
    installer.stateChanges.clear();
    EXPECT_FALSE(tmcin_change_state(set(), element(disk), DICS_PROPCHANGE, "test"));
    EXPECT_EQ(installer.stateChanges.size(), 1u);
}

TEST_F(CoInstallerTest, DriverInstallRunsTheInfBesideTheLibraryByItsAbsolutePath)
{
    ASSERT_EQ(TELMU_DriverInstall(), 0u);
    ASSERT_EQ(installer.installedInfs.size(), 1u);
    std::filesystem::path inf(installer.installedInfs[0]);
    // A relative path would depend on the current folder of whichever process loaded the library.
    EXPECT_TRUE(inf.is_absolute());
    EXPECT_EQ(inf.filename(), "TELMUDRV.inf");
    // An error of the installer comes back to the caller unchanged.
    installer.installError = ERROR_FILE_NOT_FOUND;
    EXPECT_EQ(TELMU_DriverInstall(), ERROR_FILE_NOT_FOUND);
}

TEST_F(CoInstallerTest, DriverDeleteReportsTheLastFailedDeletion)
{
    // Moves the Windows folder into the temporary root, so that the deletions reach only files
    // made by this test.
    installer.windowsFolder = (root.path() / "windows").wstring();
    std::filesystem::create_directories(root.path() / "windows/System32/Drivers");
    // Only the library exists at first. The missing driver file gives the error, but does not keep
    // the library from being deleted; with both files there the result is 0.
    std::ofstream(root.path() / "windows/System32/TELMUCIN_x64.dll") << "x";
    EXPECT_EQ(TELMU_DriverDelete(), ERROR_FILE_NOT_FOUND) << "the driver file was already gone";
    EXPECT_FALSE(std::filesystem::exists(root.path() / "windows/System32/TELMUCIN_x64.dll"));
    std::ofstream(root.path() / "windows/System32/Drivers/TELMUDRV_x64.sys") << "x";
    std::ofstream(root.path() / "windows/System32/TELMUCIN_x64.dll") << "x";
    EXPECT_EQ(TELMU_DriverDelete(), 0u);
}

TEST_F(CoInstallerTest, DriverUninstallStopsAndDeletesTheService)
{
    // Marked as running, so that the uninstall has a driver to stop before it deletes the service.
    installer.runningDrivers.insert(kService);
    EXPECT_EQ(TELMU_DriverUninstall(), 0u);
    EXPECT_FALSE(installer.runningDrivers.count(kService));
    nsh::registry::RegistryKey key;
    // The service's whole key has to be gone, along with the values kept in it.
    EXPECT_EQ(nsh::registry::RegistryKey::open(nsh::registry::Hive::LocalMachine, serviceKeyPath(),
                                               nsh::registry::Access::Read, key),
              nsh::registry::Result::NotFound);
}

TEST_F(CoInstallerTest, DriverKillRemovesOnlyTheCoInstallerFromTheClassList)
{
    EXPECT_NE(TELMU_DriverKill(), 0u) << "no list yet";
    nsh::registry::RegistryKey key;
    ASSERT_EQ(nsh::registry::RegistryKey::create(nsh::registry::Hive::LocalMachine,
                                                 L"System\\CurrentControlSet\\Control\\CoDeviceInstallers", key),
              nsh::registry::Result::Success);
    // The entry to remove is in lower case, so it has to be found without regard to case. It
    // stands between two others, which must stay in their order.
    key.setMultiString(kDiskClassGuid, {L"other.dll,Entry", L"telmucin_x64.dll,TELMU_CoInstall", L"last.dll"});
    EXPECT_EQ(TELMU_DriverKill(), 0u);
    std::vector<std::wstring> entries;
    key.queryMultiString(kDiskClassGuid, entries);
    EXPECT_EQ(entries, (std::vector<std::wstring>{L"other.dll,Entry", L"last.dll"}));
    EXPECT_TRUE(installer.traced(L"co-installer enpunge {4D36E967-E325-11CE-BFC1-08002BE10318} telmucin_x64.dll"));
}

TEST_F(CoInstallerTest, TheServiceNameFollowsTheNativeArchitecture)
{
    struct Case {
        uint16_t architecture;
        const wchar_t* name;
    };
    for (Case c : {Case{PROCESSOR_ARCHITECTURE_AMD64, L"TELMUDRV_x64"}, Case{PROCESSOR_ARCHITECTURE_INTEL, L"TELMUDRV_x32"},
                   Case{PROCESSOR_ARCHITECTURE_IA64, L"TELMUDRV_i64"}}) {
        // Changed before attaching again, so that a name chosen on attach is chosen anew for each
        // case.
        installer.architecture = c.architecture;
        DllMain(nullptr, 1, nullptr);
        EXPECT_EQ(serviceName(), c.name);
    }
}

TEST_F(CoInstallerTest, SetupFlagsFilterOnlyTheAttachLine)
{
    nsh::registry::RegistryKey key;
    nsh::registry::RegistryKey::create(nsh::registry::Hive::LocalMachine, serviceKeyPath(), key);
    // With 0x2 the attach line is left out, with 0x1 it is written. The value is set before
    // DllMain runs because it takes effect on attach.
    key.setDWord(L"SetupFlags", 0x2);
    installer.traces.clear();
    DllMain(nullptr, 1, nullptr);
    EXPECT_FALSE(installer.traced(L"DllMain"));
    key.setDWord(L"SetupFlags", 0x1);
    DllMain(nullptr, 1, nullptr);
    EXPECT_TRUE(installer.traced(L"PROCESS_ATTACH on x64  SetupFlags 00000001  V1.25.0000.0000 (R) Built "));
    // This function is not handled, so it reaches its trace without a device set or an element.
    TELMU_CoInstall(DIF_DETECT, nullptr, nullptr, nullptr);
    EXPECT_TRUE(installer.traced(L"not Handled")) << "every later line is written";
}

TEST_F(CoInstallerTest, TraceLinesAreCutAt512Characters)
{
    // Drops lines written before this point, such as those of the attach in the fixture, so that
    // exactly one is left to measure.
    installer.traces.clear();
    std::string longText(2000, 'x');
    tmcin_print(kTraceErrors, "%s", longText.c_str());
    ASSERT_EQ(installer.traces.size(), 1u);
    // 511 characters and the ending zero make up the 512; the rest of the 2000 is cut off.
    EXPECT_EQ(installer.traces[0].size(), 511u);
    // The text starts with a space, so it can follow an error number directly, as in "258 The wait
    // operation timed out."
    EXPECT_EQ(tmcin_error_text(ERROR_FILE_NOT_FOUND), " The system cannot find the file specified.");
}

TEST_F(CoInstallerTest, PromptsAreRecordedAndTheOldSystemOnlyPromptsOnIt)
{
    EXPECT_EQ(TELMU_PromptReboot(), 0u);
    EXPECT_EQ(installer.rebootPrompts, 1);
    // The fixture's Windows version is not 5.0, so the count of prompts stays at 1; the call still
    // returns 0.
    EXPECT_EQ(TELMU_PromptRebootIfW2k(), 0u);
    EXPECT_EQ(installer.rebootPrompts, 1);
    // 5.0 is Windows 2000, the one system on which this second call prompts.
    installer.windowsMajor = 5;
    installer.windowsMinor = 0;
    EXPECT_EQ(TELMU_PromptRebootIfW2k(), 0u);
    EXPECT_EQ(installer.rebootPrompts, 2);
}

} // namespace
