// The proxy kinds: their queries, answers and readiness lists.
#include "devicemodel/NSHDeviceKinds.h"

#include "devicemodel/NSHMainViewController.h"
#include "devicemodel/NSHText.h"
#include "common/system/DebugLog.h"
#include "common/bus/MessageVocabulary.h"

namespace v = vocabulary;

namespace {

// The answer "0" means supported; anything else, or no value, leaves the feature unsupported.
bool answersSupported(const DispatcherMessage& message)
{
    // The parsed number is compared, not the text: "00" gives 0 and counts as supported, while "0
    // " with its trailing blank does not parse, and an empty optional never equals 0.
    const auto& values = message.arguments();
    return !values.empty() && parseInt32(values[0]) == 0;
}

} // namespace

NSHK7Enterprise::NSHK7Enterprise(const std::string& deviceId, DispatcherRoot& root,
                                 NSHDeviceArrayController* controller)
    : NSHDevice(deviceId, root, controller)
{
    // Both answers come back through performMessage, which sets m_usersAnswered and
    // m_lockStatusAnswered; until both are set, allAnswersReceived stays false.
    requestUsers();
    requestLockStatus();
}

NSHK7Enterprise::~NSHK7Enterprise() = default;

void NSHK7Enterprise::requestUsers()
{
    logMessage("Update user list\n");
    sendRequest(v::kGetUsers);
}

void NSHK7Enterprise::requestLockStatus()
{
    logMessage("Update lock status\n");
    sendRequest(v::kGetLockStatus);
}

// Both questions go out even when they were answered before, unlike the eco question in
// NSHEcoDevice::askAgain, since a held list or lock state can be out of date. The answered flags
// are not cleared here, so the old values stay in use until new answers replace them.
void NSHK7Enterprise::askAgain()
{
    NSHDevice::askAgain();
    requestUsers();
    requestLockStatus();
}

void NSHK7Enterprise::askAllAgain()
{
    NSHDevice::askAllAgain();
    requestUsers();
    requestLockStatus();
}

// The bound check also covers an empty list, where index 0 already gives nothing.
std::optional<NSHUser> NSHK7Enterprise::getUserAt(uint32_t index) const
{
    if (index >= m_users.size())
        return std::nullopt;
    return m_users[index];
}

// Admin rights arrive with the user details, one answer per user, after the list itself; the count
// can therefore change while the list stays the same.
int NSHK7Enterprise::getAdminCount() const
{
    int count = 0;
    for (const auto& user : m_users)
        count += user.isAdmin() ? 1 : 0;
    return count;
}

// The user details are not waited for: a drive can become ready before the names and admin rights
// of its users have arrived.
bool NSHK7Enterprise::allAnswersReceived() const
{
    return m_featuresAnswered && m_eventsAnswered && m_infoAnswered && m_nameAnswered && m_diskNumberAnswered &&
           m_sizeAnswered && m_usersAnswered && m_lockStatusAnswered;
}

std::optional<std::string> NSHK7Enterprise::stateForNewEvents() const
{
    // Before the users answer an empty m_users means "not known yet", not "no users". Without this
    // test a new event of an encrypted drive would be asked for with kStateNotEncrypted.
    if (!m_usersAnswered)
        return std::nullopt;
    return std::string(m_users.empty() ? kStateNotEncrypted : kStateEncrypted);
}

void NSHK7Enterprise::performMessage(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    const auto& values = message.arguments();
    if (command == v::resultName(v::kGetUsers)) {
        logMessage("NSHDevice User\n");
        std::vector<NSHUser> users;
        // Must be read before m_usersAnswered is set below; it decides between asking for the
        // waiting events' actions and refreshing the first event.
        bool firstAnswer = !m_usersAnswered;
        if (!values.empty()) {
            for (const auto& text : values) {
                // A number that does not parse names no user the drive could have: skipped.
                auto number = parseInt32(text);
                if (!number)
                    continue;
                users.emplace_back(*number);
                // The list answer carries numbers alone, so the name and admin right of every
                // accepted user are asked for separately. With the values "1", "x", "2" the list
                // gets users 1 and 2 and two questions go out.
                sendRequest(v::kGetUsersInfo, {text});
            }
        } else {
            logMessage("No users on this device\n");
        }
        // The new list replaces the old one whole, so details held for earlier users go with it
        // and return with the answers to the questions just sent. If no value parsed, the list is
        // empty and the drive counts as not encrypted.
        m_users = std::move(users);
        m_encryptionEnabled = !m_users.empty();
        m_usersAnswered = true;
        // Events that arrived before this answer still wait for their stored action; later users
        // answers refresh the first event's, as the long-press default depends on the state.
        if (firstAnswer)
            askPendingEventActions(m_encryptionEnabled ? kStateEncrypted : kStateNotEncrypted);
        else
            refreshFirstEventAction(m_encryptionEnabled);
        // Comes after the list and m_usersAnswered are set, because allAnswersReceived reads that
        // flag.
        checkAllAnswersReceived();
        // A drive without users sends no user details: the view hears of the new list here.
        if (!firstAnswer && m_users.empty())
            notifyView(kNotificationUserDetails);
        return;
    }
    if (command == v::kGetUserInfoResult) {
        logMessage("NSHDevice User info\n");
        // The values are the user's number, the admin word and the name. A shorter answer, or a
        // number that is no longer in the list because a newer list replaced it, changes no user;
        // the view is told all the same.
        if (values.size() >= 3) {
            auto number = parseInt32(values[0]);
            for (auto& user : m_users) {
                if (number && user.getNumber() == *number) {
                    user.setAdmin(values[1] == v::kTrueText);
                    // The name may hold bytes that are not UTF-8, hence decodeTypedText here and
                    // not decodeUtf8.
                    user.setName(decodeTypedText(values[2]));
                    break;
                }
            }
        }
        notifyView(kNotificationUserDetails);
        return;
    }
    if (command == v::resultName(v::kGetLockStatus)) {
        logMessage("NSHDevice Lock Status \n");
        // A missing value reads as not locked, and the question still counts as answered, so such
        // an answer does not hold up readiness.
        m_locked = !values.empty() && values[0] == v::kTrueText;
        m_lockStatusAnswered = true;
        checkAllAnswersReceived();
        notifyView(kNotificationLockStatus);
        return;
    }
    logMessage("K7E does not recognize this command, lets pass it to the parent\n");
    NSHDevice::performMessage(message);
}

