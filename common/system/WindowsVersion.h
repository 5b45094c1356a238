// The version of the system the program runs on, read once per process and classified into one
// small integer that callers compare numerically.
#pragma once

#include <cstdint>

// The classification of a version record; ordered so that, within the NT family, a larger code is
// a newer system. 0 stands for every version not listed, 6.2 and later included.
using WindowsVersionCode = int;

namespace windows_version_code {
inline constexpr WindowsVersionCode Unknown = 0;
inline constexpr WindowsVersionCode Windows95 = 1;
inline constexpr WindowsVersionCode Windows95Sp1 = 2;
inline constexpr WindowsVersionCode Windows95Osr2 = 3;
inline constexpr WindowsVersionCode Windows98 = 4;
inline constexpr WindowsVersionCode Windows98Sp1 = 5;
inline constexpr WindowsVersionCode Windows98Se = 6;
inline constexpr WindowsVersionCode WindowsMe = 7;
inline constexpr WindowsVersionCode WindowsNt351 = 101;
inline constexpr WindowsVersionCode WindowsNt4 = 102;
inline constexpr WindowsVersionCode Windows2000 = 103;
inline constexpr WindowsVersionCode WindowsXp = 104;
inline constexpr WindowsVersionCode WindowsServer2003 = 105;
inline constexpr WindowsVersionCode WindowsVista = 106;
inline constexpr WindowsVersionCode Windows7 = 107;
inline constexpr WindowsVersionCode WindowsCe = 201;
} // namespace windows_version_code

// The fields of the version record that the classification reads.
struct WindowsVersionRecord {
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0; // only the low 16 bits count
    uint32_t platformId = 0;  // 1 Windows 9x, 2 NT, 3 CE
};

class WindowsVersion {
public:
    // Queries the system unless a query already succeeded in this process.
    WindowsVersion();

    // Fills the process's record; a failure leaves it zeroed and unqueried, so the next
    // construction tries again.
    static void query();
    static bool isQueried();
    // The code of the record as stored; never queries.
    static WindowsVersionCode code();
    static WindowsVersionRecord record();
    // The classification of any record.
    static WindowsVersionCode codeOf(const WindowsVersionRecord& record);
    // How many times the system was asked, for tests of the once-per-process rule.
    static int queryCount();
    static void resetForTesting();
};
