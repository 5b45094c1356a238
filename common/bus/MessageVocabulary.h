// The vocabulary of the message bus between the windowed programs and the service: every message
// name with its exact argument count, the device types, feature names and device event names.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vocabulary {

// The service's root and the controller's object in it.
inline constexpr const char* kServiceRootName = "com.nemro.storagehub.service.dispatcherroot";
inline constexpr const char* kDeviceControllerObject = "Object_DeviceController";
// The usual notification target of the windowed programs, and the suffix of a drive's proxy.
inline constexpr const char* kDeviceArrayObject = "DeviceArrayDispatcherObject";
inline constexpr const char* kClientSuffix = "_client";

// Handled by the root itself (empty receiver object).
inline constexpr const char* kRegisterNotificationObject = "Command_RegisterNotificationObject";
inline constexpr const char* kDeregisterNotificationObject = "Command_DeregisterNotificationObject";
inline constexpr const char* kErrorNoSuchObject = "Error_NoSuchObject";
inline constexpr const char* kErrorWrongParams = "Error_WrongParams";

// The controller's messages.
inline constexpr const char* kSendMePresentDevices = "Command_SendMePresentDevices";
inline constexpr const char* kDeviceAppeared = "Notification_DeviceAppeared";
inline constexpr const char* kDeviceDisappeared = "Notification_DeviceDisappeared";
inline constexpr const char* kLockCompatibleDevices = "Command_LockCompatibleDevices";
inline constexpr const char* kLockStatusChanged = "Notification_LockStatusChanged";

// The other notifications, each with the device id as its only argument.
inline constexpr const char* kDeviceNameChanged = "Notification_DeviceNameChanged";
inline constexpr const char* kUserListChanged = "Notification_UserListChanged";
// The drive's button came to work or stopped working while switched on (a zephyr drive's bridge
// got or lost its drive letter): the button state is to be asked again.
inline constexpr const char* kButtonStateChanged = "Notification_ButtonStateChanged";

// A device operator's own messages, answered on the service's main thread.
inline constexpr const char* kGetDeviceFeatures = "Command_GetDeviceFeatures";
inline constexpr const char* kGetDeviceEvents = "Command_GetDeviceEvents";
inline constexpr const char* kGetDeviceButtonState = "Command_GetDeviceButtonState";
inline constexpr const char* kSetDeviceButtonState = "Command_SetDeviceButtonState";
inline constexpr const char* kInitEcoManagement = "Command_InitEcoManagement";
inline constexpr const char* kInitBuzzer = "Command_InitBuzzer";

// The messages of the features, run on a drive's operator thread.
inline constexpr const char* kGetButtonStatus = "Command_GetButtonStatus";
inline constexpr const char* kCheckButtonClicked = "NSHInternal_CheckButtonClicked";
inline constexpr const char* kBuzzerStatus = "Command_BuzzerStatus";
inline constexpr const char* kBuzzerSupported = "Command_BuzzerSupported";
inline constexpr const char* kEcoManagementStatus = "Command_EcoManagementStatus";
inline constexpr const char* kIsEcoManagementSupported = "Command_IsEcoManagementSupported";
inline constexpr const char* kStandbyImmediate = "Command_StandbyImmediate";
inline constexpr const char* kGetDeviceInfo = "Command_GetDeviceInfo";
inline constexpr const char* kGetDeviceName = "Command_GetDeviceName";
inline constexpr const char* kSetDeviceName = "Command_SetDeviceName";
inline constexpr const char* kGetDeviceSize = "Command_GetDeviceSize";
inline constexpr const char* kGetDiskNumber = "Command_GetDiskNumber";
inline constexpr const char* kInitEncryptionStatus = "NSHInternal_InitEncryptionStatus";
inline constexpr const char* kLock = "Command_Lock";
inline constexpr const char* kUnlock = "Command_Unlock";
inline constexpr const char* kDisableEncryption = "Command_DisableEncryption";
inline constexpr const char* kGetLockStatus = "Command_GetLockStatus";
inline constexpr const char* kGetCapabilities = "Command_GetCapabilities";
inline constexpr const char* kGetUsers = "Command_GetUsers";
inline constexpr const char* kGetUsersInfo = "GetUsersInfo";
inline constexpr const char* kGetUserInfoResult = "GetUserInfo_Result";
inline constexpr const char* kAddUser = "Command_AddUser";
inline constexpr const char* kRemoveUser = "Command_RemoveUser";
inline constexpr const char* kCheckUserPassword = "Command_CheckUserPassword";
inline constexpr const char* kChangeUserName = "Command_ChangeUserName";
inline constexpr const char* kChangeUserPassword = "Command_ChangeUserPassword";
inline constexpr const char* kChangeUserIsAdmin = "Command_ChangeUserIsAdmin";
// The second argument of a failed answer ("0") to a command that carries a password, when the
// password never reached the drive because the service's k7 key setting cannot be used: the drive
// cannot be reached as it is set up, which is no wrong password. Peers that read the first
// argument alone see the failure they always saw.
inline constexpr const char* kDriveMisconfigured = "DriveMisconfigured";
inline bool answersDriveMisconfigured(std::span<const std::string> arguments)
{
    return arguments.size() > 1 && arguments[0] == "0" && arguments[1] == kDriveMisconfigured;
}

