// The process-wide version record and its classification.
#include "common/system/WindowsVersion.h"

#include "platform/system/OsVersion.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex g_lock;
WindowsVersionRecord g_record;
std::atomic<bool> g_queried{false};
std::atomic<int> g_queryCount{0};

} // namespace

WindowsVersion::WindowsVersion()
{
    if (!g_queried)
        query();
}

void WindowsVersion::query()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_record = WindowsVersionRecord{};
    ++g_queryCount;
    nsh::system::OsVersionInfo info;
    if (!nsh::system::queryOsVersion(info))
        return;
    g_record = WindowsVersionRecord{info.major, info.minor, info.build, info.platformId};
    g_queried = true;
}

bool WindowsVersion::isQueried()
{
    return g_queried;
}

WindowsVersionRecord WindowsVersion::record()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_record;
}

WindowsVersionCode WindowsVersion::code()
{
    return codeOf(record());
}

WindowsVersionCode WindowsVersion::codeOf(const WindowsVersionRecord& r)
{
    using namespace windows_version_code;
    const uint32_t build = r.buildNumber & 0xFFFF;
    switch (r.platformId) {
    case 1:
        if (r.majorVersion != 4)
            return Unknown;
        if (r.minorVersion < 10) {
            if (build == 950)
                return Windows95;
            if (build >= 951 && build <= 1080)
                return Windows95Sp1;
            if (build > 1080)
                return Windows95Osr2;
            return Unknown;
        }
        if (r.minorVersion == 10) {
            if (build == 1998)
                return Windows98;
            if (build >= 1999 && build <= 2182)
                return Windows98Sp1;
            if (build >= 2183)
                return Windows98Se;
            return Unknown;
        }
        return r.minorVersion == 90 ? WindowsMe : Unknown;
    case 2: {
        struct Row {
            uint32_t major, minor;
            WindowsVersionCode code;
        };
        static constexpr Row rows[] = {
            {3, 51, WindowsNt351}, {4, 0, WindowsNt4}, {5, 0, Windows2000}, {5, 1, WindowsXp},
            {5, 2, WindowsServer2003}, {6, 0, WindowsVista}, {6, 1, Windows7},
        };
        for (const Row& row : rows) {
            if (r.majorVersion == row.major && r.minorVersion == row.minor)
                return row.code;
        }
        return Unknown;
    }
    case 3: return WindowsCe;
    default: return Unknown;
    }
}

int WindowsVersion::queryCount()
{
    return g_queryCount;
}

void WindowsVersion::resetForTesting()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_record = WindowsVersionRecord{};
    g_queried = false;
    g_queryCount = 0;
}
