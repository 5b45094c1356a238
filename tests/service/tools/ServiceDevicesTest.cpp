// nsh_service_devices against a service root of this process whose controller is slow to answer:
// the tool asks again meanwhile, and every round it sent is answered at once in the end.
#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"
#include "platform/window/EventLoop.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Runs the tool as a child process against a service root living in this process, then compares
// the ids it printed with kDrives. SlowController delays the list of drives, and one DriveObject
// per drive answers for its features. The child gets answers only while this test's event loop
// runs, so the test must alternate between running the loop and polling for the child's exit; a
// blocking wait would leave both sides stuck.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Each row is sent whole as the arguments of Notification_DeviceAppeared. Its first field also
// names the DriveObject, its second is the type that object reports, and the row order is the
// order expected in the output.
const std::vector<std::vector<std::string>> kDrives = {
    {"NM104C000001", "Usb3ComboDeviceWithButton", "4172"},
    {"0123456789AB", "zephyrMeld", "4137"},
    {"97341094210FFD1C", "k7Entreprise", "4192"},
};

// Holds every request until ROUNDS rounds of the tool's two requests have come, then answers them
// all in the order they came.
class SlowController : public DispatcherObject {
public:
    SlowController(DispatcherRoot& root, size_t rounds) : DispatcherObject(root, "Object_DeviceController"), m_rounds(rounds) {}
    void performMessage(const DispatcherMessage& message) override
    {
        m_held.push_back(message);
        // Three rounds of two requests mean that nothing is answered until the sixth message.
        if (m_held.size() < 2 * m_rounds)
            return;
        for (const DispatcherMessage& m : m_held) {
            // A request without arguments gets one reply per drive; one with arguments is left to
            // the base class.
            if (m.arguments().empty())
                for (const auto& drive : kDrives)
                    root().reply(m, "Notification_DeviceAppeared", drive);
            else
                DispatcherObject::performMessage(m);
        }
        m_held.clear();
        // From now on two requests are enough, so any later round is answered as soon as it is
        // complete.
        m_rounds = 1;
    }

private:
    std::vector<DispatcherMessage> m_held;
    size_t m_rounds;
};

class DriveObject : public DispatcherObject {
public:
    DriveObject(DispatcherRoot& root, const std::vector<std::string>& drive) : DispatcherObject(root, drive[0]), m_type(drive[1]) {}
    void performMessage(const DispatcherMessage& message) override
    {
        root().reply(message, "Command_GetDeviceFeatures_Result", {m_type, "IdentificationFeatures"});
    }

private:
    std::string m_type;
};

TEST(ServiceDevicesTool, EachDriveIsPrintedOnceInTheServicesOrderWhenAnswersComeLate)
{
    nsh::test::TempRoot root;
    std::unique_ptr<DispatcherRoot> service = DispatcherRoot::createServiceRoot();
    SlowController controller(*service, 3);
    std::vector<std::unique_ptr<DriveObject>> drives;
    for (const auto& drive : kDrives)
        drives.push_back(std::make_unique<DriveObject>(*service, drive));

    fs::path output = root.path() / "devices.txt";
    std::string program = (nsh::test::binaryFolder().parent_path() / "bin" / "nsh_service_devices").string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the child is its standard output, which goes to the file read back below.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The loop serves the bus while the tool runs; its end is looked for between slices.
    int status = -1;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        // The condition never holds, so each slice serves the bus for its full 50 ms.
        nsh::window::EventLoop::current()->runUntil([] { return false; }, std::chrono::milliseconds(50));
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has been reaped.
        ended = ::waitpid(child, &status, WNOHANG) == child;
    }
    // Done before the assertion, which leaves the test on failure: a hung tool is killed and
    // reaped first.
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream in(output);
    std::vector<std::string> ids;
    for (std::string line; std::getline(in, line);)
        ids.push_back(line.substr(0, line.find(' ')));
    // The file is read a second time so that a failure shows the full lines, not just the ids.
    std::ifstream again(output);
    std::stringstream text;
    text << again.rdbuf();
    EXPECT_EQ(ids, (std::vector<std::string>{"NM104C000001", "0123456789AB", "97341094210FFD1C"}))
        << text.str();
}

} // namespace