NSHEcoDevice::NSHEcoDevice(const std::string& deviceId, DispatcherRoot& root, NSHDeviceArrayController* controller)
    : NSHDevice(deviceId, root, controller)
{
    sendRequest(v::kIsEcoManagementSupported);
}

void NSHEcoDevice::askAgain()
{
    NSHDevice::askAgain();
    // Asks just for what is missing: once answered, the value stays until askAllAgain has it asked
    // anew.
    if (!m_ecoAnswered)
        sendRequest(v::kIsEcoManagementSupported);
}

void NSHEcoDevice::askAllAgain()
{
    // m_ecoAnswered is left set, so a drive that was ready does not wait again for this question;
    // the earlier value holds until the new answer comes.
    NSHDevice::askAllAgain();
    sendRequest(v::kIsEcoManagementSupported);
}

void NSHEcoDevice::performMessage(const DispatcherMessage& message)
{
    if (message.command() == v::resultName(v::kIsEcoManagementSupported)) {
        // Asked again of a new service, the answer may differ from the first one: it replaces it.
        m_ecoSupported = answersSupported(message);
        m_ecoAnswered = true;
        // The flag is set first because the readiness list that reads it belongs to the derived
        // kind, reached through the virtual allAnswersReceived.
        checkAllAnswersReceived();
        return;
    }
    NSHDevice::performMessage(message);
}

NSHZephyrMeld::NSHZephyrMeld(const std::string& deviceId, DispatcherRoot& root, NSHDeviceArrayController* controller)
    : NSHEcoDevice(deviceId, root, controller)
{
}

// Unlike the USB kinds below, this kind also waits for the events answer.
bool NSHZephyrMeld::allAnswersReceived() const
{
    return m_featuresAnswered && m_eventsAnswered && m_infoAnswered && m_nameAnswered && m_diskNumberAnswered &&
           m_sizeAnswered && m_ecoAnswered;
}

NSHUsb3Device::NSHUsb3Device(const std::string& deviceId, DispatcherRoot& root, NSHDeviceArrayController* controller)
    : NSHEcoDevice(deviceId, root, controller)
{
}

// m_eventsAnswered is left out on purpose of the list: a drive of this kind becomes ready even
// when its events answer has not come.
bool NSHUsb3Device::allAnswersReceived() const
{
    return m_featuresAnswered && m_infoAnswered && m_nameAnswered && m_diskNumberAnswered && m_sizeAnswered &&
           m_ecoAnswered;
}

NSHUsb3ComboDevice::NSHUsb3ComboDevice(const std::string& deviceId, DispatcherRoot& root,
                                       NSHDeviceArrayController* controller)
    : NSHEcoDevice(deviceId, root, controller)
{
}

// The same conditions as NSHUsb3Device, but the two are siblings and share no code: a change to
// one list does not reach the other.
bool NSHUsb3ComboDevice::allAnswersReceived() const
{
    return m_featuresAnswered && m_infoAnswered && m_nameAnswered && m_diskNumberAnswered && m_sizeAnswered &&
           m_ecoAnswered;
}

NSHUsb3ComboDeviceWithButton::NSHUsb3ComboDeviceWithButton(const std::string& deviceId, DispatcherRoot& root,
                                                           NSHDeviceArrayController* controller)
    : NSHEcoDevice(deviceId, root, controller)
{
    // The base constructor has already sent the eco question; this kind waits for both answers.
    sendRequest(v::kBuzzerSupported);
}

void NSHUsb3ComboDeviceWithButton::askAgain()
{
    NSHEcoDevice::askAgain();
    if (!m_buzzerAnswered)
        sendRequest(v::kBuzzerSupported);
}

void NSHUsb3ComboDeviceWithButton::askAllAgain()
{
    NSHEcoDevice::askAllAgain();
    sendRequest(v::kBuzzerSupported);
}

// Other messages must go to NSHEcoDevice, not straight to NSHDevice; otherwise the eco answer
// would not be recorded and the drive would never become ready.
void NSHUsb3ComboDeviceWithButton::performMessage(const DispatcherMessage& message)
{
    if (message.command() == v::resultName(v::kBuzzerSupported)) {
        m_buzzerSupported = answersSupported(message);
        m_buzzerAnswered = true;
        checkAllAnswersReceived();
        return;
    }
    NSHEcoDevice::performMessage(message);
}

// The events answer is not waited for here either, though this kind has a button.
bool NSHUsb3ComboDeviceWithButton::allAnswersReceived() const
{
    return m_featuresAnswered && m_infoAnswered && m_nameAnswered && m_diskNumberAnswered && m_sizeAnswered &&
           m_ecoAnswered && m_buzzerAnswered;
}
