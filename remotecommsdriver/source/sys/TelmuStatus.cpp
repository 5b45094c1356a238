// Names of the statuses TELMUDRV traces.
#include "remotecommsdriver/source/sys/TelmuDriver.h"

// Maps an NTSTATUS to a constant string with a leading space and parentheses, so the text can
// directly follow other trace output. The strings are literals, so the caller must not free or
// change them.
const char* telmu_status_name(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS:
        return " (STATUS_SUCCESS)";
    case STATUS_OBJECT_NAME_NOT_FOUND:
        return " (STATUS_OBJECT_NAME_NOT_FOUND)";
    case STATUS_OBJECT_PATH_NOT_FOUND:
        return " (STATUS_OBJECT_PATH_NOT_FOUND)";
    case STATUS_ACCESS_DENIED:
        return " (STATUS_ACCESS_DENIED)";
    case STATUS_BUFFER_TOO_SMALL:
        return " (STATUS_BUFFER_TOO_SMALL)";
    case STATUS_OBJECT_TYPE_MISMATCH:
        return " (STATUS_OBJECT_TYPE_MISMATCH)";
    case STATUS_INVALID_PARAMETER:
        return " (STATUS_INVALID_PARAMETER)";
    case STATUS_INVALID_DEVICE_REQUEST:
        return " (STATUS_INVALID_DEVICE_REQUEST)";
    case STATUS_IO_TIMEOUT:
        return " (STATUS_IO_TIMEOUT)";
    case STATUS_NO_SUCH_DEVICE:
        return " (STATUS_NO_SUCH_DEVICE)";
    // An unlisted status yields an empty string, not null, so it can still be printed.
    default:
        return "";
    }
}
