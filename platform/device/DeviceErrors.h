// The Windows error codes that device access reports; callers branch on and log these numbers.
#pragma once

#include <cstdint>

namespace nsh::device {

// Plain constants that device handles store through the caller's optional error pointer, from
// local checks or from the machine's refusing reply.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
// Also reported when no machine answers an open, so it does not prove the path is missing.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorSectorNotFound = 27;
// The fallback when a refusing reply carries no error number.
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorSemTimeout = 121;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorNotLocked = 158;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNoMoreItems = 259;
// For a write, the reply's count is missing or exceeds the length sent.
inline constexpr uint32_t kErrorIoDevice = 1117;
// No usable reply on a handle already open; the same silence during an open gives
// kErrorFileNotFound.
inline constexpr uint32_t kErrorDeviceNotConnected = 1167;

} // namespace nsh::device
