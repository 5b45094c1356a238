// The pipe transport: message size limit, missing and stale pipes, stop, many and slow writers,
// each writer's order, and who may create and reach a pipe.
#include "platform/ipc/MessagePipe.h"
#include "platform/paths/RuntimePaths.h"
#include "support/TempRoot.h"

#include "support/OtherUserAgent.h"
#include "support/TestAccount.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace nsh::ipc;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 20s;

// Serves a listener on its own thread and keeps what arrives.
class Collector : public PipeObserver {
public:
    explicit Collector(std::unique_ptr<PipeListener> listener,
                       const std::function<void(PipeListener&)>& configure = {})
        : m_listener(std::move(listener))
    {
        if (configure && m_listener)
            configure(*m_listener);
        m_thread = std::thread([this] { m_listener->serve(*this); });
    }
    ~Collector() override { stop(); }

    void stop()
    {
        if (m_thread.joinable()) {
            m_listener->stop();
            m_thread.join();
        }
    }

    // Each message then takes the observer this long, as the bus's hand-over under load does.
    void takeEachMessageFor(std::chrono::microseconds pause) { m_pause = pause; }

    void pipeMessage(PipeMessage&& message) override
    {
        if (std::chrono::microseconds pause = m_pause.load(); pause.count() > 0)
            std::this_thread::sleep_for(pause);
        std::lock_guard<std::mutex> guard(m_lock);
        m_messages.push_back(message.bytes);
        m_senders.push_back(message.sender);
        m_changed.notify_all();
    }
    void pipePeerRefused(uid_t uid) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_refused.push_back(uid);
        m_changed.notify_all();
    }
    void pipeMessageTooLong(uid_t, size_t length) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_tooLong.push_back(length);
        m_changed.notify_all();
    }

    // Waits until `count` messages arrived; false when the generous deadline passed first.
    bool waitForMessages(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kPatience, [&] { return m_messages.size() >= count; });
    }
    bool waitForTooLong(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kPatience, [&] { return m_tooLong.size() >= count; });
    }
    bool waitForRefused(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kPatience, [&] { return m_refused.size() >= count; });
    }
    std::vector<uid_t> refused()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_refused;
    }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages;
    }
    std::vector<uid_t> senders()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_senders;
    }
    std::vector<size_t> tooLong()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_tooLong;
    }
    PipeListener& listener() { return *m_listener; }

private:
    std::unique_ptr<PipeListener> m_listener;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
    std::vector<uid_t> m_senders;
    std::vector<size_t> m_tooLong;
    std::vector<uid_t> m_refused;
    std::atomic<std::chrono::microseconds> m_pause{std::chrono::microseconds(0)};
};

std::unique_ptr<PipeListener> listen(const std::string& name, PipeAccess access = PipeAccess::Program)
{
    int error = -1;
    auto listener = PipeListener::create(name, access, error);
    EXPECT_NE(listener, nullptr) << "error " << error;
    return listener;
}

class PipeTransportTest : public ::testing::Test {
protected:
    nsh::test::TempRoot root;
};

TEST_F(PipeTransportTest, AMessageOfTheLargestSizeArrivesWholeAndALongerOneIsDropped)
{
    Collector collector(listen("sizes:1"));
    // The largest message is 4096 bytes.
    std::string largest(4096, 'a');
    largest.back() = 'z';
    EXPECT_TRUE(writeToPipe("sizes:1", largest, ListenerCheck::AnyOwner).written);
    ASSERT_TRUE(collector.waitForMessages(1));
    EXPECT_EQ(collector.messages()[0], largest);

    // The writer learns nothing: its write succeeded; the reader drops the whole message.
    EXPECT_TRUE(writeToPipe("sizes:1", std::string(4097, 'b'), ListenerCheck::AnyOwner).written);
    ASSERT_TRUE(collector.waitForTooLong(1));
    EXPECT_EQ(collector.tooLong()[0], 4097u);

    EXPECT_TRUE(writeToPipe("sizes:1", "after", ListenerCheck::AnyOwner).written);
    ASSERT_TRUE(collector.waitForMessages(2));
    EXPECT_EQ(collector.messages().size(), 2u);
    EXPECT_EQ(collector.messages()[1], "after");
    EXPECT_EQ(collector.senders()[1], geteuid());
}

