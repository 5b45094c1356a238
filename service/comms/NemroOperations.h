// The k7 operation set: one class per vendor command, each building its complete request and
// reading its answer's fields. Numbers in answers are big-endian; every password travels as its
// protected block.
#pragma once

#include "service/comms/PasswordBlock.h"
#include "service/comms/TelMuOperation.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum OperationClass : uint8_t {
    kClassDeviceInformation = 0x08,
    kClassDeviceName = 0x10,
    kClassButton = 0x20,
    kClassAuthentication = 0x30,
};

// User types on the drive.
inline constexpr uint8_t kUserTypeAdministrator = 0x80;
inline constexpr uint8_t kUserTypeUser = 0x01;

// The drive's capabilities and RAID layout, every field unsigned.
struct CapabilitiesRecord {
    uint32_t capabilityFlags = 0;
    uint16_t raidModeSelected = 0;
    uint16_t raidModeUsed = 0;
    uint64_t raid0Start = 0;
    uint64_t raid0Size = 0;
    uint64_t raid1Start = 0;
    uint64_t raid1Size = 0;
};

// The operations that carry protected blocks, in the byte places applyToken XORs.
class ProtectedOperation : public calsemi::TelMuOperationAuthenticationCommon {
public:
    // XORs every protected block with TOKEN, in place.
    void applyToken(const calsemi::Block16& token);
    bool carriesSecret() const override { return true; }

protected:
    ProtectedOperation(uint8_t subCommand, uint32_t requestLength);
    // The request's password blocks go with it.
    ~ProtectedOperation();
    // Writes P(password) at OFFSET and records it as a protected block.
    void putPassword(size_t offset, const std::string& password);
    // The first 16 bytes of NAME at OFFSET, zero-filled.
    void putName(size_t offset, const std::string& name);

private:
    std::array<size_t, 2> m_blocks{};
    size_t m_blockCount = 0;
};

void applyToken(ProtectedOperation& operation, const calsemi::Block16& token);

namespace calsemi {
class CommsCapableDevice;
}

// The protected command sequence: a fresh token, applied to OPERATION, then OPERATION sent. True
// when the command was carried and its answer is valid. A token that could not be fetched (the
// transport failed, or its answer is not valid) sends nothing. CARRIED tells whether the command
// itself was carried.
bool sendProtected(calsemi::CommsCapableDevice& device, ProtectedOperation& operation, bool* carried = nullptr);
// True, with the reason logged, when no password may go to a drive: the service's key setting is
// there but cannot be used (calsemi::cipherKeyProblem), and the password would reach the drive
// enciphered with the wrong key and read as a wrong one.
bool passwordCommandsRefused();

class NemroOperationAuthGetUsers final : public calsemi::TelMuOperationAuthenticationCommon {
public:
    static constexpr uint8_t kSubCommand = 0x80;
    static constexpr size_t kCountByte = 6;
    static constexpr size_t kFirstNumberByte = 7;
    static constexpr uint32_t kAnswerLength = 28;
    NemroOperationAuthGetUsers();
    uint8_t userCount() const;
    // The COUNT numbers from byte 7 as signed 8-bit values; a number the answer did not return
    // reads as 0.
    std::vector<int> numbers() const;
};

class NemroOperationAuthGetUserInfo final : public calsemi::TelMuOperationAuthenticationCommon {
public:
    static constexpr uint8_t kSubCommand = 0x81;
    static constexpr size_t kTypeByte = 7;
    static constexpr size_t kNameByte = 8;
    static constexpr size_t kNameLength = 16;
    explicit NemroOperationAuthGetUserInfo(int userNumber);
    uint8_t userType() const;
    std::string name() const;
};

class NemroOperationAuthChangeUserName final : public ProtectedOperation {
public:
    static constexpr uint8_t kSubCommand = 0x82;
    NemroOperationAuthChangeUserName(int adminNumber, const std::string& adminPassword, int target,
                                     const std::string& newName);
};

class NemroOperationAuthAddUser final : public ProtectedOperation {
public:
    static constexpr uint8_t kSubCommand = 0x83;
    NemroOperationAuthAddUser(int adminNumber, const std::string& adminPassword, bool isAdministrator,
                              const std::string& name, const std::string& password);
};

