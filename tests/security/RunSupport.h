// The security chains' test support: a host that records what a run shows and asks, and the
// dialog's own bus object, which no request names as its reply-to.
#pragma once

#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHUser.h"
#include "app/support/ModelFixture.h"
#include "common/bus/DispatcherObject.h"
#include "security/NSHSecurityRun.h"
#include "ReplyNames.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nsh::test {

inline constexpr const char* kReplyTo = "RunTest_DispatcherObject";

struct RecordingHost : NSHSecurityRunHost {
    explicit RecordingHost(std::unique_ptr<NSHDeviceArrayController>& controller) : controller(controller) {}
    NSHDevice* findDevice(const std::string& id) override { return controller ? controller->findDevice(id) : nullptr; }
    void reattachSecurityPanel() override { calls.push_back("reattach"); }
    void showMessage(const std::string& text) override { calls.push_back("message:" + text); }
    void showStep(NSHRunStep step) override { calls.push_back("step:" + std::to_string(static_cast<int>(step))); }
    void startFormat(const NSHFormatValues& values) override
    {
        formats.push_back(values);
        calls.push_back("format");
    }
    void reportFailure(const std::string& text) override { calls.push_back("failure:" + text); }
    void firstAdminAdded(const std::string& id, const NSHUser& admin) override
    {
        calls.push_back("admin:" + id + ":" + std::to_string(admin.getNumber()) + ":" + admin.getName());
    }
    // The run's wait, on a timer the test fires, once the test asks for one.
    std::unique_ptr<NSHRepeatingTimer> makeAnswerTimer() override
    {
        if (!timedWaits)
            return nullptr;
        auto timer = std::make_unique<ManualTimer>();
        answerTimer = timer.get();
        return timer;
    }
    // The format check the run asks before it changes anything: refused with `formatRefused` when
    // it is set; the machine is never asked.
    NSHFormatCheck formatCheck() override
    {
        return [refused = formatRefused] { return refused; };
    }
    size_t count(const std::string& call) const { return static_cast<size_t>(std::count(calls.begin(), calls.end(), call)); }

    std::unique_ptr<NSHDeviceArrayController>& controller;
    std::vector<std::string> calls;
    std::vector<NSHFormatValues> formats;
    bool timedWaits = false;
    std::optional<std::string> formatRefused;
    ManualTimer* answerTimer = nullptr;
};

// The dialog's own bus object: an answer that reaches it is one its request did not name.
struct RunObject : DispatcherObject {
    RunObject(DispatcherRoot& root, NSHSecurityRun*& run) : DispatcherObject(root, kReplyTo), run(run) {}
    void performMessage(const DispatcherMessage& message) override { ignored.push_back(message.command()); }
    NSHSecurityRun*& run;
    std::vector<std::string> ignored;
};

} // namespace nsh::test
