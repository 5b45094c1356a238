// The console user of the running machine under an NSH_ROOT of the system account's, with another
// user (uid 65534) trying to get in its way: the user's folders are made for it and what the other
// planted is moved aside; names the other made first in the shared pipe folder keep none of the
// user's programs from its pipe; once the user logged off, the service notifies it no more.
#include "system/kinds/ShippedService.h"

#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/window/EventLoop.h"
#include "platform/window/NamedMutex.h"
#include "simulator/TestMachine.h"
#include "support/OtherUserAgent.h"
#include "support/TestAccount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace kindstest;

// What a program of the console user receives, as "COMMAND ARG ...".
class Inbox : public DispatcherObject {
public:
    Inbox(DispatcherRoot& root, const std::string& name) : DispatcherObject(root, name) {}
    void performMessage(const DispatcherMessage& message) override
    {
        std::string line = message.command();
        for (const std::string& a : message.arguments())
            line += " " + a;
        lines.push_back(line);
    }
    size_t count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
    std::vector<std::string> lines;
};

// The console user's program, kept in its agent between runs: its root and its notification object.
struct UserProgram {
    std::unique_ptr<DispatcherRoot> root;
    std::unique_ptr<Inbox> inbox;
};
UserProgram& userProgram()
{
    static UserProgram program;
    return program;
}

// The program's root and its object, made on first use.
UserProgram& makeUserProgram()
{
    UserProgram& program = userProgram();
    if (!program.root) {
        program.root = std::make_unique<DispatcherRoot>(makeProcessRootName());
        program.inbox = std::make_unique<Inbox>(*program.root, kDeviceArrayObjectName);
    }
    return program;
}

bool runUntil(const std::function<bool()>& done)
{
    return nsh::window::EventLoop::current()->runUntil(done, std::chrono::seconds(30));
}

// A program started by the console user and held before it runs, so that its pid is known first.
struct Held {
    pid_t pid = -1;
    int release = -1;
};
Held& held()
{
    static Held h;
    return h;
}

