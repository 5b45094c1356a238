// The k7 operation set: request layouts and answer decoding, byte offsets as the protocol gives them.
#include "service/comms/NemroOperations.h"

#include "common/system/DebugLog.h"
#include "platform/system/SecretMemory.h"
#include "service/comms/CommsCapableDevice.h"
#include "service/comms/PasswordBlock.h"

#include <cstring>

using calsemi::Block16;
using calsemi::TelMuOperation;

namespace {

// Request offsets shared by the administrator's commands.
constexpr size_t kAdminNumberByte = 4;
// The administrator's block fills bytes 5 to 20, which is why the target sits at 21 and whatever
// follows it at 22.
constexpr size_t kAdminBlockByte = 5;
constexpr size_t kTargetByte = 21;
constexpr size_t kAfterTargetByte = 22;
// Where the fixed fields each answer reads end.
constexpr uint32_t kUsersMinimum = 7;
// Covers the type at byte 7 but not the name, which starts at 8.
constexpr uint32_t kUserInfoMinimum = 8;
// Byte 8 plus 16 token bytes: a token returned in part would decipher to a wrong block.
constexpr uint32_t kTokenMinimum = 24;
constexpr uint32_t kButtonMinimum = 8;
constexpr uint32_t kCapabilityBitsMinimum = 8;
constexpr uint32_t kNameTagMinimum = 8;

// Keeps the low eight bits, so -1 travels as 0xFF; numbers() reads such a byte back as signed,
// giving -1 again.
uint8_t userByte(int number)
{
    return uint8_t(number & 0xFF);
}

} // namespace

// The last argument is the answer length: these commands expect no more than a head back.
ProtectedOperation::ProtectedOperation(uint8_t subCommand, uint32_t requestLength)
    : TelMuOperationAuthenticationCommon(subCommand, requestLength, kHeadSize)
{
}

ProtectedOperation::~ProtectedOperation()
{
    nsh::system::wipeBytes(m_request);
}

// Pads the password to one 16-byte block, enciphers it and writes it into the request. The text
// ends at its first zero byte, and the request must have 16 bytes free from the offset.
void ProtectedOperation::putPassword(size_t offset, const std::string& password)
{
    Block16 plain, protectedBlock;
    calsemi::padPasswordBlock(std::string_view(password.c_str()), plain);
    calsemi::encipherPasswordBlock(plain, protectedBlock);
    std::memcpy(m_request.data() + offset, protectedBlock.data(), protectedBlock.size());
    nsh::system::wipeBytes(plain);
    nsh::system::wipeBytes(protectedBlock);
    // The recorded offsets are all that applyToken() knows of the blocks. Two places suffice for
    // the commands here; one with a third block needs a larger m_blocks, or that block would go
    // out without the token.
    if (m_blockCount < m_blocks.size())
        m_blocks[m_blockCount++] = offset;
}

void ProtectedOperation::putName(size_t offset, const std::string& name)
{
    std::string_view text(name.c_str());
    // The limit of 16 keeps fields apart: in the add-user request a name at 22 ends just before
    // the password block at 38. A shorter name leaves the remaining bytes as they were.
    std::memcpy(m_request.data() + offset, text.data(), std::min<size_t>(text.size(), 16));
}

// Must run once per built request. XOR undoes itself: 0x5A with token byte 0x3C gives 0x66, and a
// second pass with the same token gives 0x5A again. A later token would be mixed with the first,
// so build a new operation for each send.
void ProtectedOperation::applyToken(const Block16& token)
{
    for (size_t i = 0; i < m_blockCount; ++i) {
        Block16 block;
        std::memcpy(block.data(), m_request.data() + m_blocks[i], block.size());
        calsemi::xorBlock16(block, token, block);
        std::memcpy(m_request.data() + m_blocks[i], block.data(), block.size());
    }
}

void applyToken(ProtectedOperation& operation, const Block16& token)
{
    operation.applyToken(token);
}

