// Dispatcher objects and roots: two processes exchanging requests, answers, notifications and both
// error replies; object names; the service root's notification targets and who may change them;
// the order of one sender's messages; the root's pipe and its end.
#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "platform/window/Clock.h"
#include "common/bus/PipeServer.h"
#include "common/bus/ReplyToObject.h"
#include "platform/ipc/MessagePipe.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/window/EventLoop.h"
#include "common/system/DebugLog.h"
#include "platform/shell/ShellFolders.h"
#include "support/OtherUserAgent.h"
#include "support/TempRoot.h"
#include "support/TestAccount.h"
#include "support/WaitFor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 20s;

// Keeps every message it receives; answers "Command_Ping" with its arguments, leaves "Peer_Saw"
// and "Sentinel" unanswered and gives anything else to the base behaviour.
class Recorder : public DispatcherObject {
public:
    Recorder(DispatcherRoot& root, const std::string& name = "Recorder") : DispatcherObject(root, name) {}
    void performMessage(const DispatcherMessage& message) override
    {
        received.push_back(message);
        if (message.command() == "Command_Ping")
            root().reply(message, "Command_Ping_Result", message.arguments());
        else if (message.command() != "Peer_Saw" && message.command() != "Sentinel")
            DispatcherObject::performMessage(message);
    }
    bool saw(const std::string& command, const std::vector<std::string>& arguments) const
    {
        for (const auto& m : received) {
            if (m.command() == command && m.arguments() == arguments)
                return true;
        }
        return false;
    }
    size_t count(const std::string& command) const
    {
        size_t n = 0;
        for (const auto& m : received)
            n += m.command() == command ? 1 : 0;
        return n;
    }
    std::vector<DispatcherMessage> received;
};

bool runUntil(const std::function<bool()>& done)
{
    return nsh::window::EventLoop::current()->runUntil(done, kPatience);
}

class DispatcherRootTest : public ::testing::Test {
protected:
    // Lets other users walk down to the pipe folder, as they can on a real machine.
    void openToOtherUsers()
    {
        std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
        ASSERT_TRUE(nsh::ipc::ensureFolder(nsh::paths::pipeDirectory(), 01777));
        std::filesystem::permissions(root.path() / "run", std::filesystem::perms(0755));
    }

    nsh::test::TempRoot root;
};

TEST_F(DispatcherRootTest, TwoProcessesExchangeRequestsAnswersNotificationsAndErrors)
{
    auto service = DispatcherRoot::createServiceRoot();
    ASSERT_TRUE(service->isListening());
    Recorder recorder(*service);

    std::string peerPath = (nsh::test::binaryFolder() / "bus_peer").string();
    char* argv[] = {peerPath.data(), nullptr};
    pid_t peer = 0;
    ASSERT_EQ(posix_spawn(&peer, peerPath.c_str(), nullptr, nullptr, argv, environ), 0);
    std::string peerRoot = "bus_peer:" + std::to_string(peer);

    // Registration answered, a request answered, an unhandled command and a missing object.
    ASSERT_TRUE(runUntil([&] { return recorder.count("Peer_Saw") >= 4; }));
    EXPECT_TRUE(recorder.saw("Peer_Saw", {"Command_RegisterNotificationObject_Result", "1"}));
    EXPECT_TRUE(recorder.saw("Peer_Saw", {"Command_Ping_Result", "a", "b"}));
    EXPECT_TRUE(recorder.saw("Peer_Saw", {"Error_WrongParams", "Recorder", "Command_Unknown"}));
    EXPECT_TRUE(recorder.saw("Peer_Saw", {"Error_NoSuchObject", "Command_Other", "Missing"}));
    ASSERT_EQ(service->notificationTargets().size(), 1u);
    EXPECT_EQ(service->notificationTargets()[0].rootName, peerRoot);
    EXPECT_EQ(service->notificationTargets()[0].objectName, kDeviceArrayObjectName);
    for (const auto& m : recorder.received) {
        if (m.command() == "Command_Ping") {
            EXPECT_EQ(m.replyToRoot(), peerRoot);
        }
    }

    service->notifyAll("Notification_DeviceAppeared", {"0123ABCD", "k7Entreprise", "4096"});
    ASSERT_TRUE(runUntil([&] { return recorder.saw("Peer_Saw", {"Notification_DeviceAppeared", "0123ABCD", "k7Entreprise", "4096"}); }));

    // The peer deregisters as its notification object goes, and its pipe goes with its root.
    service->send(DispatcherMessage("Command_Quit", {}, kDeviceArrayObjectName, peerRoot, "", ""));
    ASSERT_TRUE(runUntil([&] { return service->notificationTargets().empty(); }));
    int status = 0;
    ASSERT_EQ(waitpid(peer, &status, 0), peer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(*nsh::paths::pipePath(peerRoot)));
}

TEST_F(DispatcherRootTest, ObjectNamesAreMadeUniqueAndFreedNamesReused)
{
    DispatcherRoot program("NemroStorageHub:2816");
    auto first = std::make_unique<Recorder>(program, "InfoPanel_DispatcherObject");
    auto second = std::make_unique<Recorder>(program, "InfoPanel_DispatcherObject");
    auto third = std::make_unique<Recorder>(program, "InfoPanel_DispatcherObject");
    EXPECT_EQ(first->name(), "InfoPanel_DispatcherObject");
    EXPECT_EQ(second->name(), "InfoPanel_DispatcherObject_2");
    EXPECT_EQ(third->name(), "InfoPanel_DispatcherObject_3");
    EXPECT_EQ(program.registerObject(first.get(), "InfoPanel_DispatcherObject"), "InfoPanel_DispatcherObject");
    second.reset();
    EXPECT_EQ(program.findObject("InfoPanel_DispatcherObject_2"), nullptr);
    Recorder fourth(program, "InfoPanel_DispatcherObject");
    EXPECT_EQ(fourth.name(), "InfoPanel_DispatcherObject_2");
    EXPECT_EQ(program.findObject("InfoPanel_DispatcherObject_3"), third.get());
}