std::vector<nsh::test::OtherUserAgent::Body> consoleUserBodies()
{
    return {
        // 0: 0 when the user holds a single-instance mutex of its session, else its Windows error.
        [](const std::string&) {
            nsh::window::NamedMutex mutex("probe");
            return mutex.isHeld() ? 0 : mutex.error();
        },
        // 1: starts the program in the argument ("PROGRAM OUTPUT_FILE"), held before it runs; its pid.
        [](const std::string& programAndOutput) {
            std::string program = programAndOutput.substr(0, programAndOutput.find(' '));
            std::string out = programAndOutput.substr(programAndOutput.find(' ') + 1);
            int gate[2];
            if (::pipe(gate) != 0)
                return -1;
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(gate[1]);
                char byte;
                if (::read(gate[0], &byte, 1) != 1)
                    ::_exit(120);
                int fd = ::open(out.c_str(), O_WRONLY | O_TRUNC);
                if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0)
                    ::_exit(121);
                ::execl(program.c_str(), program.c_str(), "20", static_cast<char*>(nullptr));
                ::_exit(122);
            }
            ::close(gate[0]);
            held() = Held{pid, gate[1]};
            return static_cast<int>(pid);
        },
        // 2: lets the held program run; its exit status.
        [](const std::string&) {
            char byte = 1;
            if (::write(held().release, &byte, 1) != 1)
                return -1;
            ::close(held().release);
            int status = 0;
            ::waitpid(held().pid, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        },
        // 3: makes the program's root and registers with the service; 0 once the service answered
        // the registration as many times as the argument says.
        [](const std::string& registrations) {
            UserProgram& program = userProgram();
            makeUserProgram();
            program.root->setNotificationObject(program.inbox.get());
            size_t wanted = std::stoul(registrations);
            return runUntil([&] { return program.inbox->count("Command_RegisterNotificationObject_Result 1") >= wanted; })
                       ? 0
                       : 1;
        },
        // 4: a round trip to the service (everything it sent this program before its answer has
        // arrived), then how many of the notification in the argument the program received.
        [](const std::string& line) {
            UserProgram& program = userProgram();
            size_t before = program.inbox->count("Error_WrongParams Object_DeviceController Command_SendMePresentDevices");
            program.root->sendToService("Object_DeviceController", kDeviceArrayObjectName, "Command_SendMePresentDevices",
                                        {"barrier"});
            if (!runUntil([&] {
                    return program.inbox->count("Error_WrongParams Object_DeviceController Command_SendMePresentDevices")
                        > before;
                }))
                return -1;
            return static_cast<int>(program.inbox->count(line));
        },
        // 5: "DEVICE COMMAND [ARGUMENT]" asked of the service by the program; 0 once its answer
        // (COMMAND_Result) came, 1 when none came within 5 s.
        [](const std::string& request) {
            std::istringstream words(request);
            std::string device, command, argument;
            words >> device >> command;
            std::vector<std::string> arguments;
            if (words >> argument)
                arguments.push_back(argument);
            UserProgram& program = makeUserProgram();
            const std::string result = command + "_Result";
            auto answers = [&] {
                return std::count_if(program.inbox->lines.begin(), program.inbox->lines.end(),
                                     [&](const std::string& line) { return line.rfind(result, 0) == 0; });
            };
            auto before = answers();
            program.root->sendToService(device, kDeviceArrayObjectName, command, arguments);
            return nsh::window::EventLoop::current()->runUntil([&] { return answers() > before; },
                                                               std::chrono::seconds(5))
                ? 0
                : 1;
        },
        // 6: "COUNT LINE": runs until the program received the notification LINE COUNT times (one
        // the service keeps to the end of its period comes then), or 30 s passed; how many came.
        [](const std::string& countAndLine) {
            UserProgram& program = userProgram();
            const size_t wanted = std::stoul(countAndLine.substr(0, countAndLine.find(' ')));
            const std::string line = countAndLine.substr(countAndLine.find(' ') + 1);
            runUntil([&] { return program.inbox->count(line) >= wanted; });
            return static_cast<int>(program.inbox->count(line));
        },
    };
}

// What uid 65534 does in the way of the console user.
std::vector<nsh::test::OtherUserAgent::Body> squatterBodies()
{
    return {
        // 0: plants at PATH ("file PATH", "folder PATH" or "link PATH").
        [](const std::string& what) {
            std::string kind = what.substr(0, what.find(' '));
            fs::path at = what.substr(what.find(' ') + 1);
            std::error_code ec;
            if (kind == "folder") {
                fs::create_directory(at, ec);
                std::ofstream(at / "planted") << "planted";
            } else if (kind == "link") {
                fs::create_directory_symlink("/tmp", at, ec);
            } else {
                std::ofstream(at) << "planted";
            }
            return fs::exists(fs::symlink_status(at)) ? 0 : 1;
        },
        // 1: makes, for the pid in the argument, the names a program of that pid would take in the
        // pipe folder: its temporary names and its root name.
        [](const std::string& pidAndProgram) {
            std::string pid = pidAndProgram.substr(0, pidAndProgram.find(' '));
            std::string program = pidAndProgram.substr(pidAndProgram.find(' ') + 1);
            fs::path folder = nsh::paths::pipeDirectory();
            for (int i = 0; i < 4096; ++i) {
                int fd = ::open((folder / ("#" + pid + "." + std::to_string(i))).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0)
                    return errno;
                ::close(fd);
            }
            std::ofstream(folder / (program + ":" + pid)) << "taken";
            return fs::exists(folder / (program + ":" + pid)) ? 0 : 1;
        },
    };
}

class ConsoleUserSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "acting as other users needs root";
        ASSERT_TRUE(account.valid());
        // The root belongs to the system account, and every user may walk into it.
        fs::permissions(root.path(), fs::perms(0755));
        nlohmann::json description = nlohmann::json::parse(std::ifstream(nsh::test::defaultMachineFile()));
        description["session"] = {{"id", 1}, {"state", "active"}, {"uid", account.uid()}, {"userName", account.name()}};
        std::ofstream(machineFile) << description.dump(2);
    }

    static fs::path aside(const fs::path& folder)
    {
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().rfind("#aside.", 0) == 0)
                return entry.path();
        return {};
    }
    void expectUsersOwn(const fs::path& folder)
    {
        struct stat st{};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_uid, account.uid()) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }

    nsh::test::TempRoot root;
    nsh::test::TestAccount account;
    // Forked before the test starts any thread.
    nsh::test::OtherUserAgent user{account.uid(), consoleUserBodies()};
    nsh::test::OtherUserAgent squatter{65534, squatterBodies()};
    fs::path machineFile = root.path() / "console-user.json";
};

TEST_F(ConsoleUserSystemTest, TheConsoleUsersFoldersAreMadeForItAndWhatAnotherUserPlantedIsMovedAside)
{
    // home/ and tmp/ are shared like /tmp: the other user plants the console user's names first.
    const std::string uid = std::to_string(account.uid());
    for (const char* shared : {"home", "tmp"}) {
        fs::create_directory(root.path() / shared);
        fs::permissions(root.path() / shared, fs::perms(01777));
    }
    ASSERT_EQ(squatter.run(0, "folder " + (root.path() / "home" / uid).string()), 0);
    ASSERT_EQ(squatter.run(0, "link " + (root.path() / "tmp" / ("user-" + uid)).string()), 0);
    RunningMachine machine{machineFile, root.path()};
    ASSERT_TRUE(machine.isReady());

    expectUsersOwn(nsh::paths::userRunDirectory(account.uid()));
    expectUsersOwn(nsh::paths::userHomeDirectory(account.uid()));
    expectUsersOwn(nsh::paths::userTempDirectory(account.uid()));
    // What the other user planted is kept whole under another name.
    EXPECT_TRUE(fs::exists(aside(root.path() / "home") / "planted"));
    EXPECT_TRUE(fs::is_symlink(aside(root.path() / "tmp")));
    // The user's programs have their run folder.
    EXPECT_EQ(user.run(0), 0);

    // A user new to the machine: what the other user plants while it is away is replaced at its
    // logon.
    ASSERT_EQ(simulator({"session", "logoff"}), 0);
    fs::remove_all(nsh::paths::userHomeDirectory(account.uid()));
    fs::remove_all(aside(root.path() / "home"));
    ASSERT_EQ(squatter.run(0, "file " + nsh::paths::userHomeDirectory(account.uid()).string()), 0);
    ASSERT_EQ(simulator({"session", "logon"}), 0);
    expectUsersOwn(nsh::paths::userHomeDirectory(account.uid()));
    EXPECT_TRUE(fs::is_regular_file(aside(root.path() / "home")));
}

TEST_F(ConsoleUserSystemTest, ALogonWhoseFoldersCannotBeMadeSaysWhyToTheOneWhoLogsOn)
{
    RunningMachine machine{machineFile, root.path()};
    ASSERT_TRUE(machine.isReady());
    ASSERT_EQ(simulator({"session", "logoff"}), 0);
    // The shared temporary folder now another user's: the user's own cannot be made in it.
    const fs::path shared = root.path() / "tmp";
    fs::remove_all(nsh::paths::userTempDirectory(account.uid()));
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    const fs::path out = root.path() / "logon.out";
    pid_t logon = spawn(simulatorProgram(), {"session", "logon"}, out);
    int status = 0;
    ASSERT_EQ(::waitpid(logon, &status, 0), logon);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    std::ifstream in(out);
    std::stringstream said;
    said << in.rdbuf();
    EXPECT_NE(said.str().find("the folders of uid " + std::to_string(account.uid()) + ": " + shared.string()
                              + ": not a folder of the system account's"),
              std::string::npos)
        << said.str();
    // Logged on all the same.
    EXPECT_EQ(machineStatus()["session"]["state"], "active");
}

