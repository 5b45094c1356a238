// LockFeatures and LockFeaturesV1 on the k7 operation set.
#include "service/features/LockFeatures.h"

#include "common/system/DebugLog.h"
#include "common/bus/MessageVocabulary.h"
#include "service/comms/NemroOperations.h"
#include "service/features/K7FeatureSupport.h"

using k7features::authStateName;
using k7features::diskStateName;

// Turns the lock commands into drive operations and tells the programs about the resulting
// changes. performMessage clears m_authenticationChanged, runs one operation, answers and then
// decides on the notifications from both the result and that flag. The k7 version reads the
// drive's state or users before acting, and sets the flag as soon as the authentication has
// changed, even if a later step fails.
bool LockFeatures::handlesMessage(const DispatcherMessage& message) const
{
    return isOneOf(message, {vocabulary::kInitEncryptionStatus, vocabulary::kLock, vocabulary::kUnlock,
                             vocabulary::kDisableEncryption, vocabulary::kGetLockStatus});
}

std::string LockFeatures::name() const
{
    return vocabulary::kLockFeatures;
}

void LockFeatures::performMessage(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    const auto& args = message.arguments();
    // Cleared for each message, so that a change made by an earlier command does not cause a
    // notification here.
    m_authenticationChanged = false;
    if (command == vocabulary::kInitEncryptionStatus && args.empty()) {
        initEncryptionStatus();
    } else if (command == vocabulary::kLock && args.empty()) {
        bool locked = lock();
        answer(message, {locked ? "1" : "0"});
        if (locked || m_authenticationChanged)
            notifyChanged(vocabulary::kLockStatusChanged);
    } else if ((command == vocabulary::kUnlock || command == vocabulary::kDisableEncryption) && args.size() == 2) {
        // The user number must be a whole decimal number in the 32-bit range; otherwise the drive
        // is not contacted and the answer is a plain "0".
        std::optional<int> user = k7features::decimalArgument(args[0], INT32_MIN, INT32_MAX);
        if (!user) {
            logMessage("Wrong params sent to %s", "LockFeatures::performMessage");
            answer(message, {"0"});
            return;
        }
        bool unlocking = command == vocabulary::kUnlock;
        bool done = unlocking ? unlock(*user, args[1]) : disableEncryption(*user, args[1]);
        answer(message, k7features::passwordAnswer(done));
        // The flag covers operations that failed halfway: an unlock whose mount failed answers "0"
        // but is still announced, and so is the unlock inside a disabling that then failed.
        if ((unlocking && done) || m_authenticationChanged)
            notifyChanged(vocabulary::kLockStatusChanged);
        if (!unlocking && done)
            notifyChanged(vocabulary::kUserListChanged);
    } else if (command == vocabulary::kGetLockStatus && args.empty()) {
        answer(message, {isLocked() ? "1" : "0"});
    } else {
        logMessage("Wrong function sent to %s", "LockFeatures::performMessage");
    }
}

LockFeaturesV1::LockFeaturesV1(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner)
    : LockFeatures(root, owner), m_device(k7features::commsDeviceFor(devicePath, "LockFeaturesV1::LockFeaturesV1"))
{
}

LockFeaturesV1::LockFeaturesV1(DispatcherRoot& root, DeviceOperator& owner,
                               std::unique_ptr<calsemi::CommsCapableDevice> device)
    : LockFeatures(root, owner), m_device(std::move(device))
{
}

bool LockFeaturesV1::isLocked()
{
    if (!m_device)
        return false;
    calsemi::TelMuOperationAuthGetStatus status;
    bool sent = m_device->sendOperation(status);
    // Reading the state throws when the answer does not hold it; the catch turns that into "not
    // locked", so callers need no handling of their own. Any state other than kStateAuth counts as
    // locked once the operation was sent.
    try {
        uint8_t state = status.authState();
        logMessage("lock status = %s, auth status = %s", diskStateName(m_device->diskState()), authStateName(state));
        return sent && state != calsemi::TelMuOperationAuthGetStatus::kStateAuth;
    } catch (const calsemi::Exception& e) {
        logMessage("LockFeaturesV1::isLocked: no authentication state to read (%s); reported as not locked", e.what());
        return false;
    }
}

bool LockFeaturesV1::lock()
{
    if (!m_device)
        return false;
    // A drive without users has nothing to lock with: de-authorising it would dismount volumes
    // that no password can bring back. A users read that fails still locks.
    NemroOperationAuthGetUsers users;
    if (m_device->sendOperation(users) && users.isValid() && users.userCount() == 0) {
        logMessage("LockFeaturesV1::lock: the drive has no users; nothing to lock");
        return false;
    }
    logMessage("Will dedeauth");
    uint32_t state = TELMU_STATE_UNKNOWN;
    bool done = m_device->deauthenticate(state);
    logMessage("dedeauth result : %d, state=%s", done ? 1 : 0, diskStateName(state));
    // Set before isLocked confirms the result, so programs are notified even when that last
    // reading fails and lock returns false.
    if (done && state == TELMU_STATE_UNAUTH)
        m_authenticationChanged = true;
    // The drive is de-authorised only when the driver ended in "Un-auth": a volume that could not
    // be dismounted stops it before the drive is told.
    return done && state == TELMU_STATE_UNAUTH && isLocked();
}

// Takes two exchanges: the drive first hands out a token, which is then applied to the unlock
// operation carrying the password. The user number plays no part here. True means unlocked and
// mounted, so false does not prove that the drive is still locked.
bool LockFeaturesV1::unlock(int, const std::string& password)
{
    if (!m_device || passwordCommandsRefused())
        return false;
    NemroOperationAuthGetToken token;
    if (!m_device->sendOperation(token) || !token.isValid())
        return false;
    logMessage("entering unlock (state = %s)", diskStateName(m_device->diskState()));
    NemroOperationAuthUnlock unlock(password);
    applyToken(unlock, token.token());
    bool sent = m_device->sendOperation(unlock);
    logMessage("did unlock %d, valid : %d", sent ? 1 : 0, unlock.isValid() ? 1 : 0);
    if (!sent || !unlock.isValid())
        return false;
    // Must come before the mount, whose failure would otherwise hide from the programs that the
    // drive is now unlocked.
    m_authenticationChanged = true;
    bool mounted = m_device->mount();
    logMessage("did mount %d", mounted ? 1 : 0);
    if (!mounted)
        logMessage("LockFeaturesV1::unlock: the drive is unlocked but its volumes could not be mounted");
    return mounted;
}

void LockFeaturesV1::initEncryptionStatus()
{
    if (!m_device)
        return;
    NemroOperationAuthGetUsers users;
    // Mounts only on a valid answer of zero users. A failed reading mounts nothing, whereas in
    // lock the same failure lets the locking go ahead.
    if (m_device->sendOperation(users) && users.isValid() && users.userCount() == 0)
        m_device->mount();
}

bool LockFeaturesV1::disableEncryption(int userNumber, const std::string& password)
{
    if (!m_device)
        return false;
    logMessage("Entering disable encryption id=%d", userNumber);
    // A locked drive is unlocked first with the same password. The result is not needed: false may
    // just mean a failed mount, and the disabling below reports its own outcome.
    if (isLocked())
        unlock(userNumber, password);
    NemroOperationAuthDisableEncryption disable(userNumber, password);
    logMessage("will disable Encryption");
    bool carried = false;
    bool done = sendProtected(*m_device, disable, &carried);
    logMessage("disable Encryption res : %d, valid=%d", carried ? 1 : 0, disable.isValid() ? 1 : 0);
    return done;
}
