// The machine's disk administration, called directly: who may change a disk, what a new partition
// must fit, the system disk left alone, letters, requests that name their disk by its interface
// path, and the layout kept across a restart.
#include "platform/paths/RuntimePaths.h"
#include "simulator/Machine.h"
#include "simulator/MachineFile.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>

using namespace nsh::simulator;
using nlohmann::json;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

MachineDescription twoDisks()
{
    MachineDescription m;
    std::string error;
    bool ok = parseMachine(json::parse(R"({
      "drives": [
        {"name": "sys", "bus": "internal", "system": true, "product": "DISK",
         "media": {"length": "100 GiB", "partitions": [{"fileSystem": "NTFS"}]}},
        {"name": "one", "vendorId": "3A5C", "productId": "1040", "serial": "ONE1", "vendor": "Nemro", "product": "One",
         "media": {"length": "10 GiB", "partitions": [{"fileSystem": "NTFS", "label": "ONE"}]}}
      ]})"),
                            m, error);
    if (!ok)
        throw std::runtime_error(error);
    return m;
}

class DiskAdministrationTest : public ::testing::Test {
protected:
    DiskAdministrationTest() { restart(); }

    void restart()
    {
        machine.reset();
        machine = std::make_unique<Machine>(twoDisks(), nsh::paths::machineDirectory());
        std::string error;
        if (!machine->start(error))
            throw std::runtime_error(error);
    }

    json ask(json request, Caller caller = Caller{0, 1})
    {
        json reply = machine->administerDisk(request, caller);
        return reply;
    }
    bool ok(json request, Caller caller = Caller{0, 1}) { return ask(std::move(request), caller)["ok"] == true; }

    json drive(const std::string& name)
    {
        json status = machine->status();
        for (const auto& d : status["drives"])
            if (d["name"] == name)
                return d;
        return json();
    }
    json volumes(const std::string& name) { return drive(name)["volumes"]; }

    nsh::test::TempRoot root;
    std::unique_ptr<Machine> machine;
};

TEST_F(DiskAdministrationTest, OnlyTheSystemAccountOrAnAdministratorChangesADisk)
{
    Caller other{65534, 1};
    EXPECT_TRUE(ok({{"op", "diskLayout"}, {"disk", 1}}, other));
    for (const json& request : {json{{"op", "diskRescan"}}, json{{"op", "diskClean"}, {"disk", 1}},
                                json{{"op", "volumeFormat"}, {"letter", "D"}, {"fileSystem", "NTFS"}, {"label", "x"}}}) {
        json reply = ask(request, other);
        EXPECT_EQ(reply["ok"], false) << request;
        EXPECT_EQ(reply["message"], "Access is denied.") << request;
    }
    EXPECT_EQ(volumes("one").size(), 1u);
}