bool passwordCommandsRefused()
{
    std::string keyProblem = calsemi::cipherKeyProblem();
    if (keyProblem.empty())
        return false;
    logMessage("k7 password command refused: %s\n", keyProblem.c_str());
    return true;
}

bool sendProtected(calsemi::CommsCapableDevice& device, ProtectedOperation& operation, bool* carried)
{
    // Cleared first, so that each early return below reports the command as not carried.
    if (carried != nullptr)
        *carried = false;
    // Tested before the token is fetched, so a refused command causes no traffic to the drive at
    // all.
    if (passwordCommandsRefused())
        return false;
    NemroOperationAuthGetToken token;
    if (!device.sendOperation(token) || !token.isValid())
        return false;
    // The token has to go in between the two sends: it comes from the first answer, and the
    // request must hold it before it leaves.
    operation.applyToken(token.token());
    bool sent = device.sendOperation(operation);
    if (carried != nullptr)
        *carried = sent;
    // False with *carried true means the command went out but its answer is not valid; false with
    // *carried false means it was not carried.
    return sent && operation.isValid();
}

NemroOperationAuthGetUsers::NemroOperationAuthGetUsers()
    : TelMuOperationAuthenticationCommon(kSubCommand, kHeadSize, kAnswerLength, kUsersMinimum)
{
}

uint8_t NemroOperationAuthGetUsers::userCount() const
{
    response(false);
    return answerByte(kCountByte);
}

std::vector<int> NemroOperationAuthGetUsers::numbers() const
{
    std::vector<int> list;
    uint8_t count = userCount();
    // The count byte can claim up to 255 numbers, while bytes 7 to 27 hold 21. The list is as long
    // as the count says, with zeros past the answer's end.
    for (size_t i = 0; i < count; ++i)
        list.push_back(int8_t(answerByte(kFirstNumberByte + i)));
    return list;
}

// The answer length of 24 is the name's start at 8 plus its 16 bytes.
NemroOperationAuthGetUserInfo::NemroOperationAuthGetUserInfo(int userNumber)
    : TelMuOperationAuthenticationCommon(kSubCommand, kHeadSize, 24, kUserInfoMinimum)
{
    m_request[kIndexByte] = userByte(userNumber);
}

uint8_t NemroOperationAuthGetUserInfo::userType() const
{
    response(false);
    return answerByte(kTypeByte);
}

std::string NemroOperationAuthGetUserInfo::name() const
{
    response(false);
    std::string text;
    // A name filling all 16 bytes has no zero terminator, so the length limit ends it.
    for (size_t i = kNameByte; i < kNameByte + kNameLength && answerByte(i) != 0; ++i)
        text += char(answerByte(i));
    return text;
}

NemroOperationAuthChangeUserName::NemroOperationAuthChangeUserName(int adminNumber, const std::string& adminPassword,
                                                                   int target, const std::string& newName)
    : ProtectedOperation(kSubCommand, 40)
{
    m_request[kAdminNumberByte] = userByte(adminNumber);
    putPassword(kAdminBlockByte, adminPassword);
    m_request[kTargetByte] = userByte(target);
    putName(kAfterTargetByte, newName);
}

// Bytes: 4 administrator number, 5-20 administrator's block, 21 new user's type, 22-37 name, 38-53
// new password's block. A new user has no number yet, so the target byte carries the type instead.
NemroOperationAuthAddUser::NemroOperationAuthAddUser(int adminNumber, const std::string& adminPassword,
                                                     bool isAdministrator, const std::string& name,
                                                     const std::string& password)
    : ProtectedOperation(kSubCommand, 56)
{
    m_request[kAdminNumberByte] = userByte(adminNumber);
    putPassword(kAdminBlockByte, adminPassword);
    m_request[kTargetByte] = isAdministrator ? kUserTypeAdministrator : kUserTypeUser;
    putName(kAfterTargetByte, name);
    putPassword(38, password);
}

