// The operating-system version that the machine reports. The simulated machine publishes it as a
// machine setting; a machine that publishes nothing reports version 6.1.
#pragma once

#include <cstdint>

namespace nsh::system {

// The version as Windows numbers it. Every machine here is of the NT family (platform 2).
struct OsVersionInfo {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t platformId = 0;
};

inline constexpr uint32_t kPlatformNt = 2;
inline constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr const wchar_t* kCurrentVersionValue = L"CurrentVersion";
inline constexpr const wchar_t* kCurrentBuildValue = L"CurrentBuildNumber";

// Reads the machine setting ("6.1"; an optional build number beside it). When the setting is
// missing the result is 6.1; false, with the record zeroed, when it is present but not of the form
// "MAJOR.MINOR".
bool queryOsVersion(OsVersionInfo& info);

} // namespace nsh::system
