// UserFeatures and UserFeaturesV1 on the k7 operation set.
#include "service/features/UserFeatures.h"

#include "common/bus/DispatcherRoot.h"
#include "common/system/DebugLog.h"
#include "common/bus/MessageVocabulary.h"
#include "service/comms/NemroOperations.h"
#include "service/features/K7FeatureSupport.h"

#include <cstdio>
#include <cstring>

namespace {

// Writes one line to standard output, not to the debug log. It reports only; answering the message
// is left to the caller.
void shouldNotHappen()
{
    std::fputs("Should not happen", stdout);
    std::fputs("UserFeatures::performMessage", stdout);
    std::fputs("\n", stdout);
}

// Reads a user number from a message argument, with nothing returned when it does not convert or
// is out of range: "-1" and "255" pass, "256" does not.
std::optional<int> userNumber(const std::string& text)
{
    return k7features::decimalArgument(text, UserFeatures::kLowestUserNumber, UserFeatures::kHighestUserNumber);
}

} // namespace

// Each command listed here has its branch in performMessage. A new one needs both, or it is either
// not accepted or ends in the last branch there.
bool UserFeatures::handlesMessage(const DispatcherMessage& message) const
{
    return isOneOf(message, {vocabulary::kGetUsers, vocabulary::kGetUsersInfo, vocabulary::kAddUser,
                             vocabulary::kRemoveUser, vocabulary::kCheckUserPassword, vocabulary::kChangeUserName,
                             vocabulary::kChangeUserPassword, vocabulary::kChangeUserIsAdmin});
}

std::string UserFeatures::name() const
{
    return vocabulary::kUserFeatures;
}

// The command and its number of arguments together choose the branch. Arguments are converted
// before an operation is called, so a command that changes users reaches the drive only with valid
// numbers and flags. A known command with another number of arguments falls to the last branch,
// which reports it and sends no answer.
void UserFeatures::performMessage(const DispatcherMessage& message)
{
    namespace v = vocabulary;
    const std::string& command = message.command();
    const auto& a = message.arguments();
    auto done = [&](bool result, bool notify) {
        // The sender gets its answer before the list change is announced, and the change is
        // announced only when the operation succeeded.
        answer(message, k7features::passwordAnswer(result));
        if (result && notify)
            notifyChanged(v::kUserListChanged);
    };
    // An argument that does not convert is never replaced by a value of our own: the command is
    // answered as failed and not carried out.
    auto refuse = [&] {
        shouldNotHappen();
        answer(message, {"0"});
    };

    if (command == v::kGetUsers && a.empty()) {
        std::vector<std::string> numbers;
        for (int n : getUsers())
            numbers.push_back(std::to_string(n));
        answer(message, numbers);
    } else if (command == v::kGetUsersInfo && a.size() == 1) {
        std::optional<int> number = userNumber(a[0]);
        bool admin = false;
        std::string name;
        if (!number)
            shouldNotHappen();
        else
            getUserInfo(*number, admin, name);
        // Always replied to, under its own result name and with the number as it was sent, so the
        // sender can match it. When the number does not convert or the user cannot be read, the
        // flag is "0" and the name empty.
        m_root.reply(message, v::kGetUserInfoResult, {a[0], admin ? "1" : "0", name});
    } else if (command == v::kAddUser && a.size() == 5) {
        // The arguments are the new user's name, password and administrator flag, then the
        // authorising administrator's number and password.
        std::optional<bool> admin = k7features::flagArgument(a[2]);
        std::optional<int> adminNumber = userNumber(a[3]);
        if (!admin || !adminNumber)
            return refuse();
        done(addUser(a[0], a[1], *admin, *adminNumber, a[4]), true);
    } else if (command == v::kRemoveUser && a.size() == 3) {
        std::optional<int> target = userNumber(a[0]), adminNumber = userNumber(a[1]);
        if (!target || !adminNumber)
            return refuse();
        done(removeUser(*target, *adminNumber, a[2]), true);
    } else if (command == v::kCheckUserPassword && a.size() == 2) {
        std::optional<int> number = userNumber(a[0]);
        if (!number)
            return refuse();
        // A check changes nothing, so no list change is announced.
        done(checkUserPassword(*number, a[1]), false);
    } else if ((command == v::kChangeUserName || command == v::kChangeUserPassword) && a.size() == 4) {
        // Both commands have the same layout: target, new value, administrator's number,
        // administrator's password. They therefore share the conversion and differ only in the
        // method called.
        std::optional<int> target = userNumber(a[0]), adminNumber = userNumber(a[2]);
        if (!target || !adminNumber)
            return refuse();
        bool result = command == v::kChangeUserName ? changeUserName(*target, a[1], *adminNumber, a[3])
                                                    : changeUserPassword(*target, a[1], *adminNumber, a[3]);
        done(result, true);
    } else if (command == v::kChangeUserIsAdmin && a.size() == 4) {
        std::optional<int> target = userNumber(a[0]), adminNumber = userNumber(a[2]);
        std::optional<bool> admin = k7features::flagArgument(a[1]);
        if (!target || !admin || !adminNumber)
            return refuse();
        done(changeUserIsAdmin(*target, *admin, *adminNumber, a[3]), true);
    } else {
        shouldNotHappen();
    }
}

// The device may turn out null, so each operation below tests it first and then fails or gives an
// empty list.
UserFeaturesV1::UserFeaturesV1(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner)
    : UserFeatures(root, owner), m_device(k7features::commsDeviceFor(devicePath, "UserFeaturesV1::UserFeaturesV1"))
{
}