NemroOperationAuthChangeUserType::NemroOperationAuthChangeUserType(int adminNumber, const std::string& adminPassword,
                                                                   int target, bool isAdministrator)
    : ProtectedOperation(kSubCommand, 24)
{
    m_request[kAdminNumberByte] = userByte(adminNumber);
    putPassword(kAdminBlockByte, adminPassword);
    m_request[kTargetByte] = userByte(target);
    // The type moves to byte 22 here because byte 21 names the user being changed.
    m_request[kAfterTargetByte] = isAdministrator ? kUserTypeAdministrator : kUserTypeUser;
}

NemroOperationAuthChangeUserPassword::NemroOperationAuthChangeUserPassword(int adminNumber,
                                                                           const std::string& adminPassword,
                                                                           int target, const std::string& newPassword)
    : ProtectedOperation(kSubCommand, 40)
{
    m_request[kAdminNumberByte] = userByte(adminNumber);
    putPassword(kAdminBlockByte, adminPassword);
    m_request[kTargetByte] = userByte(target);
    // A second protected block, at 22-37; sendProtected() applies the same token to it and to the
    // administrator's block.
    putPassword(kAfterTargetByte, newPassword);
}

NemroOperationAuthDeleteUser::NemroOperationAuthDeleteUser(int adminNumber, const std::string& adminPassword, int target)
    : ProtectedOperation(kSubCommand, 24)
{
    m_request[kAdminNumberByte] = userByte(adminNumber);
    putPassword(kAdminBlockByte, adminPassword);
    m_request[kTargetByte] = userByte(target);
}

NemroOperationAuthGetToken::NemroOperationAuthGetToken()
    : TelMuOperationAuthenticationCommon(kSubCommand, kHeadSize, 24, kTokenMinimum)
{
}

NemroOperationAuthGetToken::~NemroOperationAuthGetToken()
{
    nsh::system::wipeBytes(m_answer);
    nsh::system::wipeBytes(m_token);
}

// Call it only after a valid answer. Each call deciphers the answer afresh into m_token, and the
// reference returned is good only while this object lives, since the destructor wipes the token.
const Block16& NemroOperationAuthGetToken::token()
{
    Block16 enciphered;
    for (size_t i = 0; i < enciphered.size(); ++i)
        enciphered[i] = answerByte(kTokenByte + i);
    calsemi::decipherTokenBlock(enciphered, m_token);
    nsh::system::wipeBytes(enciphered);
    return m_token;
}

NemroOperationAuthDisableEncryption::NemroOperationAuthDisableEncryption(int userNumber, const std::string& password)
    : ProtectedOperation(kSubCommand, 24)
{
    // The administrator's offsets serve here for the user's own number and password; no target
    // follows.
    m_request[kAdminNumberByte] = userByte(userNumber);
    putPassword(kAdminBlockByte, password);
}

NemroOperationAuthCheckPassword::NemroOperationAuthCheckPassword(int userNumber, const std::string& password)
    : ProtectedOperation(kSubCommand, 24)
{
    m_request[kAdminNumberByte] = userByte(userNumber);
    putPassword(kAdminBlockByte, password);
}

NemroOperationAuthUnlock::NemroOperationAuthUnlock(const std::string& password) : ProtectedOperation(kSubCommand, 20)
{
    // No user number is sent, so the block starts at 4 and its 16 bytes end the 20-byte request
    // exactly.
    putPassword(4, password);
}

NemroOperationGetButton::NemroOperationGetButton() : TelMuOperation(kHeadSize, 8, kButtonMinimum)
{
    setHead(kClassButton, kSubCommand);
}

bool NemroOperationGetButton::isPressed() const
{
    response(false);
    // Zero stands for held, so a single nonzero byte among the four means not pressed.
    return answerByte(4) == 0 && answerByte(5) == 0 && answerByte(6) == 0 && answerByte(7) == 0;
}