class NemroOperationAuthChangeUserType final : public ProtectedOperation {
public:
    static constexpr uint8_t kSubCommand = 0x84;
    NemroOperationAuthChangeUserType(int adminNumber, const std::string& adminPassword, int target, bool isAdministrator);
};

class NemroOperationAuthChangeUserPassword final : public ProtectedOperation {
public:
    static constexpr uint8_t kSubCommand = 0x85;
    NemroOperationAuthChangeUserPassword(int adminNumber, const std::string& adminPassword, int target,
                                         const std::string& newPassword);
};

class NemroOperationAuthDeleteUser final : public ProtectedOperation {
public:
    static constexpr uint8_t kSubCommand = 0x86;
    NemroOperationAuthDeleteUser(int adminNumber, const std::string& adminPassword, int target);
};

class NemroOperationAuthGetToken final : public calsemi::TelMuOperationAuthenticationCommon {
public:
    static constexpr uint8_t kSubCommand = 0x87;
    static constexpr size_t kTokenByte = 8;
    NemroOperationAuthGetToken();
    // The token, in the answer and deciphered, goes with the object.
    ~NemroOperationAuthGetToken();
    // The deciphered token of answer bytes 8-23; also kept in the object.
    const calsemi::Block16& token();
    bool carriesSecret() const override { return true; }

private:
    calsemi::Block16 m_token{};
};

class NemroOperationAuthDisableEncryption final : public ProtectedOperation {
public:
    static constexpr uint8_t kSubCommand = 0x88;
    NemroOperationAuthDisableEncryption(int userNumber, const std::string& password);
};

class NemroOperationAuthCheckPassword final : public ProtectedOperation {
public:
    static constexpr uint8_t kSubCommand = 0x89;
    NemroOperationAuthCheckPassword(int userNumber, const std::string& password);
};

class NemroOperationAuthUnlock final : public ProtectedOperation {
public:
    static constexpr uint8_t kSubCommand = 0x10;
    explicit NemroOperationAuthUnlock(const std::string& password);
};

class NemroOperationGetButton final : public calsemi::TelMuOperation {
public:
    static constexpr uint8_t kSubCommand = 0x00;
    NemroOperationGetButton();
    // Held when answer bytes 4-7 are all zero.
    bool isPressed() const;
};

class NemroOperationGetCapabilities final : public calsemi::TelMuOperation {
public:
    static constexpr uint8_t kSubCommand = 0x10;
    static constexpr uint32_t kAnswerLength = 44;
    NemroOperationGetCapabilities();
    // Byte 7 of a valid answer, else 0.
    uint32_t capabilityBits() const;
};

class NemroOperationGetRAIDMode final : public calsemi::TelMuOperation {
public:
    static constexpr uint8_t kSubCommand = 0x10;
    static constexpr uint32_t kAnswerLength = 44;
    NemroOperationGetRAIDMode();
    // Decoded from answer bytes 4-43 as they stand.
    CapabilitiesRecord capabilities() const;
};

class NemroOperationIdentify final : public calsemi::TelMuOperation {
public:
    static constexpr uint8_t kSubCommand = 0x20;
    static constexpr uint32_t kAnswerLength = 32;
    NemroOperationIdentify();
    uint16_t vendorId() const;
    uint16_t productId() const;
    // From byte 8 to the first zero byte, within bytes 8-23.
    std::string text() const;
    uint64_t uniqueId() const;
};

class NemroOperationGetDeviceName final : public calsemi::TelMuOperation {
public:
    static constexpr uint8_t kSubCommand = 0x00;
    static constexpr uint32_t kAnswerLength = 72;
    static constexpr size_t kNameByte = 8;
    NemroOperationGetDeviceName();
    // Bytes 8-71 up to the first zero byte when bytes 4-7 are "Name"; none otherwise.
    std::optional<std::string> name() const;
};

class NemroOperationSetDeviceName final : public calsemi::TelMuOperation {
public:
    static constexpr uint8_t kSubCommand = 0x01;
    static constexpr size_t kNameLength = 64;
    explicit NemroOperationSetDeviceName(const std::array<uint8_t, kNameLength>& name);
};