// Takes over a device that is already made, instead of making one from a path.
UserFeaturesV1::UserFeaturesV1(DispatcherRoot& root, DeviceOperator& owner,
                               std::unique_ptr<calsemi::CommsCapableDevice> device)
    : UserFeatures(root, owner), m_device(std::move(device))
{
}

std::vector<int> UserFeaturesV1::getUsers()
{
    if (!m_device)
        return {};
    NemroOperationAuthGetUsers users;
    m_device->sendOperation(users);
    return users.numbers();
}

bool UserFeaturesV1::getUserInfo(int userNumber, bool& isAdministrator, std::string& name)
{
    if (!m_device)
        return false;
    NemroOperationAuthGetUserInfo info(userNumber);
    if (!m_device->sendOperation(info))
        return false;
    // The outputs are written only after a successful exchange. On failure the caller's own values
    // stay, which performMessage relies on when it replies with "0" and an empty name.
    isAdministrator = info.userType() == kUserTypeAdministrator;
    name = info.name();
    return true;
}

// Adds a user, with extra steps when the drive has none yet: the drive is locked first, and
// afterwards the user list is read back to see whether the user is there. With users already
// present it is a single protected operation.
bool UserFeaturesV1::addUser(const std::string& name, const std::string& password, bool isAdministrator,
                             int adminNumber, const std::string& adminPassword)
{
    if (!m_device)
        return false;
    logMessage("will add user %s", name.c_str());
    NemroOperationAuthGetUsers before;
    // All three must hold. A list that could not be read, or is not valid, does not count as
    // empty, so the volumes are not dismounted on a guess.
    bool first = m_device->sendOperation(before) && before.isValid() && before.userCount() == 0;
    if (first) {
        logMessage("first user = %d", 1);
        // The first user turns encryption on: the volumes go first. The driver reports "Un-auth"
        // only when every volume was dismounted and the drive de-authorised.
        uint32_t state = TELMU_STATE_UNKNOWN;
        // The state starts as unknown, so a call that returns true without setting it does not
        // pass for a locked drive. If the lock fails, no user is created.
        bool locked = m_device->deauthenticate(state) && state == TELMU_STATE_UNAUTH;
        logMessage("did lock before creating first user = %d", locked ? 1 : 0);
        if (!locked)
            return false;
    }
    auto add = [&](const char* line) {
        // The operation is built anew on each call, so a second attempt does not reuse the state
        // left by the first.
        NemroOperationAuthAddUser op(adminNumber, adminPassword, isAdministrator, name, password);
        bool carried = false;
        bool done = sendProtected(*m_device, op, &carried);
        // Logs whether the operation was carried out apart from whether its answer was valid,
        // while the caller gets only the combined result of sendProtected.
        logMessage(line, carried ? 1 : 0, op.isValid() ? 1 : 0);
        return done;
    };
    bool done = add("Did Add User = %d, valid=%d");
    // For a later user the drive's result is final. For the first one the list read below decides
    // instead.
    if (!first)
        return done;
    NemroOperationAuthGetUsers after;
    if (!m_device->sendOperation(after))
        return false;
    // One user or more means the first one exists, whatever the attempt itself reported. If the
    // list is still empty the add is sent once more, and that result is returned without another
    // look.
    if (after.userCount() > 0)
        return true;
    return add("Did Add User (again) = %d, valid=%d");
}

bool UserFeaturesV1::removeUser(int target, int adminNumber, const std::string& adminPassword)
{
    // The low 8 bits are compared because one user can be named in two ways: -1 and 255 are both
    // FFh, so removing 255 as administrator -1 is refused before anything is sent.
    if (!m_device || (target & 0xFF) == (adminNumber & 0xFF))
        return false;
    NemroOperationAuthDeleteUser op(adminNumber, adminPassword, target);
    return sendProtected(*m_device, op);
}

// The user's own number and password go in the operation; no administrator is involved.
bool UserFeaturesV1::checkUserPassword(int userNumber, const std::string& password)
{
    if (!m_device)
        return false;
    NemroOperationAuthCheckPassword op(userNumber, password);
    return sendProtected(*m_device, op);
}

bool UserFeaturesV1::changeUserName(int target, const std::string& newName, int adminNumber,
                                    const std::string& adminPassword)
{
    if (!m_device)
        return false;
    // The name goes through a 64-byte field (63 bytes and a zero) of which the drive keeps 16.
    char buffer[64] = {};
    // At most 63 characters are copied into a zeroed buffer, so the last byte stays zero and the
    // name is terminated even when it was cut.
    std::strncpy(buffer, newName.c_str(), sizeof buffer - 1);
    NemroOperationAuthChangeUserName op(adminNumber, adminPassword, target, buffer);
    return sendProtected(*m_device, op);
}

bool UserFeaturesV1::changeUserPassword(int target, const std::string& newPassword, int adminNumber,
                                        const std::string& adminPassword)
{
    if (!m_device)
        return false;
    // The administrator's number and password come first and authorise the change; the target and
    // its new password follow. Both are plain integers and strings, so swapped arguments would
    // still compile.
    NemroOperationAuthChangeUserPassword op(adminNumber, adminPassword, target, newPassword);
    return sendProtected(*m_device, op);
}

// Unlike removeUser, this does not compare the two numbers, so an administrator's request to
// change its own flag is passed on to the drive.
bool UserFeaturesV1::changeUserIsAdmin(int target, bool isAdministrator, int adminNumber,
                                       const std::string& adminPassword)
{
    if (!m_device)
        return false;
    NemroOperationAuthChangeUserType op(adminNumber, adminPassword, target, isAdministrator);
    return sendProtected(*m_device, op);
}