// Elevation, as the tools ask for it on their connection: granted to the system account and to
// the console user of an active session that names that user an administrator, and only then does
// a request of that user change a disk. A request marked elevated without the grant's conditions
// changes nothing either.
TEST(DiskElevationTest, OnlyTheSystemAccountAndTheConsoleAdministratorsElevatedProgramsChangeADisk)
{
    constexpr uid_t kConsole = 4477;
    struct Case {
        const char* what;
        bool administrator; // the session names the console user an administrator
        const char* state;
        uid_t caller;
        bool asks;    // the program asked to run elevated
        bool granted; // the machine grants it
        bool forced;  // marked elevated whatever the machine said
        bool changes;
    };
    const Case cases[] = {
        {"the system account", false, "active", 0, false, true, false, true},
        {"the console administrator's elevated tool", true, "active", kConsole, true, true, false, true},
        {"the console administrator's program that did not ask", true, "active", kConsole, false, true, false, false},
        {"an ordinary console user", false, "active", kConsole, true, false, false, false},
        {"an ordinary console user marked elevated", false, "active", kConsole, true, false, true, false},
        {"the console administrator of a locked session", true, "locked", kConsole, true, false, false, false},
        {"the administrator of a disconnected session", true, "disconnected", kConsole, true, false, false, false},
        {"another user beside an administrator's session", true, "active", kConsole + 1, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nsh::test::TempRoot root;
        MachineDescription description = twoDisks();
        description.session.uid = kConsole;
        description.session.userName = "console";
        description.session.administrator = c.administrator;
        description.session.state = c.state;
        Machine machine(description, nsh::paths::machineDirectory());
        std::string error;
        ASSERT_TRUE(machine.start(error)) << error;
        Caller caller{c.caller, 1};
        std::string refusal;
        const bool granted = machine.mayElevate(caller, refusal);
        EXPECT_EQ(granted, c.granted);
        EXPECT_EQ(refusal, c.granted ? "" : "The requested operation requires elevation.");
        caller.elevated = c.forced || (c.asks && granted);
        const json reply = machine.administerDisk(json{{"op", "diskClean"}, {"disk", 1}}, caller);
        EXPECT_EQ(reply["ok"], c.changes) << reply;
        if (!c.changes) {
            EXPECT_EQ(reply["message"], "Access is denied.");
        }
        json status = machine.status();
        EXPECT_EQ(status["session"]["administrator"], c.administrator);
        for (const auto& d : status["drives"]) {
            if (d["name"] == "one") {
                EXPECT_EQ(d["volumes"].size(), c.changes ? 0u : 1u);
            }
        }
    }
}

TEST_F(DiskAdministrationTest, WhatTheMachineRefusesToRecord)
{
    // The system disk is never changed, whatever the request.
    for (const json& request : {json{{"op", "diskClean"}, {"disk", 0}},
                                json{{"op", "diskFormatPartition"}, {"disk", 0}, {"partition", 1}, {"fileSystem", "NTFS"}, {"label", ""}},
                                json{{"op", "volumeFormat"}, {"letter", "C"}, {"fileSystem", "NTFS"}, {"label", ""}}})
        EXPECT_FALSE(ok(request)) << request;
    EXPECT_EQ(volumes("sys").size(), 1u);

    EXPECT_FALSE(ok({{"op", "diskClean"}, {"disk", 7}}));
    EXPECT_FALSE(ok({{"op", "diskConvert"}, {"disk", 1}, {"style", "GPT"}})); // not empty
    ASSERT_TRUE(ok({{"op", "diskClean"}, {"disk", 1}}));
    EXPECT_EQ(volumes("one").size(), 0u);
    EXPECT_FALSE(ok({{"op", "diskConvert"}, {"disk", 1}, {"style", "APM"}}));

    auto create = [&](const char* kind, uint64_t offset, uint64_t length) {
        return ok({{"op", "diskCreatePartition"}, {"disk", 1}, {"kind", kind}, {"offset", offset}, {"length", length}});
    };
    EXPECT_FALSE(create("msr", kMiB, 128 * kMiB));      // MBR disk
    EXPECT_FALSE(create("primary", 0, kGiB));           // over the partition table
    EXPECT_FALSE(create("primary", kMiB + 512, kGiB));  // off the 1 MiB grid
    EXPECT_FALSE(create("primary", kMiB, 11 * kGiB));   // beyond the end
    EXPECT_FALSE(create("primary", kMiB, 0));
    EXPECT_FALSE(create("extended", kMiB, kGiB));
    ASSERT_TRUE(create("primary", kMiB, kGiB));
    EXPECT_FALSE(create("primary", kMiB + kGiB - kMiB, kGiB)); // overlaps the first
    for (uint64_t i = 1; i < 4; ++i)
        ASSERT_TRUE(create("primary", kMiB + i * kGiB, kGiB));
    EXPECT_FALSE(create("primary", kMiB + 4 * kGiB, kGiB)); // four on MBR

    // A new partition's volume waits for its letter; a format needs a known file system and a
    // label a volume can hold.
    json fresh = volumes("one");
    ASSERT_EQ(fresh.size(), 4u);
    EXPECT_EQ(fresh[0]["letter"], "");
    auto format = [&](const char* fileSystem, const std::string& label) {
        return ok({{"op", "diskFormatPartition"}, {"disk", 1}, {"partition", 1}, {"fileSystem", fileSystem}, {"label", label}});
    };
    EXPECT_FALSE(format("HPFS", "x"));
    EXPECT_FALSE(format("NTFS", "a:b"));
    EXPECT_FALSE(format("NTFS", "a\nb"));
    EXPECT_TRUE(format("NTFS", "caf\xc3\xa9"));
    EXPECT_FALSE(ok({{"op", "diskAssign"}, {"disk", 1}, {"partition", 1}, {"letter", "C"}})); // taken
    EXPECT_FALSE(ok({{"op", "diskAssign"}, {"disk", 1}, {"partition", 5}, {"letter", ""}}));
    // A letter given is a change of the machine's topology.
    std::vector<uint64_t> published;
    machine->setTopologyPublisher([&](uint64_t generation) { published.push_back(generation); });
    ASSERT_EQ(published.size(), 1u);
    json assigned = ask({{"op", "diskAssign"}, {"disk", 1}, {"partition", 1}, {"letter", "Q"}});
    EXPECT_EQ(assigned["letter"], "Q");
    ASSERT_EQ(published.size(), 2u);
    EXPECT_NE(published[1], published[0]);
    EXPECT_NE(published[1], 0u);
    machine->setTopologyPublisher({});
    EXPECT_FALSE(ok({{"op", "diskAssign"}, {"disk", 1}, {"partition", 1}, {"letter", ""}})); // has one
    EXPECT_TRUE(ok({{"op", "volumeFormat"}, {"letter", "Q"}, {"fileSystem", "FAT32"}, {"label", "NEW"}}));
    EXPECT_EQ(volumes("one")[0]["label"], "NEW");
    EXPECT_EQ(volumes("one")[0]["fileSystem"], "FAT32");
}

TEST_F(DiskAdministrationTest, ARequestThatNamesItsDiskIsCarriedOutOnThatDiskOnly)
{
    const std::string onePath = drive("one")["diskPath"].get<std::string>();
    const std::string sysPath = drive("sys")["diskPath"].get<std::string>();
    ASSERT_FALSE(onePath.empty());
    const std::string letter = volumes("one")[0]["letter"].get<std::string>();
    ASSERT_EQ(letter.size(), 1u);
    // Every request of the tools on disk 1 (or the volume at its letter), in the order a script
    // makes them.
    const std::vector<json> requests = {
        {{"op", "diskLayout"}, {"disk", 1}},
        {{"op", "volumeFormat"}, {"letter", letter}, {"fileSystem", "NTFS"}, {"label", "Other"}},
        {{"op", "diskClean"}, {"disk", 1}},
        {{"op", "diskConvert"}, {"disk", 1}, {"style", "GPT"}},
        {{"op", "diskCreatePartition"}, {"disk", 1}, {"kind", "primary"}, {"offset", kMiB}, {"length", kGiB}},
        {{"op", "diskFormatPartition"}, {"disk", 1}, {"partition", 1}, {"fileSystem", "NTFS"}, {"label", "Mine"}},
        {{"op", "diskAssign"}, {"disk", 1}, {"partition", 1}, {"letter", ""}},
    };
    const json before = ask({{"op", "diskLayout"}, {"disk", 1}});
    for (const json& identity : {json(sysPath), json(onePath + "x"), json(""), json(7)}) {
        for (json request : requests) {
            request["diskPath"] = identity;
            json reply = ask(request);
            EXPECT_EQ(reply["ok"], false) << request;
            if (identity.is_string() && !identity.get<std::string>().empty()) {
                EXPECT_EQ(reply["message"], "The disk is another disk now.") << request;
            }
        }
    }
    EXPECT_EQ(ask({{"op", "diskLayout"}, {"disk", 1}}), before);

    // Its own path, in any case, lets every request through.
    std::string upper = onePath;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (json request : requests) {
        request["diskPath"] = upper;
        EXPECT_TRUE(ok(request)) << request;
    }
    ASSERT_EQ(volumes("one").size(), 1u);
    EXPECT_EQ(volumes("one")[0]["label"], "Mine");
    EXPECT_EQ(ask({{"op", "diskLayout"}, {"disk", 1}})["style"], "GPT");
}

TEST_F(DiskAdministrationTest, AGptLayoutOutlivesARestart)
{
    ASSERT_TRUE(ok({{"op", "diskClean"}, {"disk", 1}}));
    ASSERT_TRUE(ok({{"op", "diskConvert"}, {"disk", 1}, {"style", "GPT"}}));
    ASSERT_TRUE(ok({{"op", "diskCreatePartition"}, {"disk", 1}, {"kind", "msr"}, {"offset", kMiB}, {"length", 128 * kMiB}}));
    ASSERT_TRUE(ok({{"op", "diskCreatePartition"}, {"disk", 1}, {"kind", "primary"}, {"offset", 129 * kMiB}, {"length", 2 * kGiB}}));
    ASSERT_TRUE(ok({{"op", "diskFormatPartition"}, {"disk", 1}, {"partition", 2}, {"fileSystem", "NTFS"}, {"label", "Kept"}}));
    // The second partition is not assigned a letter: it stays without one after the restart.
    json before = ask({{"op", "diskLayout"}, {"disk", 1}});
    restart();
    json after = ask({{"op", "diskLayout"}, {"disk", 1}});
    EXPECT_EQ(after, before);
    EXPECT_EQ(after["style"], "GPT");
    ASSERT_EQ(after["partitions"].size(), 2u);
    EXPECT_EQ(after["partitions"][0]["kind"], "msr");
    EXPECT_EQ(after["partitions"][1]["offset"], 129 * kMiB);
    EXPECT_EQ(after["partitions"][1]["letter"], "");
    ASSERT_EQ(volumes("one").size(), 1u);
    EXPECT_EQ(volumes("one")[0]["label"], "Kept");
}

} // namespace