TEST_F(DispatcherRootTest, TheServiceRootKeepsTargetsOnlyAsTheRulesSay)
{
    auto service = DispatcherRoot::createServiceRoot();
    DispatcherRoot program("NemroStorageHub:2816");
    Recorder device(program, kDeviceArrayObjectName);
    uid_t me = geteuid();
    auto registration = [&](std::vector<std::string> arguments) {
        return DispatcherMessage("Command_RegisterNotificationObject", std::move(arguments), "", kServiceRootName,
                                 kDeviceArrayObjectName, "NemroStorageHub:2816");
    };
    auto deregistration = [&](std::vector<std::string> arguments) {
        return DispatcherMessage("Command_DeregisterNotificationObject", std::move(arguments), "", kServiceRootName, "", "");
    };

    // Wrong counts are dropped without an answer.
    service->dispatch(registration({kDeviceArrayObjectName}), me);
    service->dispatch(registration({kDeviceArrayObjectName, "NemroStorageHub:2816", "extra"}), me);
    service->dispatch(deregistration({"NemroStorageHub:2816"}), me);
    EXPECT_TRUE(service->notificationTargets().empty());

    // A root whose pipe is missing, or not the sender's, is refused.
    service->dispatch(registration({kDeviceArrayObjectName, "NemroStorageHub:9999"}), me);
    service->dispatch(registration({kDeviceArrayObjectName, "NemroStorageHub:2816"}), me + 1000);
    service->dispatch(registration({kDeviceArrayObjectName, "../../etc/x"}), me);
    EXPECT_TRUE(service->notificationTargets().empty());

    // Two registrations of the same object give two targets, each answered.
    service->dispatch(registration({kDeviceArrayObjectName, "NemroStorageHub:2816"}), me);
    service->dispatch(registration({kDeviceArrayObjectName, "NemroStorageHub:2816"}), me);
    ASSERT_EQ(service->notificationTargets().size(), 2u);
    ASSERT_TRUE(runUntil([&] { return device.count("Command_RegisterNotificationObject_Result") == 2; }));
    EXPECT_TRUE(device.saw("Command_RegisterNotificationObject_Result", {"1"}));
    service->notifyAll("Notification_DeviceDisappeared", {"ID"});
    ASSERT_TRUE(runUntil([&] { return device.count("Notification_DeviceDisappeared") == 2; }));

    // Another uid may not remove it; the owner removes the first target of the root only.
    service->dispatch(deregistration({"whatever", "NemroStorageHub:2816"}), me + 1000);
    EXPECT_EQ(service->notificationTargets().size(), 2u);
    service->dispatch(deregistration({"whatever", "NemroStorageHub:2816", "more"}), me);
    EXPECT_EQ(service->notificationTargets().size(), 1u);
}

TEST_F(DispatcherRootTest, MissingObjectsAreReportedOnceAndNeverBackAndForth)
{
    auto service = DispatcherRoot::createServiceRoot();
    DispatcherRoot program("NemroStorageHub:2816");
    Recorder answers(program, "Answers");
    Recorder serviceSide(*service, "Sentinels");

    program.sendToService("Nobody", "Answers", "Command_GetDeviceName", {});
    // An error for a missing object, and a message for the service root itself that it does not
    // know, are dropped; the sentinel after them shows they were handled.
    program.sendToService("Nobody", "Answers", "Error_NoSuchObject", {"Command_X", "Nobody"});
    program.sendToService("", "Answers", "Command_Unheard", {});
    program.sendToService("Sentinels", "Answers", "Sentinel", {});
    ASSERT_TRUE(runUntil([&] { return serviceSide.count("Sentinel") == 1; }));
    service->send(DispatcherMessage("Sentinel", {}, "Answers", "NemroStorageHub:2816", "", ""));
    ASSERT_TRUE(runUntil([&] { return answers.count("Sentinel") == 1; }));
    ASSERT_EQ(answers.count("Error_NoSuchObject"), 1u);
    EXPECT_TRUE(answers.saw("Error_NoSuchObject", {"Command_GetDeviceName", "Nobody"}));
    EXPECT_EQ(answers.received.back().command(), "Sentinel");

    // A windowed program's root has no messages of its own: an empty receiver is a missing object.
    service->send(DispatcherMessage("Command_Anything", {}, "", "NemroStorageHub:2816", "Sentinels", kServiceRootName));
    ASSERT_TRUE(runUntil([&] { return serviceSide.saw("Error_NoSuchObject", {"Command_Anything", ""}); }));
}

TEST_F(DispatcherRootTest, TheBaseObjectAnswersWrongParamsAndPrintsOneItReceives)
{
    DispatcherRoot program("NemroStorageHub:2816");
    DispatcherObject plain(program, "Plain");
    Recorder answers(program, "Answers");
    program.dispatch(DispatcherMessage("Command_Lock", {"extra"}, "Plain", "NemroStorageHub:2816", "Answers",
                                       "NemroStorageHub:2816"),
                     geteuid());
    ASSERT_TRUE(runUntil([&] { return answers.count("Error_WrongParams") == 1; }));
    EXPECT_TRUE(answers.saw("Error_WrongParams", {"Plain", "Command_Lock"}));

    testing::internal::CaptureStdout();
    program.dispatch(DispatcherMessage("Error_WrongParams", {"Object_DeviceController", "Command_Foo"}, "Plain",
                                       "NemroStorageHub:2816", "Answers", "NemroStorageHub:2816"),
                     geteuid());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error:wrong params from object Object_DeviceController for message Command_Foo\n");
}

