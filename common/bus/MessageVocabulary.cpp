// The vocabulary table and its look-ups.
#include "common/bus/MessageVocabulary.h"

#include <array>

namespace vocabulary {

namespace {

// Keeps every request and notification of the bus in one constant table and answers questions
// about them by exact name. findMessage scans the table, and takesArgumentCount judges a count by
// the row it finds. failedAnswerValue and resultName never consult the table: they compare names
// themselves, so a new row may need a change there too. The fourth and fifth values of a row are
// minimumOnly and carriesSecrets, which is why a row with a password spells out false before its
// true.
constexpr std::array kMessages{
    MessageSpec{kRegisterNotificationObject, 2, Handler::Root},
    MessageSpec{kDeregisterNotificationObject, 2, Handler::Root, true},
    MessageSpec{kErrorNoSuchObject, 2, Handler::Root},
    MessageSpec{kErrorWrongParams, 2, Handler::Root},

    MessageSpec{kSendMePresentDevices, 0, Handler::DeviceController},
    MessageSpec{kDeviceAppeared, 3, Handler::DeviceController},
    MessageSpec{kDeviceDisappeared, 1, Handler::DeviceController},
    MessageSpec{kLockCompatibleDevices, 0, Handler::DeviceController},
    MessageSpec{kLockStatusChanged, 1, Handler::DeviceController},
    MessageSpec{kDeviceNameChanged, 1, Handler::Features},
    MessageSpec{kUserListChanged, 1, Handler::Features},
    MessageSpec{kButtonStateChanged, 1, Handler::Features},

    MessageSpec{kGetDeviceFeatures, 0, Handler::DeviceOperator},
    MessageSpec{kGetDeviceEvents, 0, Handler::DeviceOperator},
    MessageSpec{kGetDeviceButtonState, 0, Handler::DeviceOperator},
    MessageSpec{kSetDeviceButtonState, 1, Handler::DeviceOperator},
    MessageSpec{kInitEcoManagement, 0, Handler::DeviceOperator},
    MessageSpec{kInitBuzzer, 0, Handler::DeviceOperator},

    MessageSpec{kGetButtonStatus, 0, Handler::Features},
    MessageSpec{kCheckButtonClicked, 0, Handler::Features},
    MessageSpec{kBuzzerStatus, 1, Handler::Features},
    MessageSpec{kBuzzerSupported, 0, Handler::Features},
    MessageSpec{kEcoManagementStatus, 2, Handler::Features},
    MessageSpec{kIsEcoManagementSupported, 0, Handler::Features},
    MessageSpec{kStandbyImmediate, 0, Handler::Features},
    MessageSpec{kGetDeviceInfo, 0, Handler::Features},
    MessageSpec{kGetDeviceName, 0, Handler::Features},
    MessageSpec{kSetDeviceName, 1, Handler::Features},
    MessageSpec{kGetDeviceSize, 0, Handler::Features},
    MessageSpec{kGetDiskNumber, 0, Handler::Features},
    MessageSpec{kInitEncryptionStatus, 0, Handler::Features},
    MessageSpec{kLock, 0, Handler::Features},
    MessageSpec{kUnlock, 2, Handler::Features, false, true},
    MessageSpec{kDisableEncryption, 2, Handler::Features, false, true},
    MessageSpec{kGetLockStatus, 0, Handler::Features},
    MessageSpec{kGetCapabilities, 0, Handler::Features},
    MessageSpec{kGetUsers, 0, Handler::Features},
    MessageSpec{kGetUsersInfo, 1, Handler::Features},
    MessageSpec{kAddUser, 5, Handler::Features, false, true},
    MessageSpec{kRemoveUser, 3, Handler::Features, false, true},
    MessageSpec{kCheckUserPassword, 2, Handler::Features, false, true},
    MessageSpec{kChangeUserName, 4, Handler::Features, false, true},
    MessageSpec{kChangeUserPassword, 4, Handler::Features, false, true},
    MessageSpec{kChangeUserIsAdmin, 4, Handler::Features, false, true},
};

} // namespace

// The span views the static table, so it stays valid for the whole run and follows the order of
// the rows.
std::span<const MessageSpec> allMessages()
{
    return kMessages;
}

// Compares text, not pointers, and returns the first match, so a second row with the same name
// would never be found. The pointer leads into the static table: callers may keep it and must not
// free it.
const MessageSpec* findMessage(std::string_view name)
{
    for (const MessageSpec& spec : kMessages)
        if (spec.name == name)
            return &spec;
    return nullptr;
}

bool takesArgumentCount(std::string_view name, size_t count)
{
    const MessageSpec* spec = findMessage(name);
    // An unknown name takes no count at all, not even 0. Names built by resultName have no row, so
    // they end here too.
    if (spec == nullptr)
        return false;
    // Command_DeregisterNotificationObject has count 2 and minimumOnly, so 2 or 3 arguments pass
    // and 1 fails; Command_Unlock passes with exactly 2.
    return spec->minimumOnly ? count >= spec->argumentCount : count == spec->argumentCount;
}

std::optional<std::string_view> failedAnswerValue(std::string_view command)
{
    for (std::string_view flagged : {kSetDeviceName, kLock, kUnlock, kDisableEncryption, kCheckUserPassword, kAddUser,
                                     kRemoveUser, kChangeUserName, kChangeUserPassword, kChangeUserIsAdmin})
        if (command == flagged)
            return kFalseText;
    // Result codes: "0" done, "1" failed.
    if (command == kEcoManagementStatus || command == kBuzzerStatus)
        return kTrueText;
    // Unknown names end here as well, so an empty result does not prove that the command exists.
    return std::nullopt;
}

std::string resultName(std::string_view command)
{
    // The general rule would give "GetUsersInfo_Result", a different name from the one used for
    // this answer.
    if (command == kGetUsersInfo)
        return kGetUserInfoResult;
    // Any other text gets the suffix unchecked: "Command_Lock" becomes "Command_Lock_Result".
    return std::string(command) + "_Result";
}

} // namespace vocabulary
