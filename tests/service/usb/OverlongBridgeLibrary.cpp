// A bridge library whose lists overrun what the callers asked for: GetUsbIdList claims 1000
// entries and fills every 64-byte entry without a zero byte. Only the first group is exported.
#include <cstring>

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

TEST_EXPORT int GetDriveList(unsigned char* buffer, int length)
{
    std::memset(buffer, 'E', static_cast<size_t>(length));
    return length;
}

TEST_EXPORT int GetUsbIdList(char* buffer, int count)
{
    for (int i = 0; i < count; ++i) {
        char* entry = buffer + static_cast<long>(i) * 64;
        std::memset(entry, 'x', 64);
        std::memcpy(entry, "usb\\vid_3a5c&pid_1029\\0123456789ab", 34);
    }
    return 1000;
}

TEST_EXPORT int ATACBExecute(char, unsigned char*, unsigned char*, int, int)
{
    return 0;
}

TEST_EXPORT int ATACBExecuteEx(char, unsigned char*, unsigned char*, int, int)
{
    return 0;
}
