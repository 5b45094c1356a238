// The machine's version setting from the HKLM hive.
#include "platform/system/OsVersion.h"

#include "platform/registry/RegistryKey.h"

#include <optional>
#include <string_view>

namespace nsh::system {

namespace {

// Decimal digits only, at most 65535: the fields Windows keeps in 16 bits or less.
std::optional<uint32_t> parseNumber(std::wstring_view text)
{
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    uint32_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - L'0');
    }
    // Five digits can reach 99999, so the length check alone does not hold the 16-bit limit.
    if (value > 0xFFFF)
        return std::nullopt;
    return value;
}

} // namespace

bool queryOsVersion(OsVersionInfo& info)
{
    using namespace nsh::registry;
    info = OsVersionInfo{};
    std::wstring text;
    RegistryKey key;
    bool present = RegistryKey::open(Hive::LocalMachine, kCurrentVersionKey, Access::Read, key) == Result::Success
        && key.queryString(kCurrentVersionValue, text) == Result::Success;
    if (!present) {
        // An absent key or value counts as success, with the build number left at 0.
        info = OsVersionInfo{6, 1, 0, kPlatformNt};
        return true;
    }
    auto dot = text.find(L'.');
    if (dot == std::wstring::npos)
        return false;
    auto major = parseNumber(std::wstring_view(text).substr(0, dot));
    // All that follows the first dot must be digits: "6.1" gives 6 and 1, but "6.1.2" fails on its
    // second dot and "6." on the empty part. The record then stays zeroed from the reset above.
    auto minor = parseNumber(std::wstring_view(text).substr(dot + 1));
    if (!major || !minor)
        return false;
    info = OsVersionInfo{*major, *minor, 0, kPlatformNt};
    std::wstring build;
    // The build number is optional: if it is missing or malformed, build stays 0 and the call
    // still succeeds.
    if (key.queryString(kCurrentBuildValue, build) == Result::Success) {
        if (auto number = parseNumber(build))
            info.build = *number;
    }
    return true;
}

} // namespace nsh::system