NemroOperationGetCapabilities::NemroOperationGetCapabilities()
    : TelMuOperation(kHeadSize, kAnswerLength, kCapabilityBitsMinimum)
{
    setHead(kClassDeviceInformation, kSubCommand);
}

uint32_t NemroOperationGetCapabilities::capabilityBits() const
{
    if (!isValid())
        return 0;
    // This is the lowest byte of the big-endian word that NemroOperationGetRAIDMode decodes as
    // capabilityFlags: flags of 0x00000103 give 3 here. Both send the same class and subcommand,
    // but this one needs only the first 8 bytes of the answer.
    return response(false)[7];
}

NemroOperationGetRAIDMode::NemroOperationGetRAIDMode() : TelMuOperation(kHeadSize, kAnswerLength, kAnswerLength)
{
    setHead(kClassDeviceInformation, kSubCommand);
}

CapabilitiesRecord NemroOperationGetRAIDMode::capabilities() const
{
    // Builds a number from its highest byte down: bytes 01 02 give 0x0102, or 258. The last field,
    // 36 plus 8, ends exactly at the 44 bytes the constructor sets as the minimum.
    auto be = [this](size_t at, size_t width) {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i)
            value = value << 8 | answerByte(at + i);
        return value;
    };
    CapabilitiesRecord record;
    record.capabilityFlags = uint32_t(be(4, 4));
    record.raidModeSelected = uint16_t(be(8, 2));
    record.raidModeUsed = uint16_t(be(10, 2));
    record.raid0Start = be(12, 8);
    record.raid0Size = be(20, 8);
    record.raid1Start = be(28, 8);
    record.raid1Size = be(36, 8);
    return record;
}

NemroOperationIdentify::NemroOperationIdentify() : TelMuOperation(kHeadSize, kAnswerLength, kAnswerLength)
{
    setHead(kClassDeviceInformation, kSubCommand);
}

uint16_t NemroOperationIdentify::vendorId() const
{
    response(false);
    return uint16_t(answerByte(4) << 8 | answerByte(5));
}

uint16_t NemroOperationIdentify::productId() const
{
    response(false);
    return uint16_t(answerByte(6) << 8 | answerByte(7));
}

std::string NemroOperationIdentify::text() const
{
    response(false);
    std::string text;
    for (size_t i = 8; i < 24 && answerByte(i) != 0; ++i)
        text += char(answerByte(i));
    return text;
}

uint64_t NemroOperationIdentify::uniqueId() const
{
    response(false);
    uint64_t value = 0;
    // The eight bytes 24 to 31 fill the 64-bit value completely, the first becoming the highest.
    for (size_t i = 24; i < 32; ++i)
        value = value << 8 | answerByte(i);
    return value;
}

NemroOperationGetDeviceName::NemroOperationGetDeviceName() : TelMuOperation(kHeadSize, kAnswerLength, kNameTagMinimum)
{
    setHead(kClassDeviceName, kSubCommand);
}

std::optional<std::string> NemroOperationGetDeviceName::name() const
{
    response(false);
    // Tells an answer without the tag from an empty name: with "Name" present and byte 8 zero, the
    // result is an empty string, not nullopt.
    if (answerByte(4) != 'N' || answerByte(5) != 'a' || answerByte(6) != 'm' || answerByte(7) != 'e')
        return std::nullopt;
    std::string text;
    for (size_t i = kNameByte; i < kAnswerLength && answerByte(i) != 0; ++i)
        text += char(answerByte(i));
    return text;
}

NemroOperationSetDeviceName::NemroOperationSetDeviceName(const std::array<uint8_t, kNameLength>& name)
    : TelMuOperation(4 + kNameLength, kHeadSize)
{
    setHead(kClassDeviceName, kSubCommand);
    // The name goes at byte 4 without the "Name" tag that the reading command finds before it. The
    // array type fixes the length at 64, so the copy fills the 68-byte request exactly, and
    // shorter names must arrive already padded.
    std::memcpy(m_request.data() + 4, name.data(), name.size());
}