TEST_F(ConsoleUserSystemTest, NamesAnotherUserMadeFirstKeepNoProgramOfTheConsoleUserFromItsPipe)
{
    RunningMachine machine{machineFile, root.path()};
    ASSERT_TRUE(machine.isReady());
    ShippedService service;
    ASSERT_TRUE(service.isRunning());
    fs::path tool = nsh::test::binaryFolder().parent_path() / "bin" / "nsh_service_devices";
    fs::path out = root.path() / "program.out";
    std::ofstream(out).close();
    ASSERT_EQ(::chown(out.c_str(), account.uid(), account.gid()), 0);
    int pid = user.run(1, tool.string() + " " + out.string());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(squatter.run(1, std::to_string(pid) + " nsh_service_devices"), 0);
    EXPECT_EQ(user.run(2), 0);
    std::ifstream in(out);
    std::stringstream output;
    output << in.rdbuf();
    EXPECT_NE(output.str().find("features:"), std::string::npos) << output.str();
}

// The commands a drive's own thread carries out: each waits in the drive's queue, and its answer
// goes to the user's own program all the same, as the service's answers on its main thread do.
TEST_F(ConsoleUserSystemTest, TheConsoleUserIsAnsweredWhatADrivesThreadCarriesOut)
{
    RunningMachine machine{machineFile, root.path()};
    ASSERT_TRUE(machine.isReady());
    ShippedService service;
    ASSERT_TRUE(service.isRunning());
    Client client;
    ASSERT_TRUE(client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    const std::string combo = "0030E0F4E0A01234", k7 = "97341094210FFD1C";
    // Answered on the main thread: the user reaches the service at all.
    ASSERT_EQ(user.run(5, combo + " Command_GetDeviceFeatures"), 0);
    for (const std::string& request : {combo + " Command_GetDeviceName", combo + " Command_GetDeviceInfo",
                                       k7 + " Command_GetLockStatus", combo + " Command_SetDeviceName Shed"})
        EXPECT_EQ(user.run(5, request), 0) << request;
    // The rename was carried out on the drive.
    EXPECT_EQ(client.ask(combo, "Command_GetDeviceName"), " Shed");
}

TEST_F(ConsoleUserSystemTest, AUserWhoLoggedOffIsNotifiedNoMoreAndItsTargetIsDropped)
{
    RunningMachine machine{machineFile, root.path()};
    ASSERT_TRUE(machine.isReady());
    ShippedService service;
    ASSERT_TRUE(service.isRunning());
    Client client;
    ASSERT_TRUE(client.waitFor(std::string(kDeviceArrayObjectName) + ": Command_RegisterNotificationObject_Result 1"));
    // The combo drive's name: a change every target hears of.
    const std::string combo = "0030E0F4E0A01234";
    const std::string changed = "Notification_DeviceNameChanged " + combo;
    auto rename = [&](const std::string& name) {
        ASSERT_EQ(client.ask(combo, "Command_SetDeviceName", {name}), " 1");
        // Through the drive's own thread: its notifications have all been sent.
        ASSERT_TRUE(client.deviceBarrier(combo, "Command_GetDeviceName"));
    };

    ASSERT_EQ(user.run(3, "1"), 0);
    rename("Office");
    EXPECT_EQ(user.run(6, "1 " + changed), 1);

    ASSERT_EQ(simulator({"session", "logoff"}), 0);
    rename("Garage");
    ASSERT_EQ(simulator({"session", "logon"}), 0);
    // Registered again: had the service written to it while it was logged off, that would have
    // arrived before this answer.
    ASSERT_EQ(user.run(3, "2"), 0);
    EXPECT_EQ(user.run(4, changed), 1);
    // One target of the user's now, not the dropped one besides.
    rename("Attic");
    EXPECT_EQ(user.run(6, "2 " + changed), 2);
    EXPECT_EQ(user.run(4, changed), 2);
}

} // namespace
