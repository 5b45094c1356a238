// The device model's test fixture.
#include "app/support/ModelFixture.h"

#include "devicemodel/NSHDevice.h"
#include "common/system/LauncherClient.h"
#include "platform/window/EventLoop.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nsh::test {

void RecordingView::addDevice(NSHDevice* device)
{
    // An existing selection is kept, so with several drives the first one added stays selected.
    // The call is recorded before selecting, so anything the selection makes the model report
    // comes after its "add:" entry.
    calls.push_back("add:" + device->getId());
    if (selectAdded && getSelectedDevice() == nullptr)
        setSelectedDevice(device);
}

void RecordingView::removeDevice(NSHDevice* device)
{
    calls.push_back("remove:" + device->getId());
}

size_t RecordingView::count(const std::string& call) const
{
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

StubLauncher::StubLauncher()
{
    // The runner captures this object's address, so the stub must stay where it is while
    // installed. Words are recorded before an answer is chosen, and a command that matches neither
    // branch below leaves the lines untouched.
    setLauncherRunner([this](const std::vector<std::string>& words, std::vector<std::string>& lines) {
        commands.push_back(words);
        if (words.empty())
            return;
        if (words[0] == "GetEventAction" && words.size() == 4) {
            // The words GetEventAction, D1, E1, 0 look up the key "D1|E1|0".
            auto found = eventActions.find(words[1] + "|" + words[2] + "|" + words[3]);
            if (found == eventActions.end()) {
                lines = {"*FAILED*"};
                return;
            }
            lines = {"*OK*", found->second.first, found->second.second};
        } else if (words[0] == "SetEventAction") {
            lines = {refuseSet ? "*FAILED*" : "*OK*"};
        }
    });
}

StubLauncher::~StubLauncher()
{
    setLauncherRunner(nullptr);
}

std::vector<std::vector<std::string>> StubLauncher::named(const std::string& word) const
{
    std::vector<std::vector<std::string>> found;
    for (const auto& command : commands)
        if (!command.empty() && command[0] == word)
            found.push_back(command);
    return found;
}

ModelFixture::~ModelFixture()
{
    // The controller goes first, while the root and view it was given still exist; settling
    // afterwards handles whatever its end left on the bus.
    controller.reset();
    settle();
}

NSHTimerFactory ModelFixture::timerFactory()
{
    return [this] {
        auto timer = std::make_unique<ManualTimer>();
        // The list keeps a plain pointer while the caller gets the ownership, so an entry is
        // usable only as long as its timer lives. Creation order matters: registrationTimer takes
        // entry 0 and watchTimer entry 1.
        timers.push_back(timer.get());
        return std::unique_ptr<NSHRepeatingTimer>(std::move(timer));
    };
}

void ModelFixture::startController()
{
    controller = std::make_unique<NSHDeviceArrayController>(*programRoot, &view, timerFactory());
}

bool ModelFixture::pump(const std::function<bool()>& done)
{
    return nsh::window::EventLoop::current()->runUntil(done, std::chrono::seconds(20));
}

void ModelFixture::settle()
{
    EXPECT_TRUE(service.settle([this](const std::function<bool()>& done) { return pump(done); },
                               [this] { return service.requests().size() + view.calls.size(); },
                               {programRoot->name()}));
}

} // namespace nsh::test
