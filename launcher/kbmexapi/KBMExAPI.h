// The programming interface of the outside backup application's library, as the launcher calls
// it. Texts are zero-terminated UTF-16; truth values are one byte.
#pragma once

#include <cstdint>

extern "C" {

// Who the application acts for: the logged-on console user.
struct KBMUserToken {
    uint32_t uid;
    uint32_t sessionId;
};

// Called once per backup job; returns true to go on.
typedef bool (*KBMJobCallback)(const char16_t* jobName, intptr_t context);

typedef bool (*KBM_IsInstalled_t)(const char16_t* product);
typedef void (*KBM_EnumJobs_t)(const char16_t* product, KBMJobCallback callback, intptr_t context);
typedef void (*KBM_Open_t)(const char16_t* product, bool interactive, const KBMUserToken* user);
typedef void (*KBM_RunJob_t)(const char16_t* product, const char16_t* job, int32_t reserved, bool interactive,
                             const KBMUserToken* user);
}

namespace nsh::kbm {

inline constexpr const char* kLibraryFile = "libKBMExAPI.so";

} // namespace nsh::kbm
