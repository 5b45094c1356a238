// The cipher key setting: a file of the service's data folder, private to the system account.
#include "service/comms/CipherKeyFile.h"

#include "common/system/DebugLog.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/text/Hex.h"
#include "service/ServiceDataFolder.h"
#include "platform/device/K7DefaultCipherKey.h"
#include "service/comms/PasswordBlock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace calsemi {

namespace {

std::string keyText(const std::array<uint8_t, 16>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text + "\n";
}

bool parseKey(const std::string& text, std::array<uint8_t, 16>& bytes)
{
    std::string digits = text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r' || digits.back() == ' '))
        digits.pop_back();
    if (digits.size() != 32)
        return false;
    for (size_t i = 0; i < 16; ++i) {
        int high = nsh::text::hexDigitValue(digits[2 * i]);
        int low = nsh::text::hexDigitValue(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = uint8_t(high << 4 | low);
    }
    return true;
}

} // namespace

bool installCipherKeyFile(const std::filesystem::path& dataFolder)
{
    // A data folder of this account that others may write is narrowed: the key in it is trusted.
    if (!serviceData::ensureFolder(dataFolder))
        return false;
    std::filesystem::path file = dataFolder / kCipherKeyFileName;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0)
        return S_ISREG(st.st_mode);
    mode_t previous = ::umask(077);
    bool written = serviceData::replaceFile(file, keyText(k7key::kDefaultCipherKey));
    ::umask(previous);
    if (written)
        ::chmod(file.c_str(), 0600);
    return written;
}

namespace {

// A descriptor closed when it goes out of scope.
struct OwnedFd {
    explicit OwnedFd(int value) : fd(value) {}
    ~OwnedFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    bool valid() const { return fd >= 0; }
    int get() const { return fd; }
    int fd;
};

// Reads the key through descriptors only: the folder opened and checked, the file opened in it
// without following a link, checked, and read from that same descriptor, so that a file swapped in
// meanwhile is never the one read. Empty when the key was read into BYTES; else why it was not,
// with MISSING set when there is no key file in a sound folder.
std::string readKeyFile(const std::filesystem::path& dataFolder, std::array<uint8_t, 16>& bytes, bool& missing)
{
    missing = false;
    OwnedFd folder(::open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0) {
        missing = errno == ENOENT;
        return "the data folder cannot be opened";
    }
    if (!nsh::paths::isSystemAccount(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "the data folder may be changed by other users";
    OwnedFd file(::openat(folder.get(), kCipherKeyFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        missing = errno == ENOENT;
        return "the key file cannot be opened";
    }
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return "the key file is not a file private to the service";
    std::string text;
    char buffer[257];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return "the key file cannot be read";
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > 256)
            break;
    }
    if (!parseKey(text, bytes))
        return "the key file does not hold 32 hexadecimal digits";
    return {};
}

} // namespace

bool loadCipherKeyFile(const std::filesystem::path& dataFolder)
{
    std::array<uint8_t, 16> bytes{};
    bool missing = false;
    std::string why = readKeyFile(dataFolder, bytes, missing);
    if (why.empty()) {
        setCipherKey(CipherKey::fromBytes(bytes));
        setCipherKeyProblem({});
        return true;
    }
    if (missing) {
        logMessage("loadCipherKeyFile: no key file; the default key is used\n");
        setCipherKeyProblem({});
        return false;
    }
    // A key setting that is there but cannot be trusted is not replaced by the default key, which
    // would answer "wrong password" to the right one: the password commands are refused instead.
    logMessage("loadCipherKeyFile: %s; the k7 password commands are refused\n", why.c_str());
    setCipherKeyProblem(why);
    return false;
}

} // namespace calsemi