// The second argument of a failed answer to a request that the service did not carry out because
// its caller already had as many requests waiting for the drive as it may: the requester learns
// at once that nothing was done. Peers that read the first argument alone see a failure.
inline constexpr const char* kCallerQueueFull = "CallerQueueFull";
// The first argument of COMMAND's answer that its requesters read as "not done" ("0", or "1" for
// the answers that are result codes); none for a command whose answer has no such value (a name,
// a status, a list).
std::optional<std::string_view> failedAnswerValue(std::string_view command);

// Device event names: argument texts and settings keys, never messages.
inline constexpr const char* kEventButtonClicked = "Event_ButtonClicked";
inline constexpr const char* kEventButtonClickedLong = "Event_ButtonClicked_Long";

// The device types of "Notification_DeviceAppeared".
inline constexpr const char* kTypeK7Enterprise = "k7Entreprise";
inline constexpr const char* kTypeZephyrMeld = "zephyrMeld";
inline constexpr const char* kTypeUsb3ComboDevice = "Usb3ComboDevice";
inline constexpr const char* kTypeUsb3ComboDeviceWithButton = "Usb3ComboDeviceWithButton";
inline constexpr const char* kTypeUsb3Device = "Usb3Device";

// The feature names of "Command_GetDeviceFeatures_Result".
inline constexpr const char* kButtonFeatures = "ButtonFeatures";
inline constexpr const char* kBuzzerFeatures = "BuzzerFeatures";
inline constexpr const char* kEcoManagementFeatures = "EcoManagementFeatures";
inline constexpr const char* kIdentificationFeatures = "IdentificationFeatures";
inline constexpr const char* kLockFeatures = "LockFeatures";
inline constexpr const char* kRaidModeFeature = "RAIDModeFeature";
inline constexpr const char* kUserFeatures = "UserFeatures";

// Values of the button switch; every other boolean travels as "1" and "0".
inline constexpr const char* kYes = "yes";
inline constexpr const char* kNo = "no";
inline constexpr const char* kTrueText = "1";
inline constexpr const char* kFalseText = "0";

// The second argument of a "yes" answer to "Command_GetDeviceButtonState" and
// "Command_SetDeviceButtonState" while the button is switched on but cannot work: the drive's
// button is read through its bridge's drive letter and the bridge has none. Peers that read the
// first argument alone see the switch as it is kept.
inline constexpr const char* kNoDriveLetter = "NoDriveLetter";
inline bool answersNoDriveLetter(std::span<const std::string> arguments)
{
    return arguments.size() > 1 && arguments[0] == kYes && arguments[1] == kNoDriveLetter;
}

// Who handles a name in the service root.
enum class Handler { Root, DeviceController, DeviceOperator, Features };

// One request or notification of the vocabulary. minimumOnly marks the one message that takes
// "at least" its count ("Command_DeregisterNotificationObject"); carriesSecrets marks a message
// whose arguments include a password (never logged, traced or described).
struct MessageSpec {
    std::string_view name;
    size_t argumentCount;
    Handler handler;
    bool minimumOnly = false;
    bool carriesSecrets = false;
};

// Every message of the vocabulary, in one table.
std::span<const MessageSpec> allMessages();

// The message of that exact name (case included), or none.
const MessageSpec* findMessage(std::string_view name);

// True when NAME is a message of the vocabulary and COUNT arguments are what it takes.
bool takesArgumentCount(std::string_view name, size_t count);

// The answer's name of a request: the name followed by "_Result", except "GetUsersInfo", which is
// answered "GetUserInfo_Result".
std::string resultName(std::string_view command);

} // namespace vocabulary