// A root deeper than a socket address holds: pipes are still made, reached and read.
TEST_F(PipeTransportTest, APipeUnderARootDeeperThanASocketAddressHoldsWorks)
{
    std::filesystem::path deep = root.path() / std::string(60, 'd') / std::string(60, 'e');
    std::filesystem::create_directories(deep);
    ASSERT_GT(deep.native().size(), sizeof(sockaddr_un::sun_path));
    setenv("NSH_ROOT", deep.c_str(), 1);
    {
        Collector collector(listen("deep-pipe"));
        PipeWrite once = writeToPipe("deep-pipe", "one", ListenerCheck::AnyOwner);
        EXPECT_EQ(once.openError, kErrorSuccess);
        EXPECT_TRUE(once.written);
        PipeWrite lasting = writeToPipeLasting("deep-pipe", "two", ListenerCheck::AnyOwner, WhenBusy::Wait);
        EXPECT_TRUE(lasting.written);
        ASSERT_TRUE(collector.waitForMessages(2));
        EXPECT_EQ(collector.messages(), (std::vector<std::string>{"one", "two"}));
        closeLastingConnections();
    }
    EXPECT_EQ(writeToPipe("deep-pipe", "gone", ListenerCheck::AnyOwner).openError, kErrorFileNotFound);
    setenv("NSH_ROOT", root.path().c_str(), 1);
}

TEST_F(PipeTransportTest, OpenFailuresCarryTheirWindowsCodes)
{
    struct Case {
        std::string name;
        int expected;
    } cases[] = {
        {"nobody-listens", kErrorFileNotFound},
        {"", kErrorInvalidName},
        {"..", kErrorInvalidName},
        {std::string(101, 'x'), kErrorInvalidName},
    };
    for (const auto& c : cases) {
        PipeWrite result = writeToPipe(c.name, "text", ListenerCheck::AnyOwner);
        EXPECT_EQ(result.openError, c.expected) << c.name;
        EXPECT_FALSE(result.written);
    }
}

