// The k7 drive behind the eSATA bridge chip: identity, capabilities and RAID record, its 64-byte
// name, the button, and the users with their passwords, guarded by a single-use token per
// protected command. Passwords arrive as protected blocks (padded, TEA-enciphered under the
// drive's key, XORed with the token) and are kept only as salted digests.
#pragma once

#include "simulator/firmware/DriveFirmware.h"
#include "simulator/firmware/EsataDriveInterface.h"

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace nsh::simulator {

using K7Block = std::array<uint8_t, 16>;

// TEA as the drive's firmware runs it: 32 cycles on the two 64-bit halves of a 16-byte block, the
// key and the halves read as little-endian 32-bit words.
void k7TeaEncipher(const K7Block& key, const K7Block& in, K7Block& out);
void k7TeaDecipher(const K7Block& key, const K7Block& in, K7Block& out);
// 32 hexadecimal digits; false for anything else.
bool parseK7CipherKey(const std::string& text, K7Block& key);

class K7Drive : public EsataDrive {
public:
    // Operation classes and the drive's status codes.
    static constexpr uint8_t kClassDeviceInformation = 0x08;
    static constexpr uint8_t kClassDeviceName = 0x10;
    static constexpr uint8_t kClassButton = 0x20;
    static constexpr uint8_t kClassAuthentication = 0x30;
    static constexpr uint8_t kStatusOk = 0x00;
    static constexpr uint8_t kStatusUnknownCommand = 0x01;
    static constexpr uint8_t kStatusNotAuthorised = 0x02; // wrong password, no token, not an administrator
    static constexpr uint8_t kStatusNoSuchUser = 0x03;
    static constexpr uint8_t kStatusRefused = 0x04;       // full, own account, last administrator, bad type
    static constexpr uint8_t kStatusShortRequest = 0x05;

    // Authentication states of the status answer.
    static constexpr uint8_t kStateNotSetUp = 1;
    static constexpr uint8_t kStateAuth = 3;
    static constexpr uint8_t kStateUnauth = 4;

    static constexpr uint8_t kUserTypeAdministrator = 0x80;
    static constexpr uint8_t kUserTypeUser = 0x01;
    static constexpr size_t kMaxUsers = 21;
    static constexpr size_t kUserNameBytes = 16;
    static constexpr size_t kDeviceNameBytes = 64;
    static constexpr uint16_t kVendorId = 0x3A5C;
    static constexpr uint16_t kProductId = 0x1060;

    // An answer the test or the command line asks for: a status instead of the command's work, a
    // status after the work was done (an answer lost on its way back), or the command's answer cut
    // to a number of payload bytes. cmd and sub -1 match every command.
    struct Fault {
        enum class Kind { Status, StatusAfterWork, Short } kind = Kind::Status;
        int cmd = -1;
        int sub = -1;
        uint8_t status = 0;
        size_t payloadBytes = 0;
        int times = 1; // -1: for ever
    };

    struct Capabilities {
        uint32_t flags = 0x03; // button and encryption
        uint16_t raidModeSelected = 0;
        uint16_t raidModeUsed = 0;
        uint64_t raid0Start = 0, raid0Size = 0, raid1Start = 0, raid1Size = 0;
    };

    K7Drive(DriveIdentity identity, const K7Block& key, FirmwareHost& host);

    EsataAnswer command(const EsataCommand& command, size_t maxPayload) override;
    bool authenticated() const override;
    void deauthorise() override;
    nlohmann::json saveState() const override;
    void loadState(const nlohmann::json& state) override;
    nlohmann::json describe() const override;

    void injectFault(const Fault& fault);
    // The named hooks of the machine's fault command, on every command: "status" (status 1),
    // "status-8" ... "status-C" (the statuses the driver retries or waits on), "after-status"
    // (status 1 once the work is done), "short" (answers cut to their four head bytes). TIMES < 0:
    // for ever; 0 clears the hook.
    bool armFault(const std::string& name, int times);
    void clearFaults();
    // {"kind": "status"|"after"|"short", "cmd": n, "sub": n, "status": n, "bytes": n, "times": n}
    bool injectFault(const nlohmann::json& fault, std::string& error);
    void setCapabilities(const Capabilities& capabilities);
    uint8_t authState() const;

private:
    struct User {
        uint8_t number = 0;
        uint8_t type = kUserTypeUser;
        std::string name; // at most 16 bytes, as they came
        K7Block digest{};
    };
    using Payload = std::vector<uint8_t>;
    struct Handler {
        uint8_t cmd;
        uint8_t sub;
        size_t answerPayload; // the payload bytes of a full answer
        size_t requestPayload; // the payload bytes the command needs
        uint8_t (K7Drive::*run)(const EsataCommand&, Payload&);
    };
    static const Handler* findHandler(uint8_t cmd, uint8_t sub);
    EsataAnswer commandLocked(const EsataCommand& command, size_t maxPayload);

    uint8_t getUsers(const EsataCommand&, Payload&);
    uint8_t getUserInfo(const EsataCommand&, Payload&);
    uint8_t changeUserName(const EsataCommand&, Payload&);
    uint8_t addUser(const EsataCommand&, Payload&);
    uint8_t changeUserType(const EsataCommand&, Payload&);
    uint8_t changeUserPassword(const EsataCommand&, Payload&);
    uint8_t deleteUser(const EsataCommand&, Payload&);
    uint8_t getToken(const EsataCommand&, Payload&);
    uint8_t disableEncryption(const EsataCommand&, Payload&);
    uint8_t checkPassword(const EsataCommand&, Payload&);
    uint8_t unlock(const EsataCommand&, Payload&);
    uint8_t getStatus(const EsataCommand&, Payload&);
    uint8_t getButton(const EsataCommand&, Payload&);
    uint8_t getCapabilities(const EsataCommand&, Payload&);
    uint8_t identify(const EsataCommand&, Payload&);
    uint8_t getName(const EsataCommand&, Payload&);
    uint8_t setName(const EsataCommand&, Payload&);

    // The padded password of the protected block at request byte AT, with the token taken.
    K7Block openBlock(const EsataCommand& command, size_t at, const K7Block& token) const;
    K7Block digestOf(const K7Block& padded) const;
    // Takes the token (it serves one command, whatever its outcome); none when none was issued.
    std::optional<K7Block> takeToken();
    // The administrator of request byte 4 with the block at byte 5; a status, 0 when authorised.
    uint8_t authoriseAdministrator(const EsataCommand& command, const K7Block& token);
    // The token, the administrator and the target of request byte 21; a status, 0 when all hold.
    uint8_t authoriseOnTarget(const EsataCommand& command, K7Block& token, User*& target);
    User* findUser(int8_t number);
    bool hasAdministratorBesides(uint8_t number) const;
    uint8_t currentState() const;
    // Marks the lasting state changed; command tells the host.
    void changed();

    mutable std::mutex m_mutex;
    DriveIdentity m_identity;
    K7Block m_key;
    FirmwareHost& m_host;
    std::mt19937_64 m_random;
    std::vector<User> m_users;
    K7Block m_salt{};
    std::array<uint8_t, kDeviceNameBytes> m_name{};
    Capabilities m_capabilities;
    std::optional<K7Block> m_token;
    uint8_t m_authenticatedUser = 0;
    std::deque<Fault> m_faults;
    bool m_stateChanged = false; // the host is told when the command has let go of the lock
};

// The k7 drive a machine file names: its key is KEY_TEXT (32 hexadecimal digits) or, when that is
// empty, the default key of the setting.
std::unique_ptr<K7Drive> makeK7Drive(const DriveIdentity& identity, const std::string& keyText, FirmwareHost& host);

} // namespace nsh::simulator
