// A drive's operator on the real service root under a private NSH_ROOT, with a program's root
// beside it, a manual clock behind the test thread's event loop (the service's main loop here),
// and the operator's events recorded instead of running the launcher.
#pragma once

#include "service/ServiceFixture.h"

#include "platform/window/EventLoop.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace featuretest {

// An operator with the features a test gives it, its events recorded; a k7 disk's path unless one
// is given.
class RecordingOperator : public DeviceOperator {
public:
    RecordingOperator(DeviceOperatorFactory& factory, ServiceContext& context, const std::string& id,
                      std::string path = "\\\\?\\SCSI#DISK&VEN_NEMRO&PROD_K7#1#{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}")
        : DeviceOperator(factory, context, std::move(path), id)
    {
    }
    ~RecordingOperator() override { shutdownThreads(); }

    template <typename F>
    F& add(std::unique_ptr<F> feature)
    {
        F& ref = *feature;
        addFeature(std::move(feature));
        return ref;
    }
    void executeEventAction(const std::string& eventName) override
    {
        std::lock_guard lock(m_lock);
        m_events.push_back(eventName);
        if (onEvent)
            onEvent(eventName);
    }
    std::vector<std::string> events()
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    std::function<void(const std::string&)> onEvent;

private:
    std::mutex m_lock;
    std::vector<std::string> m_events;
};

// The main loop's clock is made before anything on this thread asks for its loop; a later fixture
// of the same process finds the loop (and its manual clock) the first one made.
struct LoopClock {
    static std::shared_ptr<nsh::window::EventLoop> makeLoop()
    {
        auto loop = nsh::window::EventLoop::createForThisThread(std::make_shared<nsh::window::ManualClock>());
        return loop ? loop : nsh::window::EventLoop::current();
    }
    std::shared_ptr<nsh::window::EventLoop> loop = makeLoop();
    std::shared_ptr<nsh::window::ManualClock> loopClock =
        std::dynamic_pointer_cast<nsh::window::ManualClock>(loop->clock());
};

struct FeatureFixture : LoopClock, ServiceFixture {
    fakes::FakeFactory factory{context, "k7Entreprise", {}};
    std::unique_ptr<RecordingOperator> op = std::make_unique<RecordingOperator>(factory, context, "00A1B2C3D4E5F607");

    ~FeatureFixture() { op.reset(); }

    const std::string& id() { return op->deviceId(); }

    // Sends COMMAND to the drive as a program would and waits for its answer.
    fakes::Sent request(const std::string& command, const std::vector<std::string>& arguments, bool clear = true)
    {
        if (clear)
            bus.clear();
        bus.deliver(id(), command, arguments);
        std::string result = command == vocabulary::kGetUsersInfo ? vocabulary::kGetUserInfoResult
                                                                    : vocabulary::resultName(command);
        fakes::Sent found{fakes::Sent::Kind::Reply, "", {}, ""};
        bus.waitFor([&](const fakes::Sent& s) {
            if (s.kind == fakes::Sent::Kind::Reply && s.command == result) {
                found = s;
                return true;
            }
            return false;
        });
        return found;
    }

    // Notifications received so far (after the last request's answer).
    std::vector<std::string> notifications()
    {
        std::vector<std::string> names;
        for (const auto& s : bus.sent())
            if (s.kind == fakes::Sent::Kind::Notify)
                names.push_back(s.command);
        return names;
    }
};

} // namespace featuretest
