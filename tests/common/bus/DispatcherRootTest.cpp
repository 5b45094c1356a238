// Dispatcher objects and roots: two processes exchanging requests, answers, notifications and both
// error replies; object names; the service root's notification targets and who may change them;
// the order of one sender's messages; the root's pipe and its end.
#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "common/bus/PipeServer.h"
#include "platform/ipc/MessagePipe.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/window/EventLoop.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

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

} // namespace
