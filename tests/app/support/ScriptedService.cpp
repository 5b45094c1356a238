// The scripted service: its objects, answers and notifications.
#include "app/support/ScriptedService.h"

#include "common/bus/MessageVocabulary.h"

#include <algorithm>

namespace nsh::test {

namespace v = vocabulary;

namespace {

// One object of the scripted service's root: everything it receives goes to the script.
class ScriptedObject final : public DispatcherObject {
public:
    ScriptedObject(DispatcherRoot& root, const std::string& name, ScriptedService& service)
        : DispatcherObject(root, name), m_service(service)
    {
    }
    void performMessage(const DispatcherMessage& message) override { m_service.receive(message); }

private:
    ScriptedService& m_service;
};

// The object that receives the programs' answers to the settle round trips.
class CountingObject final : public DispatcherObject {
public:
    // Counts into the service's own counter through a reference, whatever the message says, so an
    // error answer counts as much as any other.
    CountingObject(DispatcherRoot& root, const std::string& name, size_t& count) : DispatcherObject(root, name), m_count(count) {}
    void performMessage(const DispatcherMessage&) override { ++m_count; }

private:
    size_t& m_count;
};

constexpr const char* kRoundTripObject = "nsh.test.roundtrip";

} // namespace

ScriptedDrive standardDrive(const std::string& type, const std::string& id)
{
    ScriptedDrive drive;
    drive.id = id;
    drive.type = type;
    std::vector<std::string> features;
    std::vector<std::string> events;
    std::string model;
    if (type == v::kTypeK7Enterprise) {
        features = {v::kButtonFeatures, v::kIdentificationFeatures, v::kLockFeatures, v::kRaidModeFeature,
                    v::kUserFeatures};
        events = {v::kEventButtonClicked, v::kEventButtonClickedLong};
        model = "k7 E";
        drive.productId = "0";
        drive.users = {{"1", {"1", "admin"}}, {"3", {"0", "guest"}}};
    } else if (type == v::kTypeZephyrMeld) {
        features = {v::kButtonFeatures, v::kEcoManagementFeatures, v::kIdentificationFeatures};
        events = {v::kEventButtonClicked, v::kEventButtonClickedLong};
        model = "zephyr Meld";
        drive.productId = "4137";
    } else if (type == v::kTypeUsb3ComboDeviceWithButton) {
        features = {v::kButtonFeatures, v::kBuzzerFeatures, v::kEcoManagementFeatures, v::kIdentificationFeatures};
        events = {v::kEventButtonClicked, v::kEventButtonClickedLong};
        model = "Combo Button";
        drive.productId = "4159";
    } else {
        // Any type not named above lands here too and gets the model "Usb3" with product id 4160.
        features = {v::kEcoManagementFeatures, v::kIdentificationFeatures};
        model = type == v::kTypeUsb3ComboDevice ? "Combo" : "Usb3";
        drive.productId = type == v::kTypeUsb3ComboDevice ? "4144" : "4160";
    }
    // The features answer begins with the type itself, followed by the feature names.
    std::vector<std::string> featureAnswer{type};
    featureAnswer.insert(featureAnswer.end(), features.begin(), features.end());
    drive.answers[v::kGetDeviceFeatures] = featureAnswer;
    drive.answers[v::kGetDeviceEvents] = events;
    drive.answers[v::kGetDeviceInfo] = {"SN-" + id, "USB 3.0", model, drive.productId, "1452", "\\\\?\\usbstor#" + id};
    drive.answers[v::kGetDeviceName] = {"Drive " + id};
    drive.answers[v::kGetDiskNumber] = {"2"};
    drive.answers[v::kGetDeviceSize] = {"1000204886016"};
    drive.answers[v::kIsEcoManagementSupported] = {"0"};
    drive.answers[v::kBuzzerSupported] = {"0"};
    drive.answers[v::kGetLockStatus] = {"0"};
    if (!drive.users.empty()) {
        // The map is ordered by its text keys, so the k7 drive's users 1 and 3 are answered as
        // {"1", "3"}; their details are asked for one by one with the users-info request.
        std::vector<std::string> numbers;
        for (const auto& [number, details] : drive.users)
            numbers.push_back(number);
        drive.answers[v::kGetUsers] = numbers;
    } else {
        // An empty entry is not the same as none: answerDrive sends an empty result for this one,
        // but an error for a request without an entry.
        drive.answers[v::kGetUsers] = {};
    }
    return drive;
}

ScriptedService::~ScriptedService()
{
    stop();
}

void ScriptedService::start()
{
    if (m_root)
        return;
    m_root = DispatcherRoot::createServiceRoot();
    m_objects.push_back(std::make_unique<ScriptedObject>(*m_root, v::kDeviceControllerObject, *this));
    m_objects.push_back(std::make_unique<CountingObject>(*m_root, kRoundTripObject, m_barrierAnswers));
    // Drives added before the start, or kept from before a stop, get their objects here. They are
    // not announced; a program learns of them by asking for the present devices.
    for (const auto& drive : m_drives)
        registerObjects(drive);
}

void ScriptedService::stop()
{
    // The objects were made with a reference to the root, so they go before it. The drives, the
    // withheld names, the hold setting and the recorded requests outlive the stop and apply again
    // after the next start.
    m_held.clear();
    m_driveObjects.clear();
    m_objects.clear();
    m_root.reset();
}

void ScriptedService::registerObjects(const ScriptedDrive& drive)
{
    // With the service stopped the drive is only listed, and start makes its object later.
    if (m_root)
        m_driveObjects[drive.id] = std::make_unique<ScriptedObject>(*m_root, drive.id, *this);
}

void ScriptedService::addDrive(const ScriptedDrive& drive, bool announce)
{
    m_drives.push_back(drive);
    registerObjects(drive);
    if (announce)
        push(v::kDeviceAppeared, {drive.id, drive.type, drive.productId});
}

void ScriptedService::removeDrive(const std::string& id, bool announce)
{
    // Every listed drive with this id goes, and an unknown id changes nothing here. Answers
    // already held for the drive stay held and can still be released.
    m_drives.erase(std::remove_if(m_drives.begin(), m_drives.end(), [&](const auto& d) { return d.id == id; }),
                   m_drives.end());
    m_driveObjects.erase(id);
    if (announce)
        push(v::kDeviceDisappeared, {id});
}

void ScriptedService::withhold(const std::string& command, const std::string& id)
{
    // An empty id stands for every receiver; receive looks up both forms of the pair.
    m_withheld.insert({command, id});
}

void ScriptedService::push(const std::string& command, const std::vector<std::string>& arguments)
{
    if (m_root)
        m_root->notifyAll(command, arguments);
}

bool ScriptedService::settle(const std::function<bool(const std::function<bool()>&)>& pump,
                             const std::function<size_t()>& activity, const std::vector<std::string>& programRoots)
{
    for (int round = 0; round < 100; ++round) {
        // Checked in each round, since the loop run by the pump may have stopped the service; a
        // stopped service counts as settled.
        if (!m_root)
            return true;
        // A set, so that a program root that is both registered and named by the caller gets one
        // round trip and is expected to answer once.
        std::set<std::string> roots(programRoots.begin(), programRoots.end());
        for (const auto& target : m_root->notificationTargets())
            roots.insert(target.rootName);
        if (roots.empty())
            return true;
        // Taken before the round trips go out, so that anything handled while they are under way
        // shows as a change.
        size_t before = activity();
        // A root answers a message to an object it does not have with Error_NoSuchObject, after
        // it handled every message that came before.
        size_t expected = m_barrierAnswers + roots.size();
        // The counter is never reset, so the goal is relative: with 5 answers counted so far and 2
        // roots, the wait ends at 7.
        for (const auto& root : roots)
            m_root->send(DispatcherMessage("Command_RoundTrip", {}, "nsh.test.absent", root, kRoundTripObject, m_root->name()));
        if (!pump([&] { return m_barrierAnswers >= expected; }))
            return false;
        // A change means that handling a message may have sent further ones behind the round trip,
        // so another round is needed. Activity that never rests ends in false after 100 rounds.
        if (activity() == before)
            return true;
    }
    return false;
}

std::vector<ScriptedRequest> ScriptedService::requestsNamed(const std::string& command,
                                                            const std::string& receiver) const
{
    std::vector<ScriptedRequest> found;
    for (const auto& request : m_requests)
        if (request.command == command && (receiver.empty() || request.receiver == receiver))
            found.push_back(request);
    return found;
}

size_t ScriptedService::registrationCount() const
{
    return m_root ? m_root->notificationTargets().size() : 0;
}

void ScriptedService::receive(const DispatcherMessage& message)
{
    // Recorded before the withheld check, so that a test can find a withheld request and answer it
    // later through answerRequest.
    m_requests.push_back({message.receiverObject(), message.command(), message.arguments(), message.replyToObject(),
                          message.replyToRoot()});
    const std::string& command = message.command();
    if (m_withheld.count({command, ""}) || m_withheld.count({command, message.receiverObject()}))
        return;
    if (message.receiverObject() == v::kDeviceControllerObject) {
        // The present drives, one announcement each, to the asking object.
        if (command == v::kSendMePresentDevices)
            for (const auto& drive : m_drives)
                answer(message, v::kDeviceAppeared, {drive.id, drive.type, drive.productId});
        return;
    }
    // A request for a drive that is no longer listed is recorded but gets no answer.
    for (const auto& drive : m_drives)
        if (drive.id == message.receiverObject()) {
            answerDrive(drive, message);
            return;
        }
}

void ScriptedService::answerDrive(const ScriptedDrive& drive, const DispatcherMessage& request)
{
    const std::string& command = request.command();
    // This command gets no answer, not even the error for an unknown request.
    if (command == v::kStandbyImmediate)
        return;
    if (command == v::kGetUsersInfo) {
        if (request.arguments().size() != 1)
            return;
        // For the standard k7 drive the argument "3" gives {"3", "0", "guest"}. An unknown number,
        // or any count of arguments but one, is left unanswered.
        auto user = drive.users.find(request.arguments()[0]);
        if (user != drive.users.end())
            answer(request, v::kGetUserInfoResult, {user->first, user->second.first, user->second.second});
        return;
    }
    auto found = drive.answers.find(command);
    // The error names the drive and the refused command, so the asker can tell which request
    // failed.
    if (found == drive.answers.end()) {
        answer(request, v::kErrorWrongParams, {drive.id, command});
        return;
    }
    answer(request, v::resultName(command), found->second);
}

void ScriptedService::answer(const DispatcherMessage& request, const std::string& command,
                             const std::vector<std::string>& values)
{
    // Announcements of present drives pass even while answers are held, so programs still discover
    // drives while their queries wait. Error answers are held like results.
    if (m_hold && command != v::kDeviceAppeared) {
        m_held.push_back({request, command, values});
        return;
    }
    m_root->reply(request, command, values);
}

void ScriptedService::answerRequest(const ScriptedRequest& request, const std::string& command,
                                    const std::vector<std::string>& values)
{
    // Goes straight to the recorded reply address, past the hold and withheld settings, and the
    // command is sent exactly as given. The empty last two fields leave the message without a
    // reply address of its own.
    if (m_root)
        m_root->send(DispatcherMessage(command, values, request.replyToObject, request.replyToRoot, "", ""));
}

void ScriptedService::releaseAll(bool reversed, int times)
{
    // The list is moved out first, so an answer held while these are being sent joins a fresh list
    // and waits for the next release. The hold setting itself is unchanged.
    std::vector<Held> held = std::move(m_held);
    m_held.clear();
    if (reversed)
        std::reverse(held.begin(), held.end());
    // Repeats follow one another directly: held A, B with two times each go out as A A B B,
    // reversed as B B A A. Without a running root the entries are simply dropped.
    for (const auto& entry : held)
        for (int i = 0; i < times; ++i)
            if (m_root)
                m_root->reply(entry.request, entry.command, entry.values);
}

} // namespace nsh::test
