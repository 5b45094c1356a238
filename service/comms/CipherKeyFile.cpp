// The cipher key setting: a file of the service's data folder, private to the system account.
#include "service/comms/CipherKeyFile.h"

#include "common/system/DebugLog.h"
#include "platform/text/Hex.h"
#include "service/ServiceDataFolder.h"
#include "platform/device/K7DefaultCipherKey.h"
#include "service/comms/PasswordBlock.h"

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

bool loadCipherKeyFile(const std::filesystem::path& dataFolder)
{
    std::filesystem::path file = dataFolder / kCipherKeyFileName;
    int fd = serviceData::openForReading(file);
    if (fd < 0) {
        logMessage("loadCipherKeyFile: no key file; the default key is used\n");
        return false;
    }
    struct stat st {};
    bool private_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    ::close(fd);
    if (!private_) {
        logMessage("loadCipherKeyFile: the key file is not private to the service; the default key is used\n");
        return false;
    }
    std::string text;
    std::array<uint8_t, 16> bytes{};
    if (!serviceData::readFile(file, text, 256) || !parseKey(text, bytes)) {
        logMessage("loadCipherKeyFile: the key file does not hold 32 hexadecimal digits; the default key is used\n");
        return false;
    }
    setCipherKey(CipherKey::fromBytes(bytes));
    return true;
}

} // namespace calsemi