TEST_F(PipeTransportTest, AStaleSocketIsReplacedAndALiveOwnerKeepsItsName)
{
    // A socket file left by a process that ended: nobody listens on it.
    ASSERT_TRUE(ensureFolder(nsh::paths::pipeDirectory(), 01777));
    auto path = *nsh::paths::pipePath("stale:7");
    {
        FileDescriptor dead(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(writeToPipe("stale:7", "x", ListenerCheck::AnyOwner).openError, kErrorFileNotFound);

    Collector collector(listen("stale:7"));
    int error = 0;
    EXPECT_EQ(PipeListener::create("stale:7", PipeAccess::Program, error), nullptr);
    EXPECT_EQ(error, kErrorPipeBusy);
    EXPECT_TRUE(writeToPipe("stale:7", "reached", ListenerCheck::AnyOwner).written);
    ASSERT_TRUE(collector.waitForMessages(1));
    EXPECT_EQ(collector.messages()[0], "reached");
}

TEST_F(PipeTransportTest, StopIsPromptAndLeavesNoSocketFile)
{
    auto listener = listen("stopping:1");
    auto path = listener->path();
    EXPECT_TRUE(std::filesystem::exists(path));
    auto serving = std::async(std::launch::async, [&] {
        struct Quiet : PipeObserver {
            void pipeMessage(PipeMessage&&) override {}
        } quiet;
        listener->serve(quiet);
    });
    listener->stop();
    ASSERT_EQ(serving.wait_for(kPatience), std::future_status::ready);
    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(writeToPipe("stopping:1", "late", ListenerCheck::AnyOwner).openError, kErrorFileNotFound);
}

TEST_F(PipeTransportTest, ManyConcurrentWritersLoseNothingAndEachKeepsItsOrder)
{
    Collector collector(listen("busy:1"));
    constexpr int kWriters = 16;
    constexpr int kEach = 150;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w, &failures] {
            for (int i = 0; i < kEach; ++i) {
                if (!writeToPipe("busy:1", std::to_string(w) + "/" + std::to_string(i), ListenerCheck::AnyOwner).written)
                    ++failures;
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(collector.waitForMessages(kWriters * kEach));
    std::map<int, int> next;
    for (const auto& message : collector.messages()) {
        int writer = std::stoi(message.substr(0, message.find('/')));
        int index = std::stoi(message.substr(message.find('/') + 1));
        EXPECT_EQ(index, next[writer]) << "writer " << writer << " out of order";
        next[writer] = index + 1;
    }
    EXPECT_EQ(collector.messages().size(), static_cast<size_t>(kWriters * kEach));
}

TEST_F(PipeTransportTest, ASlowWriterDoesNotHoldUpTheOthersAndIsStillRead)
{
    Collector collector(listen("slow:1"));
    auto path = *nsh::paths::pipePath("slow:1");
    FileDescriptor slow;
    ASSERT_EQ(connectTo(path, slow), kErrorSuccess);
    FileDescriptor silent;
    ASSERT_EQ(connectTo(path, silent), kErrorSuccess);
    silent.reset(); // connects and leaves without writing

    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(writeToPipe("slow:1", "quick " + std::to_string(i), ListenerCheck::AnyOwner).written);
    ASSERT_TRUE(collector.waitForMessages(100));

    ASSERT_EQ(::send(slow.get(), "slow", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(collector.waitForMessages(101));
    EXPECT_EQ(collector.messages().back(), "slow");
}

TEST_F(PipeTransportTest, OnlyTheSystemAccountCreatesTheServicePipe)
{
    Collector collector(listen("service.name", PipeAccess::Service));
    struct stat st{};
    ASSERT_EQ(::stat(collector.listener().path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    struct stat folder{};
    ASSERT_EQ(::stat(nsh::paths::pipeDirectory().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 01777u);
    EXPECT_TRUE(writeToPipe("service.name", "hello", ListenerCheck::SystemAccount).written);
    ASSERT_TRUE(collector.waitForMessages(1));
}

// A writer that keeps its connection writes its messages one after another on it: the listener
// reads the connection until the writer closes it and hands every message over in order.
TEST_F(PipeTransportTest, EveryMessageOfAKeptConnectionArrivesInOrder)
{
    Collector collector(listen("kept:1"), [](PipeListener& l) { l.setLastingConnections(true); });
    FileDescriptor connection;
    ASSERT_EQ(connectTo(collector.listener().path(), connection), kErrorSuccess);
    constexpr int kMessages = 300;
    for (int i = 0; i < kMessages; ++i) {
        std::string text = "kept " + std::to_string(i);
        ASSERT_EQ(::send(connection.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    connection.reset();
    ASSERT_TRUE(collector.waitForMessages(kMessages));
    std::vector<std::string> messages = collector.messages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(messages[i], "kept " + std::to_string(i));
}

// A writer that writes on its kept connection faster than the listener's observer takes never lets
// the connection run dry: a connection that comes meanwhile is still accepted and read after a
// bounded part of the flood, not once the flood lets up (it waited while a million were read).
TEST_F(PipeTransportTest, AWriterThatNeverLetsUpDoesNotKeepANewConnectionWaiting)
{
    Collector collector(listen("flood:1"), [](PipeListener& l) { l.setLastingConnections(true); });
    collector.takeEachMessageFor(std::chrono::microseconds(20));
    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
        FileDescriptor connection;
        if (connectTo(collector.listener().path(), connection) != kErrorSuccess)
            return;
        while (flooding && ::send(connection.get(), "flood", 5, MSG_NOSIGNAL) == 5) {
        }
    });
    ASSERT_TRUE(collector.waitForMessages(2000));

    const size_t before = collector.messages().size();
    FileDescriptor other;
    ASSERT_EQ(connectTo(collector.listener().path(), other), kErrorSuccess);
    ASSERT_EQ(::send(other.get(), "other", 5, MSG_NOSIGNAL), 5);
    std::optional<size_t> at;
    for (auto until = std::chrono::steady_clock::now() + kPatience; !at && std::chrono::steady_clock::now() < until;) {
        std::vector<std::string> messages = collector.messages();
        auto found = std::find(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end(), "other");
        if (found != messages.end())
            at = static_cast<size_t>(found - messages.begin());
        else
            std::this_thread::sleep_for(10ms);
    }
    flooding = false;
    collector.stop();
    flooder.join();
    ASSERT_TRUE(at.has_value()) << "the new connection's message never came during the flood";
    std::printf("flood messages read before the new connection's: %zu\n", *at - before);
    EXPECT_LT(*at - before, 4096u);
}

class OtherUserTest : public PipeTransportTest {
protected:
    static constexpr uid_t kOther = 65534;
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to switch to another uid";
        // Let the other user walk down to the pipe folder, as it can on a real machine.
        std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
        ASSERT_TRUE(ensureFolder(nsh::paths::pipeDirectory(), 01777));
        std::filesystem::permissions(root.path() / "run", std::filesystem::perms(0755));
    }
};

TEST_F(OtherUserTest, AnotherUserCannotReachAProgramsPipeButReachesTheService)
{
    nsh::test::OtherUserAgent other(kOther, {
        [](const std::string&) { return writeToPipe("NemroStorageHub:2816", "x", ListenerCheck::AnyOwner).openError; },
        [](const std::string&) { return writeToPipe("service.root", "from other", ListenerCheck::SystemAccount).written ? 0 : 1; },
        [](const std::string&) {
            int error = 0;
            return PipeListener::create("other.service", PipeAccess::Service, error) ? 0 : error;
        },
    });
    Collector program(listen("NemroStorageHub:2816"));
    Collector service(listen("service.root", PipeAccess::Service));
    EXPECT_EQ(other.run(0), kErrorAccessDenied);
    EXPECT_EQ(other.run(1), 0);
    ASSERT_TRUE(service.waitForMessages(1));
    EXPECT_EQ(service.senders()[0], kOther);
    EXPECT_TRUE(program.messages().empty());
    // The other user may not take the service's name either.
    EXPECT_EQ(other.run(2), kErrorAccessDenied);
}

// The listener's own check of its peer's uid refuses another user also when the socket's file
// mode would let that user in (here loosened to 0666 by the test), for a program's pipe and for a
// per-user endpoint; the owner's own messages still arrive.
TEST_F(OtherUserTest, AnotherUidIsRefusedByThePeerCheckWhereTheSocketsModeAdmitsIt)
{
    nsh::test::OtherUserAgent other(kOther, {[](const std::string& path) {
        return writeToSocket(path, "from other", ListenerCheck::AnyOwner).openError;
    }});
    struct Case {
        const char* name;
        PipeAccess access;
    } cases[] = {{"program", PipeAccess::Program}, {"same user", PipeAccess::SameUser}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int error = -1;
        auto made = PipeListener::createAt(nsh::paths::pipeDirectory() / c.name, c.access, kMaxPipeMessage, error);
        ASSERT_NE(made, nullptr) << error;
        Collector collector(std::move(made));
        const auto path = collector.listener().path();
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        EXPECT_EQ(other.run(0, path.string()), kErrorSuccess);
        ASSERT_TRUE(collector.waitForRefused(1));
        EXPECT_EQ(collector.refused(), std::vector<uid_t>{kOther});
        EXPECT_TRUE(writeToSocket(path, "own", ListenerCheck::AnyOwner).written);
        ASSERT_TRUE(collector.waitForMessages(1));
        EXPECT_EQ(collector.messages(), std::vector<std::string>{"own"});
    }
}

TEST_F(OtherUserTest, AWriterToTheServiceRefusesAListenerOfAnotherUser)
{
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        if (::setgid(kOther) != 0 || ::setuid(kOther) != 0)
            ::_exit(100);
        int error = 0;
        // An ordinary program listener, made by a user who wants the service's traffic.
        auto impostor = PipeListener::create("impostor", PipeAccess::Program, error);
        char byte = impostor ? 1 : 0;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
        n = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    EXPECT_EQ(writeToPipe("impostor", "secret", ListenerCheck::SystemAccount).openError, kErrorAccessDenied);
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Connections another user opens and never writes to, kept in the agent between its runs.
std::vector<FileDescriptor>& idleConnections()
{
    static std::vector<FileDescriptor> kept;
    return kept;
}

std::vector<nsh::test::OtherUserAgent::Body> idleBodies()
{
    return {
        // 0: opens up to N idle connections to the pipe "service.root"; how many opened.
        [](const std::string& count) {
            int opened = 0;
            for (int i = 0; i < std::stoi(count); ++i) {
                FileDescriptor fd;
                if (connectTo(*nsh::paths::pipePath("service.root"), fd, 0) != kErrorSuccess)
                    continue;
                idleConnections().push_back(std::move(fd));
                ++opened;
            }
            return opened;
        },
        // 1: how many of the idle connections the listener closed, waiting for each.
        [](const std::string&) {
            int closed = 0;
            for (FileDescriptor& fd : idleConnections()) {
                pollfd p{fd.get(), POLLIN, 0};
                char byte;
                if (::poll(&p, 1, 20000) == 1 && ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0)
                    ++closed;
            }
            idleConnections().clear();
            return closed;
        },
        // 2: writes one message to the pipe "service.root": 0 when it was written.
        [](const std::string& text) {
            return writeToPipe("service.root", text, ListenerCheck::SystemAccount).written ? 0 : 1;
        },
        // 3: which of the idle connections the listener has closed by now, one bit each in the
        // order they were opened.
        [](const std::string&) {
            int closed = 0;
            for (size_t i = 0; i < idleConnections().size(); ++i) {
                pollfd p{idleConnections()[i].get(), POLLIN, 0};
                char byte;
                if (::poll(&p, 1, 0) == 1 && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) == 0)
                    closed |= 1 << i;
            }
            return closed;
        },
    };
}

// A uid's share of the waiting connections is 16: its 16th silent connection is kept, its 17th
// makes room by dropping that uid's oldest. A message of the system account written after them is
// read after they were accepted, so it tells when to look.
TEST_F(OtherUserTest, AUidKeepsSixteenSilentConnectionsAndItsSeventeenthDropsTheOldest)
{
    nsh::test::OtherUserAgent idler(kOther, idleBodies());
    Collector service(listen("service.root", PipeAccess::Service),
                      [](PipeListener& l) { l.setMessageDeadline(std::chrono::minutes(5)); });
    ASSERT_EQ(idler.run(0, "16"), 16);
    ASSERT_TRUE(writeToPipe("service.root", "after sixteen", ListenerCheck::SystemAccount).written);
    ASSERT_TRUE(service.waitForMessages(1));
    EXPECT_EQ(idler.run(3), 0);
    ASSERT_EQ(idler.run(0, "1"), 1);
    ASSERT_TRUE(writeToPipe("service.root", "after seventeen", ListenerCheck::SystemAccount).written);
    ASSERT_TRUE(service.waitForMessages(2));
    EXPECT_EQ(idler.run(3), 1);
}

// Two processes of one uid: the one that opens a share's worth of connections gives up its own to
// make room, and the older connection of its neighbour stays.
TEST_F(OtherUserTest, AProcessThatTakesItsUidsShareGivesUpItsOwnConnectionsNotItsNeighbours)
{
    nsh::test::OtherUserAgent neighbour(kOther, idleBodies());
    nsh::test::OtherUserAgent flooder(kOther, idleBodies());
    Collector service(listen("service.root", PipeAccess::Service),
                      [](PipeListener& l) { l.setMessageDeadline(std::chrono::minutes(5)); });
    ASSERT_EQ(neighbour.run(0, "1"), 1);
    ASSERT_TRUE(writeToPipe("service.root", "after the neighbour", ListenerCheck::SystemAccount).written);
    ASSERT_TRUE(service.waitForMessages(1));
    ASSERT_EQ(flooder.run(0, std::to_string(kMaxPipeConnectionsPerUid)), static_cast<int>(kMaxPipeConnectionsPerUid));
    ASSERT_TRUE(writeToPipe("service.root", "after the flooder", ListenerCheck::SystemAccount).written);
    ASSERT_TRUE(service.waitForMessages(2));
    EXPECT_EQ(neighbour.run(3), 0);
    EXPECT_EQ(std::popcount(static_cast<unsigned>(flooder.run(3))), 1);
}

// One user holding many connections that never write keeps neither the system account nor
// another user out, and keeps no connection past the deadline.
TEST_F(OtherUserTest, IdleConnectionsOfOneUserNeitherBlockOthersNorStay)
{
    nsh::test::TestAccount account;
    ASSERT_TRUE(account.valid());
    nsh::test::OtherUserAgent idler(kOther, idleBodies());
    nsh::test::OtherUserAgent second(account.uid(), idleBodies());
    {
        Collector service(listen("service.root", PipeAccess::Service));
        EXPECT_GE(idler.run(0, "130"), static_cast<int>(kMaxPipeConnectionsPerUid));
        EXPECT_TRUE(writeToPipe("service.root", "from the system account", ListenerCheck::SystemAccount).written);
        EXPECT_EQ(second.run(2, "from another user"), 0);
        ASSERT_TRUE(service.waitForMessages(2));
    }
    // The listener is gone with all of them: the agent forgets its connections.
    EXPECT_GE(idler.run(1), static_cast<int>(kMaxPipeConnectionsPerUid));
    Collector quick(listen("service.root", PipeAccess::Service),
                    [](PipeListener& l) { l.setMessageDeadline(std::chrono::milliseconds(50)); });
    EXPECT_EQ(idler.run(0, "3"), 3);
    EXPECT_EQ(idler.run(1), 3);
    EXPECT_EQ(second.run(2, "still served"), 0);
    ASSERT_TRUE(quick.waitForMessages(1));
}

// Whatever another user puts at the service's reserved name (a folder with files in it, a link
// to elsewhere, a plain file) is moved aside whole, and the service's pipe takes the name.
TEST_F(OtherUserTest, WhatAnotherUserPlantsAtTheServicesNameIsMovedAside)
{
    namespace fs = std::filesystem;
    nsh::test::OtherUserAgent planter(kOther, {
        [](const std::string& kind) {
            fs::path at = *nsh::paths::pipePath("service.root");
            std::error_code ec;
            if (kind == "folder") {
                fs::create_directory(at, ec);
                std::ofstream(at / "inside") << "kept";
            } else if (kind == "link") {
                fs::create_directory_symlink(nsh::paths::pipeDirectory(), at, ec);
            } else {
                std::ofstream(at) << "file";
            }
            return fs::exists(fs::symlink_status(at)) ? 0 : 1;
        },
    });
    for (const char* kind : {"folder", "link", "file"}) {
        ASSERT_EQ(planter.run(0, kind), 0) << kind;
        {
            Collector service(listen("service.root", PipeAccess::Service));
            ASSERT_TRUE(writeToPipe("service.root", kind, ListenerCheck::SystemAccount).written) << kind;
            ASSERT_TRUE(service.waitForMessages(1)) << kind;
        }
        // The planted thing is intact under its new name; the pipe folder itself is untouched.
        bool found = false;
        for (const auto& entry : fs::directory_iterator(nsh::paths::pipeDirectory())) {
            std::string name = entry.path().filename().string();
            if (name.rfind("#aside.", 0) != 0)
                continue;
            found = true;
            if (std::string(kind) == "folder") {
                EXPECT_TRUE(fs::exists(entry.path() / "inside"));
            }
            fs::remove_all(entry.path());
        }
        EXPECT_TRUE(found) << kind;
        EXPECT_TRUE(fs::is_directory(nsh::paths::pipeDirectory()));
    }
}

// The names a process takes in the shared pipe folder tell nothing of the next one: each is its
// prefix and 16 hex digits, and two drawn one after the other differ in about half their bits (a
// name made of the pid and a counter differs in one or two).
TEST(UnguessableNameTest, SuccessiveNamesDifferInAboutHalfTheirBits)
{
    constexpr int kNames = 64;
    std::vector<uint64_t> values;
    for (int i = 0; i < kNames; ++i) {
        std::string name = unguessableName("#x.");
        ASSERT_EQ(name.size(), 3u + 16u) << name;
        ASSERT_EQ(name.rfind("#x.", 0), 0u) << name;
        ASSERT_EQ(name.find_first_not_of("0123456789abcdef", 3), std::string::npos) << name;
        values.push_back(std::stoull(name.substr(3), nullptr, 16));
    }
    // 32 bits a pair on average, with a spread of 4: 24 a pair over 63 pairs is far below chance.
    int differing = 0;
    for (int i = 1; i < kNames; ++i)
        differing += std::popcount(values[i] ^ values[i - 1]);
    EXPECT_GT(differing, 24 * (kNames - 1));
}

// Names another user made first in the shared pipe folder: the temporary names a listener used to
// bind at before it took its name ("#PID.N", guessable), and the names the service used to move a
// planted entry aside to ("#aside.PID.N"). A program of a third user still gets its pipe, and the
// service still takes its name.
TEST_F(OtherUserTest, GuessableNamesAnotherUserMadeFirstKeepNoListenerFromItsPipe)
{
    namespace fs = std::filesystem;
    nsh::test::TestAccount account;
    ASSERT_TRUE(account.valid());
    static std::unique_ptr<PipeListener> kept;
    nsh::test::OtherUserAgent program(account.uid(), {
        [](const std::string&) { return static_cast<int>(::getpid()); },
        [](const std::string& name) {
            int error = 0;
            kept = PipeListener::create(name, PipeAccess::Program, error);
            return kept ? 0 : error;
        },
    });
    nsh::test::OtherUserAgent squatter(kOther, {
        // Makes the names a process of that pid would have drawn, and the entry at a reserved name.
        [](const std::string& pid) {
            fs::path folder = nsh::paths::pipeDirectory();
            for (int i = 0; i < 4096; ++i) {
                for (const std::string& prefix : {"#" + pid + ".", "#aside." + pid + "."}) {
                    int fd = ::open((folder / (prefix + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                    0644);
                    if (fd < 0)
                        return errno;
                    ::close(fd);
                }
            }
            std::ofstream(folder / "service.root") << "planted";
            return 0;
        },
    });
    ASSERT_EQ(squatter.run(0, std::to_string(program.run(0))), 0);
    EXPECT_EQ(program.run(1, "NemroStorageHub:77"), 0);
    EXPECT_TRUE(writeToPipe("NemroStorageHub:77", "to the program", ListenerCheck::AnyOwner).written);

    ASSERT_EQ(squatter.run(0, std::to_string(::getpid())), 0);
    Collector service(listen("service.root", PipeAccess::Service));
    ASSERT_TRUE(writeToPipe("service.root", "to the service", ListenerCheck::SystemAccount).written);
    ASSERT_TRUE(service.waitForMessages(1));
}

// A process's lasting connection to a pipe is one, whatever its writers check of the listener, and
// is made at the pipe's own socket: a link at the name is refused for every check, also where the
// listener it leads to would pass. The listener's uid, learnt when the connection was made, is
// asked of each writer: one that wants another owner is refused without closing it, so the
// others' messages keep their order. Once that listener is gone and another user listens at the
// name, a writer that wants that user is let through on a connection made anew.
TEST_F(OtherUserTest, AKeptConnectionIsMadeAtThePipesOwnSocketAndItsListenerAskedOfEveryWriter)
{
    static std::unique_ptr<PipeListener> successor;
    static Collector* successorInbox = nullptr;
    nsh::test::OtherUserAgent other(kOther, {
        // 0: listens at the name in the argument.
        [](const std::string& name) {
            int error = 0;
            auto made = PipeListener::create(name, PipeAccess::Program, error);
            if (!made)
                return error;
            successorInbox = new Collector(std::move(made), [](PipeListener& l) { l.setLastingConnections(true); });
            return 0;
        },
        // 1: the number of messages it received, once ARGUMENT of them are there.
        [](const std::string& count) {
            successorInbox->waitForMessages(std::stoul(count));
            return static_cast<int>(successorInbox->messages().size());
        },
    });
    closeLastingConnections();
    auto service = std::make_unique<Collector>(listen("service.root", PipeAccess::Service),
                                               [](PipeListener& l) { l.setLastingConnections(true); });
    const std::filesystem::path linked = *nsh::paths::pipePath("linked:1");
    ASSERT_EQ(::symlink(service->listener().path().c_str(), linked.c_str()), 0);
    EXPECT_EQ(writeToPipeLasting("linked:1", "through a link", ListenerCheck::SystemAccount).openError, kErrorAccessDenied);
    EXPECT_EQ(writeToPipeLasting("linked:1", "through a link", ListenerCheck::AnyOwner).openError, kErrorAccessDenied);
    EXPECT_EQ(writeToPipeLasting("linked:1", "through a link", ListenerOwner{0}).openError, kErrorAccessDenied);

    EXPECT_TRUE(writeToPipeLasting("service.root", "1", ListenerCheck::SystemAccount).written);
    EXPECT_EQ(writeToPipeLasting("service.root", "not for root", ListenerOwner{kOther}).openError, kErrorAccessDenied);
    EXPECT_TRUE(writeToPipeLasting("service.root", "2", ListenerOwner{0}).written);
    EXPECT_TRUE(writeToPipeLasting("service.root", "3", ListenerCheck::AnyOwner).written);
    ASSERT_TRUE(service->waitForMessages(3));
    EXPECT_EQ(service->messages(), (std::vector<std::string>{"1", "2", "3"}));

    service.reset();
    ASSERT_EQ(other.run(0, "service.root"), 0);
    EXPECT_TRUE(writeToPipeLasting("service.root", "to its successor", ListenerOwner{kOther}).written);
    EXPECT_EQ(other.run(1, "1"), 1);
    closeLastingConnections();
}

// In an agent: listens at PREFIX0 ... PREFIX(COUNT-1), never accepting or reading, for as long as
// the agent lives; 0, or the error of the listener that could not be made.
int listenUnread(const std::string& prefix, const std::string& count)
{
    static std::vector<std::unique_ptr<PipeListener>> unread;
    for (size_t i = 0; i < std::stoul(count); ++i) {
        int error = 0;
        auto made = PipeListener::create(prefix + std::to_string(i), PipeAccess::Program, error);
        if (!made)
            return error;
        unread.push_back(std::move(made));
    }
    return 0;
}

// Every message to one pipe goes on one kept connection, whoever writes it; and the connections
// are bounded per receiving uid: another user who makes more listeners than the bound, each
// written to, evicts only its own connections, and the one kept to this user's listener stays.
TEST_F(OtherUserTest, KeptConnectionsAreOneAPipeAndBoundedPerReceivingUid)
{
    constexpr size_t kTheirs = kMaxLastingConnectionsPerUid + 8;
    // 0: listens at "theirs:0" ... "theirs:N-1" without reading (the socket's queue takes a
    // message each).
    nsh::test::OtherUserAgent other(kOther, {[](const std::string& count) { return listenUnread("theirs:", count); }});
    closeLastingConnections();
    Collector mine(listen("mine:1"), [](PipeListener& l) { l.setLastingConnections(true); });
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(writeToPipeLasting("mine:1", "before " + std::to_string(i), ListenerCheck::AnyOwner).written);
    EXPECT_TRUE(writeToPipeLasting("mine:1", "owner", ListenerOwner{0}).written);
    EXPECT_EQ(lastingConnectionCount("mine:1"), 1u);

    ASSERT_EQ(other.run(0, std::to_string(kTheirs)), 0);
    size_t kept = 0;
    for (size_t i = 0; i < kTheirs; ++i) {
        const std::string name = "theirs:" + std::to_string(i);
        ASSERT_TRUE(writeToPipeLasting(name, "x", ListenerOwner{kOther}).written) << name;
        EXPECT_EQ(lastingConnectionCount(name), 1u) << name;
    }
    for (size_t i = 0; i < kTheirs; ++i)
        kept += lastingConnectionCount("theirs:" + std::to_string(i));
    EXPECT_EQ(kept, kMaxLastingConnectionsPerUid);
    EXPECT_EQ(lastingConnectionCount("theirs:0"), 0u);

    EXPECT_EQ(lastingConnectionCount("mine:1"), 1u);
    ASSERT_TRUE(writeToPipeLasting("mine:1", "after", ListenerCheck::AnyOwner).written);
    EXPECT_EQ(lastingConnectionCount("mine:1"), 1u);
    ASSERT_TRUE(mine.waitForMessages(12));
    EXPECT_EQ(mine.messages().back(), "after");
    closeLastingConnections();
}

// The descriptors this process holds: among them the writer's side of every connection alive.
size_t openDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Listeners of another user, more than the bound, that never read, each written more than its
// socket takes, round after round, with messages left to wait: what this process holds for that
// uid stays within its bounds (every connection alive, so its descriptors, and the bytes waiting,
// as the queues themselves add up), each connection closed with messages waiting is named to its
// writer, this user's own listener is written to meanwhile, and all of it is given back once the
// other user's process ends.
TEST_F(OtherUserTest, WhatWaitsForOneUidsUnreadListenersIsBoundedAndGivenBackWhenTheyEnd)
{
    constexpr size_t kRoots = kMaxLastingConnectionsPerUid + 12;
    auto name = [](size_t i) { return "deaf:" + std::to_string(i); };
    // 0: listens at "deaf:0" ... "deaf:N-1" and never accepts.
    auto other = std::make_unique<nsh::test::OtherUserAgent>(
        kOther, std::vector<nsh::test::OtherUserAgent::Body>{[](const std::string& count) { return listenUnread("deaf:", count); }});
    closeLastingConnections();
    Collector mine(listen("mine:2"), [](PipeListener& l) { l.setLastingConnections(true); });
    ASSERT_TRUE(writeToPipeLasting("mine:2", "before", ListenerCheck::AnyOwner, WhenBusy::Queue).written);
    ASSERT_EQ(other->run(0, std::to_string(kRoots)), 0);
    const size_t before = openDescriptors();
    const std::string answer(3700, 'a');
    size_t peakDescriptors = 0, peakBytes = 0, evicted = 0;
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < kRoots; ++i) {
            for (int m = 0; m < 120; ++m)
                evicted += writeToPipeLasting(name(i), answer, ListenerOwner{kOther}, WhenBusy::Queue).evicted.size();
            size_t queued = 0;
            for (size_t j = 0; j < kRoots; ++j)
                queued += queuedBytes(name(j));
            EXPECT_EQ(heldForReceiver(kOther).bytes, queued);
            peakDescriptors = std::max(peakDescriptors, openDescriptors());
            peakBytes = std::max(peakBytes, queued);
        }
    }
    EXPECT_LE(peakDescriptors - before, kMaxLastingConnectionsPerUid);
    EXPECT_LE(peakBytes, kMaxQueuedBytesPerUid);
    EXPECT_LE(heldForReceiver(kOther).connections, kMaxLastingConnectionsPerUid);
    EXPECT_GT(evicted, 0u);
    ASSERT_TRUE(writeToPipeLasting("mine:2", "meanwhile", ListenerCheck::AnyOwner, WhenBusy::Queue).written);
    ASSERT_TRUE(mine.waitForMessages(2));

    other.reset();
    EXPECT_TRUE(nsh::test::waitFor([&] { return heldForReceiver(kOther).connections == 0; }));
    EXPECT_EQ(heldForReceiver(kOther).bytes, 0u);
    EXPECT_TRUE(nsh::test::waitFor([&] { return openDescriptors() <= before; }))
        << openDescriptors() << " descriptors, " << before << " before";
    closeLastingConnections();
}

} // namespace
