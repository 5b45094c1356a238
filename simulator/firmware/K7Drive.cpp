// The k7 drive model: one table from (class, sub-command) to a handler, answers built to the
// length the protocol gives and never beyond what the exchange has room for.
#include "simulator/firmware/K7Drive.h"

#include "platform/device/K7DefaultCipherKey.h"
#include "platform/device/SimulatorWire.h"

#include <algorithm>
#include <cstring>

namespace nsh::simulator {

namespace {

// TEA's round constant: it makes the sum differ from round to round, and both directions must use
// the same value.
constexpr uint32_t kDelta = 0x9E3779B9;

// Request byte offsets (the payload starts at request byte 4).
constexpr size_t kPayloadStart = 4;
// Offsets count from the start of the whole message, so the handlers subtract kPayloadStart: the
// administrator's number at 4 is payload[0], and the block at 5 fills payload[1] to payload[16].
constexpr size_t kAdminNumber = 4;
constexpr size_t kAdminBlock = 5;
// In addUser this byte is the type of the new user; in the commands that act on an existing user
// it is that user's number.
constexpr size_t kTarget = 21;
// What stands here depends on the command: a name for addUser and changeUserName, a type for
// changeUserType, an enciphered password block for changeUserPassword.
constexpr size_t kAfterTarget = 22;
constexpr size_t kAddUserBlock = 38;
constexpr size_t kUnlockBlock = 4;
// Answer byte offsets (the payload starts at answer byte 4).
constexpr size_t kUsersMax = 4;
constexpr size_t kUsersCount = 6;
constexpr size_t kUsersFirst = 7;
constexpr size_t kInfoNumber = 4;
constexpr size_t kInfoType = 7;
constexpr size_t kInfoName = 8;
constexpr size_t kTokenBlock = 8;
constexpr size_t kStatusState = 8;
constexpr size_t kButtonWord = 4;
constexpr size_t kIdentityVendor = 4;
constexpr size_t kIdentityProduct = 6;
constexpr size_t kIdentityText = 8;
constexpr size_t kIdentityTextBytes = 16;
constexpr size_t kIdentityUniqueId = 24;
constexpr size_t kNameTag = 4;
constexpr size_t kName = 8;

uint32_t le32(const uint8_t* p)
{
    // Widened to unsigned first, so that the top byte, shifted by 24, cannot land in the sign bit
    // of an int. The bytes 78 56 34 12 give 0x12345678.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putLe32(uint32_t v, uint8_t* p)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Runs 32 rounds of TEA on the 16-byte block as two independent 8-byte halves under the same
// 128-bit key, with little-endian words. The work is done on local copies and OUT is written last,
// so IN and OUT may be the same block.
void tea(const K7Block& key, const K7Block& in, K7Block& out, bool encipher)
{
    uint32_t k[4], w[4];
    for (int i = 0; i < 4; ++i) {
        k[i] = le32(key.data() + 4 * i);
        w[i] = le32(in.data() + 4 * i);
    }
    for (int half = 0; half < 2; ++half) {
        uint32_t& v0 = w[2 * half];
        uint32_t& v1 = w[2 * half + 1];
        if (encipher) {
            uint32_t sum = 0;
            for (int i = 0; i < 32; ++i) {
                sum += kDelta;
                v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
                // Uses the v0 just changed by the line above, which is why deciphering has to undo
                // v1 before v0 and lower the sum last.
                v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
            }
        } else {
            // The sum on which 32 enciphering rounds end: 0x9E3779B9 * 32 wraps modulo 2^32 to
            // 0xC6EF3720, and the rounds below bring it back to zero.
            uint32_t sum = kDelta * 32;
            for (int i = 0; i < 32; ++i) {
                v1 -= ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
                v0 -= ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
                sum -= kDelta;
            }
        }
    }
    for (int i = 0; i < 4; ++i)
        putLe32(w[i], out.data() + 4 * i);
}

// Writes the low WIDTH bytes of VALUE, highest first: 0x1234 in width 2 gives 12 34. AT is an
// index into the payload, not an answer byte as in answerAt, and the answer must already be long
// enough.
void putBe(std::vector<uint8_t>& answer, size_t at, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        answer[at + i] = uint8_t(value >> (8 * (width - 1 - i)));
}

// The bytes of hexadecimal text of at most LIMIT bytes, in the wire's form; false for anything else.
bool bytesOfHex(const std::string& text, std::vector<uint8_t>& bytes, size_t limit)
{
    auto read = nsh::device::wire::fromHex(text, limit);
    // On failure BYTES keeps its earlier content, so a caller has to test the result before using
    // it.
    if (read)
        bytes = std::move(*read);
    return read.has_value();
}

// Names are 8-bit texts of the machine's code page; status shows each byte as its Latin-1
// character so that the JSON stays valid UTF-8.
std::string shownText(const uint8_t* data, size_t size)
{
    std::string text;
    // Fixed-size fields are padded with zeros, so the text ends at the first zero byte or at SIZE,
    // whichever comes first.
    for (size_t i = 0; i < size && data[i] != 0; ++i) {
        uint8_t c = data[i];
        if (c < 0x80) {
            text += char(c);
        } else {
            // 80h to FFh become two UTF-8 bytes, the top two bits in the first and the low six in
            // the second: E9h gives C3h A9h.
            text += char(0xC0 | (c >> 6));
            text += char(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// Uses a serial of 1 to 16 hexadecimal digits as the number itself, which fits 64 bits; an empty,
// longer or non-hexadecimal serial falls through to a hash.
uint64_t uniqueIdOf(const DriveIdentity& identity)
{
    std::vector<uint8_t> bytes;
    const std::string& serial = identity.serial;
    if (!serial.empty() && serial.size() <= 16) {
        // Two digits make one byte, so an odd count gets a leading zero, which leaves the value
        // alone: "123" becomes "0123" and then 0x0123.
        std::string padded = serial.size() % 2 ? "0" + serial : serial;
        if (bytesOfHex(padded, bytes, 8)) {
            uint64_t value = 0;
            for (uint8_t b : bytes)
                value = value << 8 | b;
            return value;
        }
    }
    // FNV-1a of the drive's name: stable across restarts, distinct per drive.
    uint64_t hash = 0xcbf29ce484222325ull;
    // The slash keeps the two parts apart: without it, name "a1" with serial "x" and name "a" with
    // serial "1x" would hash alike.
    for (char c : identity.name + "/" + serial) {
        hash ^= uint8_t(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The answer payload starts at answer byte 4: AT names the answer byte.
uint8_t& answerAt(std::vector<uint8_t>& answer, size_t at)
{
    // Answer byte 8, for instance, is element 4 of the payload vector.
    return answer[at - kPayloadStart];
}

} // namespace

void k7TeaEncipher(const K7Block& key, const K7Block& in, K7Block& out)
{
    tea(key, in, out, true);
}

void k7TeaDecipher(const K7Block& key, const K7Block& in, K7Block& out)
{
    tea(key, in, out, false);
}

// Accepts exactly 32 digits, that is 16 bytes, and leaves KEY untouched when it returns false.
bool parseK7CipherKey(const std::string& text, K7Block& key)
{
    std::vector<uint8_t> bytes;
    if (text.size() != 32 || !bytesOfHex(text, bytes, 16))
        return false;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return true;
}

// Looks up the handler by class and sub-command; nullptr means that the drive does not know the
// command.
const K7Drive::Handler* K7Drive::findHandler(uint8_t cmd, uint8_t sub)
{
    // The two numbers in a row are the answer's and the request's payload lengths. Handlers index
    // both without checks of their own, so a row must cover the furthest byte its handler touches:
    // addUser opens a block at request byte 38, which is payload bytes 34 to 49 of its 52.
    static const Handler kHandlers[] = {
        {kClassAuthentication, 0x80, 24, 0, &K7Drive::getUsers},
        {kClassAuthentication, 0x81, 20, 0, &K7Drive::getUserInfo},
        {kClassAuthentication, 0x82, 0, 36, &K7Drive::changeUserName},
        {kClassAuthentication, 0x83, 0, 52, &K7Drive::addUser},
        {kClassAuthentication, 0x84, 0, 20, &K7Drive::changeUserType},
        {kClassAuthentication, 0x85, 0, 36, &K7Drive::changeUserPassword},
        {kClassAuthentication, 0x86, 0, 20, &K7Drive::deleteUser},
        {kClassAuthentication, 0x87, 20, 0, &K7Drive::getToken},
        {kClassAuthentication, 0x88, 0, 20, &K7Drive::disableEncryption},
        {kClassAuthentication, 0x89, 0, 20, &K7Drive::checkPassword},
        {kClassAuthentication, 0x10, 0, 16, &K7Drive::unlock},
        {kClassAuthentication, 0x40, 12, 0, &K7Drive::getStatus},
        {kClassButton, 0x00, 4, 0, &K7Drive::getButton},
        {kClassDeviceInformation, 0x10, 40, 0, &K7Drive::getCapabilities},
        {kClassDeviceInformation, 0x20, 28, 0, &K7Drive::identify},
        {kClassDeviceName, 0x00, 68, 0, &K7Drive::getName},
        {kClassDeviceName, 0x01, 0, 64, &K7Drive::setName},
    };
    for (const Handler& handler : kHandlers)
        if (handler.cmd == cmd && handler.sub == sub)
            return &handler;
    return nullptr;
}

K7Drive::K7Drive(DriveIdentity identity, const K7Block& key, FirmwareHost& host)
    : m_identity(std::move(identity)), m_key(key), m_host(host), m_random(std::random_device{}())
{
    // A new drive gets a random salt. Digests hold only for the salt they were made with, so
    // loadState replaces salt and users together.
    for (auto& b : m_salt)
        b = uint8_t(m_random());
    // Counted in units of 512: a length of 1048576 gives 2048.
    m_capabilities.raid0Size = m_identity.length / 512;
}

// Entry point for commands: runs one under the lock, then reports a change of lasting state to the
// host.
EsataAnswer K7Drive::command(const EsataCommand& command, size_t maxPayload)
{
    EsataAnswer answer = commandLocked(command, maxPayload);
    // The host saves the lasting state, which reads it under the lock: told once the lock is free.
    bool changedState = false;
    {
        std::lock_guard lock(m_mutex);
        // Reading and resetting the flag in one locked step means that one change is not reported
        // twice. When two commands overlap, one report may stand for both changes.
        std::swap(changedState, m_stateChanged);
    }
    if (changedState)
        m_host.firmwareStateChanged();
    return answer;
}

// Finds the handler, picks at most one armed fault, runs the handler unless something forbids it,
// and cuts the answer to size. The lock is held throughout, so the handlers and the helpers they
// call must not take m_mutex again.
EsataAnswer K7Drive::commandLocked(const EsataCommand& command, size_t maxPayload)
{
    std::lock_guard lock(m_mutex);
    EsataAnswer answer;
    answer.cmd = command.cmd;
    answer.idx = command.idx;
    answer.val = command.val;
    const Handler* handler = findHandler(command.cmd, command.idx);

    std::optional<Fault> fault;
    // The first fault in arming order that fits is taken, and later ones wait for another command;
    // a negative cmd or sub fits any value. A use is counted even if the command turns out to be
    // unknown.
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if ((it->cmd < 0 || it->cmd == command.cmd) && (it->sub < 0 || it->sub == command.idx)) {
            // Copied before the entry may be erased. A count of 2 drops to 1 here and the entry
            // goes at the next match; a negative count is not lowered and stays for ever.
            fault = *it;
            if (it->times > 0 && --it->times == 0)
                m_faults.erase(it);
            break;
        }
    }

    if (handler == nullptr) {
        answer.sts = kStatusUnknownCommand;
    } else if (fault && fault->kind == Fault::Kind::Status) {
        // The drive refused: nothing was done, the answer has its usual length.
        answer.sts = fault->status;
        // The handler has not run, so a token issued earlier is still unspent after this refusal.
        answer.payload.assign(handler->answerPayload, 0);
    } else if (command.payload.size() < handler->requestPayload) {
        // No payload is set here, so a request that is too short gets an empty answer, unlike one
        // that a handler refuses.
        answer.sts = kStatusShortRequest;
    } else {
        // Zeroed at full length beforehand: handlers write just the fields they have, and one that
        // fails leaves an answer of the usual length.
        answer.payload.assign(handler->answerPayload, 0);
        answer.sts = (this->*handler->run)(command, answer.payload);
        // The work is done and its effects stay; only the reported status is replaced.
        if (fault && fault->kind == Fault::Kind::StatusAfterWork)
            answer.sts = fault->status;
    }
    if (fault && fault->kind == Fault::Kind::Short && answer.payload.size() > fault->payloadBytes)
        answer.payload.resize(fault->payloadBytes);
    // The caller's room has the last word, whatever the table or a fault asked for.
    if (answer.payload.size() > maxPayload)
        answer.payload.resize(maxPayload);
    return answer;
}


// Recovers a padded password that the host enciphered with the drive key and then XORed with the
// token: the XOR comes off first, then the cipher. AT is a request byte offset, and the 16 bytes
// from there must lie within the payload, which the handler table's request length ensures.
K7Block K7Drive::openBlock(const EsataCommand& command, size_t at, const K7Block& token) const
{
    K7Block block, padded;
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = command.payload[at - kPayloadStart + i] ^ token[i];
    k7TeaDecipher(m_key, block, padded);
    return padded;
}

// Gives the same result for the same password as long as the salt stays, which is what lets the
// handlers compare digests and unlock search by digest.
K7Block K7Drive::digestOf(const K7Block& padded) const
{
    // The padded password is the key of one TEA encipherment of the drive's salt, whose result
    // is folded with the salt: the digest cannot be turned back into the password.
    K7Block out;
    k7TeaEncipher(padded, m_salt, out);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] ^= m_salt[i];
    return out;
}

// Hands out the pending token and forgets it, so a token serves one command even when that command
// then fails. The host has to call getToken again before the next one.
std::optional<K7Block> K7Drive::takeToken()
{
    std::optional<K7Block> token = m_token;
    m_token.reset();
    return token;
}

// Numbers are compared as unsigned bytes, so -1 finds user 255. The pointer goes into m_users and
// is no longer good once a user is added or removed.
K7Drive::User* K7Drive::findUser(int8_t number)
{
    for (User& user : m_users)
        if (user.number == uint8_t(number))
            return &user;
    return nullptr;
}

// Tells whether an administrator would remain if the user NUMBER stopped being one.
bool K7Drive::hasAdministratorBesides(uint8_t number) const
{
    return std::any_of(m_users.begin(), m_users.end(),
                       [&](const User& u) { return u.number != number && u.type == kUserTypeAdministrator; });
}

// Checks the administrator's number and password block in the request. An unknown number, an
// ordinary user and a wrong password give the same status, so the answer does not tell which it
// was.
uint8_t K7Drive::authoriseAdministrator(const EsataCommand& command, const K7Block& token)
{
    User* admin = findUser(int8_t(command.payload[kAdminNumber - kPayloadStart]));
    if (admin == nullptr || admin->type != kUserTypeAdministrator)
        return kStatusNotAuthorised;
    if (digestOf(openBlock(command, kAdminBlock, token)) != admin->digest)
        return kStatusNotAuthorised;
    return kStatusOk;
}

// Common start of the commands that change an existing user: spends the token, checks the
// administrator, then finds the target. TOKEN is handed back because changeUserPassword opens a
// second block with it. TARGET may be used only when the result is kStatusOk.
uint8_t K7Drive::authoriseOnTarget(const EsataCommand& command, K7Block& token, User*& target)
{
    std::optional<K7Block> issued = takeToken();
    if (!issued)
        return kStatusNotAuthorised;
    token = *issued;
    // This form, here and in the handlers, relies on kStatusOk being zero: any other status ends
    // the command.
    if (uint8_t status = authoriseAdministrator(command, token))
        return status;
    target = findUser(int8_t(command.payload[kTarget - kPayloadStart]));
    return target != nullptr ? kStatusOk : kStatusNoSuchUser;
}

void K7Drive::changed()
{
    // Only marks the change; command() tells the host once the lock is free. Sign-ins and tokens
    // are not part of the saved state, so they do not come through here.
    m_stateChanged = true;
}

uint8_t K7Drive::getUsers(const EsataCommand&, Payload& answer)
{
    answerAt(answer, kUsersMax) = uint8_t(kMaxUsers);
    answerAt(answer, kUsersCount) = uint8_t(m_users.size());
    // Stops at the end of the answer: with 24 payload bytes the last answer byte is 27, which
    // leaves room for 21 numbers from byte 7 on.
    for (size_t i = 0; i < m_users.size() && kUsersFirst + i < kPayloadStart + answer.size(); ++i)
        answerAt(answer, kUsersFirst + i) = m_users[i].number;
    return kStatusOk;
}

uint8_t K7Drive::getUserInfo(const EsataCommand& command, Payload& answer)
{
    // The user asked for comes in the command's val field, as this command has no request payload.
    const User* user = findUser(int8_t(command.val));
    if (user == nullptr)
        return kStatusNoSuchUser;
    answerAt(answer, kInfoNumber) = user->number;
    answerAt(answer, kInfoType) = user->type;
    // A shorter name is followed by the zeros already in the answer.
    std::memcpy(&answerAt(answer, kInfoName), user->name.data(), std::min(user->name.size(), kUserNameBytes));
    return kStatusOk;
}

uint8_t K7Drive::getToken(const EsataCommand&, Payload& answer)
{
    K7Block token, enciphered;
    for (auto& b : token)
        b = uint8_t(m_random());
    // Replaces a token not yet spent, so only the latest one counts. The plain token is kept for
    // openBlock, while the host receives it enciphered and needs the drive key to read it.
    m_token = token;
    k7TeaEncipher(m_key, token, enciphered);
    std::memcpy(&answerAt(answer, kTokenBlock), enciphered.data(), enciphered.size());
    return kStatusOk;
}

// Adds a user with the lowest free number. On a drive without users no administrator can vouch for
// the request, so a token is enough, but that first user must be an administrator.
uint8_t K7Drive::addUser(const EsataCommand& command, Payload&)
{
    std::optional<K7Block> token = takeToken();
    if (!token)
        return kStatusNotAuthorised;
    uint8_t type = command.payload[kTarget - kPayloadStart];
    bool first = m_users.empty();
    if (!first) {
        if (uint8_t status = authoriseAdministrator(command, *token))
            return status;
    }
    // Checked after the authorisation, so a caller without it gets kStatusNotAuthorised whatever
    // type was asked for.
    if ((type != kUserTypeAdministrator && type != kUserTypeUser) || (first && type != kUserTypeAdministrator))
        return kStatusRefused;
    if (m_users.size() >= kMaxUsers)
        return kStatusRefused;
    User user;
    // Starts at 1 because 0 in m_authenticatedUser means that nobody is signed in. With users 1, 2
    // and 4 the new one gets 3.
    for (uint8_t n = 1;; ++n)
        if (findUser(int8_t(n)) == nullptr) {
            user.number = n;
            break;
        }
    user.type = type;
    const uint8_t* name = &command.payload[kAfterTarget - kPayloadStart];
    // The name field may be full and then has no closing zero, hence the bounded length.
    user.name.assign(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), kUserNameBytes));
    user.digest = digestOf(openBlock(command, kAddUserBlock, *token));
    m_users.push_back(user);
    // The user who sets the drive up is signed in, so that the drive can be formatted at once.
    if (first)
        m_authenticatedUser = user.number;
    changed();
    return kStatusOk;
}

uint8_t K7Drive::changeUserName(const EsataCommand& command, Payload&)
{
    K7Block token;
    User* target = nullptr;
    if (uint8_t status = authoriseOnTarget(command, token, target))
        return status;
    const char* name = reinterpret_cast<const char*>(&command.payload[kAfterTarget - kPayloadStart]);
    target->name.assign(name, strnlen(name, kUserNameBytes));
    changed();
    return kStatusOk;
}

uint8_t K7Drive::changeUserType(const EsataCommand& command, Payload&)
{
    K7Block token;
    User* target = nullptr;
    if (uint8_t status = authoriseOnTarget(command, token, target))
        return status;
    uint8_t type = command.payload[kAfterTarget - kPayloadStart];
    if (type != kUserTypeAdministrator && type != kUserTypeUser)
        return kStatusRefused;
    // The drive always keeps one administrator.
    if (type == kUserTypeUser && !hasAdministratorBesides(target->number))
        return kStatusRefused;
    target->type = type;
    changed();
    return kStatusOk;
}

uint8_t K7Drive::changeUserPassword(const EsataCommand& command, Payload&)
{
    K7Block token;
    User* target = nullptr;
    if (uint8_t status = authoriseOnTarget(command, token, target))
        return status;
    // The new password is opened with the token that proved the administrator's, so both blocks of
    // the request must be built with the same one.
    target->digest = digestOf(openBlock(command, kAfterTarget, token));
    changed();
    return kStatusOk;
}

uint8_t K7Drive::deleteUser(const EsataCommand& command, Payload&)
{
    K7Block token;
    User* target = nullptr;
    if (uint8_t status = authoriseOnTarget(command, token, target))
        return status;
    // Copied out because the erasure below moves the users around, after which target would no
    // longer point to this one.
    uint8_t targetNumber = target->number;
    // An administrator cannot delete the own entry, so the one who authorised the command remains
    // and the drive is not left without an administrator.
    if (targetNumber == command.payload[kAdminNumber - kPayloadStart])
        return kStatusRefused;
    std::erase_if(m_users, [&](const User& u) { return u.number == targetNumber; });
    // Without this, the number of a deleted user would still count as signed in, and addUser may
    // give that number to somebody else.
    if (m_authenticatedUser == targetNumber)
        m_authenticatedUser = 0;
    changed();
    return kStatusOk;
}

uint8_t K7Drive::disableEncryption(const EsataCommand& command, Payload&)
{
    std::optional<K7Block> token = takeToken();
    if (!token)
        return kStatusNotAuthorised;
    if (uint8_t status = authoriseAdministrator(command, *token))
        return status;
    // With no users left the drive counts as not set up: authenticated() is true, and the next
    // addUser again needs no administrator. The salt stays as it is.
    m_users.clear();
    m_authenticatedUser = 0;
    changed();
    return kStatusOk;
}

// Compares a password with that of the user named in the request, of either type, without signing
// anybody in. The token is spent whatever the outcome.
uint8_t K7Drive::checkPassword(const EsataCommand& command, Payload&)
{
    std::optional<K7Block> token = takeToken();
    if (!token)
        return kStatusNotAuthorised;
    const User* user = findUser(int8_t(command.payload[kAdminNumber - kPayloadStart]));
    if (user == nullptr)
        return kStatusNoSuchUser;
    return digestOf(openBlock(command, kAdminBlock, *token)) == user->digest ? kStatusOk : kStatusNotAuthorised;
}

// The request carries a password but no user number, so the digest is looked for among the users.
// If two share a password, the one earlier in m_users is signed in. A failed attempt leaves an
// existing sign-in alone.
uint8_t K7Drive::unlock(const EsataCommand& command, Payload&)
{
    std::optional<K7Block> token = takeToken();
    if (!token)
        return kStatusNotAuthorised;
    K7Block digest = digestOf(openBlock(command, kUnlockBlock, *token));
    for (const User& user : m_users) {
        if (user.digest == digest) {
            m_authenticatedUser = user.number;
            return kStatusOk;
        }
    }
    return kStatusNotAuthorised;
}

uint8_t K7Drive::getStatus(const EsataCommand&, Payload& answer)
{
    answerAt(answer, kStatusState) = currentState();
    return kStatusOk;
}

uint8_t K7Drive::getButton(const EsataCommand&, Payload& answer)
{
    // The word is zero while the button is held.
    putBe(answer, kButtonWord - kPayloadStart, m_host.readButton() ? 0 : 1, 4);
    return kStatusOk;
}

uint8_t K7Drive::getCapabilities(const EsataCommand&, Payload& answer)
{
    // The fields follow each other without gaps: 4 + 2 + 2 + 4 * 8 bytes make up the 40 of the
    // handler table.
    const Capabilities& c = m_capabilities;
    putBe(answer, 0, c.flags, 4);
    putBe(answer, 4, c.raidModeSelected, 2);
    putBe(answer, 6, c.raidModeUsed, 2);
    putBe(answer, 8, c.raid0Start, 8);
    putBe(answer, 16, c.raid0Size, 8);
    putBe(answer, 24, c.raid1Start, 8);
    putBe(answer, 32, c.raid1Size, 8);
    return kStatusOk;
}

uint8_t K7Drive::identify(const EsataCommand&, Payload& answer)
{
    putBe(answer, kIdentityVendor - kPayloadStart, kVendorId, 2);
    putBe(answer, kIdentityProduct - kPayloadStart, kProductId, 2);
    std::string text = m_identity.vendor.empty() ? m_identity.product : m_identity.vendor + " " + m_identity.product;
    // Longer text is cut at 16 bytes, because the unique id starts right behind it at answer byte
    // 24; shorter text is followed by zeros.
    std::memcpy(&answerAt(answer, kIdentityText), text.data(), std::min(text.size(), kIdentityTextBytes));
    putBe(answer, kIdentityUniqueId - kPayloadStart, uniqueIdOf(m_identity), 8);
    return kStatusOk;
}

uint8_t K7Drive::getName(const EsataCommand&, Payload& answer)
{
    std::memcpy(&answerAt(answer, kNameTag), "Name", 4);
    // Copies the whole array, zeros included, so the 68 bytes in the table must hold the four of
    // the tag and the full name.
    std::memcpy(&answerAt(answer, kName), m_name.data(), m_name.size());
    return kStatusOk;
}

uint8_t K7Drive::setName(const EsataCommand& command, Payload&)
{
    // Reads m_name.size() bytes from the request, so the request length in the handler table must
    // not be smaller than that.
    std::memcpy(m_name.data(), command.payload.data(), m_name.size());
    changed();
    return kStatusOk;
}

uint8_t K7Drive::authState() const
{
    std::lock_guard lock(m_mutex);
    return currentState();
}

// For callers that already hold m_mutex, such as getStatus and describe; authState is the variant
// that locks.
uint8_t K7Drive::currentState() const
{
    if (m_users.empty())
        return kStateNotSetUp;
    return m_authenticatedUser != 0 ? kStateAuth : kStateUnauth;
}

bool K7Drive::authenticated() const
{
    std::lock_guard lock(m_mutex);
    // A drive without users has nothing to unlock, so it counts as open.
    return m_users.empty() || m_authenticatedUser != 0;
}

void K7Drive::deauthorise()
{
    std::lock_guard lock(m_mutex);
    m_authenticatedUser = 0;
    // The pending token goes too, so an exchange begun before must start again with getToken.
    m_token.reset();
}

void K7Drive::injectFault(const Fault& fault)
{
    std::lock_guard lock(m_mutex);
    m_faults.push_back(fault);
}

// Arms or clears a fault that applies to any command, by name. False means that the name is
// unknown; clearing a known fault that was not armed still gives true.
bool K7Drive::armFault(const std::string& name, int times)
{
    static const std::pair<const char*, std::pair<Fault::Kind, uint8_t>> kNamed[] = {
        {"status", {Fault::Kind::Status, 1}},       {"status-8", {Fault::Kind::Status, 8}},
        {"status-9", {Fault::Kind::Status, 9}},     {"status-A", {Fault::Kind::Status, 0x0A}},
        {"status-B", {Fault::Kind::Status, 0x0B}},  {"status-C", {Fault::Kind::Status, 0x0C}},
        {"after-status", {Fault::Kind::StatusAfterWork, 1}}, {"short", {Fault::Kind::Short, 0}},
    };
    for (const auto& [named, what] : kNamed) {
        if (name != named)
            continue;
        std::lock_guard lock(m_mutex);
        // Drops an earlier arming of the same name first, so a new count replaces the old one: 3
        // and then 2 leaves 2, not 5. Faults bound to a certain command stay.
        std::erase_if(m_faults, [&](const Fault& f) { return f.cmd < 0 && f.sub < 0 && f.kind == what.first && f.status == what.second; });
        if (times == 0)
            return true;
        Fault fault;
        fault.kind = what.first;
        fault.status = what.second;
        fault.times = times;
        m_faults.push_back(fault);
        return true;
    }
    return false;
}

void K7Drive::clearFaults()
{
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

// Builds a fault from a JSON object. ERROR is set when it returns false, and nothing is armed
// then, because the fault is added only after the checks.
bool K7Drive::injectFault(const nlohmann::json& value, std::string& error)
{
    if (!value.is_object()) {
        error = "a k7 fault is an object";
        return false;
    }
    Fault fault;
    // Reads an optional whole number: an absent key is fine and leaves OUT at its default, while a
    // wrong type or a value out of range sets the error.
    auto number = [&](const char* key, long low, long high, long& out) {
        if (!value.contains(key))
            return true;
        const auto& v = value[key];
        // The type is tested first, since get<long>() throws on a value such as a string.
        if (!v.is_number_integer() || v.get<long>() < low || v.get<long>() > high) {
            error = std::string("k7 fault: ") + key + " must be a whole number from " + std::to_string(low) + " to "
                + std::to_string(high);
            return false;
        }
        out = v.get<long>();
        return true;
    };
    std::string kind = value.value("kind", std::string("status"));
    if (kind == "status")
        fault.kind = Fault::Kind::Status;
    else if (kind == "after")
        fault.kind = Fault::Kind::StatusAfterWork;
    else if (kind == "short")
        fault.kind = Fault::Kind::Short;
    else {
        error = "k7 fault: kind must be status, after or short";
        return false;
    }
    // With no fields given, the fault hits the next command of any class and sub-command once,
    // with status 1.
    long cmd = -1, sub = -1, status = 1, bytes = 0, times = 1;
    if (!number("cmd", -1, 255, cmd) || !number("sub", -1, 255, sub) || !number("status", 1, 255, status)
        || !number("bytes", 0, 496, bytes) || !number("times", -1, 1000000, times))
        return false;
    // The range check lets 0 through because it lies between -1, for ever, and the highest count.
    if (times == 0) {
        error = "k7 fault: times must not be 0";
        return false;
    }
    fault.cmd = int(cmd);
    fault.sub = int(sub);
    fault.status = uint8_t(status);
    fault.payloadBytes = size_t(bytes);
    fault.times = int(times);
    // Called without the lock, which the other overload takes itself.
    injectFault(fault);
    return true;
}

void K7Drive::setCapabilities(const Capabilities& capabilities)
{
    std::lock_guard lock(m_mutex);
    m_capabilities = capabilities;
}

// Gathers what outlasts a restart: name, salt, users and capabilities. The cipher key, the
// sign-in, the token and the armed faults are left out.
nlohmann::json K7Drive::saveState() const
{
    std::lock_guard lock(m_mutex);
    nlohmann::json users = nlohmann::json::array();
    for (const User& user : m_users)
        users.push_back({{"number", user.number},
                         {"type", user.type},
                         {"name", nsh::device::wire::toHex(reinterpret_cast<const uint8_t*>(user.name.data()), user.name.size())},
                         {"digest", nsh::device::wire::toHex(user.digest.data(), user.digest.size())}});
    const Capabilities& c = m_capabilities;
    return {{"name", nsh::device::wire::toHex(m_name.data(), m_name.size())},
            {"salt", nsh::device::wire::toHex(m_salt.data(), m_salt.size())},
            {"users", users},
            {"capabilities",
             {{"flags", c.flags}, {"raidModeSelected", c.raidModeSelected}, {"raidModeUsed", c.raidModeUsed},
              {"raid0Start", c.raid0Start}, {"raid0Size", c.raid0Size}, {"raid1Start", c.raid1Start},
              {"raid1Size", c.raid1Size}}}};
}

void K7Drive::loadState(const nlohmann::json& state)
{
    // A state file is outside input: every field is checked, and a bad one leaves that part as it was.
    if (!state.is_object())
        return;
    std::lock_guard lock(m_mutex);
    std::vector<uint8_t> bytes;
    if (state.contains("name") && state["name"].is_string() && bytesOfHex(state["name"].get<std::string>(), bytes, kDeviceNameBytes)) {
        // Cleared first, so that a shorter name does not keep the tail of the old one.
        m_name.fill(0);
        std::copy(bytes.begin(), bytes.end(), m_name.begin());
    }
    bool saltRead = false;
    if (state.contains("salt") && state["salt"].is_string() && bytesOfHex(state["salt"].get<std::string>(), bytes, 16)
        && bytes.size() == 16) {
        std::copy(bytes.begin(), bytes.end(), m_salt.begin());
        saltRead = true;
    }
    // Users are taken only along with their salt: digests made with another salt would match no
    // password.
    if (saltRead && state.contains("users") && state["users"].is_array()) {
        std::vector<User> users;
        for (const auto& entry : state["users"]) {
            // Entries beyond the limit and faulty ones are passed over one by one; the rest of the
            // list still counts.
            if (!entry.is_object() || users.size() >= kMaxUsers)
                continue;
            User user;
            auto number = entry.value("number", 0);
            auto type = entry.value("type", 0);
            std::string name = entry.value("name", std::string());
            std::string digest = entry.value("digest", std::string());
            std::vector<uint8_t> nameBytes, digestBytes;
            if (number < 1 || number > 255 || (type != kUserTypeAdministrator && type != kUserTypeUser)
                || !bytesOfHex(name, nameBytes, kUserNameBytes) || !bytesOfHex(digest, digestBytes, 16)
                || digestBytes.size() != 16)
                continue;
            user.number = uint8_t(number);
            user.type = uint8_t(type);
            user.name.assign(nameBytes.begin(), nameBytes.end());
            std::copy(digestBytes.begin(), digestBytes.end(), user.digest.begin());
            // Numbers identify users, so of two entries with the same number the first is kept.
            if (std::none_of(users.begin(), users.end(), [&](const User& u) { return u.number == user.number; }))
                users.push_back(user);
        }
        // Replaces the old users as a whole; an empty list leaves the drive not set up.
        m_users = std::move(users);
    }
    if (state.contains("capabilities") && state["capabilities"].is_object()) {
        const auto& c = state["capabilities"];
        auto read = [&](const char* key, auto& field) {
            // An absent, negative, fractional or non-numeric value leaves the field alone. The
            // contains test has to come first, because a const JSON object must not be indexed
            // with a missing key.
            if (c.contains(key) && c[key].is_number_unsigned())
                field = static_cast<std::remove_reference_t<decltype(field)>>(c[key].get<uint64_t>());
        };
        read("flags", m_capabilities.flags);
        read("raidModeSelected", m_capabilities.raidModeSelected);
        read("raidModeUsed", m_capabilities.raidModeUsed);
        read("raid0Start", m_capabilities.raid0Start);
        read("raid0Size", m_capabilities.raid0Size);
        read("raid1Start", m_capabilities.raid1Start);
        read("raid1Size", m_capabilities.raid1Size);
    }
    // A drive comes up locked.
    m_authenticatedUser = 0;
    // A token from before the load must not authorise anything against the users just read.
    m_token.reset();
}

nlohmann::json K7Drive::describe() const
{
    std::lock_guard lock(m_mutex);
    nlohmann::json users = nlohmann::json::array();
    for (const User& user : m_users)
        users.push_back({{"number", int8_t(user.number)},
                         {"name", shownText(reinterpret_cast<const uint8_t*>(user.name.data()), user.name.size())},
                         {"type", user.type == kUserTypeAdministrator ? "administrator" : "user"}});
    uint8_t state = currentState();
    const char* lockState = state == kStateNotSetUp ? "no users" : state == kStateAuth ? "unlocked" : "locked";
    return {{"model", "k7"},
            {"name", shownText(m_name.data(), m_name.size())},
            {"lockState", lockState},
            {"authState", state},
            {"users", users}};
}

// An empty KEYTEXT selects the default cipher key. Text that is not a valid key gives nullptr
// instead of a drive, so the caller has to check the result.
std::unique_ptr<K7Drive> makeK7Drive(const DriveIdentity& identity, const std::string& keyText, FirmwareHost& host)
{
    K7Block key;
    if (keyText.empty())
        std::copy(k7key::kDefaultCipherKey.begin(), k7key::kDefaultCipherKey.end(), key.begin());
    else if (!parseK7CipherKey(keyText, key))
        return nullptr;
    return std::make_unique<K7Drive>(identity, key, host);
}

} // namespace nsh::simulator