TEST_F(DispatcherRootTest, OneSendersMessagesArriveInOrderAndJunkIsDropped)
{
    DispatcherRoot program("NemroStorageHub:2816");
    Recorder answers(program, "Answers");
    nsh::ipc::writeToPipe("NemroStorageHub:2816", "not a message", nsh::ipc::ListenerCheck::AnyOwner);
    program.receiveText(std::string("22 serialization::archive 5 \0\xff", 31), geteuid());
    std::thread sender([] {
        for (int i = 0; i < 200; ++i) {
            sendToPipe("NemroStorageHub:2816",
                       DispatcherMessage(i % 2 == 0 ? "Command_DeregisterNotificationObject" : "Command_RegisterNotificationObject",
                                         {std::to_string(i)}, "Answers", "NemroStorageHub:2816", "", "")
                           .toText());
        }
    });
    sender.join();
    ASSERT_TRUE(runUntil([&] { return answers.received.size() >= 200; }));
    ASSERT_EQ(answers.received.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(answers.received[i].arguments(), std::vector<std::string>{std::to_string(i)});
}

TEST_F(DispatcherRootTest, ARootIsNamedAfterItsProgramAndLeavesNoPipeBehind)
{
    std::string expected = "common_bus_tests:" + std::to_string(getpid());
    EXPECT_EQ(makeProcessRootName(), expected);
    auto path = *nsh::paths::pipePath(expected);
    {
        DispatcherRoot program(makeProcessRootName());
        EXPECT_FALSE(program.isServiceRoot());
        EXPECT_TRUE(program.isListening());
        EXPECT_TRUE(std::filesystem::exists(path));
        // A second root of the same name cannot take the pipe of a live one.
        DispatcherRoot twin(makeProcessRootName());
        EXPECT_FALSE(twin.isListening());
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    auto service = DispatcherRoot::createServiceRoot();
    EXPECT_TRUE(service->isServiceRoot());
    EXPECT_EQ(service->name(), "com.nemro.storagehub.service.dispatcherroot");
    // The service root never registers itself anywhere.
    Recorder object(*service, "Self");
    service->setNotificationObject(&object);
    service->send(DispatcherMessage("Sentinel", {}, "Self", kServiceRootName, "", ""));
    ASSERT_TRUE(runUntil([&] { return object.count("Sentinel") == 1; }));
    EXPECT_TRUE(service->notificationTargets().empty());
    EXPECT_EQ(object.received.size(), 1u);
}

// A program whose pipe is gone loses its targets at the next notification; a live one keeps its.
TEST_F(DispatcherRootTest, ATargetWhosePipeIsGoneIsDropped)
{
    auto service = DispatcherRoot::createServiceRoot();
    DispatcherRoot staying("NemroStorageHub:1");
    Recorder device(staying, kDeviceArrayObjectName);
    auto registration = [](const std::string& root) {
        return DispatcherMessage("Command_RegisterNotificationObject", {kDeviceArrayObjectName, root}, "",
                                 kServiceRootName, kDeviceArrayObjectName, root);
    };
    {
        DispatcherRoot leaving("NemroStorageHub:2");
        service->dispatch(registration("NemroStorageHub:2"), geteuid());
    }
    service->dispatch(registration("NemroStorageHub:1"), geteuid());
    ASSERT_EQ(service->notificationTargets().size(), 2u);
    service->notifyAll("Notification_DeviceDisappeared", {"ID"});
    ASSERT_EQ(service->notificationTargets().size(), 1u);
    EXPECT_EQ(service->notificationTargets()[0].rootName, "NemroStorageHub:1");
    ASSERT_TRUE(runUntil([&] { return device.count("Notification_DeviceDisappeared") == 1; }));
}

// A flood of changes made by one uid: a target of another uid hears of each kind and drive once at
// once and once more at the end of the period, whatever the flood's size; its own uid's changes
// reach it each time. On a thread of its own, whose loop runs on a clock the test moves.
TEST_F(DispatcherRootTest, ChangesAnotherUidMadeReachATargetOncePerPeriodAndTheLastIsTold)
{
    std::thread body([] {
        auto clock = std::make_shared<nsh::window::ManualClock>();
        ASSERT_TRUE(nsh::window::EventLoop::createForThisThread(clock));
        auto service = DispatcherRoot::createServiceRoot();
        DispatcherRoot program("NemroStorageHub:2819");
        Recorder inbox(program, "Inbox");
        ASSERT_TRUE(service->addNotificationTarget("Inbox", "NemroStorageHub:2819", geteuid()));
        const uid_t other = geteuid() + 4411;
        auto told = [&](const std::string& drive) {
            size_t n = 0;
            for (const auto& m : inbox.received)
                n += m.command() == "Notification_DeviceNameChanged" && m.arguments() == std::vector<std::string>{drive};
            return n;
        };
        // Written after what came before it: once it is read, nothing sent earlier is still on its way.
        size_t sentinels = 0;
        auto barrier = [&] {
            service->notifyAll("Sentinel", {});
            ++sentinels;
            return runUntil([&] { return inbox.count("Sentinel") == sentinels; });
        };
        {
            CallerLines cause(other);
            for (int i = 0; i < 20; ++i)
                for (const char* drive : {"D1", "D2"})
                    service->notifyAll("Notification_DeviceNameChanged", {drive});
        }
        ASSERT_TRUE(barrier());
        EXPECT_EQ(told("D1"), 1u);
        EXPECT_EQ(told("D2"), 1u);
        clock->advance(kForeignNotificationPeriod);
        ASSERT_TRUE(runUntil([&] { return told("D1") == 2 && told("D2") == 2; }));
        clock->advance(kForeignNotificationPeriod);
        ASSERT_TRUE(barrier());
        EXPECT_EQ(told("D1"), 2u);
        // The target's own uid is told of every change.
        {
            CallerLines cause(geteuid());
            for (int i = 0; i < 3; ++i)
                service->notifyAll("Notification_DeviceNameChanged", {"D1"});
        }
        ASSERT_TRUE(barrier());
        EXPECT_EQ(told("D1"), 5u);
    });
    body.join();
}

// Names from a message never forge lines of the debug log: the foreign reply-to is told in the
// run of its sender's uid, without the name.
TEST_F(DispatcherRootTest, AReplyToRootWithLineEndsIsLoggedEscaped)
{
    std::filesystem::create_directories(nsh::shell::desktopFolder());
    setLogFileName("bus.log");
    setLogEnabled(true);
    {
        auto service = DispatcherRoot::createServiceRoot();
        service->dispatch(DispatcherMessage("Command_Ping", {}, "Nobody", kServiceRootName, "Answers",
                                            "Peer\r\nFORGED 01/01/70 00:00:00\tline"),
                          geteuid());
    }
    setLogEnabled(false);
    std::ifstream in(nsh::shell::desktopFolder() / "bus.log", std::ios::binary);
    std::string line;
    bool logged = false;
    while (std::getline(in, line)) {
        EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
        EXPECT_EQ(line.find("Peer"), std::string::npos) << line;
        logged = logged
            || line.find("uid " + std::to_string(geteuid()) + " named a reply-to root whose pipe is not its own")
                != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// ---- The service's root and other users ----

constexpr const char* kVictimRoot = "NemroStorageHub:4242";
constexpr const char* kAttackerRoot = "Attacker:1";

// What a program of another user received on its pipe, kept in its agent.
struct Inbox : nsh::ipc::PipeObserver {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> texts;
    void pipeMessage(nsh::ipc::PipeMessage&& message) override
    {
        std::lock_guard<std::mutex> guard(lock);
        texts.push_back(message.bytes);
        changed.notify_all();
    }
};

std::vector<nsh::test::OtherUserAgent::Body> otherUserBodies()
{
    static std::vector<std::unique_ptr<nsh::ipc::PipeListener>> listeners;
    static Inbox inbox;
    static std::vector<nsh::ipc::FileDescriptor> idle;
    return {
        // 0: listens on the pipe of the root in the argument, on a thread of its own, beside the
        // pipes it listens on already.
        [](const std::string& rootName) {
            int error = 0;
            auto listener = nsh::ipc::PipeListener::create(rootName, nsh::ipc::PipeAccess::Program, error);
            if (!listener)
                return error;
            nsh::ipc::PipeListener* serving = listener.get();
            listeners.push_back(std::move(listener));
            std::thread([serving] { serving->serve(inbox); }).detach();
            return 0;
        },
        // 1: writes the text to the service's pipe.
        [](const std::string& text) {
            return nsh::ipc::writeToPipe(kServiceRootName, text, nsh::ipc::ListenerCheck::SystemAccount).written ? 0 : 1;
        },
        // 2: the number of texts received when one holding the argument arrived (0: none did).
        [](const std::string& mark) {
            std::unique_lock<std::mutex> lock(inbox.lock);
            int found = 0;
            inbox.changed.wait_for(lock, kPatience, [&] {
                for (size_t i = 0; i < inbox.texts.size(); ++i) {
                    if (inbox.texts[i].find(mark) != std::string::npos) {
                        found = static_cast<int>(i) + 1;
                        return true;
                    }
                }
                return false;
            });
            return found;
        },
        // 3: opens N connections to the service's pipe that never write.
        [](const std::string& count) {
            int opened = 0;
            for (int i = 0; i < std::stoi(count); ++i) {
                nsh::ipc::FileDescriptor fd;
                if (nsh::ipc::connectTo(*nsh::paths::pipePath(kServiceRootName), fd, 0) == nsh::ipc::kErrorSuccess) {
                    idle.push_back(std::move(fd));
                    ++opened;
                }
            }
            return opened;
        },
        // 4: removes the socket of the root in the argument, as a program that ends does, and
        // with "link ROOT" puts a link to the service's pipe in its place ("link ROOT TARGET": to
        // the pipe of the root TARGET).
        [](const std::string& what) {
            bool link = what.rfind("link ", 0) == 0;
            std::string rootName = link ? what.substr(5) : what;
            std::string target = kServiceRootName;
            if (size_t blank = rootName.find(' '); link && blank != std::string::npos) {
                target = rootName.substr(blank + 1);
                rootName.resize(blank);
            }
            std::filesystem::path at = *nsh::paths::pipePath(rootName);
            if (::unlink(at.c_str()) != 0)
                return errno;
            if (link && ::symlink(nsh::paths::pipePath(target)->c_str(), at.c_str()) != 0)
                return errno;
            return 0;
        },
        // 5: the number of texts received so far that hold the argument.
        [](const std::string& mark) {
            std::lock_guard<std::mutex> guard(inbox.lock);
            return static_cast<int>(std::count_if(inbox.texts.begin(), inbox.texts.end(),
                                                  [&](const std::string& t) { return t.find(mark) != std::string::npos; }));
        },
    };
}

// Another user floods the service with idle connections and registrations and names a third
// user's program as the reply-to root of its requests: the third user receives nothing of it,
// the flood is bounded, and a well-behaved client is still answered.
TEST_F(DispatcherRootTest, TheServiceWithstandsAnotherUserAndAnswersOnlyTheSendersOwnRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users needs root";
    nsh::test::TestAccount account;
    ASSERT_TRUE(account.valid());
    openToOtherUsers();
    nsh::test::OtherUserAgent attacker(65534, otherUserBodies());
    nsh::test::OtherUserAgent victim(account.uid(), otherUserBodies());

    auto service = DispatcherRoot::createServiceRoot();
    Recorder serviceSide(*service, "Sentinels");
    DispatcherRoot client("NemroStorageHub:2816");
    Recorder answers(client, "Answers");
    ASSERT_EQ(victim.run(0, kVictimRoot), 0);
    ASSERT_EQ(attacker.run(0, kAttackerRoot), 0);

    EXPECT_GT(attacker.run(3, "80"), 0);
    auto attack = [&](const DispatcherMessage& message) { EXPECT_EQ(attacker.run(1, message.toText()), 0); };
    for (int i = 0; i < 100; ++i) {
        attack(DispatcherMessage("Command_RegisterNotificationObject", {std::string(3800, 'o'), kAttackerRoot}, "",
                                 kServiceRootName, kDeviceArrayObjectName, kAttackerRoot));
        attack(DispatcherMessage("Command_RegisterNotificationObject", {"Obj" + std::to_string(i), kAttackerRoot},
                                 "", kServiceRootName, kDeviceArrayObjectName, kAttackerRoot));
    }
    // An answer and an error report, each directed at the third user's program.
    attack(DispatcherMessage("Command_Ping", {"forged answer"}, "Sentinels", kServiceRootName, "Victim", kVictimRoot));
    attack(DispatcherMessage("Command_Ping", {"forged error"}, "Nobody", kServiceRootName, "Victim", kVictimRoot));
    attack(DispatcherMessage("Sentinel", {"attacker done"}, "Sentinels", kServiceRootName, "", ""));
    ASSERT_TRUE(runUntil([&] { return serviceSide.saw("Sentinel", {"attacker done"}); }));

    // The well-behaved client is answered.
    client.sendToService("Sentinels", "Answers", "Command_Ping", {"client"});
    ASSERT_TRUE(runUntil([&] { return answers.saw("Command_Ping_Result", {"client"}); }));

    // The third user's own request is the first thing its program receives.
    EXPECT_EQ(victim.run(1, DispatcherMessage("Command_Ping", {"own request"}, "Sentinels", kServiceRootName,
                                              "Victim", kVictimRoot)
                                .toText()),
              0);
    ASSERT_TRUE(runUntil([&] { return serviceSide.saw("Command_Ping", {"own request"}); }));
    EXPECT_EQ(victim.run(2, "own request"), 1);

    // The attacker's targets are bounded in number and in name length.
    size_t held = 0;
    for (const NotificationTarget& target : service->notificationTargets()) {
        held += target.owner == 65534 ? 1 : 0;
        EXPECT_LE(target.objectName.size(), kMaxTargetObjectName);
    }
    EXPECT_EQ(held, kMaxTargetsPerUid);
}

// A target's pipe was its owner's when it registered; at each notification the service writes only
// to a listener of that owner at the pipe's own socket. The owner replaced its socket with a link
// to the service's own pipe (the notification would be read there as a message to the object it
// named), or its program ended and another user listened at the name (it would read the drive's
// serial): both targets are dropped unnotified, with one line for the owner's run of drops. A
// target of the system account whose socket became a link to the service's own pipe is dropped
// too: the listener there is the system account's, so only the refused link keeps it out. A
// target whose pipe is still its owner's is notified.
TEST_F(DispatcherRootTest, ATargetWhosePipeIsNoLongerItsOwnersListenerIsDroppedUnnotified)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users needs root";
    nsh::test::TestAccount account;
    ASSERT_TRUE(account.valid());
    openToOtherUsers();
    nsh::test::OtherUserAgent linking(account.uid(), otherUserBodies());
    nsh::test::OtherUserAgent leaving(account.uid(), otherUserBodies());
    nsh::test::OtherUserAgent staying(account.uid(), otherUserBodies());
    nsh::test::OtherUserAgent impostor(65534, otherUserBodies());
    std::filesystem::create_directories(nsh::shell::desktopFolder());
    setLogFileName("targets.log");
    setLogEnabled(true);
    const std::string linked = "NemroStorageHub:4401";
    const std::string left = "NemroStorageHub:31338" + nsh::ipc::unguessableName(".");
    const std::string kept = "NemroStorageHub:4402";
    {
        auto service = DispatcherRoot::createServiceRoot();
        Recorder serviceSide(*service, "Sentinels");
        auto registerAs = [&](const std::string& object, const std::string& rootName) {
            service->dispatch(DispatcherMessage("Command_RegisterNotificationObject", {object, rootName}, "",
                                                kServiceRootName, "", ""),
                              account.uid());
        };
        ASSERT_EQ(linking.run(0, linked), 0);
        ASSERT_EQ(leaving.run(0, left), 0);
        ASSERT_EQ(staying.run(0, kept), 0);
        registerAs("Sentinels", linked);
        registerAs(kDeviceArrayObjectName, left);
        registerAs(kDeviceArrayObjectName, kept);
        DispatcherRoot systemProgram("NemroStorageHub:4400");
        ASSERT_TRUE(service->addNotificationTarget("Sentinels", systemProgram.name(), geteuid()));
        ASSERT_EQ(service->notificationTargets().size(), 4u);

        ASSERT_EQ(linking.run(4, "link " + linked), 0);
        ASSERT_EQ(leaving.run(4, left), 0);
        ASSERT_EQ(impostor.run(0, left), 0);
        const std::filesystem::path systemPipe = *nsh::paths::pipePath(systemProgram.name());
        ASSERT_EQ(::unlink(systemPipe.c_str()), 0);
        ASSERT_EQ(::symlink(nsh::paths::pipePath(kServiceRootName)->c_str(), systemPipe.c_str()), 0);
        service->notifyAll("Notification_DeviceAppeared", {"0123ABCD", "k7Entreprise", "4096"});
        ASSERT_EQ(service->notificationTargets().size(), 1u);
        EXPECT_EQ(service->notificationTargets()[0].rootName, kept);
        EXPECT_GT(staying.run(2, "Notification_DeviceAppeared"), 0);

        // What the service sends after the notification arrives after it: the first text the
        // impostor receives is this sentinel, and the service's own object saw no notification.
        service->send(DispatcherMessage("Sentinel", {"to the impostor"}, "Inbox", left, "", ""));
        EXPECT_EQ(impostor.run(2, "to the impostor"), 1);
        service->send(DispatcherMessage("Sentinel", {"to itself"}, "Sentinels", kServiceRootName, "", ""));
        ASSERT_TRUE(runUntil([&] { return serviceSide.saw("Sentinel", {"to itself"}); }));
        EXPECT_EQ(serviceSide.count("Notification_DeviceAppeared"), 0u);
    }
    setLogEnabled(false);
    std::ifstream in(nsh::shell::desktopFolder() / "targets.log");
    std::vector<std::string> lines;
    const std::string owner = "uid " + std::to_string(account.uid());
    for (std::string line; std::getline(in, line);)
        if (line.find("dropped") != std::string::npos && line.find(owner) != std::string::npos)
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("a target of " + owner + " is dropped"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("1 more targets of " + owner + " dropped"), std::string::npos) << lines[1];
}

// A service object that keeps each request it receives, to answer it later (as a drive's thread does).
class Holder : public DispatcherObject {
public:
    explicit Holder(DispatcherRoot& root) : DispatcherObject(root, "Holder") {}
    void performMessage(const DispatcherMessage& message) override { held.push_back(message); }
    std::vector<DispatcherMessage> held;
};

// The requester's reply-to root was its own socket when the request came (the service checked it
// then) and is swapped before the answer goes: for a link to another user's program pipe or to a
// root-owned program's pipe, for another user's listener at the name, and, for a request of the
// system account, for a link to the service's own pipe. No answer lands there: each is dropped and
// counted in a run of the requester's uid. A root still the requester's own is answered.
TEST_F(DispatcherRootTest, AReplyGoesOnlyToAListenerOfTheRequesterAtThePipesOwnSocket)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users needs root";
    nsh::test::TestAccount account;
    ASSERT_TRUE(account.valid());
    openToOtherUsers();
    nsh::test::OtherUserAgent requester(account.uid(), otherUserBodies());
    nsh::test::OtherUserAgent victim(65534, otherUserBodies());
    nsh::test::OtherUserAgent impostor(65534, otherUserBodies());
    std::filesystem::create_directories(nsh::shell::desktopFolder());
    setLogFileName("replies.log");
    setLogEnabled(true);
    const std::string victimRoot = "NemroStorageHub:4403";
    {
        auto service = DispatcherRoot::createServiceRoot();
        Holder holder(*service);
        Recorder serviceSide(*service, "Sentinels");
        DispatcherRoot rootProgram("NemroStorageHub:1");
        Recorder rootInbox(rootProgram, "Sentinels");
        DispatcherRoot systemRequester("NemroStorageHub:2");
        ASSERT_EQ(victim.run(0, victimRoot), 0);

        struct Case {
            const char* what;
            std::string replyRoot;
            uid_t requesterUid;
            // Makes the swap.
            std::function<void()> swap;
            // Whether the answer holding MARK reached where the swap leads, once a sentinel holding
            // AFTER, sent there after the answer, has arrived.
            std::function<bool(const std::string& mark, const std::string& after)> answerLanded;
        };
        auto requesterRoot = [](int i) { return "NemroStorageHub:44" + std::to_string(10 + i); };
        auto landedAtVictim = [&](const std::string& mark, const std::string& after) {
            service->send(DispatcherMessage("Sentinel", {after}, "Inbox", victimRoot, "", ""));
            EXPECT_GT(victim.run(2, after), 0);
            return victim.run(5, mark) > 0;
        };
        auto landedAtService = [&](Recorder& recorder, const std::string& rootName) {
            return [&recorder, rootName, &service](const std::string& mark, const std::string& after) {
                service->send(DispatcherMessage("Sentinel", {after}, "Sentinels", rootName, "", ""));
                EXPECT_TRUE(runUntil([&] { return recorder.saw("Sentinel", {after}); }));
                return recorder.saw("Command_Hold_Result", {mark});
            };
        };
        std::vector<Case> cases{
            {"a link to another user's program pipe", requesterRoot(0), account.uid(),
             [&] { EXPECT_EQ(requester.run(4, "link " + requesterRoot(0) + " " + victimRoot), 0); }, landedAtVictim},
            {"a link to a root-owned program's pipe", requesterRoot(1), account.uid(),
             [&] { EXPECT_EQ(requester.run(4, "link " + requesterRoot(1) + " " + rootProgram.name()), 0); },
             landedAtService(rootInbox, rootProgram.name())},
            {"another user's listener at the name", requesterRoot(2), account.uid(),
             [&] {
                 EXPECT_EQ(requester.run(4, requesterRoot(2)), 0);
                 EXPECT_EQ(impostor.run(0, requesterRoot(2)), 0);
             },
             [&](const std::string& mark, const std::string& after) {
                 service->send(DispatcherMessage("Sentinel", {after}, "Inbox", requesterRoot(2), "", ""));
                 EXPECT_GT(impostor.run(2, after), 0);
                 return impostor.run(5, mark) > 0;
             }},
            {"a system requester's root made a link to the service's pipe", systemRequester.name(), geteuid(),
             [&] {
                 std::filesystem::path at = *nsh::paths::pipePath(systemRequester.name());
                 ASSERT_EQ(::unlink(at.c_str()), 0);
                 ASSERT_EQ(::symlink(nsh::paths::pipePath(kServiceRootName)->c_str(), at.c_str()), 0);
             },
             landedAtService(serviceSide, kServiceRootName)},
        };
        for (size_t i = 0; i < cases.size(); ++i) {
            Case& c = cases[i];
            SCOPED_TRACE(c.what);
            const std::string mark = "answer" + std::to_string(i);
            if (c.requesterUid == account.uid()) {
                ASSERT_EQ(requester.run(0, c.replyRoot), 0);
            }
            service->dispatch(DispatcherMessage("Command_Hold", {}, "Holder", kServiceRootName, "Sentinels", c.replyRoot),
                              c.requesterUid);
            ASSERT_EQ(holder.held.size(), i + 1);
            ASSERT_EQ(holder.held.back().replyToRoot(), c.replyRoot) << "the root was the requester's when asked";
            c.swap();
            service->reply(holder.held.back(), "Command_Hold_Result", {mark});
            EXPECT_FALSE(c.answerLanded(mark, "sentinel" + std::to_string(i)));
        }

        // A root that is still the requester's own is answered.
        const std::string own = requesterRoot(9);
        ASSERT_EQ(requester.run(0, own), 0);
        service->dispatch(DispatcherMessage("Command_Hold", {}, "Holder", kServiceRootName, "Sentinels", own),
                          account.uid());
        service->reply(holder.held.back(), "Command_Hold_Result", {"own answer"});
        EXPECT_GT(requester.run(2, "own answer"), 0);
    }
    setLogEnabled(false);
    std::ifstream in(nsh::shell::desktopFolder() / "replies.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.find("DispatcherRoot::reply") != std::string::npos)
            lines.push_back(line);
    const std::string user = "uid " + std::to_string(account.uid());
    const std::string system = "uid " + std::to_string(geteuid());
    auto has = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(has("a reply to " + user + " is dropped"), 1);
    EXPECT_EQ(has("2 more replies to " + user + " dropped"), 1);
    EXPECT_EQ(has("a reply to " + system + " is dropped"), 1);
}

// A user who logged off is no longer let in by the service: its targets get no notification and
// are dropped, while an admitted user's target goes on receiving them.
TEST_F(DispatcherRootTest, TheTargetsOfAUserNoLongerAdmittedAreDroppedUnnotified)
{
    std::atomic<bool> loggedOn{true};
    const uid_t me = geteuid();
    auto service = DispatcherRoot::createServiceRoot([&](uid_t uid) { return uid != me || loggedOn; });
    DispatcherRoot program("NemroStorageHub:2816");
    Recorder device(program, kDeviceArrayObjectName);
    Recorder sentinel(program, "Sentinel");
    service->dispatch(DispatcherMessage("Command_RegisterNotificationObject", {kDeviceArrayObjectName, "NemroStorageHub:2816"},
                                        "", kServiceRootName, "", ""),
                      me);
    ASSERT_EQ(service->notificationTargets().size(), 1u);
    service->notifyAll("Notification_DeviceAppeared", {"ID"});
    ASSERT_TRUE(runUntil([&] { return device.count("Notification_DeviceAppeared") == 1; }));

    loggedOn = false;
    service->notifyAll("Notification_DeviceDisappeared", {"ID"});
    EXPECT_TRUE(service->notificationTargets().empty());
    // The service's messages to the program travel in order: once the sentinel is there, a
    // notification sent before it would have been too.
    service->send(DispatcherMessage("Sentinel", {}, "Sentinel", "NemroStorageHub:2816", "", ""));
    ASSERT_TRUE(runUntil([&] { return sentinel.count("Sentinel") == 1; }));
    EXPECT_EQ(device.count("Notification_DeviceDisappeared"), 0u);
}

// What one program receives from the service, in the order it read it, as "COMMAND THREAD ROUND";
// each reply it reads also counts for its thread.
class OrderedInbox : public DispatcherObject {
public:
    OrderedInbox(DispatcherRoot& root, size_t threads) : DispatcherObject(root, "Inbox"), replies(threads) {}
    void performMessage(const DispatcherMessage& message) override
    {
        const auto& a = message.arguments();
        if (a.size() != 2)
            return;
        read.push_back(message.command() + " " + a[0] + " " + a[1]);
        if (message.command() == "Reply_Step") {
            std::lock_guard<std::mutex> guard(lock);
            ++replies[std::stoul(a[0])];
            changed.notify_all();
        }
    }
    std::vector<std::string> read;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<size_t> replies;
};

// Drive threads of the service send at once. Each sends two notifications, then a reply to a
// request, to one program: everything the service sends one root travels in the order it was
// sent, so no notification is read after the reply its thread sent after it. A thread sends its
// next round once its reply is in, so that nothing is lost to a full queue.
TEST_F(DispatcherRootTest, ANotificationSentBeforeAReplyIsNeverReadAfterIt)
{
    constexpr size_t kThreads = 8;
    constexpr size_t kRounds = 60;
    const std::string programRoot = "NemroStorageHub:2818";
    auto service = DispatcherRoot::createServiceRoot();
    DispatcherRoot program(programRoot);
    OrderedInbox inbox(program, kThreads);
    ASSERT_TRUE(service->addNotificationTarget("Inbox", programRoot, geteuid()));

    std::vector<std::thread> drives;
    for (size_t t = 0; t < kThreads; ++t) {
        drives.emplace_back([&, t] {
            DispatcherMessage request("Command_Step", {}, "Drive", kServiceRootName, "Inbox", programRoot);
            request.setSender(geteuid());
            for (size_t n = 0; n < kRounds; ++n) {
                const std::vector<std::string> step{std::to_string(t), std::to_string(n)};
                service->notifyAll("Notification_Step", step);
                service->notifyAll("Notification_Step", step);
                service->reply(request, "Reply_Step", step);
                std::unique_lock<std::mutex> guard(inbox.lock);
                if (!inbox.changed.wait_for(guard, kPatience, [&] { return inbox.replies[t] > n; }))
                    return;
            }
        });
    }
    runUntil([&] { return inbox.read.size() >= kThreads * kRounds * 3; });
    for (auto& drive : drives)
        drive.join();

    ASSERT_EQ(inbox.read.size(), kThreads * kRounds * 3);
    std::map<std::string, size_t> notificationsRead;
    for (const std::string& line : inbox.read) {
        const std::string step = line.substr(line.find(' ') + 1);
        if (line.rfind("Notification_Step ", 0) == 0)
            ++notificationsRead[step];
        else
            EXPECT_EQ(notificationsRead[step], 2u) << "the reply of " << step << " was read before its notifications";
    }
}

// Another user's program whose root name (its file name and pid) a third user made first: the root
// takes its name with a random suffix, and the service answers it there. The third user also made
// every name a suffix drawn from the pid and a counter would give ("PROGRAM:PID.N",
// "PROGRAM:PID.PID.N"), and the temporary names such a listener would bind at ("#PID.N").
TEST_F(DispatcherRootTest, ARootWhoseNameAnotherUserMadeFirstIsStillAnsweredByTheService)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users needs root";
    nsh::test::TestAccount account;
    ASSERT_TRUE(account.valid());
    openToOtherUsers();
    nsh::test::OtherUserAgent program(account.uid(), {
        [](const std::string&) { return static_cast<int>(::getpid()); },
        // 0 when the root is listening under another name than the one it wanted and the service
        // answered it; 1 when it has no pipe; 2 when it kept the taken name; 3 without an answer.
        [](const std::string&) {
            DispatcherRoot own(makeProcessRootName());
            Recorder answers(own, "Answers");
            if (!own.isListening())
                return 1;
            if (own.name().rfind(makeProcessRootName() + ".", 0) != 0)
                return 2;
            own.sendToService("Sentinels", "Answers", "Command_Ping", {"renamed"});
            return runUntil([&] { return answers.saw("Command_Ping_Result", {"renamed"}); }) ? 0 : 3;
        },
    });
    nsh::test::OtherUserAgent squatter(65534, {[](const std::string& pid) {
        std::filesystem::path folder = nsh::paths::pipeDirectory();
        const std::string root = "common_bus_tests:" + pid;
        std::ofstream(folder / root) << "taken";
        for (int i = 0; i < 4096; ++i) {
            const std::string n = std::to_string(i);
            for (const std::string& name : {root + "." + n, root + "." + pid + "." + n, "#" + pid + "." + n}) {
                int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0)
                    return errno;
                ::close(fd);
            }
        }
        return std::filesystem::exists(folder / root) ? 0 : 1;
    }});
    ASSERT_EQ(squatter.run(0, std::to_string(program.run(0))), 0);

    auto service = DispatcherRoot::createServiceRoot();
    Recorder sentinels(*service, "Sentinels");
    std::future<int> answered = std::async(std::launch::async, [&] { return program.run(1); });
    // The agent's answer wakes no loop here: the service's loop runs in short turns meanwhile.
    ASSERT_TRUE(nsh::test::waitFor([&] {
        nsh::window::EventLoop::current()->runUntil([] { return false; }, 5ms);
        return answered.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_EQ(answered.get(), 0);
}

// A flood of writers the service refuses costs one line for the uid's run of refusals, then one
// with their count, not a line each.
TEST_F(DispatcherRootTest, ARefusedUsersFloodIsLoggedOnceWithItsCount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users needs root";
    openToOtherUsers();
    nsh::test::OtherUserAgent refused(65534, {[](const std::string& count) {
        int opened = 0;
        for (int i = 0; i < std::stoi(count); ++i)
            opened += nsh::ipc::writeToPipe(kServiceRootName, "x", nsh::ipc::ListenerCheck::SystemAccount).openError == 0;
        return opened;
    }});
    std::filesystem::create_directories(nsh::shell::desktopFolder());
    setLogFileName("refusals.log");
    setLogEnabled(true);
    int opened = 0;
    {
        auto service = DispatcherRoot::createServiceRoot([](uid_t uid) { return uid != 65534; });
        Recorder sentinels(*service, "Sentinels");
        opened = refused.run(0, "500");
        // Accepted after the refused ones: once it is here, every one of them was judged.
        nsh::ipc::writeToPipe(kServiceRootName,
                              DispatcherMessage("Sentinel", {}, "Sentinels", kServiceRootName, "", "").toText(),
                              nsh::ipc::ListenerCheck::SystemAccount);
        ASSERT_TRUE(runUntil([&] { return sentinels.count("Sentinel") == 1; }));
    }
    setLogEnabled(false);
    ASSERT_GT(opened, 1);
    std::ifstream in(nsh::shell::desktopFolder() / "refusals.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.find("uid 65534") != std::string::npos)
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("refused a writer of uid 65534 on"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("refused " + std::to_string(opened - 1) + " more writers of uid 65534 on"), std::string::npos)
        << lines[1];
}

// The lines of the debug log file FILE that hold TEXT.
size_t logLinesWith(const std::string& file, const std::string& text)
{
    std::ifstream in(nsh::shell::desktopFolder() / file);
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// A program's log is its own: every text its service sends is logged, however many come in a
// minute (the bound per caller is the service's defence against its callers, and a program's pipe
// admits only its user and the service).
TEST_F(DispatcherRootTest, AProgramLogsEveryTextItsServiceSends)
{
    std::filesystem::create_directories(nsh::shell::desktopFolder());
    constexpr size_t kTexts = CallerLines::kCallerLinesPerMinute + 30;
    setLogFileName("program-lines.log");
    setLogEnabled(true);
    {
        DispatcherRoot program("NemroStorageHub:77");
        Recorder answers(program, "Answers");
        for (size_t i = 0; i < kTexts; ++i)
            sendToPipe(program.name(),
                       DispatcherMessage("Sentinel", {std::to_string(i)}, "Answers", program.name(), "", "").toText());
        ASSERT_TRUE(runUntil([&] { return answers.count("Sentinel") == kTexts; }));
    }
    setLogEnabled(false);
    EXPECT_EQ(logLinesWith("program-lines.log", "data received in main thread"), kTexts);
    EXPECT_EQ(logLinesWith("program-lines.log", "left out"), 0u);
}

// A request without a reply-to root wants no answer (nor does one whose reply-to root is not its
// sender's, once refused): nothing is sent, and it is not logged as an invalid root name.
TEST_F(DispatcherRootTest, ARequestWithoutAReplyToRootIsNotAnInvalidRootName)
{
    std::filesystem::create_directories(nsh::shell::desktopFolder());
    setLogFileName("no-reply.log");
    setLogEnabled(true);
    {
        auto service = DispatcherRoot::createServiceRoot();
        CallerLines caller(4415);
        service->dispatch(DispatcherMessage("Command_Ping", {}, "Nobody", kServiceRootName, "Answers", ""), 4415);
        service->dispatch(DispatcherMessage("Command_Ping", {}, "Nobody", kServiceRootName, "Answers", "bad/name"), 4415);
    }
    setLogEnabled(false);
    // The foreign one is told as such, and answered nowhere either.
    EXPECT_EQ(logLinesWith("no-reply.log", "uid 4415 named a reply-to root whose pipe is not its own"), 1u);
    EXPECT_EQ(logLinesWith("no-reply.log", "invalid root name"), 0u);
}

// Every request's reply-to object has a name of its own in the process, whatever its base and
// after the ones before it have gone; a message to a gone object's name reaches no other.
TEST_F(DispatcherRootTest, AReplyToObjectsNameIsNeverHandedOutTwice)
{
    DispatcherRoot program("NemroStorageHub:78");
    std::vector<std::string> names;
    std::vector<std::string> received;
    {
        ReplyToObject first(program, "Window", [&](const DispatcherMessage& m) { received.push_back("first " + m.command()); });
        names.push_back(first.name());
    }
    for (const char* base : {"Window", "Window", "Other"}) {
        ReplyToObject next(program, base, [&](const DispatcherMessage& m) { received.push_back("next " + m.command()); });
        names.push_back(next.name());
        EXPECT_EQ(next.name().rfind(std::string(base) + ".", 0), 0u) << next.name();
        program.dispatch(DispatcherMessage("Late_Result", {}, names.front(), program.name(), "", ""), geteuid());
    }
    std::vector<std::string> unique = names;
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
    EXPECT_TRUE(received.empty()) << received.front();
}

} // namespace

namespace {

// A burst the program does not read at once: the service writes a notification to each of the
// program's targets, then answers, as its drive threads do at a start with many drives, while the
// program's thread is busy (the test's own thread sends them). Every one arrives, in order, once the
// program reads.
TEST_F(DispatcherRootTest, ABurstOfTheServiceReachesAProgramThatReadsLateWholeAndInOrder)
{
    auto service = DispatcherRoot::createServiceRoot();
    DispatcherRoot program("NemroStorageHub:63");
    Recorder inbox(program, kDeviceArrayObjectName);
    ASSERT_TRUE(service->addNotificationTarget(kDeviceArrayObjectName, program.name(), geteuid()));
    constexpr int kBurst = 3000;
    for (int i = 0; i < kBurst; ++i) {
        if (i % 2 == 0) {
            service->notifyAll("Sentinel", {std::to_string(i)});
        } else {
            DispatcherMessage request("Command_Ping", {}, "Device", kServiceRootName, kDeviceArrayObjectName,
                                      program.name());
            service->reply(request, "Sentinel", {std::to_string(i)});
        }
    }
    ASSERT_TRUE(runUntil([&] { return inbox.count("Sentinel") == kBurst; })) << inbox.count("Sentinel") << " arrived";
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(inbox.received[static_cast<size_t>(i)].arguments(), std::vector<std::string>{std::to_string(i)});
    // The honest reader keeps its target.
    EXPECT_EQ(service->notificationTargets().size(), 1u);
}

// A program that reads nothing: what waits for it grows to its connection's quota, 1 MiB (each
// text counted with its kQueuedMessageCost), then it is cut off, its target dropped and the drop
// said once; nothing it held back is written after that. The socket's send buffer takes some
// texts before any waits: fewer than its size in bytes, since each takes more there than its
// cost here.
TEST_F(DispatcherRootTest, AProgramThatReadsNothingIsCutOffAtItsQuotaAndItsTargetDroppedOnce)
{
    constexpr size_t kQuota = 1u << 20;
    size_t sendBuffer = 0;
    std::ifstream("/proc/sys/net/core/wmem_default") >> sendBuffer;
    ASSERT_GT(sendBuffer, 0u);
    setLogFileName("cut-off.log");
    setLogEnabled(true);
    auto service = DispatcherRoot::createServiceRoot();
    int error = 0;
    // A listener that never serves: its connections are never read.
    auto deaf = nsh::ipc::PipeListener::create("NemroStorageHub:64", nsh::ipc::PipeAccess::Program, error);
    ASSERT_TRUE(deaf) << error;
    ASSERT_TRUE(service->addNotificationTarget(kDeviceArrayObjectName, "NemroStorageHub:64", geteuid()));
    const std::string drive(40, 'D');
    const size_t cost =
        DispatcherMessage("Notification_DeviceNameChanged", {drive}, kDeviceArrayObjectName, "NemroStorageHub:64", "", "")
            .toText()
            .size() +
        nsh::ipc::kQueuedMessageCost;
    // Far below the quota: a reader this slow is still a reader.
    for (int i = 0; i < 2000; ++i)
        service->notifyAll("Notification_DeviceNameChanged", {drive});
    EXPECT_EQ(service->notificationTargets().size(), 1u);
    EXPECT_GT(nsh::ipc::queuedBytes("NemroStorageHub:64"), 0u);
    size_t sent = 2000;
    while (!service->notificationTargets().empty() && sent < 100000) {
        service->notifyAll("Notification_DeviceNameChanged", {drive});
        ++sent;
    }
    EXPECT_TRUE(service->notificationTargets().empty()) << sent << " notifications";
    // The last one found the quota full.
    const size_t taken = (sent - 1) * cost;
    EXPECT_GE(taken + cost, kQuota);
    EXPECT_LE(taken, kQuota + sendBuffer);
    EXPECT_EQ(nsh::ipc::queuedBytes("NemroStorageHub:64"), 0u);
    for (int i = 0; i < 100; ++i)
        service->notifyAll("Notification_DeviceNameChanged", {drive});
    setLogEnabled(false);
    EXPECT_EQ(logLinesWith("cut-off.log", "NemroStorageHub:64 left 1048576 bytes unread; it is cut off and its target dropped"),
              1u);
}

// Six programs of one uid that read nothing, each a target: together they reach what the service
// keeps waiting for one uid, 4 MiB, before any reaches its own quota; then the one holding the most
// gives way (its target dropped), so what waits for the uid never passes its total, and the cut is
// said once in a run of the uid. A program of the same uid that reads is still written to.
TEST_F(DispatcherRootTest, ProgramsOfOneUidThatReadNothingHoldNoMoreThanTheUidsTotal)
{
    constexpr size_t kTotal = 4u << 20;
    setLogFileName("uid-total.log");
    setLogEnabled(true);
    auto service = DispatcherRoot::createServiceRoot();
    std::vector<std::unique_ptr<nsh::ipc::PipeListener>> deaf;
    for (int i = 0; i < 6; ++i) {
        int error = 0;
        const std::string name = "NemroStorageHub:" + std::to_string(70 + i);
        deaf.push_back(nsh::ipc::PipeListener::create(name, nsh::ipc::PipeAccess::Program, error));
        ASSERT_TRUE(deaf.back()) << error;
        ASSERT_TRUE(service->addNotificationTarget(kDeviceArrayObjectName, name, geteuid()));
    }
    const std::string drive(400, 'D');
    size_t peak = 0;
    for (int i = 0; i < 4000 && service->notificationTargets().size() == 6; ++i) {
        service->notifyAll("Notification_DeviceNameChanged", {drive});
        size_t held = 0;
        for (int t = 0; t < 6; ++t)
            held += nsh::ipc::queuedBytes("NemroStorageHub:" + std::to_string(70 + t));
        peak = std::max(peak, held);
    }
    ASSERT_EQ(service->notificationTargets().size(), 5u);
    EXPECT_LE(peak, kTotal);
    EXPECT_GT(peak, kTotal - kTotal / 8);
    // The one dropped held the most: the first one written to, a notification ahead of the others.
    EXPECT_EQ(nsh::ipc::queuedBytes("NemroStorageHub:70"), 0u);
    EXPECT_LE(nsh::ipc::heldForReceiver(geteuid()).bytes, kTotal);
    DispatcherRoot reader("NemroStorageHub:79");
    Recorder inbox(reader, kDeviceArrayObjectName);
    DispatcherMessage request("Command_Ping", {}, "Device", kServiceRootName, kDeviceArrayObjectName, reader.name());
    service->reply(request, "Sentinel", {"read"});
    ASSERT_TRUE(runUntil([&] { return inbox.count("Sentinel") == 1; }));
    setLogEnabled(false);
    EXPECT_EQ(logLinesWith("uid-total.log", "is cut off with texts unread and what waited for it is lost: the roots of uid " +
                                                std::to_string(geteuid()) + " held what the service keeps for one uid"),
              1u);
    EXPECT_EQ(logLinesWith("uid-total.log", "bytes unread; it is cut off and its target dropped"), 0u);
}

// What a flooding user's other processes do in the way of its fifth: the first four each fill their
// share of the hand-over while the service's thread is busy.
std::vector<nsh::test::OtherUserAgent::Body> crowdBodies()
{
    return {
        // 0: COUNT requests on the process's kept connection to the service; how many were written.
        [](const std::string& count) {
            int written = 0;
            for (int i = 0; i < std::stoi(count); ++i)
                written += nsh::ipc::writeToPipeLasting(
                               kServiceRootName,
                               DispatcherMessage("Command_GetDeviceName", {}, "Drive", kServiceRootName, "", "").toText(),
                               nsh::ipc::ListenerCheck::SystemAccount)
                               .written
                               ? 1
                               : 0;
            return written;
        },
        // 1: "COMMAND" asked of the drive by a program of this process, which waits for the answer:
        // 1 when it came as "not done" for want of room at the service, 2 for another answer, 0 for
        // none within 10 s.
        [](const std::string& command) {
            DispatcherRoot root(makeProcessRootName());
            Recorder answers(root, "Answers");
            root.sendToService("Drive", "Answers", command, command == "Command_SetDeviceName" ? std::vector<std::string>{"Name"}
                                                                                               : std::vector<std::string>{});
            if (!nsh::window::EventLoop::current()->runUntil([&] { return !answers.received.empty(); }, 10s))
                return 0;
            return answers.received.front().command() == command + "_Result" &&
                           answers.received.front().arguments() == std::vector<std::string>{"0", "CallerQueueFull"}
                       ? 1
                       : 2;
        },
    };
}

// Four processes of a uid have texts waiting at the hand-over: a request of its fifth process is
// refused there, and the command's "not done" answer tells it so at once; the log names the cause.
TEST_F(DispatcherRootTest, ARequestRefusedAtTheHandOverGetsItsNotDoneAnswerAndTheCauseIsLogged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users needs root";
    openToOtherUsers();
    std::vector<std::unique_ptr<nsh::test::OtherUserAgent>> crowd;
    for (size_t i = 0; i <= CallerQueues<int>::kProcessesPerCaller; ++i)
        crowd.push_back(std::make_unique<nsh::test::OtherUserAgent>(65534, crowdBodies()));
    setLogFileName("refused.log");
    setLogEnabled(true);
    auto service = DispatcherRoot::createServiceRoot();
    // The test's thread, the service's, does not run its loop meanwhile: nothing is handed over.
    for (size_t i = 0; i < CallerQueues<int>::kProcessesPerCaller; ++i)
        ASSERT_EQ(crowd[i]->run(0, "20"), 20);
    EXPECT_EQ(crowd.back()->run(1, "Command_SetDeviceName"), 1);
    setLogEnabled(false);
    EXPECT_EQ(logLinesWith("refused.log", "4 other processes of uid 65534 have messages waiting on"), 1u);
    EXPECT_EQ(logLinesWith("refused.log", "256 messages waiting"), 0u);
    // The later agents hold the earlier ones' channels (they were forked after them): they end first.
    while (!crowd.empty())
        crowd.pop_back();
}

} // namespace
