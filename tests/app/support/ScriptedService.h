// A scripted stand-in for the device service on the real bus: it owns the service root in the
// test's process, announces the drives it is given, answers or withholds each query, holds answers
// back to release them in any order (or twice), drops them, pushes notifications and records every
// request. Its messages are delivered on the thread that started it (the test's event loop).
#pragma once

#include "common/bus/DispatcherObject.h"
#include "common/bus/DispatcherRoot.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nsh::test {

struct ScriptedDrive {
    std::string id;
    std::string type;
    std::string productId = "4159";
    // The answer's values per request name ("Command_GetDeviceName" -> {"My drive"}).
    std::map<std::string, std::vector<std::string>> answers;
    // Users of a k7 drive: number -> {administrator "1"/"0", name}.
    std::map<std::string, std::pair<std::string, std::string>> users;
};

// A drive of one of the five kinds with the answers the real service gives such a drive.
ScriptedDrive standardDrive(const std::string& type, const std::string& id);

struct ScriptedRequest {
    std::string receiver;
    std::string command;
    std::vector<std::string> arguments;
    std::string replyToObject;
    std::string replyToRoot;
};

class ScriptedService {
public:
    ScriptedService() = default;
    ~ScriptedService();

    // The service's pipe appears (a new one after each stop) and it answers registrations.
    void start();
    // The service ends: its root, its drives' objects and its registrations go.
    void stop();
    bool isRunning() const { return m_root != nullptr; }
    DispatcherRoot* root() const { return m_root.get(); }

    // A drive present from now on; announced to the registered programs when `announce`.
    void addDrive(const ScriptedDrive& drive, bool announce = true);
    // The drive goes; "Notification_DeviceDisappeared" when `announce`.
    void removeDrive(const std::string& id, bool announce = true);

    // Requests of this name (any drive, or only `id`) are recorded and never answered.
    void withhold(const std::string& command, const std::string& id = "");
    // Answers are kept back until released (release, releaseAll), or sent at once (false).
    void setHoldAnswers(bool hold) { m_hold = hold; }
    size_t heldCount() const { return m_held.size(); }
    // Sends the held answers in the given order, each `times` times; then forgets them.
    void releaseAll(bool reversed = false, int times = 1);
    void dropHeld() { m_held.clear(); }

    // Answers a recorded (for example withheld) request now.
    void answerRequest(const ScriptedRequest& request, const std::string& command,
                       const std::vector<std::string>& values);
    // Pushes a notification to every registered program.
    void push(const std::string& command, const std::vector<std::string>& arguments);

    // Runs PUMP until every message between the service and the programs (the registered roots
    // and PROGRAM_ROOTS) has been handled and nothing more is on its way: a message to an absent
    // object of each root, sent after everything else, comes back answered, and a round trip in
    // which ACTIVITY (a count of what the test watches) did not change ends the wait. False when
    // PUMP gave up first.
    bool settle(const std::function<bool(const std::function<bool()>&)>& pump, const std::function<size_t()>& activity,
                const std::vector<std::string>& programRoots = {});

    const std::vector<ScriptedRequest>& requests() const { return m_requests; }
    std::vector<ScriptedRequest> requestsNamed(const std::string& command, const std::string& receiver = "") const;
    size_t registrationCount() const;

    // The drives' objects and the controller object call these.
    void receive(const DispatcherMessage& message);

private:
    struct Held {
        DispatcherMessage request;
        std::string command;
        std::vector<std::string> values;
    };
    void answer(const DispatcherMessage& request, const std::string& command, const std::vector<std::string>& values);
    void answerDrive(const ScriptedDrive& drive, const DispatcherMessage& request);
    void registerObjects(const ScriptedDrive& drive);

    std::unique_ptr<DispatcherRoot> m_root;
    std::vector<std::unique_ptr<DispatcherObject>> m_objects;
    std::map<std::string, std::unique_ptr<DispatcherObject>> m_driveObjects;
    std::vector<ScriptedDrive> m_drives;
    std::set<std::pair<std::string, std::string>> m_withheld;
    std::vector<Held> m_held;
    std::vector<ScriptedRequest> m_requests;
    bool m_hold = false;
    size_t m_barrierAnswers = 0;
};

} // namespace nsh::test
