// The k7 families' shared helpers.
#include "service/features/K7FeatureSupport.h"

#include "common/bus/MessageVocabulary.h"
#include "service/comms/K7Comms.h"
#include "service/comms/PasswordBlock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace k7features {

// Gives the k7 features their comms device and the common conversions between message texts, drive
// states and values. The conversions keep no state and report unusable input through an empty
// optional, an empty text or "UNKNOWN" rather than by throwing.
std::unique_ptr<calsemi::CommsCapableDevice> commsDeviceFor(const std::string& devicePath, const char* feature)
{
    std::unique_ptr<calsemi::CommsCapableDevice> device = createCommsDevice(devicePath);
    if (!device) {
        std::fputs("This should not happen : ", stdout);
        std::fputs(feature, stdout);
        std::fputs("with a NULL device\n", stdout);
    }
    return device;
}

std::vector<std::string> passwordAnswer(bool done)
{
    if (done)
        return {"1"};
    // Reached only after a failure: a key setting that cannot be used adds the second element,
    // which tells this case from a refusal such as a wrong password.
    if (!calsemi::cipherKeyProblem().empty())
        return {"0", vocabulary::kDriveMisconfigured};
    return {"0"};
}

const char* diskStateName(uint32_t state)
{
    static const char* names[] = {"Unknown", "Normal", "Un-auth", "Auth", "Mounting", "Mounted", "Dismounting",
                                  "Dismounted"};
    // The bound must match the eight names in the table; a state of 8 or more gives "UNKNOWN",
    // distinct from the "Unknown" of state 0.
    return state < 8 ? names[state] : "UNKNOWN";
}

const char* authStateName(uint32_t state)
{
    static const char* names[] = {"Booting", "Not setup", "Init'ing", "Auth", "Un-auth", "Auth req", "De-auth req",
                                  "Normal"};
    return state < 8 ? names[state] : "UNKNOWN";
}

std::optional<int> decimalArgument(const std::string& text, long low, long high)
{
    if (text.empty() || text.size() > 12)
        return std::nullopt;
    // Skips one sign, so "-5" is checked from its second character, and a lone "-" or "+" is
    // refused.
    size_t at = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (at == text.size())
        return std::nullopt;
    for (size_t i = at; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    // The range check also makes the narrowing to int below lossless, provided that the caller's
    // bounds fit an int. With INT32_MAX as the high bound, "2147483648" is refused whatever the
    // width of long.
    if (errno != 0 || value < low || value > high)
        return std::nullopt;
    return int(value);
}

std::optional<bool> flagArgument(const std::string& text)
{
    if (text == "1")
        return true;
    if (text == "0")
        return false;
    return std::nullopt;
}

std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

} // namespace k7features
